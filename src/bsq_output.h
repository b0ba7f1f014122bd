// The output rows: turned out of the grid of elevations a band at a time
// into a small ring of bands, by threads, while the bands turned before are
// written to the output in order.
#ifndef TOPOCONV_BSQ_OUTPUT_H
#define TOPOCONV_BSQ_OUTPUT_H

#include <cstddef>
#include <cstdint>
#include <functional>

#include "files.h"
#include "grid.h"
#include "kernels.h"

class RowStream {
 public:
  /// The ring for output rows of columns samples, rows of them, turned by
  /// threads: its band count and band rows, and the bytes it takes.
  struct Shape {
    std::size_t band_rows = 0;
    std::size_t bands_held = 0;
  };
  static Shape shape_for(std::size_t columns, std::size_t rows, unsigned threads);
  static std::int64_t bytes_for(std::size_t columns, const Shape& shape);

  /// Makes the ring; throws std::bad_alloc, holding none, when memory runs
  /// out.
  void set_up(std::size_t columns, std::size_t rows, unsigned threads);
  /// The ring's rows, [row][column], as the output holds them.
  std::uint16_t** ring() const { return ring_.outer(); }
  void release() { ring_.release(); }

  struct Written {
    SampleCounts counts;
    /// The grid's mapped bytes could no longer be read: the file was cut
    /// short, or failed, under the turn.
    bool input_lost = false;
  };
  /// Writes every output row of grid (columns DEM columns of rows
  /// samples), scaled, to out, north first, from the threads set up for.
  /// rows_written, when given, is told how many rows are written, at least
  /// once for every hundredth of them; turned_all runs once no band is left
  /// to turn, while the last ones are written, so that the grid can go.
  Written write(const ElevationGrid& grid, std::size_t columns,
                std::size_t rows, const ScaleTable& scale, OutputFile& out,
                const std::function<void(int)>& rows_written,
                const std::function<void()>& turned_all);

 private:
  RowGrid ring_;
  Shape shape_;
  unsigned threads_ = 1;
};

#endif  // TOPOCONV_BSQ_OUTPUT_H
