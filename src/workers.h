// The threads of a step: a fixed number, started by the step and joined
// before it returns, so that no thread outlives it.
#ifndef TOPOCONV_WORKERS_H
#define TOPOCONV_WORKERS_H

#include <cstdint>
#include <functional>

/// How many threads a step may use: TOPOCONV_THREADS when it holds a whole
/// number from 1 to 64, else the cores this process may run on, at most 8.
unsigned worker_count();
/// The same for a grid of this many samples, where TOPOCONV_THREADS does
/// not say: one thread for each million of them, at least one.
unsigned worker_count_for(std::uint64_t samples);

/// The cores this process may run on, 0 where the system does not say.
unsigned cores_available();

/// Runs job(k) for every k below count, each on a thread of its own (k = 0
/// on the calling thread, the only one that takes the ending signals), and
/// returns once all have returned. Jobs whose thread cannot be started run
/// on the calling thread after job 0. An exception from any job is thrown
/// again here, after the others have finished.
void run_workers(unsigned count, const std::function<void(unsigned)>& job);

#endif  // TOPOCONV_WORKERS_H
