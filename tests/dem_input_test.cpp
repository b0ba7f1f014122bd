// Reading a DEM past its leading text: the header, and the samples by every
// way there is, against the file itself.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "dem_input.h"
#include "support.h"

namespace {

TEST(ReadHeader, DecodesEveryFieldAndReadsBytesPastTheEndAs0xFF) {
  DemHeader h = placed_header(403, 344);
  h.max_elevation = 1076;
  h.min_elevation = -236;
  h.datum = "NAD27";
  Bytes bytes = dem_header_bytes(h);
  TempDir dir;
  // The fields as written, and as bytes of 0xFF from the cut on make them.
  struct Want {
    std::size_t cut;
    int columns, rows, max, min, x_spacing, utm_zone;
    std::uint32_t base_x, base_y;
    const char* datum;
  } wants[] = {
      {bytes.size(), 403, 344, 1076, -236, 30, 17, 500000, 4000000, "NAD27"},
      // 4000000 is 0x3D0900: its high byte is past the cut.
      {40, 403, 344, 1076, -236, 30, 255, 500000, 0xFF0900, "\xFF\xFF\xFF\xFF\xFF"},
      {0, -1, -1, -1, -1, 255, 255, 0xFFFFFF, 0xFFFFFF, "\xFF\xFF\xFF\xFF\xFF"},
  };
  for (const Want& w : wants) {
    const std::size_t cut = w.cut;
    ASSERT_TRUE(write_file(dir.file("h"), Bytes(bytes.begin(), bytes.begin() + cut)));
    InputFile in;
    ASSERT_TRUE(in.open(dir.file("h")));
    std::size_t found = 99;
    dem::Header got = read_header(in, found);
    EXPECT_EQ(found, cut);
    EXPECT_EQ(in.failed(), cut < bytes.size());
    Bytes want = bytes;
    std::fill(want.begin() + cut, want.end(), 0xFF);
    // Every field as the bytes there hold it.
    EXPECT_EQ(dem::encode_header(got), dem::encode_header(dem::decode_header(want.data())))
        << cut;
    EXPECT_EQ(got.columns, w.columns) << cut;
    EXPECT_EQ(got.rows, w.rows) << cut;
    EXPECT_EQ(got.max_elevation, w.max) << cut;
    EXPECT_EQ(got.min_elevation, w.min) << cut;
    EXPECT_EQ(got.x_spacing, w.x_spacing) << cut;
    EXPECT_EQ(got.utm_zone, w.utm_zone) << cut;
    EXPECT_EQ(got.base_x, w.base_x) << cut;
    EXPECT_EQ(got.base_y, w.base_y) << cut;
    EXPECT_EQ(got.datum, std::string(w.datum)) << cut;
  }
}

// Whether the system maps the file's bytes and reads them in.
bool system_maps(const std::string& path) {
  InputFile in;
  if (!in.open(path)) return false;
  MappedBytes m = in.map(0, 4096);
  return m && m.load(0, m.size());
}

// Samples at an even and at an odd offset, through a pipe, one thread and
// several: the grid holds the file's columns every way.
TEST(ReadSamples, EveryWayGivesTheColumnsAsTheFileHoldsThem) {
  const int columns = 700, rows = 301;
  for (const char* words : {"DEM", "DEMx"}) {
    PatternDem p(columns, rows, 1, dem_leading_text(words));
    const std::size_t start = dem_leading_text(words).size() + dem::kHeaderSize;
    TempDir dir;
    std::string file = dir.file("in.dem");
    Fifo fifo(dir, "in.fifo");
    ASSERT_TRUE(write_file(file, p.dem));
    ASSERT_TRUE(fifo.made());
    for (int threads : {0, 1, 2, 8}) {  // 0: the pipe
      SCOPED_TRACE(std::string(words) + ", " + std::to_string(threads) + " threads");
      std::thread writer;
      if (threads == 0) writer = fifo.feed(p.dem);
      InputFile in;
      ASSERT_TRUE(in.open(threads == 0 ? fifo.name() : file));
      for (std::size_t k = 0; k < start; ++k) in.get();
      ElevationGrid grid;
      grid.allocate(columns, rows);
      SamplesRead read = read_samples(in, columns, rows,
                                      static_cast<unsigned>(std::max(threads, 1)), grid);
      if (writer.joinable()) writer.join();
      ASSERT_TRUE(read.whole);
      EXPECT_FALSE(in.failed());
      EXPECT_EQ(read.last, p.samples.back());
      // A regular file is mapped, from any offset, on any number of
      // threads, where the system maps files at all; a pipe never.
      const bool maps = system_maps(file);
      EXPECT_EQ(read.mapped, threads > 0 && maps);
      EXPECT_EQ(static_cast<bool>(grid.mapping()), read.mapped);
      if (read.mapped) {
        std::vector<std::int16_t> got(p.samples.size());
        ASSERT_TRUE(grid.mapping().copy_out(0, got.data(), 2 * got.size()));
        EXPECT_TRUE(got == p.samples);
        continue;
      }
      int wrong = 0;
      for (int c = 0; c < columns; ++c)
        for (int r = 0; r < rows; ++r)
          if (grid.outer()[c][r] != p.samples[static_cast<std::size_t>(c) * rows + r] &&
              ++wrong <= 3)
            ADD_FAILURE() << "column " << c << ", row " << r;
    }
  }
}

// A file that ends, or a pipe cut, before the last sample leaves the input
// failed where it stopped.
TEST(ReadSamples, AnInputThatEndsFirstIsFailedWhereItStopped) {
  const int columns = 1000, rows = 1024;
  PatternDem p(columns, rows, 1);
  const std::size_t start = dem_leading_text("DEM").size() + dem::kHeaderSize;
  TempDir dir;
  for (std::size_t size : {start + 20000, p.dem.size() / 2, p.dem.size() - 1}) {
    for (int threads : {0, 1, 8}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(threads) + " threads");
      std::string name = dir.file("cut.dem");
      Fifo fifo(dir, "cut.fifo");
      std::thread writer;
      if (threads == 0) {
        ASSERT_TRUE(fifo.made());
        name = fifo.name();
        writer = fifo.feed(Bytes(p.dem.begin(), p.dem.begin() + size));
      } else {
        ASSERT_TRUE(write_file(name, p.dem));
      }
      InputFile in;
      ASSERT_TRUE(in.open(name));
      // Cut after the open: the size it had then is no guide.
      if (threads > 0) {
        ASSERT_TRUE(resize(name, size));
      }
      for (std::size_t k = 0; k < start; ++k) in.get();
      ElevationGrid grid;
      grid.allocate(columns, rows);
      SamplesRead read = read_samples(in, columns, rows,
                                      static_cast<unsigned>(std::max(threads, 1)), grid);
      if (writer.joinable()) writer.join();
      EXPECT_FALSE(read.whole);
      EXPECT_TRUE(in.failed());
      EXPECT_EQ(in.position(), static_cast<std::int64_t>(size));
      std::remove(name.c_str());
    }
  }
}

}  // namespace
