// A Java program as the application-server client: compiled with javac and run by java, it sends a
// database backup request to the real service and prints the answer it reads; the answer's time
// stamp names the object that the backup stored.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "framework/text/wide.h"
#include "service/handlers/appserver-messages.h"
#include "tests/support/program-run.h"
#include "tests/support/qx4-instance.h"

namespace {

#if defined(KVZ_JAVAC) && defined(KVZ_JAVA)

namespace fs = std::filesystem;
using kvztest::Qx4Instance;

// The client: one framed request (":length{N}", the text in UTF-16BE, two zero bytes), one framed
// answer, whose text it prints.
constexpr const char* kClient = R"(package com.quarnell.storage.vorn.kvzor;
import java.io.*;
import java.net.*;
import java.nio.charset.StandardCharsets;
public class BackupClient {
    static void writeFrame(OutputStream out, String text) throws IOException {
        byte[] body = text.getBytes(StandardCharsets.UTF_16BE);
        out.write((":length{" + body.length + "}").getBytes(StandardCharsets.UTF_16BE));
        out.write(body);
        out.write(new byte[] {0, 0});
        out.flush();
    }
    static String readFrame(DataInputStream in) throws IOException {
        StringBuilder header = new StringBuilder();
        while (header.length() < 40) {
            char c = in.readChar();
            header.append(c);
            if (c == '}') break;
        }
        String h = header.toString();
        if (!h.startsWith(":length{") || !h.endsWith("}")) throw new IOException("bad frame " + h);
        byte[] body = new byte[Integer.parseInt(h.substring(8, h.length() - 1))];
        in.readFully(body);
        in.readChar();
        return new String(body, StandardCharsets.UTF_16BE);
    }
    static String text(String value) { return ":text{" + value + "}:tend{}"; }
    static String number(String value) { return ":int{" + value + "}"; }
    public static void main(String[] args) throws Exception {
        String request = ":message{:version{:int{1}}:header{:version{:int{1}}:type{:int{1304}}"
            + ":subtype{:int{0}}}:pinfo{:version{:int{1}}:pid{:int{0}}:jid{:int{0}}}:body{:version{:int{1}}"
            + text(args[1]) + text(args[2]) + text(args[3]) + number(args[4]) + text("") + "}}";
        try (Socket socket = new Socket("127.0.0.1", Integer.parseInt(args[0]))) {
            socket.setSoTimeout(120000);
            writeFrame(socket.getOutputStream(), request);
            System.out.println(readFrame(new DataInputStream(socket.getInputStream())));
        }
    }
}
)";

TEST(JavaClient, ADatabaseBackupRequestReachesTheStore) {
    Qx4Instance instance{1};
    // Written before the service starts, so the bridge library's path is in place when the first
    // request needs it. The temporary stream closes at the end of the statement.
    std::ofstream(instance.kestel().file("registry.reg"))
        << "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Kestel\\Parameters]\n"
        << "\"kvzorlibrary\"=\"" << Qx4Instance::libDir() << "/libkvzor.so\"\n";
    // The fixed instance spares the service a search and determines the first part of the stored
    // object's name, which is checked at the end.
    instance.start(instance.serviceEnvironment("inst1"));
    const auto created = instance.qx4({"create", "SAMPLE"});
    // Without the database every later step would fail for the wrong reason, so the test stops
    // here.
    ASSERT_EQ(created.code, 0) << created.output;
    std::ofstream(instance.dbFolder() + "/table.dat") << std::string(100000, 'q');

    // The folders follow the package named in the Java source.
    const std::string package = instance.kestel().file("src/com/quarnell/storage/vorn/kvzor");
    fs::create_directories(package);
    std::ofstream(package + "/BackupClient.java") << kClient;
    int code = 0;
    const std::string classes = instance.kestel().file("classes");
    // javac puts the class below the classes folder in a folder tree for its package, so the run
    // below uses that folder as class path and the full class name.
    const std::string built =
        kvztest::runMerged({KVZ_JAVAC, "-d", classes, package + "/BackupClient.java"}, {}, code);
    ASSERT_EQ(code, 0) << built;
    // The arguments after the class name are the client's args[0] to args[4]: port, alias, user,
    // password and check value. The client puts the last four into the request's body in this
    // order, and the final empty text is its own.
    const std::string out =
        kvztest::runMerged({KVZ_JAVA, "-cp", classes, "com.quarnell.storage.vorn.kvzor.BackupClient",
                            std::to_string(instance.kestel().port()), "SAMPLE", "dbuser", "dbpw", "13041310"},
                           {}, code);
    // An exception that leaves main gives a nonzero exit code, so a refused connection, a bad
    // frame or a read that waits longer than the client's 120 seconds all end here, with the stack
    // trace in the output.
    ASSERT_EQ(code, 0) << out;

    kestel::KVZOR_BackupResultMessage answer;
    // println adds a line end that isn't part of the answer, so only the text before the first one
    // is decoded. If there is none, find returns npos and substr takes the whole output.
    answer.setReceivedText(kvz::fromMultibyte(out.substr(0, out.find('\n'))));
    answer.decode();
    // Everything below relies on a successful backup, so a failure stops the test and shows the
    // client's and the service's output.
    ASSERT_EQ(answer.getRc(), 0) << out << instance.kestel().output();
    EXPECT_EQ(answer.getInstance(), u"inst1");
    const std::string stamp = kvz::toMultibyte(answer.getBackupKey());
    ASSERT_EQ(stamp.size(), 14u) << out;
    const auto& store = instance.kestel().store();
    const std::string objects = store.admin({"list-objects", "--store", store.storeDir()});
    // The stamp that the Java program received must lead to the stored object: with 20020221134501
    // the name would be inst1.SAMPLE.NODE0000.20020221134501.1. This ties the answer to what was
    // really stored.
    EXPECT_NE(objects.find("inst1.SAMPLE.NODE0000." + stamp + ".1"), std::string::npos) << objects;
}

#else

// Has the same name as the real test, so a build without a JDK reports it as skipped instead of
// dropping it from the results.
TEST(JavaClient, ADatabaseBackupRequestReachesTheStore) {
    GTEST_SKIP() << "no JDK found at configuration";
}

#endif

}  // namespace
