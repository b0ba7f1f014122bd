#include "dem_input.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <utility>

#include "kernels.h"
#include "workers.h"

dem::Header read_header(InputFile& in, std::size_t& found) {
  unsigned char bytes[dem::kHeaderSize];
  found = 0;
  for (unsigned char& b : bytes) {
    int c = in.get();
    b = c < 0 ? 0xFF : static_cast<unsigned char>(c);
    if (c >= 0) ++found;
  }
  return dem::decode_header(bytes);
}

namespace {

// Points grid into the samples of the file from start, once every page of
// them is read; false, with the grid as it was, where that cannot be.
bool map_samples(InputFile& in, std::int64_t start, std::size_t columns,
                 std::size_t rows, unsigned threads, ElevationGrid& grid,
                 std::int16_t& last) {
  const std::size_t bytes = 2 * columns * rows;
  // Mapped, the samples need no memory of their own, which is what a run
  // spent most on: on one thread too, and from any offset (the turn reads
  // the cells as bytes). The samples must be the file's bytes.
  if (!kSamplesAreFileBytes) return false;
  // A file changed since it was opened is left to the copy, which says so.
  if (in.changed() ||
      in.state().size < start + static_cast<std::int64_t>(bytes))
    return false;
  MappedBytes map = in.map(start, bytes);
  if (!map) return false;
  // Every page is read now, before the output is opened, as a copy would
  // be: a file cut short or unreadable since it was opened is then found
  // by the copy, which tells how.
  const std::size_t piece = std::size_t{2} << 20;
  const std::size_t pieces = (map.size() + piece - 1) / piece;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> loaded{true};
  run_workers(static_cast<unsigned>(std::min<std::size_t>(threads, pieces)),
              [&](unsigned) {
                for (std::size_t p = next++; p < pieces && loaded; p = next++) {
                  std::size_t from = p * piece;
                  if (!map.load(from, std::min(piece, map.size() - from)))
                    loaded = false;
                }
              });
  // A file cut within its last page still maps that page whole.
  if (!loaded || in.changed()) return false;
  // From now on the bytes are touched only through the guard: the file may
  // be cut short under the run at any moment.
  unsigned char end[2];
  map.guard();
  if (!map.copy_out(map.size() - 2, end, 2)) return false;
  last = dem::decode_sample(end);
  grid.use_mapping(std::move(map), columns, rows);
  in.skip_to(start + static_cast<std::int64_t>(bytes));
  return true;
}

}  // namespace

SamplesRead read_samples(InputFile& in, std::size_t columns, std::size_t rows,
                         unsigned threads, ElevationGrid& grid) {
  SamplesRead read;
  if (columns == 0 || rows == 0) {
    read.whole = !in.failed();
    return read;
  }
  const std::int64_t start = in.position();
  if (in.is_regular() && map_samples(in, start, columns, rows, threads, grid, read.last)) {
    read.whole = read.mapped = true;
    return read;
  }
  if (!grid.outer()) grid.allocate(columns, rows);
  std::int16_t** const column = grid.outer();
  const std::size_t column_bytes = 2 * rows;
  if (!in.is_regular()) {
    // Front to back through the stream, which may be a pipe.
    for (std::size_t c = 0; c < columns; ++c) {
      if (in.read(column[c], column_bytes) < column_bytes) return read;
      decode_samples_in_place(column[c], rows);
    }
    read.whole = true;
    read.last = column[columns - 1][rows - 1];
    return read;
  }
  // Pieces of about 2 MiB of the grid (a huge page), which the threads take
  // in turn and read at their place in the file: a thread whose faults wait
  // for the system to find memory then delays the step by one piece, not by
  // a share of the grid.
  const std::size_t piece = std::clamp<std::size_t>(
      (std::size_t{2} << 20) / (2 * grid.stride()), 1, columns);
  const std::size_t pieces = (columns + piece - 1) / piece;
  std::atomic<std::size_t> next{0};
  std::atomic<std::int64_t> shortest{INT64_MAX};
  std::atomic<int> failure{0};
  run_workers(static_cast<unsigned>(std::min<std::size_t>(threads, pieces)),
              [&](unsigned) {
    for (std::size_t p = next++; p < pieces; p = next++) {
      std::size_t first = p * piece;
      std::size_t n = std::min(columns, first + piece) - first;
      std::int64_t at = start + static_cast<std::int64_t>(first * column_bytes);
      int error = 0;
      std::size_t got = in.read_spread_at(at, column[first], column_bytes,
                                          2 * grid.stride(), n, error);
      if (got < n * column_bytes) {
        std::int64_t end = at + static_cast<std::int64_t>(got);
        std::int64_t seen = shortest.load();
        while (end < seen && !shortest.compare_exchange_weak(seen, end)) {
        }
        if (error != 0) failure.store(error);
        continue;
      }
      for (std::size_t c = first; c < first + n; ++c)
        decode_samples_in_place(column[c], rows);
    }
  });
  if (shortest.load() != INT64_MAX) {
    in.end_at(shortest.load(), failure.load());
    return read;
  }
  read.whole = true;
  read.last = column[columns - 1][rows - 1];
  in.skip_to(start + static_cast<std::int64_t>(columns * column_bytes));
  return read;
}
