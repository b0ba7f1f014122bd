// Bands of work turned by a fixed pool of threads into a ring of slots, and
// written from it in order by the calling thread. It knows nothing of what
// a band holds: the turn and the write are given to it.
#ifndef TOPOCONV_BAND_SCHEDULE_H
#define TOPOCONV_BAND_SCHEDULE_H

#include <cstddef>
#include <functional>

/// What is done with the bands. Every call but write may come from any of
/// the threads; all of them come without the schedule's lock held.
struct BandWork {
  /// Turns band into slot, on thread (0 is the calling one); false stops
  /// the run, as when what the band is turned from can no longer be read.
  std::function<bool(unsigned thread, std::size_t band, std::size_t slot)> turn;
  /// Writes band from slot, on the calling thread; false stops the run.
  std::function<bool(std::size_t band, std::size_t slot)> write;
  /// Once every band is turned, the threads other than the writer share
  /// these pieces of work while the last bands are written, and the writer
  /// too once it has written them.
  std::size_t spare_pieces = 0;
  std::function<void(std::size_t piece)> spare;
  /// Runs once: when every band is turned and the pieces are done, or at
  /// the end of a run stopped before that (not when a call threw).
  std::function<void()> turned_all;
};

class BandSchedule {
 public:
  /// bands bands through a ring of slots slots, on at most threads threads.
  BandSchedule(std::size_t bands, std::size_t slots, unsigned threads);

  /// The threads the run takes: while the writer holds one slot, no more
  /// bands than the others can be turned at once.
  unsigned threads() const { return threads_; }

  struct Ended {
    bool turn_stopped = false;   ///< a turn returned false
    bool write_stopped = false;  ///< a write returned false
  };
  /// Band b is turned into slot b % slots once band b - slots is written,
  /// and written once it is turned and every band before it is written.
  /// The threads are run_workers', all returned when this returns; an
  /// exception from any call stops the others and is thrown again here.
  Ended run(const BandWork& work) const;

 private:
  std::size_t bands_;
  std::size_t slots_;
  unsigned threads_;
};

#endif  // TOPOCONV_BAND_SCHEDULE_H
