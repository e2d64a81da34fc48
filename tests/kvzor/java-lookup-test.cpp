// The directory look-ups as a Java program calls them: a class compiled with javac and run by java
// on the real library, against an instance's directory files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/program-run.h"
#include "tests/support/store.h"
#include "tests/support/temp-dir.h"

namespace {

#if defined(KVZ_JAVAC) && defined(KVZ_JAVA)

using kvztest::runMerged;

TEST(JavaLookups, HostAndDatabaseNameOfAnAlias) {
    kvztest::TempDir dir;
    std::filesystem::create_directories(dir.file("home/inst1"));
    std::ofstream(dir.file("home/inst1/databases")) << "SAMPLE SAMPDB 3 /tmp/a\n"
                                                    << "OTHER OTHDB 5 /tmp/b\n"
                                                    << "SAMPLE SECOND 3 /tmp/c\n";
    std::ofstream(dir.file("home/inst1/nodes")) << "3 dbhost.example\n";
    const std::string package = dir.file("src/com/quarnell/storage/vorn/kvzor");
    std::filesystem::create_directories(package);
    std::ofstream(package + "/QX4wrapper.java")
        << "package com.quarnell.storage.vorn.kvzor;\n"
        << "public class QX4wrapper {\n"
        << "    public static native String getNodeForDB(String alias);\n"
        << "    public static native String getDBForAlias(String alias);\n"
        << "    public static void main(String[] args) {\n"
        << "        System.load(args[0]);\n"
        << "        for (int i = 1; i < args.length; ++i)\n"
        << "            System.out.println(args[i] + \"=[\" + getNodeForDB(args[i]) + \"][\" + "
           "getDBForAlias(args[i]) "
           "+ \"]\");\n"
        << "    }\n"
        << "}\n";
    int code = 0;
    const std::string built =
        runMerged({KVZ_JAVAC, "-d", dir.file("classes"), package + "/QX4wrapper.java"}, {}, code);
    ASSERT_EQ(code, 0) << built;
    const std::string library =
        std::filesystem::canonical(kvztest::Store::binDir() + "/../lib/libkvzor.so").string();
    const std::string out =
        runMerged({KVZ_JAVA, "-cp", dir.file("classes"), "com.quarnell.storage.vorn.kvzor.QX4wrapper",
                   library, "sample", "OTHER", "NOSUCH"},
                  {"QX4_HOME=" + dir.file("home"), "QX4INSTANCE=inst1"}, code);
    ASSERT_EQ(code, 0) << out;
    // Another case matches; the last entry of an alias names the database; a node without a host
    // entry answers localhost; an unknown alias answers empty texts.
    EXPECT_EQ(out, "sample=[dbhost.example][SECOND]\nOTHER=[localhost][OTHDB]\nNOSUCH=[][]\n");
}

#else

TEST(JavaLookups, HostAndDatabaseNameOfAnAlias) {
    GTEST_SKIP() << "no JDK found at configuration";
}

#endif

}  // namespace
