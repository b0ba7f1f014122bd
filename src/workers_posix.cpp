/*
 * Counts the processors this process's affinity mask allows.
 */
#include "workers.h"

#include <sched.h>

#include <thread>

unsigned cores_available() {
  unsigned cores = 0;
#ifdef CPU_COUNT
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    cores = static_cast<unsigned>(CPU_COUNT(&set));
#endif
  // Still 0 if the mask could not be read.
  return cores != 0 ? cores : std::thread::hardware_concurrency();
}
