// The directory look-ups as a Java program calls them: a class compiled with javac and run by java
// on the real library, against an instance's directory files.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "framework/text/wide.h"
#include "tests/support/name-bytes.h"
#include "tests/support/program-run.h"
#include "tests/support/store.h"
#include "tests/support/temp-dir.h"

namespace {

#if defined(KVZ_JAVAC) && defined(KVZ_JAVA)

using kvztest::runMerged;

// Compiles the Java class of the two look-ups in `dir` and runs it on the real library against the
// instance directory files in `dir`/home/inst1; its output. In the mode "text" each further
// argument is an alias, answered as "alias=[host][database]"; in the mode "units" each is an
// alias's UTF-16 units in hex, answered as the units of the host and the database.
std::string runLookups(kvztest::TempDir& dir, const std::string& mode,
                       const std::vector<std::string>& aliases) {
    const std::string package = dir.file("src/com/quarnell/storage/vorn/kvzor");
    std::filesystem::create_directories(package);
    std::ofstream(package + "/QX4wrapper.java")
        << "package com.quarnell.storage.vorn.kvzor;\n"
        << "public class QX4wrapper {\n"
        << "    public static native String getNodeForDB(String alias);\n"
        << "    public static native String getDBForAlias(String alias);\n"
        << "    static String units(String s) {\n"
        << "        StringBuilder b = new StringBuilder();\n"
        << "        for (int i = 0; i < s.length(); ++i) b.append(String.format(\"%04x\", (int) "
           "s.charAt(i)));\n"
        << "        return b.toString();\n"
        << "    }\n"
        << "    static String text(String hex) {\n"
        << "        StringBuilder b = new StringBuilder();\n"
        << "        for (int i = 0; i + 4 <= hex.length(); i += 4)\n"
        << "            b.append((char) Integer.parseInt(hex.substring(i, i + 4), 16));\n"
        << "        return b.toString();\n"
        << "    }\n"
        << "    public static void main(String[] args) {\n"
        << "        System.load(args[0]);\n"
        << "        final boolean hex = args[1].equals(\"units\");\n"
        << "        for (int i = 2; i < args.length; ++i) {\n"
        << "            final String alias = hex ? text(args[i]) : args[i];\n"
        << "            final String node = getNodeForDB(alias), db = getDBForAlias(alias);\n"
        << "            System.out.println(hex ? units(node) + \" \" + units(db) : alias + \"=[\" + node + "
           "\"][\" + db + \"]\");\n"
        << "        }\n"
        << "    }\n"
        << "}\n";
    int code = 0;
    const std::string built =
        runMerged({KVZ_JAVAC, "-d", dir.file("classes"), package + "/QX4wrapper.java"}, {}, code);
    EXPECT_EQ(code, 0) << built;
    std::vector<std::string> command = {
        KVZ_JAVA,
        "-cp",
        dir.file("classes"),
        "com.quarnell.storage.vorn.kvzor.QX4wrapper",
        std::filesystem::canonical(kvztest::Store::binDir() + "/../lib/libkvzor.so").string(),
        mode};
    command.insert(command.end(), aliases.begin(), aliases.end());
    const std::string out = runMerged(command, {"QX4_HOME=" + dir.file("home"), "QX4INSTANCE=inst1"}, code);
    EXPECT_EQ(code, 0) << out;
    return out;
}

TEST(JavaLookups, HostAndDatabaseNameOfAnAlias) {
    kvztest::TempDir dir;
    std::filesystem::create_directories(dir.file("home/inst1"));
    std::ofstream(dir.file("home/inst1/databases")) << "SAMPLE SAMPDB 3 /tmp/a\n"
                                                    << "OTHER OTHDB 5 /tmp/b\n"
                                                    << "SAMPLE SECOND 3 /tmp/c\n";
    std::ofstream(dir.file("home/inst1/nodes")) << "3 dbhost.example\n";
    // Another case matches; the last entry of an alias names the database; a node without a host
    // entry answers localhost; an unknown alias answers empty texts.
    EXPECT_EQ(runLookups(dir, "text", {"sample", "OTHER", "NOSUCH"}),
              "sample=[dbhost.example][SECOND]\nOTHER=[localhost][OTHDB]\nNOSUCH=[][]\n");
}

// The UTF-16 units of a text as hex, four digits each.
std::string units(const std::u16string& text) {
    std::string hex;
    char unit[8];
    for (char16_t c : text) {
        std::snprintf(unit, sizeof unit, "%04x", static_cast<unsigned>(c));
        hex += unit;
    }
    return hex;
}

// Names cross as the system's wide form of their bytes, both ways: each host of the table reaches
// Java as the units of its bytes (a character outside the Basic Multilingual Plane as its
// surrogate pair, a byte that is not UTF-8 as the unit of its value), and each alias that Java
// passes so (its first 8 bytes) finds its own entry: no two names alike.
TEST(JavaLookups, NamesCrossAsTheirBytesBothWays) {
    kvztest::TempDir dir;
    std::filesystem::create_directories(dir.file("home/inst1"));
    std::ofstream databases(dir.file("home/inst1/databases"), std::ios::binary);
    std::ofstream nodes(dir.file("home/inst1/nodes"), std::ios::binary);
    const std::vector<std::string>& names = kvztest::kNameBytes;
    std::vector<std::string> aliases;
    std::string wanted;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string alias = names[i].substr(0, 8);
        databases << alias << " DB" << i << " " << i + 1 << " /tmp/d" << i << "\n";
        nodes << i + 1 << " " << names[i] << "\n";
        aliases.push_back(units(kvz::fromMultibyte(alias)));
        wanted += units(kvz::fromMultibyte(names[i])) + " " +
                  units(kvz::fromMultibyte("DB" + std::to_string(i))) + "\n";
    }
    databases.close();
    nodes.close();
    EXPECT_EQ(runLookups(dir, "units", aliases), wanted);
}

#else

TEST(JavaLookups, HostAndDatabaseNameOfAnAlias) {
    GTEST_SKIP() << "no JDK found at configuration";
}

#endif

}  // namespace
