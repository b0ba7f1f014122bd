#include "workers.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

unsigned worker_count() {
  constexpr unsigned kMostByDefault = 8;
  constexpr long kMost = 64;
  if (const char* setting = std::getenv("TOPOCONV_THREADS")) {
    char* end = nullptr;
    long n = std::strtol(setting, &end, 10);
    if (end != setting && *end == '\0' && n >= 1 && n <= kMost)
      return static_cast<unsigned>(n);
  }
  unsigned cores = 0;
#ifdef CPU_COUNT
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    cores = static_cast<unsigned>(CPU_COUNT(&set));
#endif
  if (cores == 0) cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, kMostByDefault);
}
