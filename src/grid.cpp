/*
 * Keeps a table of 16-bit cells as one run of memory plus outer_, the pointers to its arrays.
 * allocate makes the memory itself, while use_mapping points outer_ into mapped bytes and takes
 * the mapping over. map_ tells cells, cell_bytes and release which of the two is in use.
 */
#include "grid.h"

#include <new>
#include <utility>

template <typename Cell>
std::size_t Grid<Cell>::stride_for(std::size_t length) {
  // Whole cache lines, which threads that fill neighbouring arrays then
  // never share.
  std::size_t stride = (length + 31) / 32 * 32;
  // Arrays of 2048 cells fill 4096 bytes, so all would start at the same page offset and compete
  // for the same cache sets; 128 more cells make the stride 2176.
  if (stride > 0 && (stride * sizeof(Cell)) % 4096 == 0) stride += 128;
  return stride;
}

template <typename Cell>
std::int64_t Grid<Cell>::bytes_for(std::size_t count, std::size_t length) {
  auto arrays = static_cast<std::int64_t>(count) + 1;
  return arrays * static_cast<std::int64_t>(sizeof(Cell*)) +
         arrays * static_cast<std::int64_t>(stride_for(length) * sizeof(Cell));
}

template <typename Cell>
void Grid<Cell>::allocate(std::size_t count, std::size_t length) {
  release();
  // Null entries until filled, so that nothing is left half made.
  Cell** outer = new Cell*[count + 1]();
  const std::size_t stride = stride_for(length);
  try {
    auto* block = static_cast<Cell*>(
        allocate_block((count + 1) * stride * sizeof(Cell)));
    for (std::size_t i = 0; i <= count; ++i) outer[i] = block + i * stride;
  } catch (...) {
    delete[] outer;
    throw;
  }
  // Set only once both allocations have succeeded; a throw leaves the grid empty, as release made
  // it.
  outer_ = outer;
  count_ = count;
  stride_ = stride;
}

template <typename Cell>
const void* Grid<Cell>::cells() const {
  return map_ ? static_cast<const void*>(map_.data())
              : outer_ ? static_cast<const void*>(outer_[0]) : nullptr;
}

template <typename Cell>
std::size_t Grid<Cell>::cell_bytes() const {
  return map_ ? map_.size() : outer_ ? (count_ + 1) * stride_ * sizeof(Cell) : 0;
}

template <typename Cell>
void Grid<Cell>::use_mapping(MappedBytes map, std::size_t count,
                             std::size_t length) {
  // A pointer table already there is reused, so count must not exceed the one it was allocated
  // with.
  if (outer_)
    free_block(outer_[0]);
  else
    outer_ = new Cell*[count + 1]();
  auto* cells = reinterpret_cast<Cell*>(const_cast<unsigned char*>(map.data()));
  for (std::size_t i = 0; i < count; ++i) outer_[i] = cells + i * length;
  outer_[count] = nullptr;
  count_ = count;
  stride_ = length;
  map_ = std::move(map);
}

template <typename Cell>
void Grid<Cell>::release() {
  if (!outer_) return;
  if (map_)
    map_.release();
  else
    free_block(outer_[0]);
  delete[] outer_;
  outer_ = nullptr;
  count_ = stride_ = 0;
}

template class Grid<std::int16_t>;
template class Grid<std::uint16_t>;
