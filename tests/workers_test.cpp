// The threads of a step: how many, and that every job runs once and its
// failure comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "support.h"
#include "workers.h"

namespace {

TEST(WorkerCount, TakesAWholeNumberFrom1To64FromTheSetting) {
  unset_env("TOPOCONV_THREADS");
  const unsigned cores = worker_count();
  EXPECT_GE(cores, 1u);
  EXPECT_LE(cores, 8u);
  struct Case {
    const char* setting;
    unsigned count;  // 0: as without it
  } cases[] = {{"1", 1}, {"64", 64}, {"3", 3},  {"0", 0},
               {"65", 0}, {"2x", 0}, {"", 0},  {"-4", 0}};
  for (const Case& c : cases) {
    set_env("TOPOCONV_THREADS", c.setting);
    EXPECT_EQ(worker_count(), c.count ? c.count : cores) << '"' << c.setting << '"';
  }
  unset_env("TOPOCONV_THREADS");
}

// Without a setting a grid gets a thread for each million samples, at least
// one and at most as many as there are to have; a setting decides alone.
TEST(WorkerCount, FollowsTheGridWithoutASetting) {
  unset_env("TOPOCONV_THREADS");
  const unsigned most = worker_count();
  const std::uint64_t million = std::uint64_t{1} << 20;
  struct Case {
    std::uint64_t samples;
    unsigned threads;
  } cases[] = {{0, 1}, {1201 * 1201, 1}, {2 * million - 1, 1}, {2 * million, 2},
               {4 * million, 4}, {32767ULL * 32767, most}};
  for (const Case& c : cases)
    EXPECT_EQ(worker_count_for(c.samples), std::min(c.threads, most)) << c.samples;
  set_env("TOPOCONV_THREADS", "3");
  EXPECT_EQ(worker_count_for(1), 3u);
  EXPECT_EQ(worker_count_for(32767ULL * 32767), 3u);
  unset_env("TOPOCONV_THREADS");
}

TEST(RunWorkers, RunsEveryJobOnceAndGivesBackAFailureAfterAll) {
  for (unsigned count : {0u, 1u, 2u, 9u}) {
    std::vector<std::atomic<int>> ran(count);
    run_workers(count, [&](unsigned k) { ++ran[k]; });
    for (unsigned k = 0; k < count; ++k) EXPECT_EQ(ran[k], 1) << k << " of " << count;
  }
  std::atomic<int> finished{0};
  EXPECT_THROW(run_workers(4,
                           [&](unsigned k) {
                             if (k == 2) throw std::runtime_error("job 2");
                             ++finished;
                           }),
               std::runtime_error);
  EXPECT_EQ(finished, 3) << "the others ran to their end";
}

}  // namespace
