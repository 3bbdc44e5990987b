#include "support/environment_skip.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace qv::test {
namespace {

// Run only by the test below, in a child process of this program.
TEST(UnavailableEnvironment, DISABLED_Probe) {
  QV_SKIP_UNAVAILABLE() << "the probe's environment is missing";
}

struct Outcome {
  int status = -1;
  std::string output;
};

Outcome run_probe(const std::string& environment) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The probe runs whole in its own process, whichever shard of the program this one is.
  const std::string command = "env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX " + environment + " '" + self +
                              "' --gtest_also_run_disabled_tests --gtest_filter=UnavailableEnvironment.DISABLED_Probe "
                              "2>&1";
  Outcome outcome;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return outcome;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) outcome.output.append(buffer, n);
  const int status = ::pclose(pipe);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

// ctest counts a skip as a pass: under CI a test that cannot have what it
// needs fails, and elsewhere it skips with its reason.
TEST(UnavailableEnvironment, SkipsOutsideCiAndFailsUnderIt) {
  const auto outside = run_probe("-u CI");
  EXPECT_EQ(outside.status, 0) << outside.output;
  EXPECT_NE(outside.output.find("[  SKIPPED ] UnavailableEnvironment.DISABLED_Probe"), std::string::npos)
      << outside.output;
  EXPECT_NE(outside.output.find("the probe's environment is missing"), std::string::npos) << outside.output;

  const auto empty = run_probe("CI=");
  EXPECT_EQ(empty.status, 0) << empty.output;

  const auto under_ci = run_probe("CI=true");
  EXPECT_EQ(under_ci.status, 1) << under_ci.output;
  EXPECT_NE(under_ci.output.find("[  FAILED  ] UnavailableEnvironment.DISABLED_Probe"), std::string::npos)
      << under_ci.output;
  EXPECT_NE(under_ci.output.find("the probe's environment is missing"), std::string::npos) << under_ci.output;
}

}  // namespace
}  // namespace qv::test
