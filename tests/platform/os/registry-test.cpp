/*
 * Tests the registry kept as a text file in the Windows export form, in two layers. RegistryData
 * is the tree in memory: parse builds it from text, serialize writes it back, and the calls
 * between read and change keys and values. Registry ties such a tree to a path, and its changes
 * must be visible to other objects and processes using the same file. Errors in the text or in a
 * name are OsError, and a failed change must leave the tree or the file as it was.
 */
#include "platform/os/registry.h"

#include <gtest/gtest.h>

#include "platform/os/os-error.h"
#include "platform/os/process.h"
#include "tests/support/temp-dir.h"

namespace kvz::os {
namespace {

using kvztest::TempDir;

// Written without a root, which places it under HKEY_LOCAL_MACHINE; the serialized form spells the
// root out.
const std::string kService = "SYSTEM\\CurrentControlSet\\Services\\Kestel";

// One text brings together what an export may contain: a byte order mark, both kinds of line
// ending, a comment, escaped quotes and backslashes, a default value and a hex value continued on
// a second line.
TEST(RegistryData, ParsesTheExportForm) {
    std::string text =
        "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
        "\r\n"
        "; a comment\r\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Kestel]\r\n"
        "\"ImagePath\"=\"/usr/sbin/kestel\"\r\n"
        "\"Start\"=dword:00000003\r\n"
        "@=\"default\"\r\n"
        "\"Quoted\"=\"a \\\"b\\\" c:\\\\d\"\r\n"
        "\"Bytes\"=hex:01,02,\\\r\n"
        "  03,04\r\n"
        "[HKEY_CURRENT_USER\\Other]\n"
        "\"x\"=\"y\"\n";
    RegistryData data = RegistryData::parse(text);
    EXPECT_EQ(data.value(kService, "ImagePath"), RegistryValue::string("/usr/sbin/kestel"));
    EXPECT_EQ(data.value(kService, "Start"), RegistryValue::dword(3));
    // The file holds a dword in hexadecimal, but asText gives decimal digits.
    EXPECT_EQ(data.value(kService, "Start")->asText(), "3");
    // The line starting with @ is the key's default value, which has no name of its own.
    EXPECT_EQ(data.value(kService, ""), RegistryValue::string("default"));
    EXPECT_EQ(data.value(kService, "Quoted")->text, "a \"b\" c:\\d");
    EXPECT_EQ(data.value(kService, "Bytes")->type, RegistryValue::Type::Other);
    // Types other than string and dword are kept as their source text. The continuation backslash,
    // the line break and the indent are gone, so the two lines join into one list.
    EXPECT_EQ(data.value(kService, "Bytes")->text, "hex:01,02,03,04");
    EXPECT_EQ(data.value("HKEY_CURRENT_USER\\Other", "x")->text, "y");
    EXPECT_FALSE(data.value("Other", "x")) << "a path without root lies under HKEY_LOCAL_MACHINE";

    // What it writes reads back the same.
    RegistryData again = RegistryData::parse(data.serialize());
    // The comment and the byte order mark of the input need not survive; the check is that a
    // second pass through parse and serialize changes nothing more.
    EXPECT_EQ(again.serialize(), data.serialize());
    EXPECT_EQ(again.values(kService), data.values(kService));
}

TEST(RegistryData, WritesTheExportForm) {
    RegistryData data;
    data.setValue(kService, "ImagePath", RegistryValue::string("/opt/k \"x\"\\y"));
    data.setValue(kService, "Start", RegistryValue::dword(0xabc));
    data.setValue(kService + "\\Parameters", "toolsservername", RegistryValue::string(""));
    // Quotes and backslashes are escaped, a dword is padded to eight hex digits (0xabc becomes
    // 00000abc), and a blank line closes each key. Parents that exist only as part of a path, such
    // as SYSTEM, get no section of their own.
    EXPECT_EQ(data.serialize(),
              "Windows Registry Editor Version 5.00\n\n"
              "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Kestel]\n"
              "\"ImagePath\"=\"/opt/k \\\"x\\\"\\\\y\"\n"
              "\"Start\"=dword:00000abc\n\n"
              "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Kestel\\Parameters]\n"
              "\"toolsservername\"=\"\"\n\n");
}

TEST(RegistryData, KeyPathsIgnoreCaseValueNamesDoNot) {
    RegistryData data;
    data.setValue(kService, "ImagePath", RegistryValue::string("a"));
    EXPECT_TRUE(data.value("system\\currentcontrolset\\SERVICES\\kestel", "ImagePath"));
    // The root may be spelled in any case, and doubled or trailing backslashes do not count as
    // extra path parts.
    EXPECT_TRUE(
        data.value("hkey_local_machine\\\\SYSTEM\\CurrentControlSet\\Services\\Kestel\\", "ImagePath"));
    EXPECT_FALSE(data.value(kService, "imagepath"));

    // Writing through another spelling changes the same key and keeps its first spelling.
    data.setValue("SYSTEM\\CURRENTCONTROLSET\\SERVICES\\KESTEL", "ImagePath", RegistryValue::string("b"));
    data.setValue(kService, "imagepath", RegistryValue::string("c"));
    // Two values, not three: the write through the upper-case path replaced ImagePath, while
    // imagepath is a separate value because value names are compared exactly.
    EXPECT_EQ(data.values(kService).size(), 2u);
    EXPECT_EQ(data.value(kService, "ImagePath")->text, "b");
    EXPECT_NE(data.serialize().find("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Kestel]"),
              std::string::npos);
}

TEST(RegistryData, EnumeratesSubkeysAndValues) {
    RegistryData data;
    data.setValue("SOFTWARE\\SAP\\zeta\\Deep", "Oracle_SID", RegistryValue::string("Z1"));
    data.setValue("SOFTWARE\\SAP\\Alpha", "QX4DBDFT", RegistryValue::string("A1"));
    data.setValue("SOFTWARE\\SAP\\Alpha", "Oracle_SID", RegistryValue::string("A2"));
    data.createKey("SOFTWARE\\SAP\\beta");
    // A sibling whose name begins with SAP. Matching paths by plain text prefix would wrongly take
    // it for a key below SAP.
    data.setValue("SOFTWARE\\SAPX", "n", RegistryValue::string("not below SAP"));

    // Names come back sorted although zeta was made first, and only one level deep, so Deep is not
    // among them. beta is listed even though it has no values.
    EXPECT_EQ(data.subkeys("SOFTWARE\\SAP"), (std::vector<std::string>{"Alpha", "beta", "zeta"}));
    EXPECT_EQ(data.subkeys("software\\sap\\ZETA"), (std::vector<std::string>{"Deep"}));
    EXPECT_TRUE(data.subkeys("SOFTWARE\\SAP\\beta").empty());
    EXPECT_TRUE(data.hasKey("SOFTWARE\\SAP\\zeta")) << "a key is there when a key below it is";
    auto values = data.values("SOFTWARE\\SAP\\Alpha");
    ASSERT_EQ(values.size(), 2u);
    // Values, unlike subkeys, keep the order in which they were set: QX4DBDFT stays ahead of
    // Oracle_SID.
    EXPECT_EQ(values[0].first, "QX4DBDFT");
    EXPECT_EQ(values[1].first, "Oracle_SID");
    EXPECT_TRUE(data.values("SOFTWARE\\Missing").empty());

    // Deleting a key takes everything below it along, down to zeta\Deep, in whatever case the path
    // is given. It returns whether there was something to delete, hence false the second time.
    EXPECT_TRUE(data.deleteKey("software\\sap"));
    EXPECT_FALSE(data.hasKey("SOFTWARE\\SAP\\zeta\\Deep"));
    EXPECT_TRUE(data.hasKey("SOFTWARE\\SAPX"));
    EXPECT_FALSE(data.deleteKey("SOFTWARE\\SAP"));
}

TEST(RegistryData, RefusesWhatTheFormCannotHold) {
    struct Case {
        const char* text;
    } malformed[] = {
        {"\"a\"=\"b\"\n"},                 // value before any key
        {"[HKEY_LOCAL_MACHINE\\A\n"},      // no closing bracket
        {"[A]\n\"a\"=\"unterminated\n"},   // open quote
        {"[A]\n\"a\" \"b\"\n"},            // no '='
        {"[A]\n\"a\"=dword:xyz\n"},        // bad number
        {"[A]\n\"a\"=dword:123456789\n"},  // more than 32 bits
        {"[A]\n\"a\"=\"b\" trailing\n"},   // text after the value
    };
    // Each text breaks a single rule of the form. The parser must reject the whole text with
    // EINVAL rather than skip the bad line, since a skipped line would be lost at the next write.
    for (const auto& c : malformed) {
        try {
            RegistryData::parse(c.text);
            ADD_FAILURE() << "parsed: " << c.text;
        } catch (const OsError& e) {
            EXPECT_EQ(e.code(), EINVAL) << c.text;
        }
    }

    RegistryData data;
    // A value takes one line of the file, so a line break in its name or text could not be read
    // back.
    for (const char* bad : {"line\nbreak", "cr\rhere"}) {
        EXPECT_THROW(data.setValue("A", "n", RegistryValue::string(bad)), OsError);
        EXPECT_THROW(data.setValue("A", bad, RegistryValue::string("v")), OsError);
    }
    EXPECT_THROW(data.setValue("A\nB", "n", RegistryValue::string("v")), OsError);
    // A closing bracket would end the key's header line early.
    EXPECT_THROW(data.setValue("A]B", "n", RegistryValue::string("v")), OsError);
    // Only separators: after they are dropped, no key name is left.
    EXPECT_THROW(data.setValue("\\\\", "n", RegistryValue::string("v")), OsError);
    // The refusals must come before the key is created; otherwise an empty section for A would
    // show up here.
    EXPECT_TRUE(data.serialize().find("[HKEY") == std::string::npos) << "nothing was written";
}

TEST(Registry, MissingFileIsEmptyAndWritesCreateIt) {
    TempDir dir;
    // Neither the file nor its folders exist yet. Reads treat that as an empty registry, deleteKey
    // reports false, and the first write has to create the folders too.
    Registry registry(dir.file("etc/kvz/registry.reg"));
    EXPECT_FALSE(registry.text(kService, "ImagePath"));
    EXPECT_TRUE(registry.subkeys("SYSTEM").empty());
    EXPECT_FALSE(registry.deleteKey(kService));

    registry.setText(kService + "\\Parameters", "toolsservername", "tools.example");
    registry.setValue(kService, "Start", RegistryValue::dword(3));

    // A second object on the same path shares no memory with the first, so what it finds must have
    // come from the file.
    Registry other(registry.path());
    EXPECT_EQ(other.text(kService + "\\Parameters", "toolsservername"), "tools.example");
    EXPECT_EQ(other.text(kService, "Start"), "3");
    EXPECT_EQ(other.subkeys("SYSTEM\\CurrentControlSet\\Services"), (std::vector<std::string>{"Kestel"}));
    // rfind with position 0 tests only the start of the text, so the header must be the very first
    // line.
    EXPECT_EQ(kvztest::readFile(registry.path()).rfind("Windows Registry Editor Version 5.00\n", 0), 0u);

    EXPECT_TRUE(other.deleteValue(kService, "Start"));
    // The value was deleted through the other object. This one set it earlier and must still see
    // it gone, so it cannot answer from its own old state.
    EXPECT_FALSE(registry.value(kService, "Start"));
}

TEST(Registry, FailedChangeLeavesTheFileAlone) {
    TempDir dir;
    Registry registry(dir.file("r.reg"));
    registry.setText("A", "n", "1");
    std::string before = kvztest::readFile(registry.path());
    // The callback changes the tree and then throws: the exception must reach the caller, and the
    // half-done change must not reach the file.
    EXPECT_THROW(registry.update([](RegistryData& data) {
        data.setValue("A", "n", RegistryValue::string("2"));
        throw OsError(EIO, "change failed");
    }),
                 OsError);
    EXPECT_EQ(kvztest::readFile(registry.path()), before);

    kvztest::writeFile(registry.path(), "[A]\nbroken line\n");
    EXPECT_THROW(registry.text("A", "n"), OsError);
    // A write has to read the present contents first. If it started from an empty tree when
    // parsing failed, it would replace whatever could still be rescued by hand.
    EXPECT_THROW(registry.setText("A", "n", "3"), OsError) << "a broken file is not overwritten";
    EXPECT_EQ(kvztest::readFile(registry.path()), "[A]\nbroken line\n");
}

TEST(Registry, PathFromTheEnvironment) {
    // Answers only the one variable the registry asks for, so the test depends neither on the real
    // environment nor on changing it.
    struct FakeEnv : EnvWrapper {
        std::optional<std::string> value;
        FakeEnv() : EnvWrapper(Env::standard()) {}
        std::optional<std::string> environmentValue(const std::string& name) override {
            return name == "KVZ_REGISTRY" ? value : std::nullopt;
        }
    } env;
    EXPECT_EQ(Registry::defaultPath(env), "/etc/kvz/registry.reg");
    env.value = "";
    EXPECT_EQ(Registry::defaultPath(env), "/etc/kvz/registry.reg");
    env.value = "/tmp/x.reg";
    EXPECT_EQ(Registry::standard(env).path(), "/tmp/x.reg");
}

// Two processes add values to one key at the same time. Each write is a read, a change and a write
// of the whole file, so without a lock held across all three, one process would overwrite values
// the other had just added.
TEST(Registry, ConcurrentWritersInTwoProcessesLoseNothing) {
    TempDir dir;
    std::string path = dir.file("registry.reg");
    constexpr int kEach = 40;
    std::vector<ChildProcess> writers;
    for (const char* prefix : {"a", "b"}) {
        ProcessOptions options;
        options.argv = {OS_TEST_CHILD, "registry", path, prefix, std::to_string(kEach)};
        // Both writers are started before either is waited for, so that their runs can overlap.
        writers.push_back(ChildProcess::start(options));
    }
    for (auto& w : writers) EXPECT_EQ(w.wait(), 0);

    Registry registry(path);
    auto values = registry.values("SOFTWARE\\Test");
    // 40 values each, named a0 to a39 and b0 to b39, make 80. A smaller count means a lost update,
    // and the loop below then names the missing ones.
    EXPECT_EQ(values.size(), 2u * kEach);
    for (const char* prefix : {"a", "b"})
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(registry.text("SOFTWARE\\Test", prefix + std::to_string(i)), std::to_string(i));
}

}  // namespace
}  // namespace kvz::os
