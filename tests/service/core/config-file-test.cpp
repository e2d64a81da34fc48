/*
 * Checks how Para loads and saves a configuration file that holds a version counter and one stored
 * password per server. Expected bytes come from image, which lays the file out by hand, so a
 * mistake shared by the encoder and the decoder still shows. A typical test writes a starting
 * image, builds a Para on the same path, calls loadzuqfile, changes passwords or parameters,
 * passes a job result to savezuqfile and compares the bytes in the file. Messages from these Para
 * objects gather in the fixture's ids_.
 */
#include "service/core/config-file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/text/password-scramble.h"
#include "framework/text/wide.h"
#include "platform/os/byte-order.h"
#include "platform/os/registry.h"
#include "service/core/para.h"
#include "tests/support/temp-dir.h"

namespace fs = std::filesystem;
using kestel::Para;
using kestel::ParaMessage;

namespace {

// A file that cannot be opened gives an empty string, so a missing file and an empty one look
// alike here.
std::string readBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::string le32(int32_t v) {
    std::string out;
    kvz::bytes::appendLE32(out, static_cast<uint32_t>(v));
    return out;
}

// Marks a count the caller left out, which image replaces with records.size(). It must be a value
// no test wants in the file: 0, -2 and 0x7fffffff are all passed on purpose.
constexpr int32_t kCountOfRecords = INT32_MIN;

// A file image built by hand, independently of the encoder.
std::string image(int32_t layout, int32_t version,
                  const std::vector<std::pair<std::string, std::string>>& records,
                  int32_t count = kCountOfRecords, const std::string& reserved = std::string(18, '\0'),
                  int32_t magic = 4711) {
    // The header takes 119 bytes: 81 of zero-padded text, then magic at 81, layout at 85, 18
    // reserved bytes at 89, version at 107, record count at 111 and a zero at 115. A reserved
    // string of another length would move the fields after it.
    std::string h(81, '\0');
    const std::string text = "Informations for Kavzen for SAP R/3, do not change or delete.\n\n";
    h.replace(0, text.size(), text);
    h += le32(magic) + le32(layout) + reserved + le32(version) +
         le32(count == kCountOfRecords ? static_cast<int32_t>(records.size()) : count) + le32(0);
    for (const auto& [name, stored] : records) {
        std::string r = le32(0);
        // Overwriting the front of a zero-filled field keeps it at 65 bytes, provided the value is
        // no longer than that. A record is thus 4 + 65 + 65 = 134 bytes.
        std::string field(65, '\0');
        field.replace(0, name.size(), name);
        r += field;
        field.assign(65, '\0');
        field.replace(0, stored.size(), stored);
        r += field;
        h += r;
    }
    return h;
}

// Uses the default key, so it matches what Para writes only while KVZ_REGISTRY does not lead to
// another key. SetUp clears that variable.
std::string scrambled(const std::string& password) {
    return kvz::scramblePassword(password, kvz::kDefaultScrambleKey);
}

// Eighteen different nonzero bytes, 0xA1 to 0xB2, so a save that zeroes, shifts or reorders the
// reserved area shows up.
std::string reservedBytes() {
    std::string r;
    for (int i = 1; i <= 18; ++i) r.push_back(static_cast<char>(0xA0 + i));
    return r;
}

// Gives each test a private directory and a Para for SRV1 and SRV2. The configuration file itself
// is not created, so a test that needs one writes it first.
class ConfigFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = kvztest::makeTempDir("kvz-zuq");
        ASSERT_FALSE(dir_.empty());
        file_ = dir_ / "initSID.zuq";
        unsetenv("KVZ_REGISTRY");
        para_ = makePara({"SRV1", "SRV2"});
    }
    void TearDown() override {
        ::chmod(dir_.c_str(), 0700);
        // The mode is put back to 0700 first, because an ordinary user cannot remove entries from
        // a directory left at 0555.
        fs::remove_all(dir_);
    }

    // Several objects made in one test act as successive or competing jobs on file_. The sink
    // holds this and appends to ids_, so a Para must not report after the fixture is gone.
    std::unique_ptr<Para> makePara(const std::vector<std::string>& servers) {
        auto p = std::make_unique<Para>(std::u16string());
        p->parameter.configfile = kvz::widen(file_.string());
        for (const std::string& s : servers)
            p->parameter.servers.push_back(std::make_unique<kestel::Vornserver>(s));
        p->parameter.num_servers = static_cast<int32_t>(servers.size());
        p->messageSink = [this](const ParaMessage& m) { ids_.push_back(m.id); };
        return p;
    }
    // A BRBACKUP full backup of a new version, with versioning.
    void newVersionJob(Para& p) {
        p.parameter.versioning = 1;
        p.parameter.new_version = 1;
        p.parameter.max_versions = 10;
    }

    fs::path dir_;
    fs::path file_;
    std::unique_ptr<Para> para_;
    std::vector<std::string> ids_;
};

// Starts from a file without records and saves it for two servers. The stored version 5 must come
// back as 6 and the reserved bytes unchanged, although both records are new.
TEST_F(ConfigFileTest, WrittenBytesOfTwoServers) {
    writeBytes(file_, image(2300, 5, {}, 0, reservedBytes()));
    newVersionJob(*para_);
    ASSERT_EQ(para_->loadzuqfile(), 0);
    para_->setVornPassword(u"SRV1", u"secret1");
    ASSERT_EQ(para_->savezuqfile(0), 0);

    const std::string bytes = readBytes(file_);
    ASSERT_EQ(bytes.size(), 119u + 2 * 134u);
    EXPECT_EQ(bytes.substr(0, 81),
              std::string("Informations for Kavzen for SAP R/3, do not change or delete.\n\n") +
                  std::string(81 - 63, '\0'));
    // Numbers are little-endian: 4711 is 0x1267 and 2300 is 0x08FC. The length is passed because
    // the literals contain zero bytes.
    EXPECT_EQ(bytes.substr(81, 4), std::string("\x67\x12\x00\x00", 4));  // 4711
    EXPECT_EQ(bytes.substr(85, 4), std::string("\xfc\x08\x00\x00", 4));  // 2300
    EXPECT_EQ(bytes.substr(89, 18), reservedBytes());
    EXPECT_EQ(bytes.substr(107, 4), le32(6));
    EXPECT_EQ(bytes.substr(111, 4), le32(2));
    EXPECT_EQ(bytes.substr(115, 4), le32(0));
    // Record 1 at 119: SRV1 with the stored form of "secret1".
    EXPECT_EQ(bytes.substr(119, 4), le32(0));
    EXPECT_EQ(bytes.substr(123, 65), std::string("SRV1") + std::string(61, '\0'));
    // The stored form is as long as the password, seven bytes, and zeros fill the field. Literal
    // bytes pin the algorithm; a call to scrambled would change along with the code under test.
    EXPECT_EQ(bytes.substr(188, 65), std::string("\xd9\xf2\xf8\xbc\x17\x03\x42", 7) + std::string(58, '\0'));
    // Record 2 at 253: SRV2 with the empty password.
    EXPECT_EQ(bytes.substr(253, 4), le32(0));
    EXPECT_EQ(bytes.substr(257, 65), std::string("SRV2") + std::string(61, '\0'));
    EXPECT_EQ(bytes.substr(322, 65), std::string(65, '\0'));
    EXPECT_EQ(bytes, image(2300, 6, {{"SRV1", scrambled("secret1")}, {"SRV2", ""}}, kCountOfRecords,
                           reservedBytes()));

    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Each row gives a file image and the result, message and passwords expected from loading it. A
// refused file leaves both passwords empty, even where its first record was complete, so nothing
// is taken over from a load that fails part-way.
TEST_F(ConfigFileTest, ReaderTable) {
    const std::string good = image(2300, 3, {{"SRV1", scrambled("pw1")}, {"SRV2", scrambled("pw2")}});
    struct Case {
        const char* what;
        std::string bytes;
        int32_t result;
        const char* message;  // nullptr: none
        const char* password1;
        const char* password2;
    };
    // The cut rows sit one byte below a limit: 118 of 119 header bytes, and 386 of the 387 bytes
    // two records need. The bad counts claim more records than there are bytes for, or fewer than
    // none. An empty file and layout 2104 load with result 0 but yield no passwords.
    const std::vector<Case> cases = {
        {"layout 2300", good, 0, nullptr, "pw1", "pw2"},
        {"layout 3100 reads as 2300", image(3100, 3, {{"SRV1", scrambled("pw1")}}), 0, nullptr, "pw1", ""},
        {"layout 2104 is ignored", image(2104, 3, {{"SRV1", scrambled("pw1")}}), 0, nullptr, "", ""},
        {"empty file", "", 0, nullptr, "", ""},
        {"unknown server only", image(2300, 3, {{"OTHER", scrambled("x")}}), 0, nullptr, "", ""},
        {"wrong magic",
         image(2300, 3, {{"SRV1", scrambled("pw1")}}, kCountOfRecords, std::string(18, '\0'), 4712), -1,
         "ZUQ1211E", "", ""},
        {"short header", good.substr(0, 118), -1, "ZUQ1211E", "", ""},
        {"one byte", good.substr(0, 1), -1, "ZUQ1211E", "", ""},
        {"records missing", good.substr(0, 119 + 134 + 133), -1, "ZUQ1211E", "", ""},
        {"huge count", image(2300, 3, {{"SRV1", scrambled("pw1")}}, 0x7fffffff), -1, "ZUQ1211E", "", ""},
        {"negative count", image(2300, 3, {{"SRV1", scrambled("pw1")}}, -2), -1, "ZUQ1211E", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeBytes(file_, c.bytes);
        auto p = makePara({"SRV1", "SRV2"});
        // ids_ outlives each Para, so the messages of the previous row have to go first.
        ids_.clear();
        EXPECT_EQ(p->loadzuqfile(), c.result);
        if (c.message) {
            EXPECT_EQ(ids_, std::vector<std::string>{c.message});
        } else {
            EXPECT_TRUE(ids_.empty());
        }
        EXPECT_EQ(p->getVornPassword(u"SRV1"), kvz::widen(c.password1));
        EXPECT_EQ(p->getVornPassword(u"SRV2"), kvz::widen(c.password2));
        EXPECT_EQ(readBytes(file_), c.bytes) << "the reader changed the file";
        if (c.result != 0) {
            // The failed load left 2 in rc. Passing it on keeps savezuqfile from replacing an
            // unreadable file with one full of empty passwords.
            EXPECT_EQ(p->rc, 2);
            // A failed job does not write.
            EXPECT_EQ(p->savezuqfile(p->rc), 0);
            EXPECT_EQ(readBytes(file_), c.bytes);
        }
    }
}

TEST_F(ConfigFileTest, MissingFileStops) {
    EXPECT_EQ(para_->loadzuqfile(), -1);
    EXPECT_EQ(ids_, std::vector<std::string>{"ZUQ1012E"});
    EXPECT_EQ(para_->rc, 2);
}

// The saved file has one record per configured server in the profile's order. Passwords are
// matched by name, not by position: SRV2, GONE, SRV1 becomes SRV1, SRV2.
TEST_F(ConfigFileTest, RewritesFollowTheProfilesServers) {
    struct Case {
        const char* what;
        std::string before;
        std::string after;
    };
    // An ignored layout loses its version as well: the 9 in the 2104 row is not carried over and 0
    // is written.
    const std::vector<Case> cases = {
        {"3100 is written as 2300", image(3100, 0, {{"SRV1", scrambled("pw1")}}),
         image(2300, 0, {{"SRV1", scrambled("pw1")}, {"SRV2", ""}})},
        {"2104 is rewritten with empty passwords", image(2104, 9, {{"SRV1", scrambled("pw1")}}),
         image(2300, 0, {{"SRV1", ""}, {"SRV2", ""}})},
        {"an empty file gets its records", "", image(2300, 0, {{"SRV1", ""}, {"SRV2", ""}})},
        {"an unknown server is dropped, order is the profile's",
         image(2300, 4, {{"SRV2", scrambled("b")}, {"GONE", scrambled("g")}, {"SRV1", scrambled("a")}},
               kCountOfRecords, reservedBytes()),
         image(2300, 4, {{"SRV1", scrambled("a")}, {"SRV2", scrambled("b")}}, kCountOfRecords,
               reservedBytes())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeBytes(file_, c.before);
        auto p = makePara({"SRV1", "SRV2"});
        ASSERT_EQ(p->loadzuqfile(), 0);
        ASSERT_EQ(p->savezuqfile(0), 0);
        EXPECT_EQ(readBytes(file_), c.after);
    }
}

// Follows the counter through load and save. Loading 5 with a new version requested gives
// old_version 5 and akt_version 6, but the 6 reaches the file only with job result 0; results 1
// and 2 leave 5 there.
TEST_F(ConfigFileTest, VersionCounter) {
    struct Case {
        const char* what;
        int32_t stored;
        uint8_t versioning, newVersion;
        int32_t maxVersions;
        int32_t jobResult;  // savezuqfile's argument
        int32_t oldVersion, aktVersion, written;
    };
    // With versioning off or max_versions 0, akt_version is 0 while the stored 5 must survive, so
    // the value written is not simply akt_version. With versioning on, a stored 0 ends as 1
    // whether or not a new version is requested; only old_version differs, 0 or 1.
    const std::vector<Case> cases = {
        {"0 becomes 1", 0, 1, 1, 10, 0, 0, 1, 1},
        {"0 without a new version becomes 1", 0, 1, 0, 10, 0, 1, 1, 1},
        {"5 becomes 6", 5, 1, 1, 10, 0, 5, 6, 6},
        {"a failed job keeps 5", 5, 1, 1, 10, 2, 5, 6, 5},
        {"a warning is no success", 5, 1, 1, 10, 1, 5, 6, 5},
        {"no new version carries 5", 5, 1, 0, 10, 0, 5, 5, 5},
        {"versioning off keeps 5", 5, 0, 0, 10, 0, 5, 0, 5},
        {"MAX_VERSIONS 0 keeps 5", 5, 1, 1, 0, 0, 5, 0, 5},
        {"stored 0 without versioning", 0, 0, 0, 10, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeBytes(file_, image(2300, c.stored, {}));
        auto p = makePara({"SRV1"});
        p->parameter.versioning = c.versioning;
        p->parameter.new_version = c.newVersion;
        p->parameter.max_versions = c.maxVersions;
        ASSERT_EQ(p->loadzuqfile(), 0);
        EXPECT_EQ(p->parameter.old_version, c.oldVersion);
        EXPECT_EQ(p->parameter.akt_version, c.aktVersion);
        EXPECT_EQ(p->savezuqfile(c.jobResult), 0);
        EXPECT_EQ(readBytes(file_).substr(107, 4), le32(c.written));
    }
}

TEST_F(ConfigFileTest, JobsThatNeverWrite) {
    struct Case {
        const char* what;
        int32_t error;
        int32_t caller;
        int32_t db;
    };
    const std::vector<Case> cases = {
        {"error 2", 2, kestel::CALLER_BRBACKUP, kestel::DB_BACKINT},
        {"error 1", 1, kestel::CALLER_BRBACKUP, kestel::DB_BACKINT},
        {"BRARCHIVE", 0, kestel::CALLER_BRARCHIVE, kestel::DB_BACKINT},
        {"BLAPI", 0, kestel::CALLER_BRBACKUP, kestel::DB_BLAPI},
    };
    const std::string before = image(2300, 5, {{"SRV1", scrambled("old")}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeBytes(file_, before);
        auto p = makePara({"SRV1"});
        p->parameter.bi_caller = c.caller;
        p->parameter.db = c.db;
        ASSERT_EQ(p->loadzuqfile(), 0);
        // Without a changed password a rewrite could produce the same bytes and go unnoticed.
        p->setVornPassword(u"SRV1", u"changed");
        EXPECT_EQ(p->savezuqfile(c.error), 0);
        EXPECT_EQ(readBytes(file_), before);
    }
}

TEST_F(ConfigFileTest, FailedWritesKeepTheOldFile) {
    const std::string before = image(2300, 5, {{"SRV1", scrambled("old")}, {"SRV2", ""}});
    struct Case {
        const char* what;
        std::u16string name1;  // the first server's password
        bool readOnlyDirectory;
    };
    // The 65-byte field keeps one byte free after the password, so 65 characters are one too many.
    // Each character must also fit in one byte, which U+20AC does not.
    const std::vector<Case> cases = {
        {"read-only directory", u"new", true},
        {"password of 65 characters", std::u16string(65, u'p'), false},
        {"character beyond 8 bits", u"p\u20ac", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeBytes(file_, before);
        auto p = makePara({"SRV1", "SRV2"});
        ASSERT_EQ(p->loadzuqfile(), 0);
        p->setVornPassword(u"SRV1", c.name1);
        if (c.readOnlyDirectory) {
            ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
        }
        ids_.clear();
        EXPECT_EQ(p->savezuqfile(0), -1);
        ::chmod(dir_.c_str(), 0700);
        EXPECT_EQ(ids_, std::vector<std::string>{"ZUQ1012E"});
        EXPECT_EQ(readBytes(file_), before);
        // Nothing is left behind beside the file.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
    }
    // 64 characters fit.
    auto p = makePara({"SRV1", "SRV2"});
    p->setVornPassword(u"SRV1", std::u16string(64, u'p'));
    EXPECT_EQ(p->savezuqfile(0), 0);
    auto q = makePara({"SRV1", "SRV2"});
    ASSERT_EQ(q->loadzuqfile(), 0);
    EXPECT_EQ(q->getVornPassword(u"SRV1"), std::u16string(64, u'p'));
}

// The configuration path is a link here. A save must replace the contents behind it, keep the link
// itself and tighten the mode from 0644 to 0600.
TEST_F(ConfigFileTest, SymlinkKeepsPointingAtTheNewFile) {
    const fs::path real = dir_ / "real.zuq";
    writeBytes(real, image(2300, 0, {}));
    ::chmod(real.c_str(), 0644);
    fs::create_symlink(real, file_);
    para_->setVornPassword(u"SRV1", u"secret1");
    ASSERT_EQ(para_->savezuqfile(0), 0);
    EXPECT_TRUE(fs::is_symlink(file_));
    EXPECT_EQ(fs::read_symlink(file_), real);
    EXPECT_EQ(readBytes(real), image(2300, 0, {{"SRV1", scrambled("secret1")}, {"SRV2", ""}}));
    struct stat st {};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A file newly created by the saving process would belong to that process's user, so the old owner
// and group have to be carried over.
TEST_F(ConfigFileTest, OwnerAndGroupAreKept) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give the file to another owner";
    writeBytes(file_, image(2300, 0, {}));
    ASSERT_EQ(::chown(file_.c_str(), 4242, 4343), 0);
    ASSERT_EQ(para_->savezuqfile(0), 0);
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Two writers save 20 times each while a third thread keeps decoding the file. Which writer wins
// is left open, but each read must find a complete file with both records; a missing or
// half-written one raises bad.
TEST_F(ConfigFileTest, ConcurrentWritersLeaveAWholeFile) {
    writeBytes(file_, image(2300, 0, {{"SRV1", ""}, {"SRV2", ""}}));
    auto a = makePara({"SRV1", "SRV2"});
    auto b = makePara({"SRV1", "SRV2"});
    a->setVornPassword(u"SRV1", u"from-a");
    b->setVornPassword(u"SRV1", u"from-b");
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!done) {
            const kestel::ZuqDecoded d = kestel::decodeZuq(readBytes(file_));
            if (d.status != kestel::ZuqDecoded::Status::Read || d.contents.records.size() != 2) ++bad;
        }
    });
    std::atomic<int> failures{0};
    auto writer = [&](Para& p) {
        for (int i = 0; i < 20; ++i) failures += p.savezuqfile(0) != 0 ? 1 : 0;
    };
    std::thread t1(writer, std::ref(*a));
    std::thread t2(writer, std::ref(*b));
    t1.join();
    t2.join();
    // Set only after both writers are joined, so the reader keeps checking for as long as saves
    // can happen.
    done = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// The key comes from the registry file named by KVZ_REGISTRY. No configuration file exists yet, so
// the save also has to create one.
TEST_F(ConfigFileTest, KeyFromTheRegistry) {
    const fs::path registry = dir_ / "registry.reg";
    kvz::os::Registry(registry.string())
        .setText("SYSTEM\\CurrentControlSet\\Services\\Kestel\\Parameters", "zuqkey", "site-key");
    setenv("KVZ_REGISTRY", registry.c_str(), 1);
    para_->setVornPassword(u"SRV1", u"secret1");
    // The results are kept and checked after unsetenv, because a failing ASSERT returns at once
    // and would leave the variable set.
    const int32_t written = para_->savezuqfile(0);
    auto p = makePara({"SRV1", "SRV2"});
    const int32_t read = p->loadzuqfile();
    unsetenv("KVZ_REGISTRY");
    ASSERT_EQ(written, 0);
    ASSERT_EQ(read, 0);
    EXPECT_EQ(readBytes(file_).substr(188, 7), kvz::scramblePassword("secret1", "site-key"));
    EXPECT_NE(kvz::scramblePassword("secret1", "site-key"), scrambled("secret1"));
    EXPECT_EQ(p->getVornPassword(u"SRV1"), u"secret1");
}

// Names match with case. Setting a password for a server that is not configured stores nothing,
// and looking one up gives an empty string.
TEST_F(ConfigFileTest, PasswordAndNodeLookupsCompareExactly) {
    para_->parameter.servers[0]->node = u"NODE1";
    para_->setVornPassword(u"SRV1", u"pw");
    para_->setVornPassword(u"srv1", u"other");
    para_->setVornPassword(u"NONE", u"x");
    EXPECT_EQ(para_->getVornPassword(u"SRV1"), u"pw");
    EXPECT_EQ(para_->getVornPassword(u"srv1"), u"");
    EXPECT_EQ(para_->getVornPassword(u"SRV2"), u"");
    EXPECT_EQ(para_->getVornNodename(u"SRV1"), u"NODE1");
    EXPECT_EQ(para_->getVornNodename(u"Srv1"), u"");
}

// Program and arguments are joined by single spaces, with no trailing space when there are no
// arguments.
TEST_F(ConfigFileTest, CommandLines) {
    kestel::Parameter& p = para_->parameter;
    EXPECT_EQ(para_->getFrontend(), u"");
    p.frontend = u"/bin/front";
    EXPECT_EQ(para_->getFrontend(), u"/bin/front");
    p.frontend_argv = {u"-a", u"two"};
    p.frontend_argc = 2;
    EXPECT_EQ(para_->getFrontend(), u"/bin/front -a two");
    p.backend = u"back";
    p.backend_argv = {u"x"};
    p.backend_argc = 1;
    EXPECT_EQ(para_->getBackend(), u"back x");
}

// Modes are put back between the steps, so each refusal has a single cause: no file, a file
// without write permission, a directory without write permission, or a path that is itself a
// directory.
TEST(ConfigFileFormat, AccessTest) {
    const fs::path dir = kvztest::makeTempDir("kvz-zuq-access");
    ASSERT_FALSE(dir.empty());
    const fs::path file = dir / "a.zuq";
    EXPECT_FALSE(kestel::configFileAccessible(file.string()));  // missing
    writeBytes(file, "");
    ::chmod(file.c_str(), 0600);
    EXPECT_TRUE(kestel::configFileAccessible(file.string()));
    ::chmod(file.c_str(), 0444);
    // The kernel lets root write despite mode 0444, so the answer has to depend on the permission
    // bits themselves.
    EXPECT_FALSE(kestel::configFileAccessible(file.string()));  // also for root
    ::chmod(file.c_str(), 0600);
    ::chmod(dir.c_str(), 0555);
    EXPECT_FALSE(kestel::configFileAccessible(file.string()));
    ::chmod(dir.c_str(), 0700);
    EXPECT_FALSE(kestel::configFileAccessible(dir.string()));  // a directory
    fs::remove_all(dir);
}

}  // namespace
