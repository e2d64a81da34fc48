// The configuration tool against the real service kestel -console over loopback: the service
// connects to the tool's port, and the tool's requests are answered on its own connection.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "framework/text/wide.h"
#include "platform/os/disks.h"
#include "platform/os/registry.h"
#include "service/core/service-settings.h"
#include "tests/service/handlers/config-tool-fixture.h"
#include "tests/support/kestel-process.h"
#include "tests/support/norvista-recorder.h"
#include "tests/support/tool-peer.h"

namespace {

using namespace kestel;
using kvztest::KestelProcess;
using kvztest::ToolConnection;

std::u16string expectedDrives() {
    std::u16string list;
    for (const auto& drive : kvz::os::Disks().fixedDrives()) {
        std::string text = drive.mountPoint;
        if (text.back() != '/') text += '/';
        list += kvz::fromMultibyte(text) + u"\n";
    }
    return list;
}

TEST(ConfigToolKestel, AnnouncedServiceAnswersTheToolsRequests) {
    KestelProcess k;
    k.writeProfile();
    storeServerPassword(k.file("initQX4.bki"), u"SRV1", kvz::widen(KestelProcess::kPassword));
    kvz::os::Registry(k.file("registry.reg")).setText(parametersKeyPath(), "toolpaths", k.folder());

    kvztest::ToolPeer tool;
    kvztest::NorvistaRecorder norvista;
    k.start(tool.toolsPort());
    KestelProcess& kestel = k;
    ASSERT_TRUE(tool.waitConnections(1)) << kestel.output();  // the announcement connection

    ToolConnection c(kestel.port());

    // InitOk gives the monitor port; the info message then goes to it.
    Cfg_InitOk_Message initOk;
    initOk.setPerfMonPort(norvista.port());
    initOk.setAliveInterval(60);
    c.send(initOk);
    SendInfo_Message info;
    info.setText1(u"A");
    info.setText2(u"B");
    info.setText3(u"C");
    info.setNumber(7);
    c.send(info);
    ASSERT_TRUE(norvista.waitClosed(0)) << kestel.output();
    EXPECT_EQ(norvista.received(0), "msg\n1.2\nA\nB\nC\n7\n\n");

    // Archive classes of the profile's server, named in lower case.
    Cfg_GetMCs_Message mcs;
    mcs.setUtlFileName(kvz::fromMultibyte(k.profile()));
    mcs.setServerName(u"srv1");
    const auto classes = c.ask<Cfg_GetMCsResult_Message>(mcs);
    EXPECT_EQ(classes.getServerName(), u"srv1");
    EXPECT_EQ(classes.getMcsList(), u"DEFAULT\nSAPMC\n")
        << kestel.output();  // the store's first class, then SAPMC

    Cfg_GetDriveList_Message drives;
    EXPECT_EQ(c.ask<Cfg_GetDriveListResult_Message>(drives).getDriveList(), expectedDrives());

    for (const auto& [host, known] : std::vector<std::pair<std::u16string, bool>>{
             {u"localhost", true}, {u"no-such-host.invalid", false}}) {
        Cfg_CheckHostName_Message check;
        check.setHostName(host);
        const auto answer = c.ask<Cfg_CheckHostNameResult_Message>(check);
        EXPECT_EQ(answer.getHostName(), host);
        EXPECT_EQ(answer.getKnown(), known);
    }

    // A profile written and read back in the allowed folder; one outside is refused.
    const std::u16string profile = kvz::fromMultibyte(k.file("new.utl"));
    Cfg_PutFile_Message put;
    put.setFileName(profile);
    put.setContent(u"SERVER SRV1\nSESSIONS 1\n");
    EXPECT_EQ(c.ask<Cfg_PutFileResult_Message>(put).getRc(), 0);
    Cfg_GetFile_Message get;
    get.setFileName(profile);
    const auto content = c.ask<Cfg_GetFileResult_Message>(get);
    EXPECT_EQ(content.getContent(), u"SERVER SRV1\nSESSIONS 1\n");
    EXPECT_TRUE(content.getLastPart());
    put.setFileName(u"/etc/kestel-tool-test.utl");
    EXPECT_EQ(c.ask<Cfg_PutFileResult_Message>(put).getRc(), -1);

    // A type the service does not serve ends the connection without an answer.
    Cfg_GetDriveList_Message unknown;
    unknown.header().setType(1009);
    c.send(unknown);
    EXPECT_TRUE(c.endedByService()) << kestel.output();
    // So do values of the wrong kind.
    ToolConnection second(kestel.port());
    InitOkWithTexts wrong;
    second.send(wrong);
    EXPECT_TRUE(second.endedByService());
    EXPECT_TRUE(kestel.running());
}

}  // namespace

namespace {

// Hostile requests against the real service: a pattern that would overflow the matcher's compiler,
// one that would backtrack for ever and a FIFO to read each end their own request at once, and the
// service goes on serving.
TEST(ConfigToolKestel, HostileRequestsEndAtOnceAndTheServiceGoesOn) {
    KestelProcess kestel;
    kestel.writeProfile();
    kvz::os::Registry(kestel.file("registry.reg")).setText(parametersKeyPath(), "toolpaths", kestel.folder());
    const std::string folder = kestel.file("tool");
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/" + std::string(60, 'a'));
    // Holds the "b", so that the matcher cannot give up on it at once.
    std::ofstream(folder + "/" + std::string(60, 'a') + "cb");
    const std::string fifo = folder + "/blocked.utl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const FifoRelease release(fifo);
    kestel.start();

    const std::string nested = std::string(100000, '(') + "a" + std::string(100000, ')');
    for (const std::string& pattern : {nested, std::string("^(a|aa)*b")}) {
        ToolConnection c(kestel.port());
        Cfg_Search_Message search;
        search.setDirName(kvz::fromMultibyte(folder));
        search.setPattern(kvz::fromMultibyte(pattern));
        c.send(search);
        EXPECT_TRUE(c.endedByService()) << pattern.substr(0, 20) << kestel.output();
        ASSERT_TRUE(kestel.running()) << kestel.output();
    }

    ToolConnection c(kestel.port());
    Cfg_GetFile_Message get;
    get.setFileName(kvz::fromMultibyte(fifo));
    const auto content = c.ask<Cfg_GetFileResult_Message>(get);
    EXPECT_EQ(content.getContent(), u"");
    EXPECT_TRUE(content.getLastPart());
    EXPECT_FALSE(release.fired()) << "the service waited on the FIFO";

    // The same connection, and a new one, are served.
    Cfg_Search_Message plain;
    plain.setDirName(kvz::fromMultibyte(folder));
    plain.setPattern(u"^a+$");
    EXPECT_EQ(c.ask<Cfg_SearchResult_Message>(plain).getResult(),
              kvz::fromMultibyte(folder + "/" + std::string(60, 'a') + "\n"));
    ToolConnection next(kestel.port());
    EXPECT_EQ(next.ask<Cfg_SearchResult_Message>(plain).getType(), u"^a+$");
    EXPECT_EQ(kestel.stop(), 0) << kestel.output();
}

}  // namespace

namespace {

std::string repeated(const std::string& part, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += part;
    return out;
}

// Patterns within the bounds whose matching of a long name recursed so deep that the service died
// of a stack overflow: each is answered or refused, and the service serves the next request.
TEST(ConfigToolKestel, LongNamesNeitherCrashTheServiceNorStopIt) {
    KestelProcess kestel;
    kestel.writeProfile();
    kvz::os::Registry(kestel.file("registry.reg")).setText(parametersKeyPath(), "toolpaths", kestel.folder());
    const std::string folder = kestel.file("tool");
    std::filesystem::create_directories(folder);
    for (const size_t length : {64, 100, 255}) std::ofstream(folder + "/" + std::string(length, 'a'));
    kestel.start();

    for (const std::string& pattern :
         {"(" + repeated("(x?)", 250) + "a)*", repeated("(x?)", 150), "(" + repeated("(a?)", 60) + ")*b",
          "(" + repeated("(x?)", 60) + "a)+"}) {
        ToolConnection c(kestel.port());
        Cfg_Search_Message search;
        search.setDirName(kvz::fromMultibyte(folder));
        search.setPattern(kvz::fromMultibyte(pattern));
        c.send(search);
        const auto frame = kvztest::readToolFrame(c.fd(), 30000);
        if (frame) {
            EXPECT_EQ(frame->type, Cfg_SearchResult_Message::kType);
        }
        ASSERT_TRUE(kestel.running()) << pattern.substr(0, 20) << kestel.output();

        ToolConnection next(kestel.port());
        Cfg_Search_Message plain;
        plain.setDirName(kvz::fromMultibyte(folder));
        plain.setPattern(u"^a{255}$");
        EXPECT_EQ(next.ask<Cfg_SearchResult_Message>(plain).getResult(),
                  kvz::fromMultibyte(folder + "/" + std::string(255, 'a') + "\n"));
    }
    EXPECT_EQ(kestel.stop(), 0) << kestel.output();
}

}  // namespace
