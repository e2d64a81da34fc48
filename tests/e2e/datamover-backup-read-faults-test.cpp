// A backup through datamover (real service and store) whose reader meets faults of single files
// after the service has checked the list: the reading process (datamover, where the engine runs)
// is started with a library that fails named files (tests/support/file-fault-preload.cpp). In ONE
// run per layout (sessions / MULTIPLEXING 1/1, 2/2 compressed, 3/3):
// - the first file of the first set (stream 0) is gone at its open: "#ERROR" once, never retried;
// - the last of the second set reads with an error after its first block, every time: retried as
//   its own fault until its tries are used up, then "#ERROR" once;
// - the middle of the third set is unreadable at its open: "#ERROR" once, no try counted against
//   it (it goes again only beside another file whose fault of the same try was heard first);
// - the last file reads with an error after its first block once: retried, then "#SAVED".
// Every other file "#SAVED" once; all saved files restore byte-exact; the run fails (exit 2).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/datamover-run.h"
#include "tests/e2e/datamover-suite.h"
#include "tests/e2e/result-lines.h"
#include "tests/support/pattern-bytes.h"
#include "tests/support/store.h"
#include "tests/support/text-count.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using kvztest::ProgramResult;

const Layout kLayouts[] = {
    {"S1M1", 1, 1, false},
    {"S2M2Compressed", 2, 2, true},
    {"S3M3", 3, 3, false},
};

// The service's block: every file is larger, so that a read after the first block is mid-file.
constexpr int kBlock = 32768;

// Four stored sets of `mux`, at least six files; the service stores the largest first, so sizes
// fall with the name and set k holds files k*mux to k*mux + mux - 1.
int fileCount(const Layout& l) {
    return std::max(4 * l.mux, 6);
}
std::string fileName(int i) {
    return (i < 10 ? "f0" : "f") + std::to_string(i);
}
std::string fileBytes(const Layout& l, int i) {
    return kvztest::patternBytes(kBlock + 7000u + static_cast<size_t>(fileCount(l) - 1 - i) * 4000u, 90u + i);
}

enum class Fault { Gone, ReadAlways, Unreadable, ReadOnce };

// The bad files of a layout by index.
std::map<int, Fault> faults(const Layout& l) {
    const int n = fileCount(l);
    return {{0, Fault::Gone},
            {2 * l.mux - 1, Fault::ReadAlways},
            {std::min(2 * l.mux + l.mux / 2, n - 2), Fault::Unreadable},
            {n - 1, Fault::ReadOnce}};
}

std::string rule(Fault f, const std::string& path) {
    switch (f) {
        case Fault::Gone:
            return "open:" + std::to_string(ENOENT) + ":" + path;
        case Fault::Unreadable:
            return "open:" + std::to_string(EACCES) + ":" + path;
        case Fault::ReadAlways:
            return "read:" + std::to_string(EIO) + ":" + std::to_string(kBlock) + ":-1:" + path;
        case Fault::ReadOnce:
            return "read:" + std::to_string(EIO) + ":" + std::to_string(kBlock) + ":1:" + path;
    }
    return "";
}

std::string faultLibrary() {
    const char* dir = std::getenv("KVZ_LIB_DIR");
    return std::string(dir != nullptr ? dir : kvztest::Store::binDir() + "/../lib") + "/libkvz_file_fault.so";
}

class DatamoverBackupReadFaults : public DatamoverSuite, public ::testing::WithParamInterface<Layout> {};

TEST_P(DatamoverBackupReadFaults, EachFaultCostsItsFileAloneAndTheOthersRestoreByteExact) {
    const Layout& l = GetParam();
    const std::string name = std::string("read-faults-") + l.name;
    ASSERT_TRUE(fs::is_regular_file(faultLibrary())) << faultLibrary();
    writeProfile(name, layoutLines(l) + "FILE_RETRIES 2\nBATCH ON\nEXITONERROR 20\n", l.sessions);
    FileMap files;
    for (int i = 0; i < fileCount(l); ++i) files[fileName(i)] = fileBytes(l, i);
    const FileMap paths = makeFiles(name, files);
    const std::string dir = file(name + "-data");
    std::map<std::string, Fault> bad;
    std::string rules;
    for (const auto& [i, f] : faults(l)) {
        const std::string path = dir + "/" + fileName(i);
        bad[path] = f;
        rules += (rules.empty() ? "" : ";") + rule(f, path);
    }
    std::vector<std::string> lines;
    for (const auto& [path, bytes] : paths) lines.push_back("\"" + path + "\"");

    DatamoverCall call;
    call.profile = file(name + ".utl");
    call.folder = call.profile + ".d";
    call.environment = {"LD_PRELOAD=" + faultLibrary(), "KVZ_FILE_FAULTS=" + rules};
    call.seconds = kDatamoverRunLimitSeconds;
    fs::create_directories(call.folder);
    const ProgramResult r =
        runDatamover(kestel(), {"-f", "backup", "-i", list(name + "-b.lst", lines)}, call);
    ASSERT_NE(r.code, -1) << "the backup did not end\n" << r.out;
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_EQ(r.out.find("9001E: Internal error"), std::string::npos) << r.out;

    const std::map<std::string, int> saved = namedFiles(r.out, "#SAVED");
    const std::map<std::string, int> failed = namedFiles(r.out, "#ERROR");
    FileMap ids = savedIds(r.out);
    for (const auto& [path, bytes] : paths) {
        SCOPED_TRACE(path);
        const auto it = bad.find(path);
        const bool lost = it != bad.end() && it->second != Fault::ReadOnce;
        EXPECT_EQ(linesOf(saved, path), lost ? 0 : 1) << r.out;
        EXPECT_EQ(linesOf(failed, path), lost ? 1 : 0) << r.out;
        const size_t retried = kvztest::occurrences(r.out, "The object '" + path + "' will be retried");
        // A try counted against it: with FILE_RETRIES 2 the second of them says [3].
        const size_t secondCounted =
            kvztest::occurrences(r.out, "The object '" + path + "' will be retried [3]");
        const size_t readErrors = kvztest::occurrences(
            r.out, "4007E: File '" + path + "' cannot be read Reason:  errno(5)  Input/output error");
        if (it == bad.end()) {
            EXPECT_EQ(readErrors, 0u) << r.out;
            continue;
        }
        switch (it->second) {
            case Fault::Gone:
                // In the first request, beside readable files only: heard at once, never tried again.
                EXPECT_EQ(retried, 0u) << r.out;
                EXPECT_EQ(
                    kvztest::occurrences(r.out, "0031W: Object not found or not accessible: " + path + " ."),
                    1u)
                    << r.out;
                break;
            case Fault::Unreadable:
                // Never a try counted: it goes again only beside another file whose fault was heard first.
                EXPECT_EQ(secondCounted, 0u) << r.out;
                EXPECT_EQ(
                    kvztest::occurrences(r.out, "0032E: Error opening file " + path + ": Permission denied"),
                    retried + 1)
                    << r.out;
                break;
            case Fault::ReadAlways:
                // Every try counted against it is used up: the first and two more.
                EXPECT_GE(readErrors, 3u) << r.out;
                EXPECT_EQ(secondCounted, 1u) << r.out;
                break;
            case Fault::ReadOnce:
                EXPECT_EQ(readErrors, 1u) << r.out;
                EXPECT_GE(retried, 1u) << r.out;
                EXPECT_EQ(secondCounted, 0u) << r.out;
                break;
        }
    }
    ASSERT_EQ(ids.size(), paths.size() - 3) << r.out;

    const std::string into = file(name + "-into");
    const ProgramResult back = restore(name, ids, into);
    ASSERT_NE(back.code, -1) << "the restore did not end\n" << back.out;
    EXPECT_LE(back.code, 1) << back.out;
    expectRestored(back, ids, into);
}

INSTANTIATE_TEST_SUITE_P(Layouts, DatamoverBackupReadFaults, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace e2e
