#include <gtest/gtest.h>

#include <optional>

#include "support.h"

namespace {

// Writes a grid given as rows, with r cells from each row (all of them
// unless given), and returns the file's bytes.
Bytes written(const std::vector<std::vector<std::uint16_t>>& rows,
              std::optional<std::int16_t> cells_per_row = std::nullopt) {
  TempDir dir;
  IdleConverter idle;
  std::vector<std::uint16_t*> pointers;
  std::vector<std::vector<std::uint16_t>> cells = rows;
  for (auto& row : cells) pointers.push_back(row.data());
  std::string path = dir.file("out.bsq");
  EXPECT_EQ(idle.x.outfile1.open(path), OutputFile::Open::kOk);
  auto c = static_cast<std::int16_t>(rows.size());
  std::int16_t r = cells_per_row.value_or(
      rows.empty() ? 0 : static_cast<std::int16_t>(rows[0].size()));
  idle.x.Write_to_File(idle.x.outfile1, r, c, pointers.data());
  EXPECT_TRUE(idle.x.outfile1.close());
  return read_file(path);
}

Bytes with_trailer(Bytes samples) {
  Bytes t = trailer();
  samples.insert(samples.end(), t.begin(), t.end());
  return samples;
}

TEST(WriteToFile, SamplesRowAfterRowLowByteFirstThenTrailer) {
  EXPECT_EQ(written({{1, 2, 3}, {0xFFFF, 0x0100, 0x00FF}}),
            with_trailer({0x01, 0x00, 0x02, 0x00, 0x03, 0x00,
                          0x00, 0x00, 0x00, 0x01, 0xFF, 0x00}));
  EXPECT_EQ(written({{0x1234}}), with_trailer({0x34, 0x12}));
  EXPECT_EQ(written({{0xFFFE, 0x0A0D}}), with_trailer({0xFE, 0xFF, 0x0D, 0x0A}));
}

TEST(WriteToFile, NoRowsOrColumnsGiveTheTrailerAlone) {
  EXPECT_EQ(written({}), trailer());
  EXPECT_EQ(written({{1, 2}}, 0), trailer());
  EXPECT_EQ(written({{1, 2}}, -4), trailer());
}

}  // namespace
