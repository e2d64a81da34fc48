// okrinfo of a log-file front end through the real library and service while the store refuses a
// call of the inquiry (its session's opening, the stub query that three objects match): refused
// once, it is asked again and the answer names the three objects; refused for good, the answer
// names nothing and says why; "nothing matched" as the first answer names nothing, after an answer
// it is a broken query; killed at a call, the next inquiry finds the three objects. No internal
// error is logged. Each inquiry runs in a child of this program, whose
// store reads its fault rules at its first call; the objects are stored here, without faults.
#include <gtest/gtest.h>
#include <signal.h>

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
#include "tests/support/wait.h"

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
    // Each row's fault rules and what its inquiry answers: "found" (the three objects), "lost"
    // (nothing, with a reason), "none" (nothing matched: nothing, no fault) or "killed" (the child
    // dies at the call; the next inquiry, without faults, finds the three objects).
    struct Row {
        std::string what, faults, expect;
    };
    std::vector<Row> rows = {
        {"the opening's sign-on refused for its tries", "vlqInit:1-4:-50", "found"},
        {"the opening's session query refused for its tries", "vlqQuerySessInfo:1-4:157", "found"},
        {"every opening refused", "vlqInit:*:-50", "lost"},
        {"nothing matched as the first answer", "vlqGetNextQObj:1:2", "none"},
        {"killed at the opening", "vlqInit:1:kill", "killed"},
        {"killed at an answer", "vlqGetNextQObj:2:kill", "killed"},
    };
    int n = 0;
    for (const bool forGood : {false, true}) {
        for (const Call c : kAllCalls) {
            const std::string faults =
                queryFaults({{3, Refusal{c, forGood, n++ % 2 ? int16_t{157} : int16_t{-50}}}});
            rows.push_back({std::string(forGood ? "for good: " : "once: ") + callName(c), faults,
                            forGood ? "lost" : "found"});
        }
        // Nothing matched after an answer: a broken query.
        rows.push_back({std::string(forGood ? "for good: " : "once: ") + "nothing matched after an answer",
                        queryFaults({{3, Refusal{Call::MiddleAnswer, forGood, 2}}}),
                        forGood ? "lost" : "found"});
    }
    // The rows' inquiries run side by side, a few per core at a time (kvztest::inWaves), each
    // child in its own folder; a killed one's next inquiry runs after them.
    auto inquire = [&](const std::string& folder, const std::string& expect, const std::string& faults) {
        std::filesystem::create_directories(folder);
        std::vector<std::string> env = {std::string(kChild) + "=" + expect, "QX4_DIAGPATH=" + folder,
                                        "KVZ_OKR_LOG=" + folder + "/okr.log"};
        if (!faults.empty()) env.push_back("VRQ_FAULTS=" + faults);
        return kvztest::runProgram(self, {"--gtest_filter=OkrRefusedInquiryChild.*"}, env, folder, "", 120);
    };
    std::vector<kvztest::ProgramResult> children(rows.size()), next(rows.size());
    auto wave = [&](std::vector<kvztest::ProgramResult>& into, bool again) {
        std::vector<size_t> wanted;
        for (size_t i = 0; i < rows.size(); ++i)
            if (!again || rows[i].expect == "killed") wanted.push_back(i);
        kvztest::inWaves(wanted.size(), [&](size_t k) {
            const size_t i = wanted[k];
            const std::string folder = dir.path() + "/" + std::to_string(i) + (again ? "-again" : "");
            into[i] = again ? inquire(folder, "found", "") : inquire(folder, rows[i].expect, rows[i].faults);
        });
    };
    wave(children, false);
    wave(next, true);
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].what + " (" + rows[i].faults + ")");
        const kvztest::ProgramResult& child = children[i];
        if (rows[i].expect == "killed") {
            EXPECT_EQ(child.code, 128 + SIGKILL) << child.out << child.err;
            EXPECT_EQ(next[i].code, 0) << next[i].out << next[i].err;
            EXPECT_NE(next[i].out.find("[  PASSED  ] 1 test"), std::string::npos)
                << next[i].out << next[i].err;
            continue;
        }
        EXPECT_EQ(child.code, 0) << child.out << child.err;
        EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out << child.err;
    }
    EXPECT_EQ(kvztest::occurrences(service.kestel().output(), "9001E"), 0u);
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
    } else if (std::string(expect) == "none") {
        EXPECT_TRUE(names.empty());
    } else {
        EXPECT_TRUE(names.empty());
        EXPECT_NE(r.rc, 0);
        EXPECT_STRNE(r.desc, "as passed");
    }
}

}  // namespace
}  // namespace e2e
