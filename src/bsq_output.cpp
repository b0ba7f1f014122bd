#include "bsq_output.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "memory.h"
#include "workers.h"

RowStream::Shape RowStream::shape_for(std::size_t columns, std::size_t rows,
                                      unsigned threads) {
  // Bands of about 256 KiB, which stay in the cache until written, and
  // whole cache lines of every DEM column; two for each thread.
  const std::size_t row_bytes =
      sizeof(std::uint16_t) * RowGrid::stride_for(std::max<std::size_t>(columns, 1));
  std::size_t band = (std::size_t{256} << 10) / row_bytes / 32 * 32;
  band = std::clamp<std::size_t>(band, 32, 256);
  band = std::min(band, std::max<std::size_t>(rows, 1));
  const std::size_t bands = rows > 0 ? (rows + band - 1) / band : 0;
  std::size_t held =
      std::min<std::size_t>(2 * threads, std::max<std::size_t>(bands, 1));
  held = std::min(held, 32767 / band);
  return {band, held};
}

std::int64_t RowStream::bytes_for(std::size_t columns, const Shape& shape) {
  return RowGrid::bytes_for(shape.band_rows * shape.bands_held, columns);
}

void RowStream::set_up(std::size_t columns, std::size_t rows, unsigned threads) {
  threads_ = std::max(threads, 1u);
  shape_ = shape_for(columns, rows, threads_);
  ring_.allocate(shape_.band_rows * shape_.bands_held, columns);
}

RowStream::Written RowStream::write(const ElevationGrid& grid,
                                    std::size_t columns, std::size_t rows,
                                    const ScaleTable& scale, OutputFile& out,
                                    const std::function<void(int)>& rows_written,
                                    const std::function<void()>& turned_all) {
  Written result;
  if (columns == 0 || rows == 0) return result;
  const std::size_t band = shape_.band_rows, held = shape_.bands_held;
  const std::size_t bands = (rows + band - 1) / band;
  const std::size_t row_bytes = 2 * columns;
  std::uint16_t** const ring = ring_.outer();
  const std::int16_t* const* raw = grid.outer();
  auto rows_of = [&](std::size_t b) { return std::min(band, rows - b * band); };
  // False when mapped samples could not be read: the file was cut short or
  // failed under the run.
  auto turn = [&](std::size_t b, SampleCounts& counts) {
    auto band_turn = [&] {
      counts = reorient(raw, ring + (b % held) * band, static_cast<int>(columns),
                        static_cast<int>(rows), scale,
                        static_cast<int>(b * band), static_cast<int>(rows_of(b)));
    };
    if (!grid.mapping()) {
      band_turn();
      return true;
    }
    return grid.mapping().guarded(band_turn);
  };
  std::vector<unsigned char> encoded;
  auto write_band = [&](std::size_t b) {
    std::uint16_t** first = ring + (b % held) * band;
    const std::size_t n = rows_of(b), base = b * band;
    if (!kSamplesAreFileBytes) {
      encoded.resize(row_bytes);
      for (std::size_t k = 0; k < n && !out.failed(); ++k) {
        encode_samples(first[k], columns, encoded.data());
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
      std::size_t percent = 100 * done / rows + 1;
      std::size_t next = (percent * rows + 99) / 100;
      std::size_t m = std::min(n - k, std::max<std::size_t>(next - done, 1));
      out.write_rows(reinterpret_cast<const void* const*>(first + k), row_bytes, m);
      k += m;
      rows_written(static_cast<int>(base + k));
    }
  };

  // Every thread takes the next band to turn while the ring has room; the
  // calling thread writes the bands in order as they are ready, and turns
  // one itself when it has none to write, so the step ends with any number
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
  std::vector<SampleCounts> counts(threads_);
  const unsigned threads = static_cast<unsigned>(
      std::min<std::size_t>(threads_, std::max<std::size_t>(held - 1, 1)));
  // Once every band is turned, the turners give the grid's pages back in
  // pieces, at once, while the last bands are written: freed or unmapped
  // by one thread at the end, 2 GiB of them kept the run waiting.
  const auto* grid_bytes = static_cast<const unsigned char*>(grid.cells());
  const std::size_t grid_size = grid.cell_bytes();
  constexpr std::size_t kDropPiece = std::size_t{4} << 20;
  const std::size_t drop_pieces =
      threads > 1 ? (grid_size + kDropPiece - 1) / kDropPiece : 0;
  std::size_t drop_next = 0, dropped = 0;
  bool released = false;
  auto release = [&](std::unique_lock<std::mutex>& hold) {
    released = true;
    if (!turned_all) return;
    hold.unlock();
    turned_all();
    hold.lock();
  };
  auto work = [&](unsigned k) {
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
      if (stop) return;
      if (k != 0 && turned == bands && drop_next < drop_pieces) {
        std::size_t p = drop_next++;
        hold.unlock();
        drop_pages(grid_bytes + p * kDropPiece,
                   std::min(kDropPiece, grid_size - p * kDropPiece));
        hold.lock();
        if (++dropped == drop_pieces) release(hold);
        continue;
      }
      if (written == bands) return;
      if (k == 0 && full[written % held]) {
        std::size_t b = written;
        hold.unlock();
        write_band(b);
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
          result.input_lost = stop = true;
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
          if (drop_pieces == 0)
            release(hold);
          else
            room.notify_all();
        }
      } else if (k == 0) {
        band_ready.wait(hold);
      } else if (turned == bands) {
        return;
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
  // A step stopped early goes back all the same.
  if (!released && turned_all) turned_all();
  for (const SampleCounts& c : counts) result.counts += c;
  return result;
}
