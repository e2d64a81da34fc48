/*
 * Checks the printf-style formatter, narrow and wide, against literal results. The plain tests
 * cover conversions, text crossing between char and char16_t, arguments that don't fit, and huge
 * widths. The fixture then puts the process under a numeric locale with a decimal comma, to show
 * that formatting and number parsing ignore it. If its setup finds no such locale, the test skips;
 * teardown restores the process-wide state.
 */
#include "framework/text/format.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "framework/text/numbers.h"
#include "framework/text/wide.h"
#include "tests/support/temp-dir.h"

namespace kvz {
namespace {

struct Case {
    std::string got;
    std::string want;
};

// Each row formats once narrow; the wide twin of the same format must give the widened result.
TEST(Format, TableOfConversions) {
    // The argument's type, not the case of %s or %S, decides how the text is read, so one format
    // can mix both widths.
    const std::u16string wideName = u"QX4INST";
    const std::string narrowName = "node01";
    // The argument's type also sets the integer width: uint32_t 4294967295 under %d is reread as
    // 32 bits and gives -1, while an int64_t under plain %d keeps all its digits. A precision
    // switches off zero padding, so %08.3d of 7 gives five blanks and 007. A negative * width
    // means left alignment: -4 with 3 gives 3 and three blanks.
    const Case cases[] = {
        {format("Vorquay Error:\n%S\n", u"disk full"), "Vorquay Error:\ndisk full\n"},
        {format("Vorquay Error:\n%S\n", "disk full"), "Vorquay Error:\ndisk full\n"},
        {format("%S%s: %s", wideName, narrowName, u"ok"), "QX4INSTnode01: ok"},
        {format("%S%s: %s", "a", std::u16string_view(u"b"), std::string_view("c")), "ab: c"},
        {format("%.3f GB", 1.23456), "1.235 GB"},
        {format("%.3f GB", 0.0), "0.000 GB"},
        {format("%-6s%02X%02d", "ab", 10, 7), "ab    0A07"},
        {format("%-6s%02X%02d", u"toolong", 255u, 123), "toolongFF123"},
        {format("%.1f %%", 99.95), "100.0 %"},
        {format("%.2f ", 2.345), "2.35 "},
        {format(":int{%d}", INT32_MIN), ":int{-2147483648}"},
        {format(":uint{%d}", uint32_t{4294967295u}), ":uint{-1}"},
        {format(":ulong{%lu}", uint32_t{4294967295u}), ":ulong{4294967295}"},
        {format(":long{%ld}", int32_t{-5}), ":long{-5}"},
        {format(":double{%.1f}", 12.34), ":double{12.3}"},
        {format("%d %i %u", int64_t{-9000000000}, short{-3}, uint16_t{65535}), "-9000000000 -3 65535"},
        {format("%x %X %o", -1, uint64_t{0xABCDEF0123ull}, 8), "ffffffff ABCDEF0123 10"},
        {format("%#x %#X %#o %#x", 255, 255, 8, 0), "0xff 0XFF 010 0"},
        {format("%+d % d %+d", 5, 5, -5), "+5  5 -5"},
        {format("%5d|%-5d|%05d|%-05d", 42, 42, -42, 42), "   42|42   |-0042|42   "},
        {format("%.3d|%8.3d|%08.3d|%.0d", 7, -7, 7, 0), "007|    -007|     007|"},
        {format("%*d|%-*d|%*d", 4, 1, 4, 2, -4, 3), "   1|2   |3   "},
        {format("%.*s|%.*f", 3, "abcdef", 2, 3.14159), "abc|3.14"},
        {format("%10.4s|%-10s|", "abcdef", u"wide"), "      abcd|wide      |"},
        {format("%c%c%c", 'A', u'B', 67), "ABC"},
        {format("%3c|%-3c|", 'x', 'y'), "  x|y  |"},
        {format("%e %E", 12345.678, 0.00012), "1.234568e+04 1.200000E-04"},
        {format("%g %g %G %#g", 0.0001, 123456789.0, 1e-10, 1.0), "0.0001 1.23457e+08 1E-10 1.00000"},
        {format("%08.2f|%-8.2f|%+.1f", -3.14159, 2.5, 1.0), "-0003.14|2.50    |+1.0"},
        {format("%f", 3), "3.000000"},
        {format("%hd %hhu %lld %llu %I64d %I32u %zu", 1, 2, 3LL, 4ULL, 5LL, 6u, std::size_t{7}),
         "1 2 3 4 5 6 7"},
        {format("%ls %hs %ws", u"a", "b", u"c"), "a b c"},
        {format("100%%"), "100%"},
        {format("%s", static_cast<const char*>(nullptr)), "(null)"},
        {format("%p", nullptr), "(nil)"},
        {format("%d", true), "1"},
        {format("%d", 'A'), "65"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, WideFormatsMirrorNarrowOnes) {
    EXPECT_EQ(wformat(u"Vorquay Error:\n%S\n", u"x"), u"Vorquay Error:\nx\n");
    EXPECT_EQ(wformat(u"%S%s: %s", "ab", u"cd", std::string("ef")), u"abcd: ef");
    EXPECT_EQ(wformat(u"%-6s%02X%02d", u"ab", 10, 7), u"ab    0A07");
    EXPECT_EQ(wformat(u":double{%.1f}", 0.0), u":double{0.0}");
    EXPECT_EQ(wformat(u"%c%c", u'\u20AC', 'z'), u"\u20ACz");
    // Precision and width count UTF-16 units, not bytes: two of the three letters are kept, and
    // three blanks fill the width of 5.
    EXPECT_EQ(wformat(u"%5.2s|", u"\u00E9\u00E8\u00EA"), u"   \u00E9\u00E8|");
}

TEST(Format, NonLatinTextCrossesWidthsInMultibyteForm) {
    // A wide text in a narrow result is written in the multibyte form, and read back from it.
    EXPECT_EQ(format("%S", u"caf\u00E9 \u20AC"), std::string("caf\xE9 \xE2\x82\xAC"));
    // The lone E9 byte is not valid UTF-8, yet it comes back as U+00E9, while E2 82 AC is joined
    // into U+20AC.
    EXPECT_EQ(wformat(u"%s", std::string("caf\xE9 \xE2\x82\xAC")), u"caf\u00E9 \u20AC");
    EXPECT_EQ(format("%c", u'\u20AC'), "\xE2\x82\xAC");
    // Narrow bytes of any value pass through a narrow format unchanged.
    EXPECT_EQ(format("%s", std::string("\xFF\x01\x80", 3)), std::string("\xFF\x01\x80", 3));
}

TEST(Format, MissingOrMismatchedArgumentsAreCopiedAsTheyStand) {
    // A conversion that can't be carried out is copied whole but still uses up its argument:
    // %-08.3ld passes over "x", so the next %d prints 2. An unknown letter such as %y uses up
    // none, so the %d behind it still gets the 3. Surplus arguments are dropped.
    const Case cases[] = {
        {format("a %d b"), "a %d b"},
        {format("%d %s", 1), "1 %s"},
        {format("%s|%d", 5, "x"), "%s|%d"},
        {format("%d", 1.5), "%d"},
        {format("%p", 5), "%p"},
        {format("%-08.3ld|%d", "x", 2), "%-08.3ld|2"},
        {format("%*d", "w", 5), "%*d"},
        {format("%n|%d", 1, 2), "%n|2"},
        {format("%y %d", 3), "%y 3"},
        {format("end %"), "end %"},
        {format("end %-5"), "end %-5"},
        {format("%d", 1, 2, 3), "1"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, HugeWidthIsBounded) {
    // The width is cut to 2^20 characters; uncut, this one argument would ask for about 2 GB.
    EXPECT_EQ(format("%*d", INT32_MAX, 1).size(), std::size_t{1} << 20);
    // The precision has the same limit; the two extra characters are the 1 and the point.
    EXPECT_EQ(format("%.*f", INT32_MAX, 1.0).size(), (std::size_t{1} << 20) + 2);
}

// Puts the process under a locale whose decimal point is a comma. The locale is compiled into a
// private directory from a minimal source, so the test needs no installed locale data; an
// installed locale with a comma serves when the compiler is missing.
class ForeignNumericLocale : public ::testing::Test {
  protected:
    // A locale that loads but has no decimal comma is passed over for the next name. If none fits,
    // decimalComma_ stays false.
    void SetUp() override {
        if (compileLocale() && useLocale("kvz_TEST")) return;
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
            if (useLocale(name)) return;
        }
    }
    // Locale and environment belong to the whole process, so leftovers would reach later tests in
    // the same binary.
    void TearDown() override {
        std::setlocale(LC_NUMERIC, "C");
        unsetenv("LOCPATH");
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    bool compileLocale() {
        dir_ = kvztest::makeTempDir("kvz-locale").string();
        if (dir_.empty()) return false;
        {
            // The inner block closes this stream, and so flushes the file, before localedef reads
            // it.
            std::ofstream charmap(dir_ + "/charmap");
            charmap << "<code_set_name> KVZTEST\n<mb_cur_max> 1\n<mb_cur_min> 1\nCHARMAP\n";
            // Maps ASCII one to one; 44, the comma, becomes U002C with byte 2c, the symbol the
            // source names as decimal point.
            for (int b = 0; b < 128; ++b) charmap << format("<U%04X> \\x%02x\n", b, b);
            charmap << "END CHARMAP\n";
            std::ofstream(dir_ + "/source")
                << "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"<U002E>\"\n"
                   "grouping 3;3\nEND LC_NUMERIC\n";
        }
        const std::string charmap = dir_ + "/charmap";
        const std::string source = dir_ + "/source";
        const std::string out = dir_ + "/kvz_TEST";
        // -c: the other categories are missing on purpose; localedef then warns and exits 1.
        const char* argv[] = {"localedef", "-c",           "-f",        charmap.c_str(),
                              "-i",        source.c_str(), out.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int rc = posix_spawnp(&pid, "localedef", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return false;
        int status = 0;
        // An exit status of 127, the usual sign that a spawned program could not be run, also
        // fails here.
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) > 1) return false;
        // glibc searches LOCPATH for the locale's directory, so this has to precede the setlocale
        // call in useLocale.
        setenv("LOCPATH", dir_.c_str(), 1);
        return true;
    }
    // Switches only LC_NUMERIC, the one category the compiled locale defines. After a false
    // return, a locale without a comma may still be set.
    bool useLocale(const char* name) {
        if (std::setlocale(LC_NUMERIC, name) == nullptr) return false;
        decimalComma_ = std::string(std::localeconv()->decimal_point) == ",";
        return decimalComma_;
    }
    bool decimalComma_ = false;
    std::string dir_;
};

TEST_F(ForeignNumericLocale, NumbersStayInTheCLocale) {
    if (!decimalComma_) GTEST_SKIP() << "no locale with a decimal comma could be made";
    char native[16];
    std::snprintf(native, sizeof native, "%.1f", 12.34);
    ASSERT_STREQ(native, "12,3");  // the C library itself now writes a comma
    EXPECT_EQ(format("%.1f", 12.34), "12.3");
    EXPECT_EQ(format("%g|%e", 0.5, 1.5), "0.5|1.500000e+00");
    EXPECT_EQ(wformat(u"%.1f", 12.34), u"12.3");
    EXPECT_EQ(toFixed(12.34, 1), "12.3");
    EXPECT_EQ(parseDouble("12.3"), 12.3);
    // Parsing stops at the comma; a parser that followed the locale would give 1.5.
    EXPECT_EQ(parseDouble(u"1,5"), 1.0);
}

}  // namespace
}  // namespace kvz
