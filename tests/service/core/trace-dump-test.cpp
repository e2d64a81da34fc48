/*
 * Checks which files traceDumpFiles lists for a job, and in what order: the first two paths as
 * given, then the configuration part, then vlqierror.log.
 */
#include "service/core/trace-dump.h"

#include <gtest/gtest.h>

using kestel::traceDumpFiles;
using V = std::vector<std::string>;

TEST(TraceDump, FilesInTheirOrder) {
    struct Case {
        kestel::TraceDumpInput job;
        V files;
    };
    // With servers, each gets an .opt file beside dsm.sys, which is itself left out; without
    // servers, dsm.sys is listed.
    const std::vector<Case> cases = {
        {{"/w/in.lst", "/p/initSID.utl", "/etc/vrq/dsm.sys", {"SRV1", "SRV2"}, "/var/log/vrq", "/w"},
         {"/w/in.lst", "/p/initSID.utl", "/etc/vrq/SRV1.opt", "/etc/vrq/SRV2.opt",
          "/var/log/vrq/vlqierror.log"}},
        {{"/w/in.lst", "/p/initSID.utl", "/etc/vrq/dsm.sys", {}, "", "/w"},
         {"/w/in.lst", "/p/initSID.utl", "/w/vlqierror.log"}},
        // A configuration path without a separator is taken as the directory itself.
        {{"in", "prof", "vrqdir", {"S"}, "", "/w"}, {"in", "prof", "vrqdir/S.opt", "/w/vlqierror.log"}},
    };
    for (const auto& c : cases) EXPECT_EQ(traceDumpFiles(c.job), c.files);
}
