// The default -j is the number of cores the process may run on: under
// taskset it follows the CPU set, not the machine.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/cli/cli_util.h"

namespace {

const char kTaskset[] = "/usr/bin/taskset";

TEST(Jobs, TheDefaultFollowsTheCpuSet) {
  if (access(kTaskset, X_OK) != 0) GTEST_SKIP() << "no taskset (util-linux)";
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  ASSERT_FALSE(cpus.empty());
  std::string list;
  for (size_t n = 1; n <= std::min<size_t>(cpus.size(), 3); ++n) {
    list += (n > 1 ? "," : "") + std::to_string(cpus[n - 1]);
    for (const std::string command : {"fingerprint", "index", "duplicates"}) {
      const cli::RunResult r = cli::Run({"-c", list, cli::ProgramPath(), command, "--help"}, "", 60, kTaskset);
      ASSERT_EQ(r.status, 0) << r.err;
      // The help fills its lines: the figure may follow a line break.
      std::string help = r.out;
      for (char& c : help)
        if (c == '\n') c = ' ';
      std::string single;
      for (char c : help)
        if (c != ' ' || single.empty() || single.back() != ' ') single += c;
      EXPECT_NE(single.find("(default: the number of cores this process may use, " + std::to_string(n) + " here)"),
                std::string::npos)
          << "taskset -c " << list << " brenn " << command << " --help\n" << r.out;
    }
  }
}

}  // namespace
