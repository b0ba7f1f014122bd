// Writing the output rows as a flat BSQ raster and its trailer.
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "elevxfer.h"
#include "signals.h"
#include "workers.h"

void elevxfer::Write_to_File(OutputFile& outfile1, std::int16_t r,
                             std::int16_t c, UnsignedGrid some_array,
                             const std::function<void(int)>& rows_written) {
  std::size_t row_cells = r > 0 ? static_cast<std::size_t>(r) : 0;
  std::size_t rows = c > 0 ? static_cast<std::size_t>(c) : 0;
  if (row_cells > 0 && rows > 0) {
    outfile1.reserve(static_cast<std::int64_t>(2 * row_cells * rows + 8));
    if (streaming_ && some_array == rotated_array) {
      // The run's own rows, from its grid of elevations through the ring.
      write_streamed(outfile1, rows_written);
    } else {
      // One row's bytes at a time go to the file's buffer. Once a write
      // has failed the rest would be dropped; the caller reports it.
      std::vector<unsigned char> row_bytes(2 * row_cells);
      for (std::size_t i = 0; i < rows && !outfile1.failed(); ++i) {
        encode_samples(some_array[i], row_cells, row_bytes.data());
        outfile1.write(row_bytes.data(), row_bytes.size());
        if (rows_written) rows_written(static_cast<int>(i + 1));
      }
    }
  }
  for (long n : bsq::kTrailerNumbers) outfile1.put_integer(n);
}

void elevxfer::write_streamed(OutputFile& out,
                              const std::function<void(int)>& rows_written) {
  const int columns = number_columns, rows = number_rows;
  const std::size_t band = band_rows_, held = bands_held_;
  const std::size_t bands = (static_cast<std::size_t>(rows) + band - 1) / band;
  const std::size_t row_bytes = 2 * static_cast<std::size_t>(columns);
  const ScaleTable& sample = *streamed_table_;
  auto rows_of = [&](std::size_t b) {
    return std::min(band, static_cast<std::size_t>(rows) - b * band);
  };
  // False when mapped samples could not be read: the file was cut short
  // or failed under the run.
  auto turn = [&](std::size_t b, SampleCounts& counts) {
    auto band_turn = [&] {
      counts = reorient(raw_array, rotated_array + (b % held) * band, columns,
                        rows, sample, static_cast<int>(b * band),
                        static_cast<int>(rows_of(b)));
    };
    if (!raw_map_) {
      band_turn();
      return true;
    }
    using BandTurn = decltype(band_turn);
    return exit_guard::run_past_bus_errors(
        [](void* t) { (*static_cast<BandTurn*>(t))(); }, &band_turn);
  };
  std::vector<unsigned char> encoded;
  auto write = [&](std::size_t b) {
    UnsignedGrid first = rotated_array + (b % held) * band;
    const std::size_t n = rows_of(b), base = b * band;
    if (!kSamplesAreFileBytes) {
      encoded.resize(row_bytes);
      for (std::size_t k = 0; k < n && !out.failed(); ++k) {
        encode_samples(first[k], static_cast<std::size_t>(columns),
                       encoded.data());
        out.write(encoded.data(), encoded.size());
        if (rows_written) rows_written(static_cast<int>(base + k + 1));
      }
      return;
    }
    if (!rows_written) {
      out.write_rows(reinterpret_cast<const void* const*>(first), row_bytes, n);
      return;
    }
    // Every hundredth of the rows is told as it is passed.
    for (std::size_t k = 0; k < n && !out.failed();) {
      std::size_t done = base + k;
      std::size_t percent = 100 * done / static_cast<std::size_t>(rows) + 1;
      std::size_t next = (percent * static_cast<std::size_t>(rows) + 99) / 100;
      std::size_t m = std::min(n - k, std::max<std::size_t>(next - done, 1));
      out.write_rows(reinterpret_cast<const void* const*>(first + k), row_bytes,
                     m);
      k += m;
      rows_written(static_cast<int>(base + k));
    }
  };

  // Every thread takes the next band to turn while the ring has room; the
  // calling thread writes the bands in order as they are ready, and turns
  // one itself when it has none to write, so the run ends with any number
  // of threads, even when none could be started.
  std::mutex lock;
  // The writer waits for its next band, a turner for room in the ring:
  // each is woken only for what it waits for, and the resting turners all
  // at once when half the ring is free, since a wake for every band
  // written cost the writer more than a tenth of the write step.
  std::condition_variable band_ready, room;
  std::vector<char> full(held, 0);
  std::size_t next = 0, written = 0, resting = 0, turned = 0;
  bool stop = false;
  std::vector<SampleCounts> counts(worker_count());
  const unsigned threads = static_cast<unsigned>(
      std::min<std::size_t>(counts.size(), std::max<std::size_t>(held - 1, 1)));
  sample_counts_ = {};
  auto work = [&](unsigned k) {
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
      if (stop || written == bands) return;
      if (k == 0 && full[written % held]) {
        std::size_t b = written;
        hold.unlock();
        write(b);
        hold.lock();
        full[b % held] = 0;
        ++written;
        if (out.failed() || written == bands) {
          stop = stop || out.failed();
          room.notify_all();
        } else if (resting > 0 && written + held - next >= (held + 1) / 2) {
          room.notify_all();
        }
      } else if (next < bands && next < written + held) {
        std::size_t b = next++;
        hold.unlock();
        SampleCounts c;
        bool turned_whole = turn(b, c);
        hold.lock();
        if (!turned_whole) {
          input_lost_ = stop = true;
          room.notify_all();
          band_ready.notify_all();
          continue;
        }
        counts[k] += c;
        full[b % held] = 1;
        if (b == written) band_ready.notify_one();
        if (++turned == bands) {
          // No band is left to turn: the elevations' pages go back while
          // the last bands are written, not after.
          hold.unlock();
          de_allocate(raw_array, number_columns);
          raw_array = nullptr;
          hold.lock();
        }
      } else if (k == 0) {
        band_ready.wait(hold);
      } else {
        ++resting;
        room.wait(hold);
        --resting;
      }
    }
  };
  run_workers(threads, [&](unsigned k) {
    try {
      work(k);
    } catch (...) {
      // The others would wait for ever for what this one was to do.
      std::lock_guard<std::mutex> hold(lock);
      stop = true;
      room.notify_all();
      band_ready.notify_all();
      throw;
    }
  });
  for (const SampleCounts& c : counts) sample_counts_ += c;
  // Mapped samples are the file's: one cut short or written since they
  // were mapped may have given the turn other bytes than those read.
  if (input_lost_)
    elevxfer::stop(infileBuffer,
         "cannot read: the file was cut short, or failed, while it was "
         "converted");
  if (input_mapped_ && infile1.changed()) input_changed();
}
