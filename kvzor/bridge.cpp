// The C entry points of the database bridge: a database backup, and a restore with an optional roll
// forward, through the database's client calls with libkvzqx4.so as the medium.
#include "kvzor/bridge.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "service/handlers/appserver-bridge-record.h"

#define KVZOR_EXPORT extern "C" __attribute__((visibility("default")))

namespace kvzor {

namespace {

constexpr int32_t kInUse = -1035;
// Counts as success: the restore goes on to the roll forward, no message is written and the caller
// sees rc 0.
constexpr int32_t kRestoreWarning = 2540;
constexpr size_t kMessageLimit = 1024;

std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Cuts the text to size - 1 bytes and terminates it in either case. size must be at least 1, since
// size - 1 would wrap at 0.
void putText(char* field, size_t size, const std::string& text) {
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// list.vendor points at this object's own block, so a copy would still refer to the block of the
// first object. It is passed by reference and has to outlive the database call that is given the
// list.
struct Medium {
    Qx4VendorBlock block{};
    Qx4MediaList list{};
    Medium() {
        putText(block.library, sizeof block.library, get_vendor_library_path());
        list.media_type = 'O';
        list.sessions = 1;
        list.vendor = &block;
    }
};

int32_t callBackup(const char* alias, const char* user, const char* password, uint32_t repeat,
                   char* timestamp, Medium& medium, Qx4SqlStatus& status) {
    char applicationId[36] = {0};
    // Cleared on each attempt, so after a retry the timestamp and status hold nothing of the
    // attempt before.
    std::memset(timestamp, 0, 15);
    std::memset(&status, 0, sizeof status);
    sqlubkp(alias, 16, repeat, 0, 3, applicationId, timestamp, 1, nullptr, &medium.list, user, password,
            nullptr, 0, nullptr, 1, nullptr, 0, 0, &status);
    return status.sqlcode;
}

int32_t callRestore(const char* alias, const char* user, const char* password, const char* timestamp,
                    int rollforward, uint32_t repeat, Medium& medium, Qx4SqlStatus& status) {
    char applicationId[36] = {0};
    std::memset(&status, 0, sizeof status);
    sqlurestore(alias, nullptr, 1024, rollforward == 0 ? 1 : 0, 0, 0, 0, repeat, applicationId, timestamp,
                nullptr, 1, nullptr, nullptr, &medium.list, user, password, nullptr, 0, nullptr, 1, nullptr,
                nullptr, nullptr, &status);
    return status.sqlcode;
}

// Leaves result->text alone for 0 and 2540, so the text of an earlier step stays. The message may
// be longer than the field, in which case putText cuts it.
void putMessage(KVZOR_QX4Result* result, Qx4SqlStatus& status) {
    const int32_t code = status.sqlcode;
    if (code == 0 || code == kRestoreWarning) return;
    putText(result->text, sizeof result->text, get_sql_message(status).substr(0, kMessageLimit));
}

}  // namespace

std::mutex& instanceLock() {
    static std::mutex lock;
    return lock;
}

ThreadInstance::ThreadInstance(const std::string& instance) {
    sqleset_thread_instance(instance.c_str());
}

ThreadInstance::~ThreadInstance() {
    sqleset_thread_instance(nullptr);
}

std::string get_vendor_library_path() {
    Dl_info info{};
    std::string path = "<unknown>/libkvzqx4.so";
    // Looks up the library that holds this very function. A name without a slash tells no folder
    // and leaves the fallback in place.
    if (::dladdr(reinterpret_cast<void*>(&get_vendor_library_path), &info) != 0 &&
        info.dli_fname != nullptr && std::strchr(info.dli_fname, '/') != nullptr) {
        const std::string candidate = directoryOf(info.dli_fname) + "/libkvzqx4.so";
        if (candidate.size() <= 255) path = candidate;
    }
    return path;
}

// Cuts or pads to 14 characters first, so every substr is in range: "12345678" becomes
// "12345678000000" and then "1234-56-78-00.00.00". The characters are not checked to be digits.
std::string format_rollforward_time(const std::string& digits) {
    std::string d = digits.substr(0, 14);
    d.resize(14, '0');
    return d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + "-" + d.substr(8, 2) + "." +
           d.substr(10, 2) + "." + d.substr(12, 2);
}

std::string get_sql_message(Qx4SqlStatus& status) {
    std::string message;
    char buffer[1024];
    buffer[0] = '\0';
    if (static_cast<int16_t>(sqlaintp_api(buffer, sizeof buffer, 80, "qx4sql.mo", &status)) > 0)
        message += buffer;
    buffer[0] = '\0';
    // The five characters of sqlstate go into six zeroed bytes, so that they end in a NUL.
    char state[6] = {0};
    std::memcpy(state, status.sqlstate, 5);
    if (static_cast<int16_t>(sqlogstt(buffer, sizeof buffer, 80, state)) == 0)
        message += std::string("\n") + buffer;
    return message;
}

}  // namespace kvzor

using namespace kvzor;

// Runs one backup and reports through result. The return value is 0 on each path, and a null
// result ends the call before anything is done. A first code of -1035 leads to one more attempt
// with repeat 1.
KVZOR_EXPORT int kvzor_qx4_backupdb(const char* alias, const char* instance, const char* user,
                                    const char* password, KVZOR_QX4Result* result) {
    if (result == nullptr) return 0;
    try {
        Medium medium;
        Qx4SqlStatus status{};
        char timestamp[15] = {0};
        // Taken before ThreadInstance is built, so on leaving, by exception too, the instance
        // setting is undone while the lock is still held.
        std::lock_guard<std::mutex> hold(instanceLock());
        const ThreadInstance inInstance(instance ? instance : "");
        const int32_t first = callBackup(alias, user, password, 0, timestamp, medium, status);
        int32_t last = first;
        if (first == kInUse) last = callBackup(alias, user, password, 1, timestamp, medium, status);
        if (first == 0 && timestamp[0] != '\0') {
            result->rc = 0;
            result->flag = 0;
        } else {
            result->rc = last;
            result->flag = 1;
        }
        std::memcpy(result->timestamp, timestamp, sizeof result->timestamp);
        result->timestamp[sizeof result->timestamp - 1] = '\0';
        putMessage(result, status);
        // Code 0 without a timestamp counts as a failure. putMessage wrote nothing for code 0, so
        // the text is set here.
        if (last == 0 && timestamp[0] == '\0') {
            result->rc = 1;
            putText(result->text, sizeof result->text, "setup problem");
        }
    } catch (const std::exception& e) {
        // Exceptions such as std::bad_alloc end here instead of passing through the C interface.
        result->rc = 1;
        result->flag = 1;
        putText(result->text, sizeof result->text, e.what());
    }
    return 0;
}

// Restores, then rolls forward if that was asked for and the restore gave 0 or 2540. A null or
// empty instance falls back to the user name. rc comes from the last step that ran.
KVZOR_EXPORT int kvzor_qx4_restoredb(const char* alias, const char* instance, const char* user,
                                     const char* password, const char* timestamp, const char* rollforwardTime,
                                     int rollforward, KVZOR_QX4Result* result) {
    if (result == nullptr) return 0;
    try {
        std::string chosen = instance ? instance : "";
        if (chosen.empty()) {
            std::printf("LIB: set instance to %s\n", user ? user : "");
            std::fflush(stdout);
            chosen = user ? user : "";
        }
        Medium medium;
        Qx4SqlStatus status{};
        std::lock_guard<std::mutex> hold(instanceLock());
        const ThreadInstance inInstance(chosen);
        int32_t code = callRestore(alias, user, password, timestamp, rollforward, 0, medium, status);
        // These two codes lead to one more attempt with repeat 1, whose code replaces the first.
        if (code == 2539 || code == 2523)
            code = callRestore(alias, user, password, timestamp, rollforward, 1, medium, status);
        putMessage(result, status);
        if (rollforward != 0 && (code == 0 || code == kRestoreWarning)) {
            std::string stop = format_rollforward_time(rollforwardTime ? rollforwardTime : "");
            // The input structure gets pointers into these copies, which live until sqluroll_api
            // has returned; a null argument becomes empty text.
            std::string aliasText = alias ? alias : "", userText = user ? user : "",
                        passwordText = password ? password : "";
            Qx4RollInput in{};
            in.version = 5;
            in.alias = aliasText.data();
            in.action = 3;
            in.stop_time = stop.data();
            in.user = userText.data();
            in.password = passwordText.data();
            in.flag1 = 1;
            in.flag3 = 1;
            char applicationId[36] = {0};
            int32_t count = 0;
            char info[60] = {0};
            Qx4RollOutput out{applicationId, &count, info};
            // Cleared so that the code and message read below belong to the roll forward and not
            // to the restore.
            std::memset(&status, 0, sizeof status);
            sqluroll_api(&in, &out, &status);
            code = status.sqlcode;
            putMessage(result, status);
        }
        result->rc = code == kRestoreWarning ? 0 : code;
    } catch (const std::exception& e) {
        result->rc = 1;
        putText(result->text, sizeof result->text, e.what());
    }
    return 0;
}
