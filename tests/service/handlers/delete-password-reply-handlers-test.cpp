// The delete and password dialogues over two servers: Delete_OK, Delete_Err, Deleted,
// Password_OK and Password_Err after the opening's first request (Config_OK).
#include <string>
#include <vector>

#include "service/handlers/delete-reply-handlers.h"
#include "service/handlers/password-reply-handlers.h"
#include "tests/service/handlers/reply-dialogue-fixture.h"

using kvztest::LibraryPeer;

namespace {

// The node names are in lower case here, while the requests checked below carry NODE1 and NODE2.
const std::vector<replytest::ServerSpec> kTwoServers = {{"SRV1", 1, "default", "node1"},
                                                        {"SRV2", 1, "default", "node2"}};

class PassTest : public replytest::JobTest {
  protected:
    // Opens a delete or password job and answers its configuration step, after which the first
    // request goes to SRV1. The list matters for a delete job only. A failed ASSERT in here leaves
    // this helper but not the calling test, which runs on.
    void job(const std::u16string& function, const std::vector<std::string>& list, int32_t verbosity = 50) {
        // A password job signs on to no server: B's password may be an old one.
        configFile(0, {{"SRV1", kvztest::TempStore::kPassword},
                       {"SRV2", function == u"password" ? "old-B" : kvztest::TempStore::kPassword}});
        replytest::Caller caller;
        caller.function = function;
        caller.caller = u"BRBACKUP";
        open(caller, profile("MAX_SESSIONS 2\n", kTwoServers), verbosity);
        // The ids must be read before Config_OK is delivered, because that reply already sets off
        // the first delete request.
        if (function == u"delete") {
            ASSERT_GT(para_->readdeletefile(inputList(list)), 0);
        }
        Config_OK_Message ok;
        reply(ok);
    }

    void passwordOk(const std::u16string& server, const std::u16string& password) {
        Password_OK_Message m;
        m.setVornserver(server);
        m.setPassword(password);
        reply(m);
    }

    // The passwords the configuration file keeps now.
    std::vector<std::u16string> savedPasswords() {
        // A separate parameter object reads the file, so the result shows what was written to disk
        // and not what the running job holds in memory. Its servers are added by hand because no
        // profile is read.
        kestel::Para reader{std::u16string()};
        reader.parameter.configfile = kvz::widen(zuqPath().string());
        for (const char* name : {"SRV1", "SRV2"})
            reader.parameter.servers.push_back(std::make_unique<kestel::Vornserver>(std::string_view(name)));
        EXPECT_EQ(reader.loadzuqfile(), 0);
        return {reader.getVornPassword(u"SRV1"), reader.getVornPassword(u"SRV2")};
    }
};

TEST_F(PassTest, ADeleteJobAsksEveryServerForItsBackupIdsAndGoesOnAfterAnError) {
    // Three lines give two ids: the text after the first id is dropped, the second line repeats
    // that id, and the third loses everything from "_SRV1@" on.
    job(u"delete",
        {"SAP___B412010000 first", "SAP___B412010000", "SAP___B412020000_SRV1@DEFAULT#000001 00001"});
    // The list names a file after an id: the job says that a delete takes the whole backup.
    std::vector<LibraryPeer::Frame> opening = peer_->all(100);
    std::erase_if(opening, [](const LibraryPeer::Frame& f) {
        return f.type == LogMessage::kType &&
               f.text.find(u"1233I: A delete takes the whole backup") != std::u16string::npos;
    });
    // One frame means that SRV2 is not asked until SRV1 has replied.
    ASSERT_EQ(opening.size(), 1u) << ::testing::PrintToString(kvztest::describeFrames(opening))
                                  << ::testing::PrintToString(texts_);
    const DeleteMessage first = LibraryPeer::decode<DeleteMessage>(opening[0]);
    EXPECT_EQ(first.getServer(), u"SRV1");

    Delete_Err_Message failed;
    failed.setInt1(12);
    failed.setText(u"not deleted");
    reply(failed);
    const DeleteMessage second = peer_->expect<DeleteMessage>();
    EXPECT_EQ(second.getServer(), u"SRV2");
    EXPECT_EQ(second.getNode(), u"NODE2");
    EXPECT_EQ(second.getPassword(), kvztest::TempStore::kPassword16);
    // Version 0 and an empty prefix mark a delete by ids. The version pass in the next test sends
    // the opposite: a version and a prefix, but no parts.
    EXPECT_EQ(second.getVersion(), 0);
    EXPECT_EQ(second.getIdx(), 0);
    EXPECT_TRUE(second.getBackupIdPrefix().empty());
    ASSERT_EQ(second.getPartCount(), 2);  // the repeated id once
    for (int32_t i = 0; i < 2; ++i) {
        const ZOLT_FilePart& part = second.getParts()[static_cast<size_t>(i)];
        EXPECT_EQ(part.getIndex(), i);
        EXPECT_TRUE(part.getFilename().empty());
        EXPECT_TRUE(part.getTargetName().empty());
        EXPECT_EQ(part.getSize(), 0);
    }
    EXPECT_EQ(second.getParts()[0].getDescription(), u"SAP___B412010000");
    EXPECT_EQ(second.getParts()[1].getDescription(), u"SAP___B412020000");
    // The error from SRV1 does not change the job's return code, so the job can still end with
    // "stop 0".
    EXPECT_EQ(para_->rc, 0);

    // Deleted is a notice about one backup. It neither moves the job to another server nor ends
    // it; the Delete_OK that follows does.
    DeletedMessage deleted;
    deleted.setText1(u"SAP___B412010000");
    reply(deleted);
    EXPECT_TRUE(frames().empty());

    replyIdx<Delete_OK_Message>(0);
    EXPECT_EQ(frames(), std::vector<std::string>{"stop 0"});
    EXPECT_EQ(trace().find(kvztest::TempStore::kPassword), std::string::npos);
}

// With return code 2, Delete_OK from SRV1 stops the job although SRV2 has not been asked, whereas
// Delete_Err still passes the request on to SRV2.
TEST_F(PassTest, AVersionPassEndsAtReturnCodeTwoOnlyAfterDeleteOk) {
    for (bool error : {false, true}) {
        SCOPED_TRACE(error);
        if (error) fresh();
        configFile(11, {{"SRV1", kvztest::TempStore::kPassword}, {"SRV2", kvztest::TempStore::kPassword}});
        open(replytest::Caller{}, profile("MAX_SESSIONS 2\nMAX_VERSIONS 10\n", kTwoServers));
        ASSERT_TRUE(para_->parameter.new_version);
        // The pass's first request went to SRV1; the job has had errors since.
        para_->resetServerSessions();
        // Taking SRV1 by hand puts the job where it stands after its first request, so the next
        // free server is SRV2.
        ASSERT_EQ(para_->getFreeServer(true), u"SRV1");
        para_->rc = 2;
        if (error) {
            Delete_Err_Message m;
            reply(m);
            const DeleteMessage next = peer_->expect<DeleteMessage>();
            EXPECT_EQ(next.getServer(), u"SRV2");
            // The configuration file was written with 11 and the profile keeps 10 versions; the
            // request then names version 2 and selects backups by the prefix, without listing ids.
            EXPECT_EQ(next.getVersion(), 2);
            EXPECT_EQ(next.getPartCount(), 0);
            EXPECT_EQ(next.getBackupIdPrefix(), u"SAP___");
        } else {
            replyIdx<Delete_OK_Message>(0);
            const std::vector<std::string> got = frames();
            // Other frames may come before the stop, so just the last one is compared.
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.back(), "stop 2");
        }
    }
}

TEST_F(PassTest, APasswordJobKeepsWhatEachServerConfirmed) {
    struct Case {
        const char* what;
        std::u16string secondServer;  // the name the second Password_OK gives; empty: Password_Err
        std::vector<std::u16string> saved;
    };
    // In the third case the reply names srv2 while the job knows SRV2. The comparison is exact, so
    // new-B is not stored and old-B stays.
    const std::vector<Case> cases = {
        {"both confirmed", u"SRV2", {u"new-A", u"new-B"}},
        {"the second fails", u"", {u"new-A", u"old-B"}},
        {"a name in other letter case", u"srv2", {u"new-A", u"old-B"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp has already prepared the first case; later ones need a new job, or they would
        // start from the passwords saved before.
        if (&c != &cases.front()) fresh();
        job(u"password", {}, 70);
        EXPECT_EQ(kvztest::describeFrames(peer_->all(100)), std::vector<std::string>{"password SRV1 NODE1"});

        passwordOk(u"SRV1", u"new-A");
        const PasswordMessage next = peer_->expect<PasswordMessage>();
        EXPECT_EQ(next.getServer(), u"SRV2");
        EXPECT_EQ(next.getNode(), u"NODE2");
        EXPECT_TRUE(next.getText().empty());

        if (c.secondServer.empty()) {
            Password_Err_Message failed;
            failed.setInt1(137);
            reply(failed);
        } else {
            passwordOk(c.secondServer, u"new-B");
        }
        // The job ends with 0 in all three cases, so the return code does not tell whether the
        // second password was stored. The file has to be read for that.
        EXPECT_EQ(frames(), std::vector<std::string>{"stop 0"});
        // Stop_OK is handled before the file is read, so the passwords are compared at the end of
        // the dialogue.
        Stop_OK_Message done;
        reply(done);
        EXPECT_EQ(savedPasswords(), c.saved);

        // The trace names the servers; no password appears in clear.
        const std::string text = trace();
        EXPECT_NE(text.find("==============================Password_OK_Message"), std::string::npos);
        // The masked line must be present as well; otherwise the two searches for the new
        // passwords would also pass on an empty trace.
        EXPECT_NE(text.find("server SRV1, password ********, next server SRV2"), std::string::npos);
        EXPECT_EQ(text.find("new-A"), std::string::npos);
        EXPECT_EQ(text.find("new-B"), std::string::npos);
    }
}

}  // namespace
