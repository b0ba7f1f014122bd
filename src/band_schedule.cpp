// The band schedule: one lock over a few counters, which every thread
// reads to choose its next step.
#include "band_schedule.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "workers.h"

namespace {

using Hold = std::unique_lock<std::mutex>;

class BandRun {
 public:
  BandRun(std::size_t bands, std::size_t slots, const BandWork& work)
      : work_(work), bands_(bands), slots_(slots), full_(slots, 0) {}

  // Thread k's share. Every thread turns the next band while the ring has
  // room; the calling thread (k = 0) writes the bands in order as they are
  // ready, and turns one itself when it has none to write, so the run ends
  // with any number of threads, even when none could be started.
  void work(unsigned k) {
    Hold hold(lock_);
    for (;;) {
      if (stopped_) return;
      if (spare_for(k)) {
        do_spare(hold);
        continue;
      }
      if (written_ == bands_) return;
      if (k == 0 && full_[written_ % slots_]) {
        write_next(hold);
      } else if (next_to_turn_ < bands_ && next_to_turn_ < written_ + slots_) {
        turn_next(k, hold);
      } else if (k == 0) {
        band_ready_.wait(hold);
      } else if (turned_ == bands_) {
        return;
      } else {
        ++resting_;
        room_.wait(hold);
        --resting_;
      }
    }
  }

  // After an exception from one thread's calls: the others would wait for
  // ever for what it was to do.
  void stop_after_failure() {
    Hold hold(lock_);
    stop(hold);
  }

  BandSchedule::Ended finish() {
    // A run stopped early lets go all the same.
    if (!turned_all_run_ && work_.turned_all) work_.turned_all();
    return ended_;
  }

 private:
  // Whether thread k takes a spare piece: the writer only once it has
  // written every band.
  bool spare_for(unsigned k) const {
    return turned_ == bands_ && next_spare_ < work_.spare_pieces &&
           (k != 0 || written_ == bands_);
  }

  void write_next(Hold& hold) {
    const std::size_t band = written_;
    hold.unlock();
    const bool went_on = work_.write(band, band % slots_);
    hold.lock();
    // The slot is free again only now, once its band is out.
    full_[band % slots_] = 0;
    ++written_;
    if (!went_on) {
      ended_.write_stopped = true;
      stop(hold);
    } else if (written_ == bands_) {
      room_.notify_all();
    } else if (resting_ > 0 && written_ + slots_ - next_to_turn_ >= (slots_ + 1) / 2) {
      // The resting turners are woken all at once when half the ring is
      // free: a wake for every band written slowed the writer down.
      room_.notify_all();
    }
  }

  void turn_next(unsigned k, Hold& hold) {
    const std::size_t band = next_to_turn_++;
    hold.unlock();
    const bool whole = work_.turn(k, band, band % slots_);
    hold.lock();
    if (!whole) {
      ended_.turn_stopped = true;
      stop(hold);
      return;
    }
    full_[band % slots_] = 1;
    if (band == written_) band_ready_.notify_one();
    if (++turned_ == bands_) {
      // No band is left to turn: what follows it runs while the last bands
      // are written, not after.
      if (work_.spare_pieces == 0)
        run_turned_all(hold);
      else
        room_.notify_all();
    }
  }

  void do_spare(Hold& hold) {
    const std::size_t piece = next_spare_++;
    hold.unlock();
    work_.spare(piece);
    hold.lock();
    if (++spares_done_ == work_.spare_pieces) run_turned_all(hold);
  }

  void run_turned_all(Hold& hold) {
    turned_all_run_ = true;
    if (!work_.turned_all) return;
    hold.unlock();
    work_.turned_all();
    hold.lock();
  }

  void stop(Hold&) {
    stopped_ = true;
    room_.notify_all();
    band_ready_.notify_all();
  }

  const BandWork& work_;
  const std::size_t bands_, slots_;
  std::mutex lock_;
  // The writer waits for its next band, a turner for room in the ring:
  // each is woken only for what it waits for.
  std::condition_variable band_ready_, room_;
  // For each slot: it holds a band turned and not yet written.
  std::vector<char> full_;
  std::size_t next_to_turn_ = 0;
  std::size_t turned_ = 0;
  // Bands written, in order: their slots are free again.
  std::size_t written_ = 0;
  std::size_t next_spare_ = 0, spares_done_ = 0;
  unsigned resting_ = 0;
  bool stopped_ = false;
  bool turned_all_run_ = false;
  BandSchedule::Ended ended_;
};

}  // namespace

BandSchedule::BandSchedule(std::size_t bands, std::size_t slots, unsigned threads)
    : bands_(bands),
      slots_(std::max<std::size_t>(slots, 1)),
      threads_(static_cast<unsigned>(std::min<std::size_t>(
          std::max(threads, 1u), std::max<std::size_t>(slots_ - 1, 1)))) {}

BandSchedule::Ended BandSchedule::run(const BandWork& work) const {
  BandRun run(bands_, slots_, work);
  run_workers(threads_, [&](unsigned k) {
    try {
      run.work(k);
    } catch (...) {
      run.stop_after_failure();
      throw;
    }
  });
  return run.finish();
}
