// The signal guard: what it takes over, and what it holds back.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "signals.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

#ifndef _WIN32
volatile sig_atomic_t own_handler_ran = 0;
void own_handler(int) { own_handler_ran = 1; }
#endif

TEST(OutputSignals, AHandlerOfTheProcesssOwnStaysInForceWhileWriting) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX signals and their handlers: Windows has none";
#else
  // A host such as a fuzzing harness keeps its timer's signal.
  struct sigaction own = {}, before;
  own.sa_handler = own_handler;
  sigemptyset(&own.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &own, &before), 0);
  TempDir dir;
  OutputFile out;
  ASSERT_EQ(out.open(dir.file("out.bsq")), OutputFile::Open::kOk);
  out.write("abc", 3);
  raise(SIGALRM);
  EXPECT_EQ(own_handler_ran, 1);
  ASSERT_TRUE(out.close());
  EXPECT_EQ(read_file(dir.file("out.bsq")), text("abc"));
  struct sigaction after;
  ASSERT_EQ(sigaction(SIGALRM, &before, &after), 0);
  EXPECT_EQ(after.sa_handler, own_handler);
#endif
}

#ifdef _WIN32
// The console's events come on a thread of their own, whose handler takes
// the lock that a deferral holds: it gets in once the outermost deferral
// ends, not before.
TEST(Deferred, HoldsTheEndingEventsBackUntilTheOutermostEnds) {
  std::atomic<int> entered{0};
  std::thread handler;
  {
    exit_guard::Deferred outer;
    {
      exit_guard::Deferred inner;
      handler = std::thread([&] {
        exit_guard::Deferred d;
        entered = 1;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(entered, 0) << "let in when the inner one ended";
  }
  handler.join();
  EXPECT_EQ(entered, 1);
}
#else
volatile sig_atomic_t deferred_ran = 0;
void deferred_handler(int) { deferred_ran = 1; }

// A signal that comes while it is held back arrives once the outermost
// deferral ends, not before.
TEST(Deferred, HoldsTheEndingSignalsBackUntilTheOutermostEnds) {
  struct sigaction own = {}, before;
  own.sa_handler = deferred_handler;
  sigemptyset(&own.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &own, &before), 0);
  {
    exit_guard::Deferred outer;
    {
      exit_guard::Deferred inner;
      raise(SIGUSR2);
    }
    EXPECT_EQ(deferred_ran, 0) << "delivered when the inner one ended";
  }
  EXPECT_EQ(deferred_ran, 1);
  sigaction(SIGUSR2, &before, nullptr);
}

// A fault cannot be held back, but one that is sent (kill -SEGV) can wait:
// the step ends whole, then the fault undoes what is held and ends the run.
TEST(Deferred, ASentFaultWaitsForTheStepThenUndoesWhatIsHeld) {
  struct sigaction now;
  ASSERT_EQ(sigaction(SIGSEGV, nullptr, &now), 0);
  if ((now.sa_flags & SA_SIGINFO) || now.sa_handler != SIG_DFL)
    GTEST_SKIP() << "faults are taken by another's handler (a sanitizer's)";
  TempDir dir;
  const std::string held = dir.file("held"), done = dir.file("done");
  ASSERT_TRUE(write_file(held, text("temporary")));
  EXPECT_EXIT(
      {
        int folder = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
        exit_guard::hold_file_to_remove(folder, "held");
        {
          exit_guard::Deferred step;
          kill(getpid(), SIGSEGV);
          write_file(done, text("step"));
        }
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_TRUE(fs::exists(done)) << "the fault cut the step short";
  EXPECT_FALSE(fs::exists(held)) << "what was held is left";
}
#endif

}  // namespace
