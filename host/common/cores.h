// The number of cores this process may run on: the default thread count of
// every command, batch, library call and bench.
#pragma once

namespace brenn {

// The CPUs of the process's affinity mask (sched_getaffinity), so that a run
// under taskset, cpuset cgroups or a container's CPU set starts one thread
// per core it is given rather than one per core of the machine; when the
// mask cannot be read, std::thread::hardware_concurrency(). At least 1.
int UsableCores();

}  // namespace brenn
