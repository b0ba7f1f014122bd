// The grids: count + 1 inner arrays of their full length in one block, or
// the columns of a mapped file.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>

#include "grid.h"
#include "support.h"

namespace {

template <typename Cell>
void every_array_has_its_length(std::size_t count, std::size_t length) {
  Grid<Cell> grid;
  grid.allocate(count, length);
  ASSERT_NE(grid.outer(), nullptr);
  // Whole cache lines, off a multiple of 4 KiB.
  EXPECT_GE(grid.stride(), length);
  EXPECT_EQ(grid.stride() % 32, 0u);
  if (length > 0) {
    EXPECT_NE(grid.stride() * sizeof(Cell) % 4096, 0u);
  }
  // Every entry, the spare one at the count included, holds an array; the
  // sanitizer build also catches a write past any of them.
  for (std::size_t i = 0; i <= count; ++i) {
    ASSERT_NE(grid.outer()[i], nullptr) << i;
    for (std::size_t k = 0; k < length; ++k)
      grid.outer()[i][k] = static_cast<Cell>(i);
  }
  for (std::size_t i = 0; i <= count; ++i)
    if (length > 0) {
      EXPECT_EQ(grid.outer()[i][length - 1], static_cast<Cell>(i));
    }
  grid.release();
  EXPECT_EQ(grid.outer(), nullptr);
}

TEST(Grid, EveryArrayTheSpareOneIncludedHasItsFullLength) {
  for (auto [count, length] : {std::pair<std::size_t, std::size_t>{3, 2},
                               {0, 5}, {5, 0}, {1, 2048}, {2, 4096}}) {
    SCOPED_TRACE(std::to_string(count) + " x " + std::to_string(length));
    every_array_has_its_length<std::int16_t>(count, length);
    every_array_has_its_length<std::uint16_t>(count, length);
  }
}

TEST(Grid, TellsTheBytesItTakes) {
  // The pointers and the padded arrays, the spare one included.
  EXPECT_EQ(ElevationGrid::bytes_for(2, 3), 3 * 8 + 3 * 32 * 2);
  EXPECT_EQ(ElevationGrid::bytes_for(32767, 32767),
            32768LL * 8 + 32768LL * (32768 + 128) * 2);
  EXPECT_EQ(ElevationGrid::stride_for(2048), 2048u + 128);
}

TEST(Grid, TheColumnsOfAMappedFileLieBackToBack) {
  TempDir dir;
  Bytes bytes(1 + 2 * 3 * 4);
  for (std::size_t k = 1; k < bytes.size(); k += 2) bytes[k] = static_cast<unsigned char>(k);
  ASSERT_TRUE(write_file(dir.file("f"), bytes));
  InputFile in;
  ASSERT_TRUE(in.open(dir.file("f")));
  MappedBytes map = in.map(1, bytes.size() - 1);
  if (!map) GTEST_SKIP() << "this system maps no file for reading";
  const unsigned char* first = map.data();
  ElevationGrid grid;
  grid.allocate(3, 4);
  grid.use_mapping(std::move(map), 3, 4);
  EXPECT_EQ(grid.stride(), 4u);
  EXPECT_TRUE(grid.mapping());
  for (std::size_t c = 0; c < 3; ++c)
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(grid.outer()[c]), first + 8 * c);
  EXPECT_EQ(grid.outer()[3], nullptr);
  grid.release();
  EXPECT_FALSE(grid.mapping());
}

}  // namespace
