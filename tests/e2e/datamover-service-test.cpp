// datamover against the real service: what the service reports reaches standard output, or the
// output list with -o, as QZW lines, and the exit code follows the run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/kestel-process.h"
#include "tests/support/program-run.h"

namespace e2e {

using kvztest::ProgramResult;
using kvztest::readFile;
using kvztest::runProgram;
namespace {

// Sets up a service whose configuration file is removed before it starts, plus a one-entry inquire
// list, then runs a failing inquire twice, first without and then with an output list, and checks
// where the error message lands.
class DatamoverService : public ::testing::Test {
  protected:
    void SetUp() override {
        kestel_.writeProfile();
        // A file that is already absent is no error here: remove then just returns false.
        std::filesystem::remove(kestel_.file("initQX4.bki"));
        kestel_.start();
        // The temporary stream is closed at the end of this statement, so the list is complete on
        // disk before a run reads it.
        std::ofstream(kestel_.file("in.lst")) << "#NULL /tmp/x\n";
    }
    // Adds no arguments of its own, so each caller passes the profile and -c itself.
    ProgramResult datamover(std::vector<std::string> args) {
        std::vector<std::string> env = kestel_.clientEnvironment();
        env.insert(env.end(), {"BI_CALLER=BRBACKUP", "BI_BACKUP=FULL", "BI_REQUEST=NEW"});
        return runProgram(kvztest::KestelProcess::program("datamover"), args, env, kestel_.folder());
    }

    kvztest::KestelProcess kestel_;
};

TEST_F(DatamoverService, AMissingConfigurationFileIsReportedOnStandardOutputOrInTheOutputList) {
    const std::string missing = "QZW1012E: The configfilename '" + kestel_.file("initQX4.bki") + "'";
    const ProgramResult plain =
        datamover({"-f", "inquire", "-p", kestel_.profile(), "-i", kestel_.file("in.lst"), "-c"});
    EXPECT_EQ(plain.code, 2);
    EXPECT_NE(plain.out.find(missing), std::string::npos) << plain.out << plain.err;

    const std::string out = kestel_.file("out.lst");
    const ProgramResult listed = datamover({"-f", "inquire", "-p", kestel_.profile(), "-i",
                                            kestel_.file("in.lst"), "-o", out, "-m", "data", "-c"});
    EXPECT_EQ(listed.code, 2);
    // Searches for the bare message number, so the message fails this check whatever path it
    // names.
    EXPECT_EQ(listed.out.find("QZW1012E"), std::string::npos) << listed.out;
    EXPECT_NE(readFile(out).find(missing), std::string::npos) << readFile(out);
    EXPECT_TRUE(kestel_.running());
}

}  // namespace
}  // namespace e2e
