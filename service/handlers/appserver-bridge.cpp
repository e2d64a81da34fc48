/*
 * Loads the database bridge library, calls its two entry points and searches for the instance to
 * hand to them. The constructor loads the library and keeps either both entry points or an error
 * code and text. Backup and restore test that outcome first and copy the error into the caller's
 * record instead of calling through a null pointer. A backup without a start-up instance runs the
 * search, which starts the instance-list tool and then a check program for one listed instance
 * after another.
 */
#include "service/handlers/appserver-bridge.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "framework/text/wide.h"
#include "platform/os/env.h"
#include "platform/os/process.h"
#include "platform/os/registry.h"
#include "service/core/service-settings.h"
#include "service/core/service-state.h"
#include "service/handlers/appserver-support.h"

namespace kestel {

namespace {

// Read once while statics are initialised, so later changes to the environment do not reach it.
// The optional keeps an unset variable apart from an empty one, and only the unset case leads to
// the search.
const std::optional<std::string> gStartInstance = kvz::os::Env::standard().environmentValue("QX4INSTANCE");

std::string trimmed(const std::string& text) {
    auto junk = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    size_t begin = 0, end = text.size();
    while (begin < end && junk(text[begin])) ++begin;
    while (end > begin && junk(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// Cuts at either character, so "a\r\nb" gives "a", "" and "b", and an empty text gives one empty
// line. Callers have to skip the empty pieces.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

// dlerror clears its message when read, so it is called once and the pointer kept; a second call
// would return null.
std::string dlText() {
    const char* e = ::dlerror();
    return std::string(e ? e : "unknown error") + "\n";
}

}  // namespace

// With a 12-byte field and a 20-byte text, 11 bytes are copied and the zero goes into the last
// place. A size of 0 leaves the field untouched, as there is no room even for the zero.
void copyBounded(char* field, size_t size, const std::string& text) {
    if (size == 0) return;
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

std::string fieldText(const char* field, size_t size) {
    return std::string(field, ::strnlen(field, size));
}

void pointLibraryAtService() {
    kvz::os::Env& env = kvz::os::Env::standard();
    const uint16_t port = serviceState().servicePort;
    // Without a port there is nothing to point the library at, so both variables stay as they
    // were.
    if (port == 0) return;
    const std::string value = std::to_string(port);
    if (env.environmentValue("KESTEL_PORT") != value) ::setenv("KESTEL_PORT", value.c_str(), 1);
    if (env.environmentValue("ZOLT_PROFILE").value_or("").empty()) {
        const std::string profile = serviceFolder() + "/initORQ.utl";
        ::setenv("ZOLT_PROFILE", profile.c_str(), 1);
    }
}

const std::optional<std::string>& KVZOR_QX4Wrapper::startInstance() {
    return gStartInstance;
}

KVZOR_QX4Wrapper::KVZOR_QX4Wrapper() {
    load(ServiceSettings::read(kvz::os::Registry::standard()).kvzorLibrary);
}

KVZOR_QX4Wrapper::KVZOR_QX4Wrapper(const std::string& library) {
    load(library);
}

KVZOR_QX4Wrapper::~KVZOR_QX4Wrapper() {
    // Also runs when an entry point was missing, since the handle is kept in that case.
    if (library_ != nullptr) ::dlclose(library_);
}

void KVZOR_QX4Wrapper::load(const std::string& library) {
    loaded_ = false;
    errorText_.clear();
    ::dlerror();
    // RTLD_NOW resolves every function symbol here, so an unresolved one shows up as a loading
    // failure and not in the middle of a backup. RTLD_LOCAL keeps the library's symbols from
    // serving libraries loaded later.
    library_ = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (library_ == nullptr) {
        errorCode_ = kLibraryMissing;
        errorText_ = kvz::fromMultibyte("while loading library: " + dlText());
        return;
    }
    // Both names must resolve before loaded_ becomes true. The error state is cleared before each
    // look-up so that the text read after a failure belongs to that look-up.
    for (const char* name : {"kvzor_qx4_backupdb", "kvzor_qx4_restoredb"}) {
        ::dlerror();
        void* entry = ::dlsym(library_, name);
        if (entry == nullptr) {
            errorCode_ = kEntryPointMissing;
            errorText_ = kvz::fromMultibyte("while loading func pointer: " + dlText());
            return;
        }
        if (std::strcmp(name, "kvzor_qx4_backupdb") == 0)
            backupdbEntry_ = reinterpret_cast<kvzor_qx4_backupdb_fn>(entry);
        else
            restoredbEntry_ = reinterpret_cast<kvzor_qx4_restoredb_fn>(entry);
    }
    loaded_ = true;
}

void KVZOR_QX4Wrapper::failed(KVZOR_QX4Result& result) const {
    copyBounded(result.text, sizeof result.text, kvz::toMultibyte(errorText_));
    result.rc = static_cast<int32_t>(errorCode_);
}

int KVZOR_QX4Wrapper::backupdb(std::u16string alias, std::u16string user, std::u16string password,
                               KVZOR_QX4Result& result) {
    if (!loaded_) {
        failed(result);
        return 1;
    }
    // Stays empty when the search finds nothing, and the bridge is then called with an empty
    // instance.
    std::u16string instance;
    if (startInstance())
        instance = kvz::fromMultibyte(*startInstance());
    else
        checkdb(instance, alias);
    const std::string narrowInstance = kvz::toMultibyte(instance);
    const int rc =
        backupdbEntry_(kvz::toMultibyte(alias).c_str(), narrowInstance.c_str(),
                       kvz::toMultibyte(user).c_str(), kvz::toMultibyte(password).c_str(), &result);
    // Written after the call because the bridge fills only the part of the record before this
    // field.
    copyBounded(result.instance, sizeof result.instance, narrowInstance);
    return rc;
}

int KVZOR_QX4Wrapper::restoredb(std::u16string alias, std::u16string instance, std::u16string user,
                                std::u16string password, std::u16string timestamp, std::u16string stopTime,
                                int rollforward, KVZOR_QX4Result& result) {
    if (!loaded_) {
        failed(result);
        return 1;
    }
    return restoredbEntry_(kvz::toMultibyte(alias).c_str(), kvz::toMultibyte(instance).c_str(),
                           kvz::toMultibyte(user).c_str(), kvz::toMultibyte(password).c_str(),
                           kvz::toMultibyte(timestamp).c_str(), kvz::toMultibyte(stopTime).c_str(),
                           rollforward, &result);
}

void KVZOR_QX4Wrapper::findInstanceList(std::u16string& path) {
    std::string folder;
    getRegistryValue("SOFTWARE\\Quarnell\\QX4", "QX4 Path Name", folder);
    path += kvz::fromMultibyte(trimmed(folder + "/bin/qx4ilist"));
}

// Leaves `instance` as it came when the tool cannot be started or exits with an error, or when no
// listed instance passes the check.
void KVZOR_QX4Wrapper::checkdb(std::u16string& instance, std::u16string alias) {
    std::u16string tools;
    findInstanceList(tools);
    const std::string narrowAlias = kvz::toMultibyte(alias);
    for (const std::string& piece : splitLines(kvz::toMultibyte(tools))) {
        const std::string tool = trimmed(piece);
        if (tool.empty()) continue;
        std::string listed;
        try {
            kvz::os::ProcessOptions options;
            options.argv = {tool};
            options.output = kvz::os::ProcessOptions::Output::Pipe;
            options.inputNull = true;
            auto child = kvz::os::ChildProcess::start(options);
            // The pipe is read to its end before the wait; a child blocked on a full pipe would
            // otherwise never exit.
            listed = child.readAll();
            if (child.wait() != 0) return;
        } catch (const std::exception& e) {
            std::cerr << "instance search: " << e.what() << std::endl;
            return;
        }
        for (const std::string& line : splitLines(trimmed(listed))) {
            if (line.empty()) continue;
            int status = 127;
            try {
                status = kvz::os::runProcess({"checkdb", line, narrowAlias});
            } catch (const std::exception& e) {
                std::cerr << "instance search: " << e.what() << std::endl;
                return;
            }
            // The first exit code 0 ends the search, any other moves on to the next line: if the
            // first instance exits with 1 and the second with 0, the second is taken.
            if (status == 0) {
                instance += kvz::fromMultibyte(line);
                return;
            }
        }
    }
}

}  // namespace kestel
