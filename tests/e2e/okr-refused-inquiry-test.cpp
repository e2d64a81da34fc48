// okrinfo of a log-file front end through the real library and service while the store refuses a
// call of the inquiry's stub query (three objects match it): refused once, the query is asked
// again and the answer names the three objects; refused for good, the answer names nothing and
// says why, and no internal error is logged. Each inquiry runs in a child of this program, whose
// store reads its fault rules at its first call; the objects are stored here, without faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dbvendor/lfm-vendor.h"
#include "tests/e2e/query-faults.h"
#include "tests/support/okr-host.h"
#include "tests/support/program-run.h"
#include "tests/support/store.h"
#include "tests/support/temp-dir.h"
#include "tests/support/text-count.h"

namespace e2e {
namespace {

constexpr const char* kChild = "KVZ_REFUSED_INQUIRY_CHILD";  // "found" or "lost": what the child expects
const std::vector<std::string> kNames = {"\\qryA", "\\qryB", "\\qryC"};

std::string libDir() {
    const char* d = std::getenv("KVZ_LIB_DIR");
    return d ? d : kvztest::Store::binDir() + "/../lib";
}

TEST(OkrRefusedInquiry, ARefusedQueryOfAnInquiryIsRetriedOnceAndOtherwiseAnswersNothing) {
    if (std::getenv(kChild)) GTEST_SKIP();
    kvztest::ScopedEnv env;
    env.set("KVZ_LIB_DIR", libDir());
    kvztest::OkrService service;
    const kvztest::OkrExports& x = kvztest::OkrExports::get();
    ASSERT_TRUE(x.loaded) << x.why;
    std::string log = service.kestel().file("okr.log");
    ASSERT_EQ(x.initOn(log), 0);
    char sid[] = "QX4";
    bkObj objs[] = {{16, sid}, {1, nullptr}};
    for (const char* name : {"qryA", "qryB", "qryC"}) {
        Return err{};
        const int h = x.open(&err, name, 2, 0, 0, objs, "BRBACKUP", "FULL", "NEW");
        ASSERT_GE(h, 0) << err.rc << " " << err.desc << service.kestel().output();
        ASSERT_EQ(x.write(&err, h, name, 5), 0) << err.desc;
        ASSERT_EQ(x.close(&err, h), 0) << err.rc << " " << err.desc;
    }
    std::error_code ec;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    ASSERT_FALSE(ec);
    kvztest::TempDir dir("okr-refused-inquiry");
    int n = 0;
    for (const bool forGood : {false, true}) {
        for (const Call c : kAllCalls) {
            const std::string faults =
                queryFaults({{3, Refusal{c, forGood, n % 2 ? int16_t{157} : int16_t{-50}}}});
            SCOPED_TRACE(std::string(forGood ? "for good: " : "once: ") + callName(c) + " (" + faults + ")");
            const size_t internalBefore = kvztest::occurrences(service.kestel().output(), "9001E");
            const kvztest::ProgramResult child =
                kvztest::runProgram(self, {"--gtest_filter=OkrRefusedInquiryChild.*"},
                                    {std::string(kChild) + "=" + (forGood ? "lost" : "found"),
                                     "VRQ_FAULTS=" + faults, "QX4_DIAGPATH=" + dir.path(),
                                     "KVZ_OKR_LOG=" + dir.path() + "/okr-" + std::to_string(n++) + ".log"},
                                    dir.path(), "", 120);
            EXPECT_EQ(child.code, 0) << child.out << child.err;
            EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out << child.err;
            EXPECT_EQ(kvztest::occurrences(service.kestel().output(), "9001E"), internalBefore);
        }
    }
}

// In the child: the front end's session start and one okrinfo of the three objects.
TEST(OkrRefusedInquiryChild, OneInquiry) {
    const char* expect = std::getenv(kChild);
    if (!expect) GTEST_SKIP() << "runs in the child of OkrRefusedInquiry";
    const kvztest::OkrExports& x = kvztest::OkrExports::get();
    ASSERT_TRUE(x.loaded) << x.why;
    std::string log = std::getenv("KVZ_OKR_LOG");
    ASSERT_EQ(x.initOn(log), 0);
    auto sessionOpen = reinterpret_cast<decltype(&LfmVndSessionOpen)>(
        kvztest::OkrExports::get().symbol("LfmVndSessionOpen"));
    ASSERT_NE(sessionOpen, nullptr);
    int session = 0;
    ASSERT_EQ(sessionOpen("QX4", "QX4", "QX4", nullptr, 0, nullptr, &session), 0);
    char sid[] = "QX4";
    bkObj objs[] = {{16, sid}, {1, nullptr}};
    Return r{};
    std::strcpy(r.desc, "as passed");
    char** answer = x.info(&r, "qry*", objs);
    ASSERT_NE(answer, nullptr);
    std::vector<std::string> names;
    for (char** p = answer; *p; ++p) names.push_back(*p);
    free(answer);
    std::sort(names.begin(), names.end());
    const std::string local = kvztest::readFile(log);
    EXPECT_EQ(local.find("9001E"), std::string::npos) << local;
    if (std::string(expect) == "found") {
        EXPECT_EQ(names, kNames);
        EXPECT_EQ(r.rc, 0) << r.desc;
    } else {
        EXPECT_TRUE(names.empty());
        EXPECT_NE(r.rc, 0);
        EXPECT_STRNE(r.desc, "as passed");
    }
}

}  // namespace
}  // namespace e2e
