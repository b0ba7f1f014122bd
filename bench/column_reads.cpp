// column_reads FILE COLUMNS ROWS OFFSET: how long one thread takes to read
// a grid of 16-bit columns mapped from FILE (its samples at OFFSET) once
// from first byte to last, and once the way the turn reads it: a band of
// 32 rows of every column, band after band, first as it comes and then
// asking for each column's cells as the turn does: into the second-level
// cache 64 columns ahead and into the first 8 columns ahead. The
// last is the least a one-thread turn can cost on the machine, whatever
// the turn does with the samples. Prints the three times in seconds, the
// fastest of five rounds.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::uint64_t add_up(const unsigned char* p, std::size_t bytes) {
  std::uint64_t sum = 0;
  for (std::size_t k = 0; k + 8 <= bytes; k += 8) {
    std::uint64_t v;
    std::memcpy(&v, p + k, sizeof v);
    sum += v;
  }
  return sum;
}

}  // namespace

// Asks for rows first to first + n of column c, where there is one: into
// the first-level cache at Locality 3, into the second-level one at 2.
// Always inlined, as the converter's own: GCC at -O2 drops a call of its
// own, taking it for one without effects.
template <int Locality>
[[gnu::always_inline]] inline void ask_for(const unsigned char* grid, std::size_t c, std::size_t columns,
             std::size_t rows, std::size_t first, std::size_t n) {
  if (c >= columns) return;
  const unsigned char* cells = grid + 2 * (c * rows + first);
  __builtin_prefetch(cells, 0, Locality);
  __builtin_prefetch(cells + 2 * n - 1, 0, Locality);
}

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: column_reads FILE COLUMNS ROWS OFFSET\n");
    return 2;
  }
  const std::size_t columns = std::strtoull(argv[2], nullptr, 10);
  const std::size_t rows = std::strtoull(argv[3], nullptr, 10);
  const std::size_t offset = std::strtoull(argv[4], nullptr, 10);
  const std::size_t bytes = offset + 2 * columns * rows;
  int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  off_t size = fd < 0 ? -1 : lseek(fd, 0, SEEK_END);
  if (fd < 0 || size < 0 || static_cast<std::size_t>(size) < bytes) {
    std::fprintf(stderr, "column_reads: %s: cannot open, or shorter than the grid\n", argv[1]);
    return 1;
  }
  void* mapped = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) {
    std::perror("column_reads: mmap");
    return 1;
  }
  const auto* grid = static_cast<const unsigned char*>(mapped) + offset;
  // Every page read in and mapped first, as the converter's threads do
  // before the output prompt.
  std::uint64_t sum = add_up(grid, 2 * columns * rows);
  double best_in_order = 1e9, best_by_bands = 1e9, best_ahead = 1e9;
  constexpr std::size_t kBand = 32, kAhead = 64, kNear = 8;
  auto by_bands = [&](bool ask_ahead) {
    for (std::size_t first = 0; first < rows; first += kBand) {
      const std::size_t n = rows - first < kBand ? rows - first : kBand;
      for (std::size_t c = 0; c < columns; ++c) {
        if (ask_ahead) {
          ask_for<2>(grid, c + kAhead, columns, rows, first, n);
          ask_for<3>(grid, c + kNear, columns, rows, first, n);
        }
        sum += add_up(grid + 2 * (c * rows + first), 2 * n);
      }
    }
  };
  for (int round = 0; round < 5; ++round) {
    auto start = std::chrono::steady_clock::now();
    sum += add_up(grid, 2 * columns * rows);
    const double in_order = seconds_since(start);
    start = std::chrono::steady_clock::now();
    by_bands(false);
    const double plain = seconds_since(start);
    start = std::chrono::steady_clock::now();
    by_bands(true);
    const double ahead = seconds_since(start);
    if (in_order < best_in_order) best_in_order = in_order;
    if (plain < best_by_bands) best_by_bands = plain;
    if (ahead < best_ahead) best_ahead = ahead;
  }
  std::printf("%.4f %.4f %.4f\n", best_in_order, best_by_bands, best_ahead);
  return sum == 42 ? 3 : 0;  // keeps the sums from being left out
}
