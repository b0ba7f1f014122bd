// The threads of a step, started and joined by it.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "signals.h"
#include "workers.h"

namespace {

// TOPOCONV_THREADS, when it holds a whole number from 1 to 64.
bool thread_setting(unsigned& threads) {
  constexpr long kMost = 64;
  const char* setting = std::getenv("TOPOCONV_THREADS");
  if (!setting) return false;
  char* end = nullptr;
  long n = std::strtol(setting, &end, 10);
  if (end == setting || *end != '\0' || n < 1 || n > kMost) return false;
  threads = static_cast<unsigned>(n);
  return true;
}

}  // namespace

unsigned worker_count() {
  constexpr unsigned kMostByDefault = 8;
  unsigned threads = 0;
  if (thread_setting(threads)) return threads;
  return std::clamp(cores_available(), 1u, kMostByDefault);
}

unsigned worker_count_for(std::uint64_t samples) {
  unsigned threads = 0;
  if (thread_setting(threads)) return threads;
  // A small grid is turned about as quickly by one thread as by eight, and
  // a thread for each million samples keeps the others' start from costing
  // a batch of small files more than it gives each.
  const std::uint64_t useful = std::max<std::uint64_t>(samples >> 20, 1);
  return static_cast<unsigned>(std::min<std::uint64_t>(worker_count(), useful));
}

void run_workers(unsigned count, const std::function<void(unsigned)>& job) {
  std::vector<std::exception_ptr> failures(count);
  auto guarded = [&](unsigned k) {
    try {
      job(k);
    } catch (...) {
      failures[k] = std::current_exception();
    }
  };
  // The jobs begin once every thread is started: a thread that is being
  // made waits for the memory lock that the faults of running jobs hold,
  // which delayed the last jobs to start.
  std::mutex gate;
  std::condition_variable opened;
  bool open = false;
  auto gated = [&](unsigned k) {
    {
      std::unique_lock<std::mutex> hold(gate);
      opened.wait(hold, [&] { return open; });
    }
    guarded(k);
  };
  std::vector<std::thread> threads;
  threads.reserve(count > 0 ? count - 1 : 0);
  {
    // The threads start with the ending signals held back, and keep them
    // so: the calling thread alone takes them, and it is the one that
    // writes, so the file that a signal undoes is never written after.
    exit_guard::Deferred leave_signals_to_caller;
    try {
      for (unsigned k = 1; k < count; ++k) threads.emplace_back(gated, k);
    } catch (...) {
      // A thread that cannot be started leaves its share to the calling
      // thread, after job 0, which must never wait for a job not begun.
    }
  }
  {
    std::lock_guard<std::mutex> hold(gate);
    open = true;
  }
  opened.notify_all();
  if (count > 0) guarded(0);
  for (unsigned k = static_cast<unsigned>(threads.size()) + 1; k < count; ++k)
    guarded(k);
  for (std::thread& t : threads) t.join();
  for (const std::exception_ptr& f : failures)
    if (f) std::rethrow_exception(f);
}
