// Archive and retrieve of log files through the loaded libkvzqx4.so and the real service against
// cp of the same files: by default 64 files of 16 MiB (1 GiB), their pages evicted before each
// run. Prints MB/s, the ratio to cp, and the cost per file of a file's own library run (a list of
// 64 one-byte files).
//
//   bench_lfmvnd [--dir <folder>] [--files <n>] [--mib <size of each>]
// The folder (default TMPDIR, else /tmp) holds the data, the copies and the store.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/throughput.h"
#include "dbvendor/lfm-vendor.h"
#include "tests/support/kestel-process.h"
#include "tests/support/program-run.h"

namespace fs = std::filesystem;

using kvzbench::againstCp;
using kvzbench::evict;
using kvzbench::timed;

namespace {

// The pointer types come from the vendor header through decltype, so a changed signature shows up
// when this is compiled. The operand of decltype is not evaluated, so the functions need not be
// linked in.
struct Library {
    decltype(&LfmVndSessionOpen) open = nullptr;
    decltype(&LfmVndArchive) archive = nullptr;
    decltype(&LfmVndRetrieve) retrieve = nullptr;
    decltype(&LfmVndGetMsg) getMsg = nullptr;

    // Fills the four pointers and returns true only if all were found. The handle is not closed,
    // which keeps the pointers valid until the process ends.
    bool load() {
        const char* dir = std::getenv("KVZ_LIB_DIR");
        const std::string path =
            dir ? std::string(dir) + "/libkvzqx4.so" : kvztest::Store::binDir() + "/../lib/libkvzqx4.so";
        // RTLD_NOW resolves the library's functions here, so an unresolved one fails the load and
        // not a timed run.
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            std::fprintf(stderr, "%s\n", ::dlerror());
            return false;
        }
        open = reinterpret_cast<decltype(open)>(::dlsym(handle, "LfmVndSessionOpen"));
        archive = reinterpret_cast<decltype(archive)>(::dlsym(handle, "LfmVndArchive"));
        retrieve = reinterpret_cast<decltype(retrieve)>(::dlsym(handle, "LfmVndRetrieve"));
        getMsg = reinterpret_cast<decltype(getMsg)>(::dlsym(handle, "LfmVndGetMsg"));
        return open && archive && retrieve && getMsg;
    }
};

// A list of files in one folder; the records and texts live as long as the list.
struct Files {
    LfmVndFileList list{};
    // A deque does not move its elements when it grows at the end. The next pointers and the char
    // pointers into short strings, which may be stored inside the string object, rely on that; a
    // vector would break both.
    std::deque<LfmVndFileInfo> records;
    std::deque<std::string> texts;

    // Gives all records the same folder and size. list points into this object's own records, so a
    // copied Files would still refer to the original.
    Files(const std::string& directory, const std::vector<std::string>& names, double size) {
        for (const std::string& n : names) {
            LfmVndFileInfo& r = records.emplace_back();
            r = LfmVndFileInfo{};
            r.directory = texts.emplace_back(directory).data();
            r.filename = texts.emplace_back(n).data();
            r.nodename = texts.emplace_back("NODE1").data();
            r.filesize = size;
        }
        // Written as i + 1 < size so that an empty list does not wrap below zero. The last record
        // keeps the next value of its initialisation.
        for (size_t i = 0; i + 1 < records.size(); ++i) records[i].next = &records[i + 1];
        list.data = records.empty() ? nullptr : &records[0];
        list.number_given = static_cast<int32_t>(records.size());
    }
};

}  // namespace

int main(int argc, char** argv) {
    int count = 64;
    int mib = 16;
    // Has to come first: --dir takes effect by setting TMPDIR, which must be in place before the
    // work folder is made.
    kvzbench::parseOptions(argc, argv, "usage: bench_lfmvnd [--dir <folder>] [--files <n>] [--mib <size>]",
                           {{"files", &count}, {"mib", &mib}});
    Library lib;
    if (!lib.load()) return 1;
    kvztest::KestelProcess kestel;
    const fs::path work = kestel.folder();
    fs::create_directories(work / "data");
    fs::create_directories(work / "tiny");
    fs::create_directories(work / "back");
    std::vector<std::string> names, tinyNames;
    kvzbench::RandomFiles random;
    for (int i = 0; i < count; ++i) {
        names.push_back("arch" + std::to_string(i) + ".log");
        tinyNames.push_back("tiny" + std::to_string(i) + ".log");
        random.write(work / "data" / names.back(), static_cast<size_t>(mib));
        // The temporary stream is closed at the end of the statement, so the one-byte file is
        // complete at once.
        std::ofstream(work / "tiny" / tinyNames.back(), std::ios::binary) << "x";
    }
    // With the defaults 64 * 16 * 1048576 = 1073741824 bytes.
    const double bytes = static_cast<double>(count) * mib * 1048576.0;
    std::printf("data: %d files of %d MiB in %s\n", count, mib, work.c_str());

    bool ok = false;
    // Measured before the service is started, so that cp has the disk to itself.
    const double cpSeconds = kvzbench::copyBaseline(work / "data", work / "copy");
    const double cpRate = bytes / 1e6 / cpSeconds;
    std::printf("cp -r + sync: %.2f s, %.1f MB/s\n", cpSeconds, cpRate);

    kestel.writeProfile();
    kestel.start();
    // The library runs inside this process and not in a child, so the client settings have to go
    // into this process's own environment before the session is opened.
    for (const std::string& entry : kestel.clientEnvironment()) {
        // Splits at the first equals sign only; a value may contain more of them.
        const size_t eq = entry.find('=');
        ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
    ::setenv("QX4_DIAGPATH", work.c_str(), 1);
    std::ofstream(work / "pw") << kvztest::KestelProcess::kPassword << "\n";
    // Exit codes 0 and 1 are both accepted; only a higher one ends the benchmark.
    if (kvztest::runProgram(kvztest::KestelProcess::program("datamover"),
                            {"-f", "password", "-p", kestel.profile(), "-c"}, kestel.clientEnvironment(),
                            work.string(), (work / "pw").string())
            .code > 1) {
        std::fprintf(stderr, "password job failed\n");
        return 1;
    }
    int session = 0;
    if (lib.open("QX4", "QX4DB", "QX4", nullptr, 0, nullptr, &session) != 0) return 1;
    // Turns a library result into the bool that timed expects, and prints the library's own text
    // for a nonzero one.
    auto report = [&](const char* what, int result) {
        if (result == 0) return true;
        char text[1024];
        lib.getMsg(session, result, text);
        std::fprintf(stderr, "%s: %s\n", what, text);
        return false;
    };

    Files archive((work / "data").string(), names, 0);
    evict({work / "data"});
    const double archiveSeconds =
        timed([&] { return report("archive", lib.archive(session, &archive.list, 1)); }, ok);
    if (!ok) return 1;
    // The names are those of the archived files but the folder is another one, so the originals
    // are not overwritten. Here the records carry the size, 16777216 bytes for 16 MiB.
    Files retrieve((work / "back").string(), names, mib * 1048576.0);
    // This time the store is the source, and the archive run has just left its pages in the cache.
    evict({work / "store"});
    const double retrieveSeconds =
        timed([&] { return report("retrieve", lib.retrieve(session, &retrieve.list)); }, ok);
    if (!ok) return 1;
    // With one byte in each file the data hardly counts, so the time divided by the number of
    // files is close to the fixed cost of one file.
    Files tiny((work / "tiny").string(), tinyNames, 0);
    const double tinySeconds =
        timed([&] { return report("archive of one-byte files", lib.archive(session, &tiny.list, 1)); }, ok);
    if (!ok) return 1;

    std::printf("archive: %s\n", againstCp(archiveSeconds, bytes, cpRate, 2).c_str());
    std::printf("retrieve: %s\n", againstCp(retrieveSeconds, bytes, cpRate, 2).c_str());
    // For example, 3.2 s for 64 files are printed as 50.0 ms.
    std::printf("cost per file of its run (one-byte files): %.1f ms\n", 1000 * tinySeconds / count);
    kestel.stop();
    return 0;
}
