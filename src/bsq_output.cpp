#include "bsq_output.h"

#include <algorithm>
#include <vector>

#include "band_schedule.h"
#include "memory.h"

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

namespace {

// Rows first[0] to first[n - 1], output rows base on of rows, as the file
// holds them. rows_written, when given, is told the rows written so far,
// at least once for every hundredth of them.
void write_band_rows(OutputFile& out, std::uint16_t* const* first, std::size_t n,
                     std::size_t base, std::size_t rows, std::size_t columns,
                     const std::function<void(int)>& rows_written,
                     std::vector<unsigned char>& encoded) {
  const std::size_t row_bytes = 2 * columns;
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
}

// Once every band is turned, the turners give the grid's pages back in
// pieces, at once, while the last bands are written: freed or unmapped by
// one thread at the end, a large grid kept the run waiting.
class GridPieces {
 public:
  explicit GridPieces(const ElevationGrid& grid)
      : bytes_(static_cast<const unsigned char*>(grid.cells())),
        size_(grid.cell_bytes()) {}
  std::size_t count() const { return (size_ + kPiece - 1) / kPiece; }
  void drop(std::size_t piece) const {
    drop_pages(bytes_ + piece * kPiece, std::min(kPiece, size_ - piece * kPiece));
  }

 private:
  static constexpr std::size_t kPiece = std::size_t{4} << 20;
  const unsigned char* bytes_;
  std::size_t size_;
};

}  // namespace

RowStream::Written RowStream::write(const ElevationGrid& grid,
                                    std::size_t columns, std::size_t rows,
                                    const ScaleTable& scale, OutputFile& out,
                                    const std::function<void(int)>& rows_written,
                                    const std::function<void()>& turned_all) {
  Written result;
  if (columns == 0 || rows == 0) return result;
  const std::size_t band = shape_.band_rows;
  const BandSchedule schedule((rows + band - 1) / band, shape_.bands_held, threads_);
  std::uint16_t** const ring = ring_.outer();
  auto rows_of = [&](std::size_t b) { return std::min(band, rows - b * band); };
  std::vector<SampleCounts> counts(schedule.threads());
  BandWork work;
  // False when mapped samples could not be read: the file was cut short or
  // failed under the run.
  work.turn = [&](unsigned k, std::size_t b, std::size_t slot) {
    SampleCounts c;
    auto band_turn = [&] {
      c = reorient(grid.outer(), ring + slot * band, static_cast<int>(columns),
                   static_cast<int>(rows), scale, static_cast<int>(b * band),
                   static_cast<int>(rows_of(b)));
    };
    if (!grid.mapping())
      band_turn();
    else if (!grid.mapping().guarded(band_turn))
      return false;
    counts[k] += c;
    return true;
  };
  std::vector<unsigned char> encoded;
  work.write = [&](std::size_t b, std::size_t slot) {
    write_band_rows(out, ring + slot * band, rows_of(b), b * band, rows, columns,
                    rows_written, encoded);
    return !out.failed();
  };
  // Alone, the writer lets the grid go whole as soon as the last band is
  // turned, before it writes the bands left.
  const GridPieces pieces(grid);
  if (schedule.threads() > 1) {
    work.spare_pieces = pieces.count();
    work.spare = [&](std::size_t p) { pieces.drop(p); };
  }
  work.turned_all = turned_all;
  result.input_lost = schedule.run(work).turn_stopped;
  for (const SampleCounts& c : counts) result.counts += c;
  return result;
}
