// Archiving and retrieving log files through the loaded library, the real kestel and a real store.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/process.h"
#include "tests/dbvendor/lfm-library.h"
#include "tests/e2e/small-file-system.h"
#include "tests/support/kestel-process.h"
#include "tests/support/planted-target.h"
#include "tests/support/program-run.h"
#include "tests/support/store-contents.h"
#include "tests/support/temp-dir.h"
#include "tests/support/wait.h"

namespace {

using lfmtest::FileList;
using lfmtest::lfmLib;
using lfmtest::message;

// Bytes that differ from block to block, so a misplaced block shows.
std::string pattern(size_t size, unsigned seed) {
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

// A kestel with its store, and this process set up as its client.
class Service {
  public:
    Service() {
        kestel_.writeProfile();
        kestel_.start();
        use();
        // The node's password reaches the service's configuration file through a password job.
        const kvztest::ProgramResult r = kvztest::storeNodePassword(kestel_);
        if (r.code > 1) throw std::runtime_error("password job failed: " + r.out + r.err);
    }
    // The client settings go with the service (TMP among them, whose folder goes too).
    ~Service() {
        for (const std::string& entry : kestel_.clientEnvironment())
            ::unsetenv(entry.substr(0, entry.find('=')).c_str());
    }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;
    // Points the library of this process at this service.
    void use() const {
        for (const std::string& entry : kestel_.clientEnvironment()) {
            const size_t eq = entry.find('=');
            ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
        }
    }
    // The stored objects whose low-level name ends with `name`.
    size_t objects(const std::string& name) const {
        const std::string out =
            kestel_.store().admin({"list-objects", "--store", kestel_.store().storeDir()});
        size_t n = 0;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);)
            if (line.find(name) != std::string::npos) ++n;
        return n;
    }
    kvztest::KestelProcess& kestel() { return kestel_; }

  private:
    kvztest::KestelProcess kestel_;
};

// One service for the tests of a process. Each file is a library run of its own, which costs the
// service's fixed waits of a run: the tests keep their runs few.
class LfmKestel : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { service_ = new Service(); }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(lfmLib().ok()) << lfmLib().error;
        service_->use();
        ASSERT_EQ(lfmtest::lfmSession(), 42);
        dir_ = std::make_unique<kvztest::TempDir>("lfm-kestel");
        std::filesystem::create_directories(dir_->file("in"));
        std::filesystem::create_directories(dir_->file("out"));
    }
    std::string in() const { return dir_->file("in"); }
    std::string out() const { return dir_->file("out"); }
    std::string write(const std::string& name, const std::string& bytes) const {
        kvztest::writeFile(in() + "/" + name, bytes);
        return bytes;
    }
    static std::string diagnostics() {
        return message(42, 64) + "\n--- kestel:\n" + service_->kestel().output();
    }
    // A unique file name for this test.
    static std::string unique(const std::string& base) {
        static int n = 0;
        return base + "." + std::to_string(::getpid()) + "." + std::to_string(++n);
    }

    static Service* service_;
    std::unique_ptr<kvztest::TempDir> dir_;
};
Service* LfmKestel::service_ = nullptr;

// Files around the block size: one object each, back byte-exact in another folder, still stored
// after a delete. The retrieve list also holds the cases that fail on their own.
TEST_F(LfmKestel, FilesAroundTheBlockSizeRoundTripAndStayAfterADelete) {
    const size_t sizes[] = {0, 1, 131072, 131073, 5 * 1048576 + 7};
    std::vector<std::string> names, contents;
    FileList archive;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        names.push_back(unique("size" + std::to_string(sizes[i]) + ".log"));
        contents.push_back(write(names.back(), pattern(sizes[i], static_cast<unsigned>(i))));
        archive.add(in(), names.back(), -1);
    }
    archive.dirtyCounters();
    ASSERT_EQ(lfmLib().archive(42, archive.get(), 1), 0) << diagnostics();
    EXPECT_EQ(archive.processed(), 5);
    EXPECT_EQ(archive.ok(), 5);
    EXPECT_EQ(archive.warnings(), 0);
    EXPECT_TRUE(archive.secondWordsClear());
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(archive[i].status[0], 0) << names[i];
        EXPECT_EQ(archive[i].status[1], 600);
        EXPECT_EQ(archive[i].filesize, static_cast<double>(sizes[i]));
        EXPECT_EQ(service_->objects(names[i]), 1u) << names[i];
    }

    struct Row {
        std::string directory;
        std::string name;
        double size;
        int status;
        std::string bytes;  // what the local file holds afterwards
    };
    const std::string unknown = unique("unknown.log");
    kvztest::writeFile(out() + "/" + unknown, "local copy");
    const Row rows[] = {
        {out(), names[0], 0, 0, contents[0]},
        {out(), names[1], 0, 258, contents[1]},  // no size announced: all bytes written, a warning
        {out(), names[2], 131072, 0, contents[2]},
        {out(), names[3], 131073.7, 0, contents[3]},  // the fraction is dropped
        {out(), names[4], static_cast<double>(sizes[4]), 0, contents[4]},
        {out() + "/nowhere", names[1], 1, 513, ""},  // opened and closed, nothing read, a warning
        {out(), unknown, 10, 85, "local copy"},      // no object: the local file stays as it was
    };
    FileList retrieve;
    for (const Row& row : rows) retrieve.add(row.directory, row.name, row.size);
    retrieve.dirtyCounters();
    ASSERT_EQ(lfmLib().retrieve(42, retrieve.get()), 64) << diagnostics();
    EXPECT_EQ(retrieve.processed(), 7);
    EXPECT_EQ(retrieve.ok(), 4);
    EXPECT_EQ(retrieve.warnings(), 2);
    EXPECT_TRUE(retrieve.secondWordsClear());
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        EXPECT_EQ(retrieve[i].status[0], row.status) << row.name;
        EXPECT_EQ(retrieve[i].status[1], 600);
        EXPECT_EQ(retrieve[i].filesize, row.size) << "not written";
        if (row.status != 513) {
            EXPECT_TRUE(kvztest::readFile(row.directory + "/" + row.name) == row.bytes) << row.name;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(out() + "/nowhere"));
    EXPECT_EQ(
        message(42, 258).rfind("258: The size of one retrieved file does not match the expectations: ", 0),
        0u);

    FileList remove;
    for (const std::string& name : names) remove.add(in(), name);
    EXPECT_EQ(lfmLib().remove(42, remove.get()), 0);
    EXPECT_EQ(remove.ok(), 5);
    for (const std::string& name : names) EXPECT_EQ(service_->objects(name), 1u) << name;
}

// Log files whose names hold UTF-8 above U+00FF, a raw byte above 0x7F and a backslash are archived
// in one call and retrieved in one, each stored once under its own bytes and back byte-exact:
// "€uro" and "\xACuro", "A\x" and "x" never meet.
TEST_F(LfmKestel, NamesAreArchivedAndRetrievedAsTheirBytes) {
    const std::string suffix = unique(".log");
    const std::string bases[] = {"\xE2\x82\xACuro", "\xACuro", "A\\x", "x"};  // a library run each
    std::vector<std::string> names, contents;
    FileList archive;
    for (size_t i = 0; i < std::size(bases); ++i) {
        names.push_back(bases[i] + suffix);
        contents.push_back(write(names.back(), pattern(1000 + i, 40 + static_cast<unsigned>(i))));
        archive.add(in(), names.back(), -1);
    }
    ASSERT_EQ(lfmLib().archive(42, archive.get(), 1), 0) << diagnostics();
    EXPECT_EQ(archive.ok(), static_cast<int>(names.size()));
    FileList retrieve;
    for (size_t i = 0; i < names.size(); ++i) {
        size_t stored = 0;  // the stub, named by the file's own bytes
        for (const kvztest::ListedObject& o : kvztest::listedObjects(service_->kestel().store()))
            stored += o.ll == "\\" + names[i] || o.ll.ends_with("/" + names[i]);
        EXPECT_EQ(stored, 1u) << names[i];
        retrieve.add(out(), names[i], static_cast<double>(contents[i].size()));
    }
    ASSERT_EQ(lfmLib().retrieve(42, retrieve.get()), 0) << diagnostics();
    EXPECT_EQ(retrieve.ok(), static_cast<int>(names.size()));
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_TRUE(kvztest::readFile(out() + "/" + names[i]) == contents[i]) << names[i];
}

// Retrieves by root into folders everybody can write (sticky): another user's link at the local
// file's name is refused as a local file that cannot be opened (513, a warning), and it and the
// file it aims at are left as they were; the next file of the list, in a clean folder, is
// retrieved. The other kinds of entry are judged by the same walk, in its own table (each file
// here costs the service's fixed waits).
TEST_F(LfmKestel, ARetrieveOntoAnotherUsersPlantedLinkIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the planted entries belong to another user";
    const std::string name = unique("planted.log");
    const std::string bytes = write(name, pattern(200000, 7));
    FileList archive;
    archive.add(in(), name, -1);
    ASSERT_EQ(lfmLib().archive(42, archive.get(), 1), 0) << diagnostics();

    using kvztest::PlantedKind;
    const PlantedKind kinds[] = {PlantedKind::OthersLink, PlantedKind::Nothing};
    std::vector<std::unique_ptr<kvztest::PlantedTarget>> planted;
    FileList retrieve;
    for (const PlantedKind kind : kinds) {
        const std::string folder = out() + "/" + kvztest::plantedName(kind);
        std::filesystem::create_directories(folder);
        ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
        planted.push_back(
            std::make_unique<kvztest::PlantedTarget>(kind, folder + "/" + name, folder + ".victim"));
        ASSERT_TRUE(planted.back()->made()) << kvztest::plantedName(kind);
        retrieve.add(folder, name, 200000);
    }
    EXPECT_EQ(lfmLib().retrieve(42, retrieve.get()), 32) << diagnostics();
    EXPECT_EQ(retrieve.ok(), 1);
    EXPECT_EQ(retrieve.warnings(), 1);
    for (size_t i = 0; i < std::size(kinds); ++i) {
        SCOPED_TRACE(kvztest::plantedName(kinds[i]));
        EXPECT_EQ(retrieve[i].status[0], kinds[i] == PlantedKind::Nothing ? 0 : 513);
        EXPECT_TRUE(planted[i]->leftAsItWas());
    }
    EXPECT_TRUE(kvztest::readFile(out() + "/Nothing/" + name) == bytes);
}

// Retrieves onto what stands at the local names, as rows of a table: a new name, existing files
// smaller, equal and larger than the data, another owner's file of mode 0640 and a hard link, on
// the test's folder, on one taken to lack unnamed files and hard links, and on a tiny tmpfs with
// room for one copy only. Every file is retrieved byte-exact; an existing file keeps its inode,
// owner, group, links and its own mode; no temporary name is left.
TEST_F(LfmKestel, ARetrievedFileKeepsWhatStoodAtItsNameOnEveryFileSystem) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a tmpfs is mounted and files given to another user";
    using Stands = kvztest::Existing;
    struct Target {
        std::string name;
        size_t bytes;
        Stands stands;
        size_t oldBytes;
    };
    const std::string tag = unique("");
    std::vector<Target> targets = {{"n" + tag, 200000, Stands::Nothing, 0},
                                   {"s" + tag, 2600000, Stands::File, 100000},
                                   {"e" + tag, 300000, Stands::Foreign, 300000},
                                   {"h" + tag, 200000, Stands::HardLink, 900000}};
    FileList archive;
    std::map<std::string, std::string> contents;
    for (size_t i = 0; i < targets.size(); ++i) {
        contents[targets[i].name] =
            write(targets[i].name, pattern(targets[i].bytes, 60 + static_cast<unsigned>(i)));
        archive.add(in(), targets[i].name, -1);
    }
    ASSERT_EQ(lfmLib().archive(42, archive.get(), 1), 0) << diagnostics();
    enum class Fs { Normal, Lacking, Tiny };
    for (const Fs fs : {Fs::Normal, Fs::Lacking, Fs::Tiny}) {
        SCOPED_TRACE(fs == Fs::Normal ? "normal" : fs == Fs::Lacking ? "lacking" : "tiny");
        const std::string folder = out() + "/fs" + std::to_string(static_cast<int>(fs));
        std::optional<e2e::SmallFileSystem> tiny;
        if (fs == Fs::Tiny) {
            tiny.emplace(folder, 4u << 20);
            ASSERT_TRUE(tiny->skipReason().empty()) << tiny->skipReason();
            // A tmpfs is made sticky and open to all: another user's file there would be refused.
            ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        }
        std::filesystem::create_directories(folder);
        // On the tiny one, the large file over another owner's file of its size: in place.
        std::vector<Target> row = targets;
        if (fs == Fs::Tiny) row = {{targets[1].name, targets[1].bytes, Stands::Foreign, targets[1].bytes}};
        // Each file costs the service's fixed waits: the roads of the other file system, a new name
        // and an existing file, are those of the datamover's table.
        if (fs == Fs::Lacking) row = {targets[0], targets[2]};
        std::map<std::string, struct stat> before;
        std::set<std::string> want;
        FileList retrieve;
        for (const Target& t : row) {
            const std::string path = folder + "/" + t.name;
            retrieve.add(folder, t.name, static_cast<double>(t.bytes));
            want.insert(t.name);
            if (t.stands == Stands::HardLink) want.insert(t.name + ".link");
            ASSERT_TRUE(kvztest::plantExisting(t.stands, path, t.oldBytes, &before[t.name]));
        }
        if (fs == Fs::Lacking) ::setenv("KVZ_RESTORE_FS_LACKS", "tmpfile,link", 1);
        const int result = lfmLib().retrieve(42, retrieve.get());
        ::unsetenv("KVZ_RESTORE_FS_LACKS");
        EXPECT_EQ(result, 0) << diagnostics();
        EXPECT_EQ(retrieve.ok(), static_cast<int>(row.size()));
        for (const Target& t : row) {
            SCOPED_TRACE(t.name);
            const std::string path = folder + "/" + t.name;
            EXPECT_TRUE(kvztest::readFile(path) == contents.at(t.name));
            // Its own mode.
            if (t.stands != Stands::Nothing) {
                EXPECT_TRUE(
                    kvztest::staysItself(t.stands, path, before[t.name], before[t.name].st_mode & 07777));
            }
        }
        EXPECT_EQ(kvztest::namesIn(folder), want);
    }
}

TEST_F(LfmKestel, ADirectoryNamedAsAFileFailsTheTransfer) {
    const std::string folder = unique("folder.log");
    std::filesystem::create_directories(in() + "/" + folder);
    FileList archive;
    archive.add(in(), folder);
    EXPECT_EQ(lfmLib().archive(42, archive.get(), 1), 64) << diagnostics();
    EXPECT_EQ(archive[0].status[0], 86) << "a read error is no short file";
    EXPECT_EQ(archive.ok() + archive.warnings(), 0);
}

TEST_F(LfmKestel, TwoThreadsArchivingAtOnceBothComplete) {
    FileList lists[2];
    std::string names[2];
    for (int t = 0; t < 2; ++t) {
        names[t] = unique("thread" + std::to_string(t) + ".log");
        write(names[t], pattern(200000 + static_cast<size_t>(t), static_cast<unsigned>(t + 10)));
        lists[t].add(in(), names[t]);
    }
    int results[2] = {-1, -1};
    std::thread a([&] { results[0] = lfmLib().archive(42, lists[0].get(), 1); });
    std::thread b([&] { results[1] = lfmLib().archive(42, lists[1].get(), 1); });
    a.join();
    b.join();
    for (int t = 0; t < 2; ++t) {
        EXPECT_EQ(results[t], 0) << t << diagnostics();
        EXPECT_EQ(lists[t].ok(), 1) << t;
        EXPECT_EQ(lists[t][0].filesize, 200000 + t);
        EXPECT_EQ(service_->objects(names[t]), 1u);
    }
}

// The reader of a FIFO: counts every byte that comes and keeps the first and the last
// four, until the writer has gone or, without one, the caller says the retrieve is over.
class FifoCounter {
  public:
    explicit FifoCounter(const std::string& path) {
        if (::mkfifo(path.c_str(), 0600) != 0) return;
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return;
        ::fcntl(fd_, F_SETPIPE_SZ, 1 << 20);
        reader_.emplace([this] { read(); });
    }
    ~FifoCounter() {
        over();
        reader_.reset();
        if (fd_ >= 0) ::close(fd_);
    }
    FifoCounter(const FifoCounter&) = delete;
    FifoCounter& operator=(const FifoCounter&) = delete;

    bool ok() const { return fd_ >= 0; }
    // The retrieve has returned: what it wrote is in the FIFO; the reader ends once it is read.
    void over() { over_ = true; }
    // Waits for the reader's end: every byte counted.
    void join() { reader_.reset(); }
    int64_t bytes() const { return bytes_; }
    const std::string& head() const { return head_; }
    const std::string& tail() const { return tail_; }

  private:
    void read() {
        std::vector<char> buffer(1 << 20);
        bool writer = false;
        for (;;) {
            const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
            if (n > 0) {
                writer = true;
                const size_t got = static_cast<size_t>(n);
                if (head_.size() < 4) head_.append(buffer.data(), std::min(got, 4 - head_.size()));
                tail_.append(buffer.data() + (got > 4 ? got - 4 : 0), std::min<size_t>(got, 4));
                if (tail_.size() > 4) tail_.erase(0, tail_.size() - 4);
                bytes_ += n;
                continue;
            }
            if (n == 0 && (writer || over_)) return;  // the writer has gone, or never came
            if (n < 0 && errno == EAGAIN) writer = true;
            if (n < 0 && errno != EAGAIN && errno != EINTR) return;
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, 20);  // the step of the wait for data, or for the writer
        }
    }

    int fd_ = -1;
    std::atomic<bool> over_{false};
    int64_t bytes_ = 0;
    std::string head_, tail_;
    std::optional<kvztest::JoiningThread> reader_;
};

// A size past 31 bits through the whole road (the int the storage open takes is clamped, every
// count on the way goes on in 64 bits): a file of 2 GiB and some bytes, holes but for its head and
// tail, is archived with its size exact and retrieved with that size into a FIFO whose reader
// counts every byte and finds the head and the tail in place. The holes and the FIFO leave the
// cost to what the road itself moves; sizes past 32 bits are shown by the file stages' and the
// session data's own tests, without the store and the service.
TEST_F(LfmKestel, ASparseFileBeyondTwoGiBRoundTrips) {
    constexpr int64_t kSize = (int64_t{2} << 30) + 4096 + 3;
    struct statvfs fs {};
    if (::statvfs(out().c_str(), &fs) != 0 || static_cast<int64_t>(fs.f_bavail) * fs.f_frsize < 2 * kSize)
        GTEST_SKIP() << "needs " << 2 * kSize << " bytes free";
    const std::string name = unique("sparse.log");
    {
        std::ofstream f(in() + "/" + name, std::ios::binary);
        f << "head";
        f.seekp(kSize - 4);
        f << "tail";
    }
    FileList archive;
    archive.add(in(), name);
    ASSERT_EQ(lfmLib().archive(42, archive.get(), 1), 0) << diagnostics();
    EXPECT_EQ(archive[0].filesize, static_cast<double>(kSize));
    FifoCounter back(out() + "/" + name);
    ASSERT_TRUE(back.ok());
    FileList retrieve;
    retrieve.add(out(), name, static_cast<double>(kSize));
    const int retrieved = lfmLib().retrieve(42, retrieve.get());
    back.over();
    back.join();
    ASSERT_EQ(retrieved, 0) << diagnostics();
    EXPECT_EQ(retrieve.ok(), 1);
    EXPECT_EQ(back.bytes(), kSize);
    EXPECT_EQ(back.head(), "head");
    EXPECT_EQ(back.tail(), "tail");
}

}  // namespace

namespace {

// Storage faults are read once per process, at its first storage call: the faulty runs are made by
// a child of its own (this program again), against a service of the parent. The second block sent
// fails the first archive; the twelfth block read fails the first retrieve, which leaves the local
// file that stood at its name as it was; the next retrieve puts the whole log there.
TEST(LfmKestelFaults, FaultyRuns) {
    const char* dir = std::getenv("LFM_FAULT_DIR");
    if (!dir) GTEST_SKIP() << "runs only as a child";
    ASSERT_TRUE(lfmLib().ok()) << lfmLib().error;
    ASSERT_EQ(lfmtest::lfmSession(), 42);
    const std::string d = dir;
    FileList failing;
    failing.add(d, "a.log");
    EXPECT_EQ(lfmLib().archive(42, failing.get(), 1), 64);
    EXPECT_EQ(failing[0].status[0], 86);
    EXPECT_EQ(failing.processed(), 1);
    EXPECT_EQ(failing.ok() + failing.warnings(), 0);
    EXPECT_NE(message(42, 86).find("BLAPI-"), std::string::npos) << message(42, 86);
    FileList good;
    good.add(d, "b.log");
    EXPECT_EQ(lfmLib().archive(42, good.get(), 1), 0) << message(42, 64) << ": the session was closed";
    FileList retrieve;
    retrieve.add(d + "/out", "b.log", 1048576);
    EXPECT_EQ(lfmLib().retrieve(42, retrieve.get()), 64);
    EXPECT_EQ(retrieve[0].status[0], 86);
    EXPECT_EQ(retrieve.ok() + retrieve.warnings(), 0);
    EXPECT_NE(message(42, 86).find("BLAPI-"), std::string::npos) << message(42, 86);
    EXPECT_EQ(kvztest::readFile(d + "/out/b.log"), "an older copy") << "the failed retrieve changed the file";
    FileList again;
    again.add(d + "/out", "b.log", 1048576);
    EXPECT_EQ(lfmLib().retrieve(42, again.get()), 0) << message(42, 64);
    EXPECT_EQ(again.ok(), 1);
}

TEST(LfmKestelFaults, AStoreFaultFailsTheFileAndLeavesTheLocalFileAsItWas) {
    ASSERT_TRUE(lfmLib().ok()) << lfmLib().error;
    Service service;
    kvztest::TempDir dir("lfm-faults");
    const std::string bytes = pattern(1048576, 3);
    kvztest::writeFile(dir.file("a.log"), bytes);
    kvztest::writeFile(dir.file("b.log"), bytes);
    std::filesystem::create_directories(dir.file("out"));
    kvztest::writeFile(dir.file("out/b.log"), "an older copy");
    struct stat before {};
    ASSERT_EQ(::stat(dir.file("out/b.log").c_str(), &before), 0);
    kvz::os::ProcessOptions options;
    options.argv = {"/proc/self/exe", "--gtest_filter=LfmKestelFaults.FaultyRuns"};
    options.output = kvz::os::ProcessOptions::Output::Pipe;
    options.errorToOutput = true;
    options.inputNull = true;
    options.environment = service.kestel().clientEnvironment();
    options.environment.push_back("LFM_FAULT_DIR=" + dir.path());
    options.environment.push_back("VRQ_FAULTS=vlqSendData:2:157;vlqGetData:12:157");
    auto child = kvz::os::ChildProcess::start(options);
    const std::string out = child.readAll();
    ASSERT_EQ(child.wait(), 0) << out << "\n--- kestel:\n" << service.kestel().output();
    EXPECT_TRUE(kvztest::readFile(dir.file("out/b.log")) == bytes) << "the retrieve after it is not whole";
    struct stat after {};
    ASSERT_EQ(::stat(dir.file("out/b.log").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the local file keeps its inode";
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("out")))
        EXPECT_EQ(entry.path().filename(), "b.log") << "a staging file was left behind";
}

}  // namespace
