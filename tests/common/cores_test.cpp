// UsableCores follows the CPU set the process is given, not the machine.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "host/common/cores.h"

namespace {

// The CPUs of this process's mask, lowest first.
std::vector<int> MaskCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

// UsableCores in a child process bound to the first `count` CPUs of the mask.
int CoresOfChildOn(const std::vector<int>& cpus, size_t count) {
  const pid_t pid = fork();
  if (pid == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (size_t i = 0; i < count; ++i) CPU_SET(cpus[i], &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(255);
    _exit(brenn::UsableCores());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(UsableCores, CountsTheAffinityMask) {
  const std::vector<int> cpus = MaskCpus();
  ASSERT_FALSE(cpus.empty());
  EXPECT_EQ(brenn::UsableCores(), int(cpus.size()));
  EXPECT_EQ(CoresOfChildOn(cpus, 1), 1);
  if (cpus.size() >= 3) {
    EXPECT_EQ(CoresOfChildOn(cpus, 3), 3);
  }
}

}  // namespace
