// A handed-over restore (V2RESTORE set) whose stub queries the store refuses: a file without a stub
// of this generation goes to the earlier engine only once its query has answered; refused once,
// the query is asked again and the file is handed over and restored byte-exact; refused for good,
// the file gets one "#ERROR" of its own, is never handed over, and the run exits 2 while the other
// file is restored.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tests/e2e/classic-handover.h"
#include "tests/e2e/query-faults.h"
#include "tests/support/text-count.h"

namespace e2e {
namespace {

TEST_F(ClassicHandOver, ARefusedStubQueryOfAHandedOverFileIsRetriedOnceAndOtherwiseCostsItAlone) {
    // The agents run without the store's fault rules of datamover's process.
    const std::string agent = kestel_.file("clean-agent");
    std::ofstream(agent) << "#!/bin/sh\nunset VRQ_FAULTS\nexec '" << Kestel::program("backagent")
                         << "' \"$@\"\n";
    std::filesystem::permissions(agent, std::filesystem::perms::owner_all);
    writeClassicProfile("FILE_RETRIES 1\n", agent);
    const std::string a = data_ + "/a", b = data_ + "/b";
    for (const std::string& f : {a, b}) std::ofstream(f) << "contents of " << f << "\n";
    const kvztest::ProgramResult saved = classic("backup", a + "\n" + b + "\n");
    ASSERT_EQ(saved.code, 0) << saved.out;
    const std::string bid = backupId(saved.out);
    ASSERT_EQ(bid.size(), 16u) << saved.out;
    const std::string restoreList = bid + " " + a + "\n" + bid + " " + b + "\n";

    // Neither file has a stub: each query's one answer says nothing matched.
    struct Row {
        const char* what;
        std::optional<Refusal> first;
        std::optional<Refusal> second;
        bool lost;  // whether a is lost
    };
    const Row rows[] = {
        {"once: the first query's begin, the second's answer", Refusal{Call::Begin, false, -50},
         Refusal{Call::LastAnswer, false, 157}, false},
        {"once: the first query's end", Refusal{Call::End, false, 157}, std::nullopt, false},
        {"for good: the first query's end", Refusal{Call::End, true, -50}, std::nullopt, true},
    };
    for (const Row& row : rows) {
        const std::string faults = queryFaults({{0, row.first}, {0, row.second}});
        SCOPED_TRACE(std::string(row.what) + " (" + faults + ")");
        for (const std::string& f : {a, b}) std::filesystem::remove(f);
        const kvztest::ProgramResult r = datamover("restore", restoreList, "", {"VRQ_FAULTS=" + faults});
        EXPECT_EQ(r.out.find("Internal error"), std::string::npos) << r.out;
        EXPECT_EQ(kvztest::occurrences(r.out, "#"), 2u) << r.out;
        EXPECT_EQ(kvztest::occurrences(r.out, "#RESTORED " + bid + " " + b + "\n"), 1u) << r.out;
        EXPECT_EQ(kvztest::readFile(b), "contents of " + b + "\n");
        if (row.lost) {
            EXPECT_EQ(r.code, 2) << r.out << r.err;
            EXPECT_EQ(kvztest::occurrences(r.out, "#ERROR " + a + "\n"), 1u) << r.out;
            EXPECT_NE(r.out.find("5001E"), std::string::npos) << r.out;
            EXPECT_FALSE(std::filesystem::exists(a));
        } else {
            EXPECT_EQ(r.code, cleanCode(r)) << r.out << r.err;
            EXPECT_EQ(kvztest::occurrences(r.out, "#RESTORED " + bid + " " + a + "\n"), 1u) << r.out;
            EXPECT_EQ(kvztest::readFile(a), "contents of " + a + "\n");
        }
    }
    EXPECT_TRUE(kestel_.running());
}

}  // namespace
}  // namespace e2e
