// A small vendor medium for the database's tests: each storage object is a file in the folder
// named by QX4_TEST_MEDIUM_DIR ("<instance>.<alias>.NODE%04d.<timestamp>.<sequence>"; a restore
// reads sequence 1 in its session of sequence 1, the others get no data). A backup object is
// written as "<name>.part" and renamed at commit, removed at abort. Every start and end is
// appended to calls.log there. QX4_TEST_MEDIUM_FAIL="init:<code>", "put:<n>:<code>" or
// "get:<n>:<code>" makes the session start, or the n-th put or get of the process, fail.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/qx4db/qx4-vendor.h"

namespace {

// One session's state: sqluvint allocates it and hands it out through pVendorCB, sqluvput and
// sqluvget get it back as cb, and sqluvend frees it. active is set only for the read session of
// sequence 1, so it stays false in write sessions. bytes adds up what was moved and ends up in the
// session's end line in calls.log.
struct Block {
    std::string name, path;
    bool write = false, active = false;
    int fd = -1;
    long long bytes = 0;
    std::string sequence;
};

std::mutex g_mutex;
// Counted over all sessions of the process, not per session: with "put:2:18" the second put fails,
// whichever session makes it.
std::atomic<int> g_puts{0}, g_gets{0};

std::string dir() {
    const char* d = std::getenv("QX4_TEST_MEDIUM_DIR");
    return d ? d : "/tmp";
}

// Opens, appends and closes for each line under the mutex, so lines from parallel sessions do not
// mix. If the log cannot be opened the line is dropped and the session goes on.
void record(const std::string& line) {
    std::lock_guard lock(g_mutex);
    FILE* f = std::fopen((dir() + "/calls.log").c_str(), "a");
    if (!f) return;
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
}

// The fault of an operation: its code when this call (count) is the one named, else 0.
int fault(const char* op, int count) {
    const char* spec = std::getenv("QX4_TEST_MEDIUM_FAIL");
    // The colon must follow the operation at once. For op "put" and "put:2:18", rest is "2:18":
    // atoi stops at the colon and gives 2, and the text after the colon gives 18.
    if (!spec || std::strncmp(spec, op, std::strlen(op)) != 0 || spec[std::strlen(op)] != ':') return 0;
    const char* rest = spec + std::strlen(op) + 1;
    // A session start has no call number, so "init:25" refuses every session with 25.
    if (std::strcmp(op, "init") == 0) return std::atoi(rest);
    const int n = std::atoi(rest);
    const char* colon = std::strchr(rest, ':');
    return n == count && colon ? std::atoi(colon + 1) : 0;
}

// Gives the code both in the ReturnCode and as the function result; a text too long for
// description is cut.
int answer(ReturnCode* rc, int code, const char* text) {
    rc->return_code = code;
    std::snprintf(rc->description, sizeof rc->description, "%s", text);
    return code;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int sqluvint(SessionInitInput* in, SessionInitOutput* out,
                                                               ReturnCode* rc) {
    const QX4SessionInfo* s = in->QX4_session;
    auto* b = new Block;
    b->write = s->action[0] == 'W';
    b->sequence = s->sequence;
    char name[512];
    // Every read session looks for object 1, whatever its own sequence, because a restore may run
    // with another number of sessions than the backup did.
    std::snprintf(name, sizeof name, "%s.%s.NODE%04d.%s.%s", s->qx4instance, s->alias, s->nodeNum,
                  s->timestamp, b->write ? s->sequence : "1");
    b->name = name;
    b->path = dir() + "/" + name;
    // Logged before the fault check, so a refused session still leaves its init line, with no end
    // line to match.
    record(std::string("init ") + s->action[0] + " " + s->sequence + " " + std::to_string(in->num_sessions) +
           " " + s->dbname);
    if (int code = fault("init", 0)) {
        delete b;
        return answer(rc, code, "medium refused the session");
    }
    // A read session of a sequence other than 1 passes both branches: it opens nothing, keeps fd
    // at -1 and still starts successfully.
    if (b->write) {
        b->fd = ::open((b->path + ".part").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    } else if (b->sequence == "1") {
        b->active = true;
        b->fd = ::open(b->path.c_str(), O_RDONLY);
        if (b->fd < 0) {
            delete b;
            return answer(rc, QX4_VENDOR_NOT_FOUND, "object not found");
        }
    }
    out->pVendorCB = b;
    out->vendor_session = nullptr;
    return answer(rc, 0, "");
}

extern "C" __attribute__((visibility("default"))) int sqluvput(void* cb, DataBuffer* data, ReturnCode* rc) {
    auto* b = static_cast<Block*>(cb);
    // The counter rises before the comparison, so the first put is number 1. A faulted put writes
    // nothing and adds nothing to bytes.
    if (int code = fault("put", ++g_puts)) return answer(rc, code, "medium write fault");
    if (::write(b->fd, data->dataptr, data->buff_size) != data->buff_size)
        return answer(rc, 18, "medium full");
    b->bytes += data->buff_size;
    return answer(rc, 0, "");
}

extern "C" __attribute__((visibility("default"))) int sqluvget(void* cb, DataBuffer* data, ReturnCode* rc) {
    auto* b = static_cast<Block*>(cb);
    // Set first, so that the early returns below report an empty buffer.
    data->actual_buff_size = 0;
    // Leaves before g_gets rises, so idle sessions do not shift the n of "get:<n>:<code>".
    if (!b->active) return answer(rc, QX4_VENDOR_NO_MORE_DATA, "");
    if (int code = fault("get", ++g_gets)) return answer(rc, code, "medium read fault");
    int got = 0;
    // read may return less than asked for; the loop goes on until the buffer is full or no more
    // bytes come.
    while (got < data->buff_size) {
        const ssize_t n = ::read(b->fd, data->dataptr + got, data->buff_size - got);
        if (n <= 0) break;
        got += static_cast<int>(n);
    }
    data->actual_buff_size = got;
    b->bytes += got;
    // With a 1000-byte buffer, a 2500-byte object gives 1000 and 1000 with code 0, then 500 with
    // QX4_VENDOR_MORE_DATA, then 0 with QX4_VENDOR_NO_MORE_DATA.
    if (got == data->buff_size) return answer(rc, 0, "");
    return answer(rc, got > 0 ? QX4_VENDOR_MORE_DATA : QX4_VENDOR_NO_MORE_DATA, "end of data");
}

extern "C" __attribute__((visibility("default"))) int sqluvend(int32_t action, void* cb,
                                                               SessionInitOutput* out, ReturnCode* rc) {
    auto* b = static_cast<Block*>(cb);
    if (b->fd >= 0) ::close(b->fd);
    // The final name appears only here. The part file exists from the session's start, so a
    // committed session without any put leaves an empty object.
    if (b->write && action == QX4_VENDOR_COMMIT) ::rename((b->path + ".part").c_str(), b->path.c_str());
    if (b->write && action != QX4_VENDOR_COMMIT) ::unlink((b->path + ".part").c_str());
    record(std::string("end ") + (b->write ? "W " : "R ") + b->sequence + " " +
           (action == QX4_VENDOR_COMMIT ? "commit " : "abort ") + std::to_string(b->bytes));
    delete b;
    out->pVendorCB = nullptr;
    return answer(rc, 0, "");
}

extern "C" __attribute__((visibility("default"))) int sqluvdel(void*, void*, ReturnCode* rc) {
    return answer(rc, 0, "");
}
