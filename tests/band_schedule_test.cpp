// The band schedule on its own: a fake turn and a fake writer over a ring
// whose slots say which band they hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "band_schedule.h"

namespace {

constexpr std::size_t kFree = std::numeric_limits<std::size_t>::max();

void pause(std::chrono::microseconds t) {
  if (t.count() > 0) std::this_thread::sleep_for(t);
}

// What the schedule's calls did. A turn into a slot that still holds a band
// not written, a band or slot out of place, or a write of a slot that holds
// another band is a fault of the schedule.
struct FakeBands {
  FakeBands(std::size_t bands, std::size_t slots)
      : slots(slots), held(slots), turns_of(bands) {
    for (auto& h : held) h = kFree;
    for (auto& t : turns_of) t = 0;
  }

  // A band past the last or a slot other than band % slots.
  bool misplaced(std::size_t band, std::size_t slot) {
    if (band < turns_of.size() && slot == band % slots) return false;
    ++faults;
    return true;
  }
  bool turn(std::size_t band, std::size_t slot) {
    if (misplaced(band, slot)) return true;
    ++in_flight;
    ++turns;
    if (held[slot].exchange(band) != kFree) ++faults;
    ++turns_of[band];
    pause(turn_pause);
    ++turned;
    --in_flight;
    return true;
  }
  bool write(std::size_t band, std::size_t slot) {
    if (misplaced(band, slot)) return true;
    ++in_flight;
    if (held[slot] != band) ++faults;
    pause(write_pause);
    // A turner let into the slot while it is written has put its band there.
    if (held[slot].exchange(kFree) != band) ++faults;
    {
      std::lock_guard<std::mutex> hold(lock);
      written.push_back(band);
    }
    --in_flight;
    return true;
  }

  BandWork work() {
    BandWork w;
    w.turn = [this](unsigned, std::size_t band, std::size_t slot) { return turn(band, slot); };
    w.write = [this](std::size_t band, std::size_t slot) { return write(band, slot); };
    w.turned_all = [this] { ++turned_all; };
    return w;
  }

  // The bands written are 0 to n - 1, in order.
  void expect_written_in_order(std::size_t n) {
    std::lock_guard<std::mutex> hold(lock);
    ASSERT_EQ(written.size(), n);
    for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(written[k], k) << "write " << k;
  }

  const std::size_t slots;
  std::chrono::microseconds turn_pause{0}, write_pause{0};
  std::vector<std::atomic<std::size_t>> held;
  std::vector<std::atomic<int>> turns_of;
  std::atomic<int> faults{0}, in_flight{0}, turned_all{0};
  std::atomic<std::size_t> turns{0}, turned{0};  // begun, ended
  std::mutex lock;
  std::vector<std::size_t> written;
};

// schedule.run(work), which ends the test program with a message where
// it has not returned in time: a schedule that leaves a thread waiting for
// ever would otherwise hold the test until its time limit.
BandSchedule::Ended run_watched(const BandSchedule& schedule, const BandWork& work) {
  struct Watchdog {
    std::mutex m;
    std::condition_variable returned;
    bool done = false;
    std::thread t{[this] {
      std::unique_lock<std::mutex> hold(m);
      if (!returned.wait_for(hold, std::chrono::seconds(20), [this] { return done; })) {
        std::fprintf(stderr, "the schedule's run has not returned: a thread waits for ever\n");
        std::abort();
      }
    }};
    ~Watchdog() {
      {
        std::lock_guard<std::mutex> hold(m);
        done = true;
      }
      returned.notify_all();
      t.join();
    }
  } watchdog;
  return schedule.run(work);
}

struct Shape {
  std::size_t bands, slots;
  unsigned threads;
};

std::string name(const Shape& s) {
  return std::to_string(s.bands) + " bands, " + std::to_string(s.slots) +
         " slots, " + std::to_string(s.threads) + " threads";
}

// From no band to many, through a ring of one slot and more threads than
// bands; the writer slow, so that the turners wait for room, or the turn
// slow, so that the writer waits for its band.
TEST(BandSchedule, WritesEveryBandOnceAndInOrder) {
  using std::chrono::microseconds;
  struct Case {
    Shape shape;
    microseconds turn_pause, write_pause;
  } cases[] = {
      {{0, 4, 4}, microseconds(0), microseconds(0)},
      {{1, 1, 1}, microseconds(0), microseconds(0)},
      {{7, 1, 4}, microseconds(0), microseconds(100)},
      {{3, 8, 8}, microseconds(100), microseconds(0)},
      {{3, 2, 8}, microseconds(0), microseconds(0)},
      {{60, 2, 3}, microseconds(0), microseconds(200)},
      {{200, 16, 8}, microseconds(0), microseconds(100)},
      {{200, 16, 8}, microseconds(200), microseconds(0)},
      {{500, 3, 8}, microseconds(0), microseconds(0)},
      {{1000, 9, 8}, microseconds(0), microseconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(name(c.shape));
    FakeBands fake(c.shape.bands, c.shape.slots);
    fake.turn_pause = c.turn_pause;
    fake.write_pause = c.write_pause;
    const BandSchedule schedule(c.shape.bands, c.shape.slots, c.shape.threads);
    EXPECT_GE(schedule.threads(), 1u);
    EXPECT_LE(schedule.threads(), std::max<std::size_t>(c.shape.slots - 1, 1));
    const BandSchedule::Ended ended = run_watched(schedule, fake.work());
    EXPECT_FALSE(ended.turn_stopped);
    EXPECT_FALSE(ended.write_stopped);
    EXPECT_EQ(fake.faults, 0);
    EXPECT_EQ(fake.in_flight, 0) << "a call still running";
    EXPECT_EQ(fake.turned_all, 1);
    for (std::size_t b = 0; b < c.shape.bands; ++b) EXPECT_EQ(fake.turns_of[b], 1) << "band " << b;
    fake.expect_written_in_order(c.shape.bands);
  }
}

// A stop from either side: no band after it is written, no band is taken
// once the ring is full behind it, every call has returned, and what is
// left to run once the turning is done still runs.
TEST(BandSchedule, AWriteOrATurnThatFailsStopsTheRunSoon) {
  constexpr std::size_t kBands = 400, kSlots = 6;
  for (bool writer_fails : {true, false}) {
    for (unsigned threads : {1u, 3u, 8u}) {
      for (std::size_t at : {std::size_t{0}, std::size_t{37}}) {
        SCOPED_TRACE(std::string(writer_fails ? "write" : "turn") + " of band " +
                     std::to_string(at) + " fails, " + std::to_string(threads) + " threads");
        FakeBands fake(kBands, kSlots);
        fake.turn_pause = std::chrono::microseconds(50);
        BandWork work = fake.work();
        if (writer_fails) {
          work.write = [&](std::size_t band, std::size_t slot) {
            return fake.write(band, slot) && band != at;
          };
        } else {
          work.turn = [&](unsigned, std::size_t band, std::size_t slot) {
            return fake.turn(band, slot) && band != at;
          };
        }
        const BandSchedule::Ended ended = run_watched(BandSchedule(kBands, kSlots, threads), work);
        EXPECT_EQ(ended.write_stopped, writer_fails);
        EXPECT_EQ(ended.turn_stopped, !writer_fails);
        EXPECT_EQ(fake.faults, 0);
        EXPECT_EQ(fake.in_flight, 0);
        EXPECT_EQ(fake.turned_all, 1);
        // Band at + kSlots needs band at's slot, which it never frees.
        EXPECT_LE(fake.turns, at + kSlots);
        std::lock_guard<std::mutex> hold(fake.lock);
        const std::size_t n = fake.written.size();
        if (writer_fails)
          EXPECT_EQ(n, at + 1) << "a band written after the failed one";
        else
          EXPECT_LE(n, at) << "the band that stopped the run was written";
        for (std::size_t k = 0; k < n; ++k) EXPECT_EQ(fake.written[k], k);
      }
    }
  }
}

// An exception from a turn, on the calling thread or another, or from the
// writer: thrown again from run once every call has returned, the bands
// written before it in order.
TEST(BandSchedule, AnExceptionFromAnyThreadIsThrownAgainOnceTheOthersStop) {
  constexpr std::size_t kBands = 300, kSlots = 8;
  struct Thrown : std::runtime_error {
    Thrown() : std::runtime_error("thrown") {}
  };
  struct Case {
    const char* where;
    unsigned threads;
    std::size_t band;  // the turn or write of this band throws
    int thread;        // or, for a turn, the first on this thread; -1 any
    bool in_write;
  } cases[] = {
      {"turn of band 0", 1, 0, -1, false},   {"turn of band 40", 4, 40, -1, false},
      {"first turn on thread 1", 4, 0, 1, false}, {"first turn on thread 5", 8, 0, 5, false},
      {"write of band 0", 1, 0, -1, true},   {"write of band 40", 8, 40, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.where) + ", " + std::to_string(c.threads) + " threads");
    FakeBands fake(kBands, kSlots);
    fake.turn_pause = std::chrono::microseconds(100);
    BandWork work = fake.work();
    std::atomic<bool> thrown{false};
    std::atomic<std::size_t> thrown_band{kFree};
    if (c.in_write) {
      work.write = [&](std::size_t band, std::size_t slot) {
        if (band == c.band) {
          thrown = true;
          throw Thrown();
        }
        return fake.write(band, slot);
      };
    } else {
      work.turn = [&](unsigned k, std::size_t band, std::size_t slot) {
        bool ok = fake.turn(band, slot);
        bool here = c.thread < 0 ? band == c.band : static_cast<int>(k) == c.thread;
        if (c.thread >= 0 && !here) {
          // The others hold a band each until it has thrown: one is left for
          // it, however late it starts.
          ++fake.in_flight;
          for (int wait = 0; wait < 5000 && !thrown; ++wait) pause(std::chrono::milliseconds(1));
          --fake.in_flight;
        }
        if (here && !thrown.exchange(true)) {
          thrown_band = band;
          throw Thrown();
        }
        return ok;
      };
    }
    const BandSchedule schedule(kBands, kSlots, c.threads);
    EXPECT_THROW(run_watched(schedule, work), Thrown);
    EXPECT_TRUE(thrown);
    EXPECT_EQ(fake.in_flight, 0) << "a call still running";
    EXPECT_EQ(fake.faults, 0);
    EXPECT_EQ(fake.turned_all, 0);
    const std::size_t last = c.in_write ? c.band : thrown_band.load();
    EXPECT_LE(fake.turns, last + kSlots);
    std::lock_guard<std::mutex> hold(fake.lock);
    if (c.in_write)
      EXPECT_EQ(fake.written.size(), last);
    else
      EXPECT_LE(fake.written.size(), last);
    for (std::size_t k = 0; k < fake.written.size(); ++k) EXPECT_EQ(fake.written[k], k);
  }
}

// The spare pieces: each run once, only once every band is turned; then
// turned_all, once, and before the writer is through wherever another
// thread can take the pieces meanwhile.
TEST(BandSchedule, SparePiecesRunOnceEveryBandIsTurnedAndBeforeTurnedAll) {
  constexpr std::size_t kBands = 50, kSlots = 6;
  for (unsigned threads : {1u, 2u, 5u}) {
    for (std::size_t pieces : {std::size_t{0}, std::size_t{1}, std::size_t{12}}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(pieces) + " pieces");
      FakeBands fake(kBands, kSlots);
      fake.write_pause = std::chrono::microseconds(100);
      BandWork work = fake.work();
      std::vector<std::atomic<int>> ran(pieces);
      for (auto& r : ran) r = 0;
      std::atomic<int> early{0};
      std::atomic<std::size_t> pieces_done{0}, done_at_turned_all{kFree};
      work.spare_pieces = pieces;
      work.spare = [&](std::size_t p) {
        if (fake.turned != kBands) ++early;
        ++ran[p];
        ++pieces_done;
      };
      // The writer waits at its last band for turned_all where the run is
      // to give it before then: a run that gives it only at its end fails
      // here, when the wait gives up.
      const bool before_last_write = pieces == 0 || threads > 1;
      std::mutex m;
      std::condition_variable given;
      bool was_given = false, gave_up = false;
      work.turned_all = [&] {
        done_at_turned_all = pieces_done.load();
        ++fake.turned_all;
        std::lock_guard<std::mutex> hold(m);
        was_given = true;
        given.notify_all();
      };
      work.write = [&](std::size_t band, std::size_t slot) {
        if (band + 1 == kBands && before_last_write) {
          std::unique_lock<std::mutex> hold(m);
          gave_up = !given.wait_for(hold, std::chrono::seconds(5), [&] { return was_given; });
        }
        return fake.write(band, slot);
      };
      const BandSchedule::Ended ended = run_watched(BandSchedule(kBands, kSlots, threads), work);
      EXPECT_FALSE(ended.turn_stopped || ended.write_stopped);
      ASSERT_FALSE(gave_up) << "turned_all came only after the last band was written";
      EXPECT_EQ(early, 0) << "a piece ran before every band was turned";
      for (std::size_t p = 0; p < pieces; ++p) EXPECT_EQ(ran[p], 1) << "piece " << p;
      EXPECT_EQ(fake.turned_all, 1);
      EXPECT_EQ(done_at_turned_all, pieces);
      EXPECT_EQ(fake.faults, 0);
      fake.expect_written_in_order(kBands);
    }
  }
}

}  // namespace
