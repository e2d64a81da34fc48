/*
 * Checks how a message number, an identifier and a printf-like format become a logged text, with
 * and without a catalog file. A catalog supplies a replacement format by number, which serves only
 * if it takes the same kinds of arguments as the built-in one; a failed version check unloads the
 * catalog. Catalog and prefix are process-wide state, so the fixture resets them around its tests.
 * The other tests cover the verbosity that decides whether a message is made, the lengths at which
 * texts are cut, and the string helpers.
 */
#include "framework/log/message-format.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/log/message-catalog.h"
#include "framework/log/message-table.h"
#include "tests/framework/log/recording-context.h"
#include "tests/support/temp-dir.h"

namespace {

// The verbosity is the lowest context verbosity at which the message is made: number 4 has 25, so
// a context at 24 drops it and one at 25 logs it.
TEST(MessageTable, DefaultVerbosityAndLogType) {
    struct Case {
        int32_t number, verbosity, type;
    } const cases[] = {
        {0, 50, 0},
        {1, 50, 1},
        {4, 25, 1},
        {6, 25, 9},
        {8, 50, 9},
        {10, 50, 255},
        {11, 50, 255},
        {12, 50, 255},
        {21, 50, 255},
        {146, 25, 255},
        {171, 55, 1},
        {181, 25, 255},
        {188, 55, 1},
        {209, 50, 255},
        {301, 50, 1},
        {303, 50, 1},
        // Numbers beyond the table (return codes, exception codes) get the common row.
        {304, 50, 1},
        {2000, 50, 1},
        {9000, 50, 1},
        {-1, 50, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(okr_msg_verbosity(c.number), c.verbosity) << c.number;
        EXPECT_EQ(okr_msg_type(c.number), c.type) << c.number;
    }
}

// Each test starts with no catalog and the prefix "ZUQ", and leaves it so.
class Messages : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override {
        // The reset comes first, so that the variable no longer names a file in the directory
        // about to be removed.
        reset();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    static void reset() {
        unsetenv(OKR_CATALOG_ENV);
        // Opening is also what sets the prefix. With the variable unset it returns 1, which is the
        // expected outcome here and is not checked.
        okr_open_message_catalog(false, "ZUQ");
    }
    // Writes a catalog file and names it in ZUQ_CATALOG.
    void writeCatalog(const std::string& content) {
        // The directory is made on first use and kept, so a second call in the same test
        // overwrites the same file.
        if (dir_.empty()) {
            dir_ = kvztest::makeTempDir("kvz-catalog").string();
            ASSERT_FALSE(dir_.empty());
        }
        const std::string path = dir_ + "/zuqmsgv3.cat";
        // The stream is a temporary that closes at the end of this statement, so the content is on
        // file before a catalog is opened.
        std::ofstream(path, std::ios::binary) << content;
        setenv(OKR_CATALOG_ENV, path.c_str(), 1);
    }
    std::string dir_;
};

TEST_F(Messages, IdentifiedTextsWithoutCatalog) {
    struct Case {
        std::u16string got, want;
    };
    // The rows with ZUQ2910X differ by function: win_msgid_format leaves the identifier off,
    // okr_print_catalog_message puts it in front. In the row without arguments "%s" stays as
    // written, while "%%" still becomes a single "%".
    const Case plain[] = {
        {win_msgid_format(301, u"ZUQ9001E", u"Internal error: %s\n", "boom"),
         u"ZUQ9001E: Internal error: boom\n"},
        {win_msgid_format(302, u"ZUQ9002E", u"Error in stream task : %s\n", u"x"),
         u"ZUQ9002E: Error in stream task : x\n"},
        {win_msgid_format(197, u"ZUQ2910X", u"bare %d text\n", 5), u"bare 5 text\n"},
        {win_msgid_format(208, u"ZUQ5000E", u"Vorquay Error:\n%S\n", "ANS1025E"),
         u"ZUQ5000E: Vorquay Error:\nANS1025E\n"},
        {win_msgid_format(10, u"ZUQ0023I", u"%s%% done"), u"ZUQ0023I: %s% done"},
        {okr_print_catalog_message(u"ZUQ2910X", 197, u"t %d", 1), u"ZUQ2910X: t 1"},
    };
    for (const auto& c : plain) EXPECT_EQ(c.got, c.want);

    // The configured prefix replaces the identifier's own three letters.
    testing::internal::CaptureStdout();
    // The result 1 means that no catalog was opened; the prefix takes effect all the same.
    EXPECT_EQ(okr_open_message_catalog(false, "ABC"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(okr_message_prefix(), "ABC");
    EXPECT_EQ(win_msgid_format(301, u"ZUQ9001E", u"Internal error: %s\n", "x"),
              u"ABC9001E: Internal error: x\n");
    EXPECT_EQ(win_msgid_format(198, u"ZUQ2911X", u"only %s", "text"), u"only text");

    testing::internal::CaptureStdout();
    // A prefix of four letters is refused with a line on stdout. The fallback is the default ZUQ
    // and not the ABC set before.
    okr_open_message_catalog(false, "ABCD");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "invalid message prefix: using default ZUQ\n");
    EXPECT_EQ(okr_message_prefix(), "ZUQ");
}

TEST_F(Messages, AbsentCatalog) {
    testing::internal::CaptureStdout();
    // The first argument asks for the warning box. The result is 1 with or without it, as the
    // quiet call below shows.
    EXPECT_EQ(okr_open_message_catalog(true, "ZUQ"), 1);
    const std::string box = testing::internal::GetCapturedStdout();
    EXPECT_NE(box.find("* Warning: Cannot open the message-catalog 'zuqmsgv3'"), std::string::npos) << box;
    EXPECT_FALSE(okr_message_catalog_loaded());

    // Writing the file and then removing it leaves the variable naming a path that does not exist,
    // a different case from the unset variable above.
    writeCatalog("");
    std::filesystem::remove(dir_ + "/zuqmsgv3.cat");
    testing::internal::CaptureStdout();
    EXPECT_EQ(okr_open_message_catalog(false, "ZUQ"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Without a catalog the version checks pass on the built-in texts.
    EXPECT_EQ(okr_check_message_catalog(3, 2, 0, 6), 0);
    EXPECT_EQ(okr_check_message_catalog_build(3, 2, 0, 6, u"build_0_151_G"), 0);
}

TEST_F(Messages, CatalogTextsMatchingMismatchingAndMissing) {
    // A record is a number, a tab and a format. The two characters backslash and n in a format
    // become a newline, and the carriage return after the build text is dropped, or message 3
    // would not equal build_0_151_G below. Of two records for 301 the first one wins.
    writeCatalog(
        "2\t3206\n"
        "3\tbuild_0_151_G\r\n"
        "301\tInterner Fehler: %s\\n\n"  // same conversions: used
        "302\tFehler %d in Task\\n\n"    // another conversion: the built-in text serves
        "197\tnackt %s\n"
        "not a line\n"
        "301\tsecond line of 301 is ignored\n");
    EXPECT_EQ(okr_open_message_catalog(true, "ZUQ"), 0);
    EXPECT_TRUE(okr_message_catalog_loaded());
    EXPECT_EQ(okr_message_language(), OKR_CATALOG_LANGUAGE);
    // The four numbers are joined digit by digit, so 3, 2, 0, 6 is compared as "3206" with message
    // 2.
    EXPECT_EQ(okr_check_message_catalog(3, 2, 0, 6), 0);
    EXPECT_EQ(okr_check_message_catalog_build(3, 2, 0, 6, u"build_0_151_G"), 0);

    EXPECT_EQ(win_msgid_format(301, u"ZUQ9001E", u"Internal error: %s\n", "x"),
              u"ZUQ9001E: Interner Fehler: x\n");
    EXPECT_EQ(win_msgid_format(302, u"ZUQ9002E", u"Error in stream task : %s\n", "y"),
              u"ZUQ9002E: Error in stream task : y\n");
    EXPECT_EQ(win_msgid_format(197, u"ZUQ2910X", u"bare %s", "z"), u"nackt z");
    // Loaded but without the number: the identifier alone.
    EXPECT_EQ(win_msgid_format(200, u"ZUQ4000W", u"The attributes of file '%S' ...", "f"), u"ZUQ4000W");
    EXPECT_EQ(win_msgid_format(199, u"ZUQ2912X", u"x %d", 1), u"ZUQ2912X");
    // Unlike the formatting calls above, this lookup adds a newline to the bare identifier. The
    // built-in text "x" is not used, because a catalog is loaded.
    EXPECT_EQ(okr_catalog_message_text(u"VERSION", 9, u"x"), u"VERSION\n");

    okr_close_message_catalog();
    EXPECT_FALSE(okr_message_catalog_loaded());
    // The call that gave the German text before the close now gives the built-in one, so no format
    // outlives its catalog.
    EXPECT_EQ(win_msgid_format(301, u"ZUQ9001E", u"Internal error: %s\n", "x"),
              u"ZUQ9001E: Internal error: x\n");
}

TEST_F(Messages, WrongCatalogVersionUnloadsIt) {
    struct Case {
        std::string catalog;
        bool plainPasses;
    } const cases[] = {
        {"3\tbuild_0_151_G\n301\tX %s\n", false},  // no message 2: "VERSION\n" never matches
        {"2\t3205\n3\tbuild_0_151_G\n", false},
        {"2\t3206\n3\tbuild_0_152_G\n", true},  // only the build form sees the build text
    };
    // Each catalog goes through both checks. The plain one compares message 2 alone; the build one
    // also compares message 3, so the last case passes the first and fails the second.
    for (const auto& c : cases) {
        writeCatalog(c.catalog);
        ASSERT_EQ(okr_open_message_catalog(false, "ZUQ"), 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(okr_check_message_catalog(3, 2, 0, 6), c.plainPasses ? 0 : -1) << c.catalog;
        const std::string box = testing::internal::GetCapturedStdout();
        EXPECT_EQ(okr_message_catalog_loaded(), c.plainPasses);
        if (!c.plainPasses) {
            EXPECT_NE(box.find("* You have installed a wrong message catalog file '"), std::string::npos)
                << box;
            EXPECT_NE(box.find("* Pgm: '3206', Cat: '"), std::string::npos) << box;
            EXPECT_NE(box.find("Now we use the default language settings"), std::string::npos);
        }

        // A failed plain check has unloaded the catalog, and with none loaded the build check
        // would return 0. It therefore has to be opened again.
        ASSERT_EQ(okr_open_message_catalog(false, "ZUQ"), 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(okr_check_message_catalog_build(3, 2, 0, 6, u"build_0_151_G"), -1) << c.catalog;
        const std::string buildBox = testing::internal::GetCapturedStdout();
        // The build check unloads the catalog too, but its box does not carry the line about the
        // default language.
        EXPECT_EQ(buildBox.find("Now we use the default language settings"), std::string::npos);
        EXPECT_FALSE(okr_message_catalog_loaded());
        // Once unloaded, texts come from the built-in formats again.
        EXPECT_EQ(win_msgid_format(301, u"ZUQ9001E", u"Internal error: %s\n", "x"),
                  u"ZUQ9001E: Internal error: x\n");
    }
}

// The warning boxes are the operator's texts: checked byte for byte.
TEST_F(Messages, WarningBoxesWordForWord) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(okr_open_message_catalog(true, "ZUQ"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\n\n        ***********************************************************\n"
              "        * Warning: Cannot open the message-catalog 'zuqmsgv3'          *\n"
              "        *          Now we use the default language settings       *\n"
              "        ***********************************************************\n\n");

    // Version and build text both differ from the program's, so both forms of the check fail on
    // this one file.
    writeCatalog("2\t3205\n3\tbuild_0_150_G\n");
    const std::string path = dir_ + "/zuqmsgv3.cat";
    // The path is set between fixed runs of blanks, so the right border shifts with the length of
    // the path. The padding must not be evened out here.
    const std::string head =
        "\n\n    ***********************************************************************\n"
        "        * You have installed a wrong message catalog file '" +
        path + "'                *\n";
    const std::string tail =
        "        ***********************************************************************\n\n";
    struct Case {
        bool build;
        std::string pgm, cat;
        bool defaultLine;
    } const cases[] = {
        {false, "3206", "3205", true},
        {true, "3206build_0_151_G", "3205build_0_150_G", false},
    };
    for (const auto& c : cases) {
        // Opened anew for each case, because the failed check of the case before has unloaded the
        // catalog.
        ASSERT_EQ(okr_open_message_catalog(false, "ZUQ"), 0);
        testing::internal::CaptureStdout();
        const int32_t rc = c.build ? okr_check_message_catalog_build(3, 2, 0, 6, u"build_0_151_G")
                                   : okr_check_message_catalog(3, 2, 0, 6);
        EXPECT_EQ(rc, -1);
        // The build form shows version and build text run together: "3206" and "build_0_151_G"
        // give "3206build_0_151_G".
        std::string want = head + "        * Pgm: '" + c.pgm + "', Cat: '" + c.cat +
                           "'                                                *\n";
        if (c.defaultLine)
            want += "        *          Now we use the default language settings                   *\n";
        EXPECT_EQ(testing::internal::GetCapturedStdout(), want + tail);
    }
}

TEST_F(Messages, FormattingWhileTheCatalogChanges) {
    writeCatalog("2\t3206\n301\tIntern: %s\n");
    std::atomic<bool> stop{false};
    std::atomic<int> odd{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                const std::u16string text = win_msgid_format(301, u"ZUQ9001E", u"Internal error: %s", "x");
                // A thread may meet the catalog open or closed, so both texts are right. Anything
                // else, such as a mixture or a bare identifier, is counted and judged after the
                // threads have ended.
                if (text != u"ZUQ9001E: Intern: x" && text != u"ZUQ9001E: Internal error: x") ++odd;
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        okr_open_message_catalog(false, "ZUQ");
        okr_close_message_catalog();
    }
    // Must be set before the joins, since the threads loop until they see it.
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(odd.load(), 0);
}

// Only the kinds and the order of the arguments count. %s and %S agree, as do %d, %i, %x and %ld;
// width and precision digits are ignored and %% takes no argument. A "*" takes an integer of its
// own, so "%*d" equals "%d%d". An unknown conversion, %n or a lone "%" is a mismatch.
TEST(ConversionMatch, ArgumentKindsMustAgree) {
    struct Case {
        std::u16string_view a, b;
        bool match;
    } const cases[] = {
        {u"Internal error: %s\n", u"Fehler: %S", true},
        {u"%-6s%02X%02d", u"%s%x%i", true},
        {u"%.3f GB", u"%e GB", true},
        {u"%d of %d", u"%d von %ld", true},
        {u"100%% %d", u"%d", true},
        {u"%*d", u"%d%d", true},
        {u"%s", u"%d", false},
        {u"%s %d", u"%d %s", false},
        {u"%s", u"%s %s", false},
        {u"%s", u"", false},
        {u"%d", u"%n", false},
        {u"%d", u"%y", false},
        {u"%d", u"%", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(okr_conversions_match(c.a, c.b), c.match) << kvz::narrow(c.a) << " / " << kvz::narrow(c.b);
    }
}

TEST(LogMsgid, VerbosityFiltering) {
    struct Case {
        int32_t number;
        int32_t verbosity;
        bool made;
    } const cases[] = {
        {4, 24, false}, {4, 25, true}, {301, 49, false}, {301, 50, true}, {171, 50, false}, {171, 55, true},
    };
    for (const auto& c : cases) {
        // A fresh context per case, so that the count below holds the messages of this call only.
        RecordingContext context(c.verbosity);
        okr_log_msgid(c.number, &context, 7, u"ZUQ2000I", u"Message %d\n", c.number);
        auto lines = context.take();
        ASSERT_EQ(lines.size(), c.made ? 1u : 0u) << c.number << "@" << c.verbosity;
        if (!c.made) continue;
        // Number, kind and originator are read through the derived class, so the transported
        // object must really be a ZOLT_LOG_Message.
        const auto* m = dynamic_cast<const ZOLT_LOG_Message*>(lines[0].get());
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->getType(), 2);
        // The priority is the message's own threshold and not the verbosity of the context: 301
        // carries 50.
        EXPECT_EQ(m->getPriority(), okr_msg_verbosity(c.number));
        EXPECT_EQ(m->getMessageNumber(), c.number);
        EXPECT_EQ(m->getKind(), 0);
        EXPECT_EQ(m->getOriginator(), 7);
        EXPECT_EQ(m->getText(), kvz::wformat(u"ZUQ2000I: Message %d\n", c.number));
    }
}

TEST(LogMsgid, InternalErrorReport) {
    RecordingContext context(50);
    // File, line, function and detail are joined into "stage.cpp:42: Task::put(block): " followed
    // by the condition, and the text ends in a newline.
    okr_log_internal_error(&context, 0, "stage.cpp", 42, "Task::put(block)", "(next() != 0) not satisfied.");
    const auto lines = context.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(
        lines[0]->getText(),
        u"ZUQ9001E: Internal error:   ***  stage.cpp:42: Task::put(block): (next() != 0) not satisfied.\n");
}

TEST(Truncation, FormattedTextsAreCutAtTheBufferEnds) {
    // 35 is the lowest verbosity at which the warning about a cut text appears; the end of the
    // test repeats a cut at 34.
    RecordingContext context(35);
    // okr_format takes no context, so its warning goes to LOG_context_, which has to be the
    // recording one here.
    ScopedLogContext scope(&context);

    EXPECT_EQ(okr_format("%s", std::string(1023, 'a')).size(), 1023u);
    EXPECT_TRUE(context.take().empty());
    // 1023 characters fit. The digit would be the 1024th and is dropped, which leaves the letters
    // whole and logs one warning.
    EXPECT_EQ(okr_format("%s%d", std::string(1023, 'a'), 5), std::u16string(1023, u'a'));
    auto lines = context.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0]->getText().ends_with(u"\t *** Warning ***: Buffer overflow, truncating."));

    // The identifier counts towards the limit of 2047: the prefix has 10 characters, so 2037
    // letters fill the text exactly and 3000 are cut.
    const std::u16string prefix = u"ZUQ9001E: ";
    EXPECT_EQ(win_msgid_format(301, u"ZUQ9001E", u"%s", std::string(2047 - prefix.size(), 'b')).size(),
              2047u);
    EXPECT_TRUE(context.take().empty());
    EXPECT_EQ(win_msgid_format(301, u"ZUQ9001E", u"%s", std::string(3000, 'b')).size(), 2047u);
    lines = context.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0]->getText().ends_with(u"win_msgid_vformat: String buffer overflow, truncating."));

    // At 34 the cut is silent.
    context.setVerbosity(34);
    EXPECT_EQ(okr_format("%s", std::string(2000, 'c')).size(), 1023u);
    EXPECT_TRUE(context.take().empty());
}

TEST(StringHelpers, ConversionsOfTheLogCode) {
    // The type of the argument decides how it is read, so %s and %S each accept narrow and wide
    // text.
    EXPECT_EQ(okr_swprintf("%s then %S", "narrow", u"wide"), u"narrow then wide");
    EXPECT_EQ(okr_swprintf("%S then %s", "narrow", u"wide"), u"narrow then wide");
    std::u16string out;
    EXPECT_EQ(okr_vswprintf_widened(out, "%d-%s", 4, "x"), 3);
    EXPECT_EQ(out, u"4-x");
    // The longest result is 511 characters. One more returns -1 and empties the output instead of
    // cutting it.
    EXPECT_EQ(okr_vswprintf_widened(out, std::string(511, 'f'), 0), 511);
    EXPECT_EQ(okr_vswprintf_widened(out, std::string(512, 'f'), 0), -1);
    EXPECT_TRUE(out.empty());

    EXPECT_EQ(okr_mbstowcs("abcdef", 3), u"abc");
    // The view has an explicit length of 5 so that the embedded NUL reaches the function, which
    // stops there although 10 characters were allowed.
    EXPECT_EQ(okr_mbstowcs(std::string_view("ab\0cd", 5), 10), u"ab");
    EXPECT_EQ(okr_mbstowcs("\xE2\x82\xAC!", 5), u"\u20AC!");

    std::ostringstream stream;
    stream << "value " << 12;
    std::u16string wide;
    EXPECT_EQ(okr_stringize(wide, stream), u"value 12");
    stream << "next";
    std::string narrow;
    // Both helpers empty the stream after reading it; otherwise this text would be "value 12next".
    EXPECT_EQ(OKR_cstringize(narrow, stream), "next");
    EXPECT_EQ(stream.str(), "");

    EXPECT_EQ(okr_errno_text(ENOENT), "No such file or directory");
    // The wording for an unknown number is left to the platform, so only a non-empty text is
    // required.
    EXPECT_FALSE(okr_errno_text(123456).empty());
}

}  // namespace
