// The application-server client's file jobs against the real service: kestel -console with a store
// of the embedded server, datamover on PATH, a registry file naming the service's folder and the
// application server's root.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/text/wide.h"
#include "service/handlers/appserver-handlers.h"
#include "tests/support/appserver-client.h"
#include "tests/support/kestel-process.h"
#include "tests/support/temp-dir.h"
#include "tests/support/wait.h"

namespace {

using namespace kestel;
namespace fs = std::filesystem;

// The stream is a temporary, so the file is closed at the end of the statement and other processes
// can read all its bytes.
void writeWhole(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// One service for the whole program: the file jobs share its store.
class AppServerFiles : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The order of the steps matters: PATH, the profile and its copy, and the registry file
        // must be in place before the service starts, because it takes its environment at the
        // start.
        kestel_ = new kvztest::KestelProcess();
        const std::string path = std::string(kvztest::KestelProcess::program("")) + ":" +
                                 (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        ::setenv("PATH", path.c_str(), 1);
        kestel_->writeProfile();
        fs::create_directories(kestel_->file("svc"));
        fs::copy_file(kestel_->profile(), kestel_->file("svc/initORQ.utl"));
        // This file lies under the application server's root. No test names it in a request, yet
        // the first test expects to find it in the store.
        writeWhole(kestel_->file("as/bin/admin.config"), "admin settings\n");
        writeRegistry("");
        kestel_->start();
        // The password job fills the configuration file that every later run signs on with.
        std::ofstream(kestel_->file("pw")) << kvztest::KestelProcess::kPassword << "\n";
        kvz::os::ProcessOptions options;
        // The shell is there for the input redirection. The paths are passed as $0, $1 and $2
        // instead of being pasted into the command, so blanks in them do no harm, and exec makes
        // the exit code datamover's own.
        options.argv = {"/bin/sh",
                        "-c",
                        "exec \"$0\" -p \"$1\" -f password -c < \"$2\"",
                        kvztest::KestelProcess::program("datamover"),
                        kestel_->profile(),
                        kestel_->file("pw")};
        options.environment = kestel_->clientEnvironment();
        options.output = kvz::os::ProcessOptions::Output::Pipe;
        options.errorToOutput = true;
        auto child = kvz::os::ChildProcess::start(options);
        // The output is read to its end before the wait; the other way round, a child with a full
        // pipe would block and never exit.
        const std::string out = child.readAll();
        const int code = child.wait();
        // A code of 1 is let through here, as in the later checks for success; from 2 on the run
        // has failed.
        ASSERT_LE(code, 1) << out;
    }
    static void TearDownTestSuite() {
        delete kestel_;
        kestel_ = nullptr;
    }
    // Writes the whole file anew. The parameters land between the header of the Parameters key and
    // the next key, so a text that is not empty must end with a line break.
    static void writeRegistry(const std::string& parameters) {
        std::ofstream(kestel_->file("registry.reg"))
            << "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Kestel]\n"
            << "\"ImagePath\"=\"" << kestel_->file("svc/kestel") << "\"\n"
            << "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Kestel\\Parameters]\n"
            << parameters << "[HKEY_LOCAL_MACHINE\\" << kAppServerKey << "]\n"
            << "\"APPSERVER_ROOT\"=\"" << kestel_->file("as") << "\"\n";
    }
    void TearDown() override {
        // The lists of every request are gone, whatever it answered.
        for (const auto& entry : fs::directory_iterator(kestel_->folder()))
            EXPECT_NE(entry.path().filename().string().rfind("kvzor", 0), 0u) << entry.path();
    }

    // Every call opens a connection of its own and keeps nothing in the fixture, which lets
    // several threads call it at once.
    KVZOR_BackupResultMessage backup(const std::vector<std::string>& names) {
        KVZOR_BackupMessage request;
        for (const auto& n : names) request.append(kvz::fromMultibyte(n));
        kvztest::AppServerClient client(kestel_->port());
        return client.ask<KVZOR_BackupResultMessage>(request);
    }
    // The id goes out as given, without a check of its length, so tests can also send ids that
    // cannot exist.
    KVZOR_RestoreResultMessage restore(const std::string& id) {
        KVZOR_RestoreMessage request;
        request.setFiles(kvz::fromMultibyte(id));
        kvztest::AppServerClient client(kestel_->port());
        return client.ask<KVZOR_RestoreResultMessage>(request);
    }
    // The list is one text: the backup id, a blank, then the object's path. The service compares
    // the check value before it deletes.
    KVZOR_DeleteResultMessage remove(int32_t check, const std::string& list) {
        KVZOR_DeleteMessage request;
        request.setCheck(check);
        request.setList(kvz::fromMultibyte(list));
        kvztest::AppServerClient client(kestel_->port());
        return client.ask<KVZOR_DeleteResultMessage>(request);
    }
    std::string data(const std::string& name) const { return kestel_->file("data/" + name); }
    // Gives the store's listing as one text. Tests search it for full paths, so file names should
    // not be the beginning of one another.
    std::string objects() const {
        return kestel_->store().admin({"list-objects", "--store", kestel_->store().storeDir()});
    }

    static kvztest::KestelProcess* kestel_;
};

kvztest::KestelProcess* AppServerFiles::kestel_ = nullptr;

TEST_F(AppServerFiles, FilesAndATreeAreSavedOnce) {
    // The names carry blanks, a comma and characters that a shell would act on, and the contents
    // include zero bytes and an empty file. The byte strings are built with a length because a
    // zero byte would end them early.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"plain.txt", "one\n"},
        {"with blank.txt", std::string(70000, 'b')},
        {"tree/a,b.txt", "comma"},
        {"tree/$(id)/semi;colon", "shell"},
        {"tree/and&more/x.bin", std::string("\0\1\2", 3)},
        {"tree/.hidden/skipped.txt", "not saved"},
        {"tree/empty.txt", ""},
    };
    for (const auto& [name, bytes] : files) writeWhole(data(name), bytes);
    // The last name reaches the service as two, the path up to tree/a and then b.txt. The test
    // creates neither, so the answer is 2.
    const auto answer =
        backup({data("plain.txt"), data("with blank.txt"), data("tree"), data("tree/a,b.txt")});
    // The comma inside the name splits it on the wire: the file still comes through its folder.
    ASSERT_EQ(answer.getRc(), 2) << kvz::toMultibyte(answer.getText());
    // The same request without the comma name, and with plain.txt given twice, must succeed.
    const auto whole = backup({data("plain.txt"), data("with blank.txt"), data("tree"), data("plain.txt")});
    ASSERT_LE(whole.getRc(), 1) << kvz::toMultibyte(whole.getText()) << kestel_->output();
    const std::string id = kvz::toMultibyte(whole.getBackupKey());
    // A backup key has 16 characters. Checking it here keeps a later failure from being blamed on
    // the listing.
    ASSERT_EQ(id.size(), 16u) << kvz::toMultibyte(whole.getText());
    const std::string stored = objects();
    for (const auto& [name, bytes] : files) {
        // The comparison works both ways: files below the hidden folder must be missing from the
        // listing and the others must be in it.
        const bool hidden = name.find("/.hidden/") != std::string::npos;
        EXPECT_EQ(stored.find(data(name)) != std::string::npos, !hidden) << name << "\n" << stored;
    }
    EXPECT_NE(stored.find(kestel_->file("as/bin/admin.config")), std::string::npos) << stored;
}

TEST_F(AppServerFiles, RestoreAfterRemovalIsByteExactAndMakesTheFolders) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"r/plain.txt", "one\n"},
        {"r/$(id)/semi;colon", "shell"},
        {"r/and&more/x.bin", std::string("\0\1\2", 3)},
        {"r/blank name/empty", ""},
    };
    for (const auto& [name, bytes] : files) writeWhole(data(name), bytes);
    const auto saved = backup({data("r")});
    ASSERT_LE(saved.getRc(), 1) << kvz::toMultibyte(saved.getText());
    const std::string id = kvz::toMultibyte(saved.getBackupKey());
    ASSERT_EQ(id.size(), 16u) << kvz::toMultibyte(saved.getText());

    // With the whole tree gone, whatever is read back below can only come from the restore,
    // folders included.
    fs::remove_all(data("r"));
    const auto restored = restore(id);
    ASSERT_LE(restored.getRc(), 1) << kvz::toMultibyte(restored.getText());
    for (const auto& [name, bytes] : files) EXPECT_TRUE(kvztest::readFile(data(name)) == bytes) << name;

    // A file whose folder cannot be made is not restored: the answer says so.
    fs::remove_all(data("r"));
    // A plain file now has the name of the folder r, so the folders below it cannot be made and
    // the restore ends with 2.
    writeWhole(data("r"), "a file where the folder was");
    const auto blocked = restore(id);
    EXPECT_EQ(blocked.getRc(), 2) << kvz::toMultibyte(blocked.getText());
}

// The folders a restore makes are walked as the files are written: under another user's link in a
// folder that everybody can write nothing is made and nothing written.
TEST_F(AppServerFiles, NoFolderIsMadeAndNoFileWrittenUnderAnotherUsersLink) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the planted link belongs to another user";
    writeWhole(data("open/p/sub/f.txt"), "saved");
    // World-writable with the sticky bit, like /tmp: any user could plant a link here.
    ASSERT_EQ(::chmod(data("open").c_str(), 01777), 0);
    const auto saved = backup({data("open/p")});
    ASSERT_LE(saved.getRc(), 1) << kvz::toMultibyte(saved.getText());
    const std::string id = kvz::toMultibyte(saved.getBackupKey());
    ASSERT_EQ(id.size(), 16u) << kvz::toMultibyte(saved.getText());

    // The backup has to be taken from the real folder first; then the link takes that folder's
    // place under the same name.
    fs::remove_all(data("open/p"));
    fs::create_directories(data("elsewhere"));
    // The target is read relative to the link's own folder, so open/p leads to data/elsewhere.
    ASSERT_EQ(::symlink("../elsewhere", data("open/p").c_str()), 0);
    // lchown changes the owner of the link itself. chown would follow it and change the folder
    // elsewhere, and the link would still belong to root.
    ASSERT_EQ(::lchown(data("open/p").c_str(), 1234, 1234), 0);
    const auto restored = restore(id);
    EXPECT_EQ(restored.getRc(), 2) << kvz::toMultibyte(restored.getText());
    // sub is the first folder a restore through the link would create, so its absence shows that
    // the walk stopped at the link.
    EXPECT_FALSE(fs::exists(data("elsewhere/sub"))) << kvz::toMultibyte(restored.getText());
    // The link must also not have been replaced by a folder of the same name.
    EXPECT_TRUE(fs::is_symlink(data("open/p")));
}

// Backups of one minute get ids of their own, so a restore takes only its own backup's files and
// leaves the other folders as they are.
TEST_F(AppServerFiles, BackupsOfOneMinuteAreRestoredEachOnItsOwn) {
    constexpr int kBackups = 6;
    auto folder = [](int i) { return "minute" + std::to_string(i); };
    // Number and length differ for each backup, 5 for example ending in 500 times x, so bytes from
    // the wrong backup cannot pass the comparison.
    auto original = [](int i) { return "backup " + std::to_string(i) + std::string(100 * i, 'x'); };
    for (int i = 0; i < kBackups; ++i) {
        writeWhole(data(folder(i) + "/file.txt"), original(i));
        writeWhole(data(folder(i) + "/sub/more.bin"), std::string("\0\1", 2) + original(i));
    }
    // Sized before the threads start: each thread assigns its own element and the vector never
    // grows, so no lock is needed.
    std::vector<KVZOR_BackupResultMessage> saved(kBackups);
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < kBackups; ++i)
            threads.emplace_back([&, i] { saved[i] = backup({data(folder(i))}); });
        // All answers must be in before the vector is read.
        for (auto& t : threads) t.join();
    }
    // The set drops duplicates, so six entries at the end mean six different ids.
    std::set<std::string> ids;
    for (const auto& answer : saved) {
        ASSERT_LE(answer.getRc(), 1) << kvz::toMultibyte(answer.getText());
        ASSERT_EQ(answer.getBackupKey().size(), 16u) << kvz::toMultibyte(answer.getText());
        ids.insert(kvz::toMultibyte(answer.getBackupKey()));
    }
    EXPECT_EQ(ids.size(), static_cast<size_t>(kBackups));

    // The first and the last of the burst are restored; every other folder keeps its new bytes.
    for (int i = 0; i < kBackups; ++i) {
        // Every file is overwritten after the backups. A folder that a restore wrongly touches
        // then shows its old bytes instead of "changed".
        writeWhole(data(folder(i) + "/file.txt"), "changed");
        writeWhole(data(folder(i) + "/sub/more.bin"), "changed");
    }
    // Collects the folders restored so far. After the first round only folder 0 has its original
    // bytes, after the second folders 0 and 5; all six are checked each time.
    std::set<int> restored;
    for (int r : {0, kBackups - 1}) {
        fs::remove_all(data(folder(r)));
        const auto answer = restore(kvz::toMultibyte(saved[r].getBackupKey()));
        // 1 at most: the service warns that it reaches no performance monitor.
        EXPECT_LE(answer.getRc(), 1) << kvz::toMultibyte(answer.getText());
        // A return code of 1 is accepted above, so the text is checked as well for files left out.
        EXPECT_EQ(kvz::toMultibyte(answer.getText()).find("could not restore all files"), std::string::npos);
        restored.insert(r);
        for (int i = 0; i < kBackups; ++i) {
            const bool own = restored.count(i) != 0;
            EXPECT_EQ(kvztest::readFile(data(folder(i) + "/file.txt")), own ? original(i) : "changed") << i;
            EXPECT_EQ(kvztest::readFile(data(folder(i) + "/sub/more.bin")),
                      own ? std::string("\0\1", 2) + original(i) : "changed")
                << i;
        }
    }
}

TEST_F(AppServerFiles, AMissingObjectFailsWithoutARun) {
    writeWhole(data("present.txt"), "here");
    // One name exists and one does not. The missing one fails the whole request, so the existing
    // file must not reach the store either.
    const auto answer = backup({data("present.txt"), data("absent.txt")});
    EXPECT_EQ(answer.getRc(), 2);
    const std::string text = kvz::toMultibyte(answer.getText());
    EXPECT_NE(text.find("0031W: Object not found or not accessible: "), std::string::npos) << text;
    EXPECT_NE(text.find(data("absent.txt")), std::string::npos) << text;
    EXPECT_TRUE(answer.getBackupKey().empty());
    EXPECT_EQ(objects().find(data("present.txt")), std::string::npos);
}

TEST_F(AppServerFiles, RestoreOfNoKnownBackupFindsNoFiles) {
    // The ids have 16, 15, 0 and 17 characters. A wrong length gets the same answer as an unknown
    // id of the right length.
    for (const std::string id : {"0000000000000000", "123456789012345", "", "12345678901234567"}) {
        const auto answer = restore(id);
        EXPECT_EQ(answer.getRc(), 2) << id;
        EXPECT_EQ(kvz::toMultibyte(answer.getText()), "no files to restore found") << id;
    }
}

TEST_F(AppServerFiles, DeleteNeedsTheCheckValue) {
    writeWhole(data("doomed.txt"), "bye");
    const auto saved = backup({data("doomed.txt")});
    ASSERT_LE(saved.getRc(), 1) << kvz::toMultibyte(saved.getText());
    const std::string id = kvz::toMultibyte(saved.getBackupKey());
    // The id selects the backup and the path after the blank selects the object in it.
    const std::string list = id + " " + data("doomed.txt");

    const auto wrong = remove(4711, list);
    EXPECT_EQ(wrong.getRc(), 2);
    EXPECT_EQ(kvz::toMultibyte(wrong.getText()), "check value does not match");
    // The refused request must leave the object in the store; this also makes sure that the second
    // request has something to delete.
    EXPECT_NE(objects().find(data("doomed.txt")), std::string::npos);

    const auto right = remove(13141316, list);
    EXPECT_LE(right.getRc(), 1) << kvz::toMultibyte(right.getText());
    // The listing is fetched anew, since the one from before the deletion would still show the
    // object.
    EXPECT_EQ(objects().find(data("doomed.txt")), std::string::npos) << objects();
}

TEST_F(AppServerFiles, WithoutDatamoverTheRunEndsWith127) {
    writeWhole(data("lonely.txt"), "x");
    // Copied into a string, because the pointer from getenv may no longer be good once setenv has
    // changed the variable.
    const std::string saved = std::getenv("PATH");
    // kestel's own PATH is what counts: point it at a registry-free check through a second service.
    kvztest::KestelProcess other;
    other.writeProfile();
    ::setenv("PATH", "/nonexistent", 1);
    // PATH is wrong only while this service starts. It keeps that value, while the test program
    // gets its own back at once.
    other.start();
    ::setenv("PATH", saved.c_str(), 1);
    KVZOR_BackupMessage request;
    request.append(kvz::fromMultibyte(data("lonely.txt")));
    kvztest::AppServerClient client(other.port());
    const auto answer = client.ask<KVZOR_BackupResultMessage>(request);
    // 127 is the code a shell uses for a command that was not found.
    EXPECT_EQ(answer.getRc(), 127) << kvz::toMultibyte(answer.getText());
}

}  // namespace

namespace {

// An ended process that nobody has waited for still has its entry under /proc, so this is true
// only after it has been reaped as well.
bool processGone(pid_t pid) {
    return !fs::exists("/proc/" + std::to_string(pid));
}

// Jobs stuck in their requests (here datamovers that do not end) keep the interrupted service no
// longer than its grace time: the service names the jobs and ends, and the datamovers of the jobs
// given up are ended and reaped and their lists removed, also a datamover that ignores SIGTERM.
TEST(AppServerStuckJob, InterruptEndsTheStuckRunsAndRemovesTheirLists) {
    for (const bool ignoresTerm : {false, true}) {
        SCOPED_TRACE(ignoresTerm ? "ignores SIGTERM" : "ends on SIGTERM");
        kvztest::KestelProcess kestel;
        kestel.writeProfile();
        const std::string bin = kestel.file("standin");
        fs::create_directories(bin);
        const std::string pidFile = kestel.file("standin.pid");
        // Takes datamover's place and sleeps. exec keeps the process id, so the number written by
        // echo is that of the sleep, and an ignored SIGTERM stays ignored across exec. The id is
        // appended because both runs write to the same file.
        std::ofstream(bin + "/datamover")
            << "#!/bin/sh\n"
            << (ignoresTerm ? "trap '' TERM\n" : "") << "echo $$ >> '" << pidFile << "'\nexec sleep 60\n";
        // The owner's rights include execution, without which the search through PATH would pass
        // the script by.
        fs::permissions(bin + "/datamover", fs::perms::owner_all);
        writeWhole(kestel.file("data/one.txt"), "x");

        const std::string saved = std::getenv("PATH");
        ::setenv("PATH", (bin + ":" + saved).c_str(), 1);
        kestel.start();
        ::setenv("PATH", saved.c_str(), 1);
        constexpr int kRuns = 2;
        std::vector<std::unique_ptr<kvztest::AppServerClient>> clients;
        for (int i = 0; i < kRuns; ++i) {
            // The clients live in the vector so that their connections stay open while the service
            // is being stopped.
            clients.push_back(std::make_unique<kvztest::AppServerClient>(kestel.port(), 30));
            KVZOR_BackupMessage request;
            request.append(kvz::fromMultibyte(kestel.file("data/one.txt")));
            // The request is sent without asking for the answer. The helper that waits for one
            // would block here, as the run does not end.
            request.sendToSocket(clients.back()->fd());
        }
        std::vector<pid_t> standins;
        kvztest::waitUntil([&] {
            // Each try reads the file from the start, so the ids are cleared first; otherwise the
            // first one would be counted twice.
            standins.clear();
            std::istringstream lines(kvztest::readFile(pidFile));
            for (long pid = 0; lines >> pid;) standins.push_back(static_cast<pid_t>(pid));
            return standins.size() >= kRuns;
        });
        ASSERT_EQ(standins.size(), static_cast<size_t>(kRuns)) << kestel.output();

        // No value means that the service was still running when the time was up.
        const std::optional<int> code = kestel.stopWithin(kvztest::hangGuardMs());
        std::vector<pid_t> left;
        for (const pid_t pid : standins)
            if (!processGone(pid)) left.push_back(pid);
        for (const pid_t pid : left) ::kill(pid, SIGKILL);
        ASSERT_TRUE(code.has_value()) << "the service did not end";
        EXPECT_EQ(*code, 0);
        // The service must have given the jobs up after its grace time, not ended for some other
        // reason.
        EXPECT_NE(kestel.output().find("s of the stop; given up"), std::string::npos) << kestel.output();
        EXPECT_TRUE(left.empty()) << left.size() << " datamover(s) outlived the service";
        // This test does not use the fixture, so it looks for leftover lists in its own service's
        // folder.
        for (const auto& entry : fs::directory_iterator(kestel.folder()))
            EXPECT_NE(entry.path().filename().string().rfind("kvzor", 0), 0u) << entry.path();
    }
}

}  // namespace
