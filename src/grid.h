// The grids of a conversion. A grid is an outer array of count + 1 pointers
// to inner arrays of length cells each, all of them in one block of memory:
// inner array i starts stride() cells after inner array i - 1, the stride
// being the length rounded up to whole cache lines and kept off a multiple
// of 4 KiB (inner arrays that lie a power of two apart contend for the same
// cache sets while the grid is turned). The extra inner array is there for
// loops that run up to and including their count.
//
// The grid of elevations is indexed [column][row]: every DEM column, its
// southern sample first. It may instead point its columns into the input
// file's own bytes, mapped, where they lie back to back (stride = rows; the
// extra pointer is then null). The ring of output rows is indexed
// [row][column], each row north first as the output holds it.
#ifndef TOPOCONV_GRID_H
#define TOPOCONV_GRID_H

#include <cstddef>
#include <cstdint>

#include "memory.h"

template <typename Cell>
class Grid {
 public:
  Grid() = default;
  ~Grid() { release(); }
  Grid(const Grid&) = delete;
  Grid& operator=(const Grid&) = delete;

  /// The cells from one inner array to the next for arrays of length.
  static std::size_t stride_for(std::size_t length);
  /// The bytes that allocate(count, length) takes.
  static std::int64_t bytes_for(std::size_t count, std::size_t length);
  /// Count + 1 inner arrays of length cells; throws std::bad_alloc, with
  /// nothing held, when memory runs out. A grid held before is released.
  void allocate(std::size_t count, std::size_t length);
  /// Points count inner arrays of length cells into map's bytes, back to
  /// back, and holds map in place of the block (which is freed); the bytes
  /// must be Cells as the system holds them.
  void use_mapping(MappedBytes map, std::size_t count, std::size_t length);
  /// The outer array, or null when nothing is held.
  Cell** outer() const { return outer_; }
  std::size_t stride() const { return stride_; }
  /// The mapped bytes the inner arrays point into, or an empty mapping.
  const MappedBytes& mapping() const { return map_; }
  /// Where the inner arrays lie, all of them, and their bytes.
  const void* cells() const;
  std::size_t cell_bytes() const;
  void release();

 private:
  Cell** outer_ = nullptr;
  std::size_t count_ = 0;
  std::size_t stride_ = 0;
  MappedBytes map_;
};

using ElevationGrid = Grid<std::int16_t>;
using RowGrid = Grid<std::uint16_t>;

#endif  // TOPOCONV_GRID_H
