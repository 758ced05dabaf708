// The command line as a user meets it: help, exit statuses, errors and their two-line report.
#include <gtest/gtest.h>

#include "harness.h"

namespace vesk::test {
namespace {

TEST(CliE2E, RootWithoutCommandPrintsHelp) {
    TempDir home;
    auto r = runVesk({}, home.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage:\n  vesk [command]\n"), std::string::npos);
    EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace vesk::test
