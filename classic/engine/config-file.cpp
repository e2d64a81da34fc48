/*
 * Finds the .zuq file for a run, loads its passwords and version counter into RunState, and later
 * writes them back. openConfigFile settles rs.configFile and calls readConfigFile, which decodes
 * the bytes and sorts the records into the run's servers or ConfigKeep. writeConfigFile joins both
 * groups again, so it needs the ConfigKeep that the read filled.
 */
#include "classic/engine/config-file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "classic/engine/messages.h"
#include "classic/engine/utilities.h"
#include "framework/text/password-scramble.h"
#include "platform/os/file-util.h"
#include "platform/os/os-error.h"

namespace kvz::classic {

namespace {

using namespace zuq_classic;

bool readable(const std::string& path) {
    return ::access(path.c_str(), R_OK) == 0;
}

}  // namespace

std::string defaultConfigName(const std::string& profile) {
    return dirName(profile) + "/" + baseName(profile, ".utl") + ".zuq";
}

// Gives 0 once the access check passes, whatever readConfigFile returns; a failed read shows only
// in its messages.
int openConfigFile(RunState& rs, ConfigKeep& keep) {
    if (rs.configFile.empty()) rs.configFile = defaultConfigName(rs.profile);
    if (rs.configFile.size() > kPathMax || !readable(rs.configFile)) {
        outMessage(rs, ZUQ0011E, rs.configFile);
        return 2;
    }
    // access() also succeeds on a readable directory, so the type is checked separately. A
    // directory is swapped for the default name, whose access readConfigFile then tests.
    struct stat st {};
    if (::stat(rs.configFile.c_str(), &st) != 0) {
        printSysError("stat()", "STD", errno);
    } else if (S_ISDIR(st.st_mode)) {
        outMessage(rs, ZUQ0050W, rs.configFile);
        rs.configFile = defaultConfigName(rs.profile);
        outMessage(rs, ZUQ0051W, rs.configFile);
    }
    readConfigFile(rs, keep);
    return 0;
}

int readConfigFile(RunState& rs, ConfigKeep& keep) {
    // Cleared before anything can fail, so records of an earlier read do not stay behind.
    keep.others.clear();
    if (!readable(rs.configFile)) {
        outMessage(rs, ZUQ0007E, rs.configFile);
        return 2;
    }
    std::optional<std::string> bytes;
    int error = 0;
    try {
        bytes = os::readWholeFile(rs.configFile);
    } catch (const os::OsError& e) {
        error = e.code();
    }
    if (!bytes) {
        outMessage(rs, ZUQ0052W, rs.configFile);
        // error is still 0 when readWholeFile gave no bytes without throwing; ENOENT is reported
        // then.
        printSysError("fopen(Configfile) read", "STD", error ? error : ENOENT);
        return -1;
    }
    // An empty file has no header to read: it is damaged like a short one.
    ZuqDecoded decoded;
    if (!bytes->empty()) decoded = decodeZuqClassic(*bytes);
    // Bytes that decode as damaged get a second try after zuqTextModeBytes; an unknown layout is
    // not retried.
    if (decoded.status == ZuqDecoded::Status::Damaged && !bytes->empty())
        decoded = decodeZuqClassic(zuqTextModeBytes(*bytes));
    if (decoded.status == ZuqDecoded::Status::Damaged) {
        outMessage(rs, ZUQ0052W, rs.configFile);
        outMessage(rs, ZUQ0007E, rs.configFile);
        return 2;
    }
    if (decoded.status == ZuqDecoded::Status::UnknownLayout) {
        writeStdout("Unknown configfile version!!!\n");
        outMessage(rs, ZUQ0066E, decoded.layout);
        outMessage(rs, ZUQ0007E, rs.configFile);
        return 2;
    }
    const ZuqContents& c = decoded.contents;
    // Carried in rs so that writeConfigFile can put the same values back.
    std::copy(c.reserved.begin(), c.reserved.end(), rs.zuqReserved.begin());
    const std::string key = scrambleKey();
    for (const ZuqRecord& record : c.records) {
        bool named = false;
        // There is no break after a match, so servers sharing a name all get the password. Of two
        // records with one name, the later wins.
        for (ServConf& server : rs.servers) {
            if (server.name != record.servername) continue;
            named = true;
            // A command password replaces the stored one, except under kZuqLayout2104, where the
            // stored one is used.
            if (decoded.layout != kZuqLayout2104 && !rs.commandPassword.empty())
                server.password = cut(rs.commandPassword, 64);
            else
                server.password = cut(scramblePassword(record.password, key), 64);
            server.passwordTime = record.passwordTime;
        }
        // Kept and written back as read: the service shares the file, so a record of a server
        // this profile does not name is not dropped.
        if (!named && !record.servername.empty()) keep.others.push_back(record);
    }
    rs.versionCounter = c.version;
    if (rs.versioning == 1 && rs.versionsToKeep > 0) {
        // A stored 7 becomes 8 with deleteOldVersions and stays 7 without it. A stored 0 ends as 1
        // either way, as currentVersion 0 marks versioning as off.
        if (rs.deleteOldVersions) rs.versionCounter += 1;
        if (rs.versionCounter == 0) rs.versionCounter = 1;
        rs.currentVersion = rs.versionCounter;
        CLASSIC_TRACE(rs, 1, "Versioning enabled (Version: %d)", rs.currentVersion);
    } else {
        // versionCounter keeps the value read, so a later write stores it unchanged.
        rs.currentVersion = 0;
    }
    return 0;
}

int writeConfigFile(RunState& rs, const ConfigKeep& keep) {
    ZuqContents contents;
    std::copy(rs.zuqReserved.begin(), rs.zuqReserved.end(), contents.reserved.begin());
    contents.version = rs.versionCounter;
    // The same scramblePassword call turns stored text into a password on reading and back again
    // here, so it has to be its own inverse under this key.
    const std::string key = scrambleKey();
    for (const ServConf& server : rs.servers)
        contents.records.push_back(
            {server.name, scramblePassword(cut(server.password, 64), key), server.passwordTime});
    for (const ZuqRecord& record : keep.others) contents.records.push_back(record);
    std::string bytes;
    // Reported when encodeZuq refuses the contents; an OsError replaces it with its own code.
    int error = EINVAL;
    if (encodeZuq(contents, bytes, kZuqClassicHeaderText)) {
        try {
            // The file is replaced, not truncated, yet one this run may not write is left as it is.
            struct stat st {};
            const bool exists = ::stat(rs.configFile.c_str(), &st) == 0;
            if (exists && ::access(rs.configFile.c_str(), W_OK) != 0) throw os::OsError(errno, rs.configFile);
            // The stored passwords stay private: an old file is narrowed first, as its bits are kept.
            if (exists && (st.st_mode & 0077) != 0) ::chmod(rs.configFile.c_str(), st.st_mode & 0700);
            // The mode 0600 is for a new file. An old one keeps its narrowed bits: 0750 has become
            // 0700 by now.
            os::replaceFile(rs.configFile, bytes, 0600);
            return 0;
        } catch (const os::OsError& e) {
            error = e.code();
        }
    }
    outMessage(rs, ZUQ0052W, rs.configFile);
    printSysError("fopen(Configfile) write", "STD", error);
    return -1;
}

}  // namespace kvz::classic
