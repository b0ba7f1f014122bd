// The converter's steps one at a time: the byte primitives and the header
// report, the colour map, the turn of the columns into rows and the write
// step, on one thread and several, through the path every run takes.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "signals.h"
#include "support.h"

namespace {

// ---------------------------------------------------------------------------
// Reading

struct ReaderTest : ::testing::Test {
  TempDir dir;
  IdleConverter idle;
  elevxfer& x = idle.x;

  void open(const Bytes& bytes) {
    std::string path = dir.file("in.dem");
    write_file(path, bytes);
    x.infileBuffer = path;
    ASSERT_TRUE(x.infile1.open(path));
    idle.text();
  }
};

TEST_F(ReaderTest, GetIntegerIsSignedLittleEndian) {
  struct Case {
    unsigned char first, second;
    std::int16_t value;
  } cases[] = {{0x2C, 0x01, 300},  {0x18, 0xFC, -1000}, {0xFF, 0x7F, 32767},
               {0x00, 0x80, -32768}, {0xFF, 0xFF, -1}};
  Bytes bytes;
  for (const Case& c : cases) {
    bytes.push_back(c.first);
    bytes.push_back(c.second);
  }
  open(bytes);
  for (const Case& c : cases) {
    EXPECT_EQ(x.GetInteger(x.infile1), c.value);
    EXPECT_EQ(x.integer, c.value);
  }
  EXPECT_EQ(x.GetInteger(x.infile1), -1) << "past the end bytes read 0xFF";
}

TEST(Combiners, PutTheirFirstArgumentInTheMostSignificantByte) {
  EXPECT_EQ(elevxfer::LittleEndian(0x01, 0x2C), 300);
  EXPECT_EQ(elevxfer::ThreeByteLittleEndian(0x01, 0xE2, 0x40), 123456);
  EXPECT_EQ(elevxfer::ThreeByteLittleEndian(0xFF, 0xFF, 0xFF), 16777215);
}

TEST_F(ReaderTest, ReadOneByteReturnsEveryValueAndFFPastTheEnd) {
  open({0x0D, 0x0A, 0x20, 0x09, 0x00});
  for (int expected : {0x0D, 0x0A, 0x20, 0x09, 0x00, 0xFF, 0xFF})
    EXPECT_EQ(x.ReadOneByte(x.infile1), expected);
  EXPECT_TRUE(x.infile1.failed());
}

TEST_F(ReaderTest, StripReadsNothingForZeroOrNegativeCounts) {
  open({1, 2, 3, 4, 5});
  x.strip(x.infile1, 0);
  x.strip(x.infile1, -3);
  EXPECT_EQ(x.ReadOneByte(x.infile1), 1);
  x.strip(x.infile1, 2);
  EXPECT_EQ(x.ReadOneByte(x.infile1), 4);
}

TEST_F(ReaderTest, StripTextEndsThreeBytesAfterTheFirstMarkerPastByteOne) {
  struct Case {
    std::string text;
    std::int64_t consumed;
  } cases[] = {
      {"*A*xyzQ", 6},      // a marker as the first byte does not count
      {"a*xyzQ", 5},       // the second byte may be the marker
      {"DEM file*\r\n Q", 12},
  };
  for (const Case& c : cases) {
    open(Bytes(c.text.begin(), c.text.end()));
    x.strip_text(x.infile1);
    EXPECT_EQ(x.infile1.position(), c.consumed) << c.text;
    EXPECT_EQ(x.ReadOneByte(x.infile1), 'Q') << c.text;
  }
}

TEST_F(ReaderTest, StripTextReturnsAtTheEndOfATextWithoutMarker) {
  open({'*', 'n', 'o', ' ', 'm', 'a', 'r', 'k'});
  x.strip_text(x.infile1);
  EXPECT_TRUE(x.infile1.failed());
}

DemHeader small_header() {
  DemHeader h;
  h.columns = 2;
  h.rows = 3;
  h.max_elevation = 1000;
  h.min_elevation = -1000;
  h.x_spacing = 30;
  h.y_spacing = 200;
  h.base_x = 123456;
  h.base_y = 16777215;
  h.elevation_units = 7;
  h.utm_zone = 16;
  h.dem_used = 9;
  h.spacing_units = 250;
  h.datum = "NAD27";
  return h;
}

TEST_F(ReaderTest, HeaderFieldsLandInTheirMembersAndAreReported) {
  open(dem_file_bytes(small_header(), {1, 2, 3, 4, 5, -1000}));
  x.GetMicrodemData();
  EXPECT_EQ(x.number_columns, 2);
  EXPECT_EQ(x.number_rows, 3);
  EXPECT_EQ(x.max_elevation, 1000);
  EXPECT_EQ(x.min_elevation, -1000);
  EXPECT_EQ(x.x_spacing, 30);
  EXPECT_EQ(x.y_spacing, 200);
  EXPECT_EQ(x.basex_ut, 123456);
  EXPECT_EQ(x.basex_float, 123456.0f);
  EXPECT_EQ(x.basey_ut, 16777215);
  EXPECT_EQ(x.elevation_units_type, 7);
  EXPECT_EQ(x.utm_zone, 16);
  EXPECT_EQ(x.dem_used, 9);
  EXPECT_EQ(x.spacing_units, 250);
  EXPECT_EQ(std::string(x.datum, 5), "NAD27");
  EXPECT_EQ(idle.text(),
            "number_columns is:  2\n"
            "number_rows is:  3\n"
            "min_rows_cols is:  1\n"
            "basex_ut is:  123456\n"
            "basey_ut is:  16777215\n"
            "\n");
  // Column after column, each from row 0.
  const std::int16_t expected[2][3] = {{1, 2, 3}, {4, 5, -1000}};
  for (int c = 0; c < 2; ++c)
    for (int r = 0; r < 3; ++r) EXPECT_EQ(x.raw_array[c][r], expected[c][r]);
}

TEST_F(ReaderTest, WrongCheckByteIsReportedAndTheHeaderStillRead) {
  DemHeader h = small_header();
  h.check_byte = 0x0A;
  Bytes file = dem_file_bytes(h, {1, 2, 3, 4, 5, 6});
  file.push_back(0x77);  // bytes after the samples are never read
  open(file);
  x.GetMicrodemData();
  EXPECT_EQ(idle.text().rfind("Not a Microdem DEM file or serious error. \n"
                              "number_columns is:  2\n",
                              0),
            0u);
  EXPECT_EQ(x.max_elevation, 1000);
  EXPECT_EQ(x.raw_array[1][2], 6);
}

TEST_F(ReaderTest, SmallerDimensionLessOne) {
  struct Case {
    std::int16_t columns, rows, expected;
  } cases[] = {{5, 3, 2}, {3, 3, 2}, {4, 0, -1}, {-32768, 2, 32767}};
  for (const Case& c : cases) {
    DemHeader h;
    h.columns = c.columns;
    h.rows = c.rows;
    open(dem_file_bytes(
        h, std::vector<std::int16_t>(c.columns > 0 && c.rows > 0 ? c.columns * c.rows : 0)));
    x.GetMicrodemData();
    EXPECT_EQ(x.min_rows_columns, c.expected) << c.columns << "x" << c.rows;
    x.de_allocate(x.raw_array, x.number_columns);
    x.raw_array = nullptr;
  }
}

}  // namespace

TEST(ShrinkingInput, IsReportedWithTheSizeFound) {
  DemHeader h;
  h.columns = 100;
  h.rows = 1000;  // 200,000 bytes of samples: several of the file's buffers
  Bytes whole = dem_file_bytes(h, std::vector<std::int16_t>(100 * 1000, 5));
  TempDir dir;
  std::string path = dir.file("in.dem");
  for (std::size_t size : {std::size_t{100}, std::size_t{1000},
                           std::size_t{150000}, whole.size() - 1}) {
    write_file(path, whole);
    IdleConverter idle;
    idle.x.infileBuffer = path;
    ASSERT_TRUE(idle.x.infile1.open(path));
    ASSERT_TRUE(resize(path, size));
    EXPECT_THROW(idle.x.GetMicrodemData(), RunStopped);
    std::string err = idle.err.str();
    EXPECT_NE(err.find(ends_early(static_cast<std::int64_t>(whole.size()),
                                  static_cast<std::int64_t>(size)) + "\n"),
              std::string::npos)
        << err;
  }
}

namespace {

TEST(ThreadedRun, AFileThatShrinksUnderEightThreadsEndsTheRunEarly) {
  // 1000 columns of 4096 rows, read in five pieces: cut in the first, in
  // the middle one and in the last.
  PatternDem c(1000, 4096, 1);
  TempDir dir;
  std::string path = dir.file("in.dem");
  Threads t(8);
  for (std::size_t size : {std::size_t{20000}, c.dem.size() / 2,
                           c.dem.size() - 1}) {
    ASSERT_TRUE(write_file(path, c.dem));
    IdleConverter idle;
    idle.x.infileBuffer = path;
    idle.x.colormap_slope = 1;
    ASSERT_TRUE(idle.x.infile1.open(path));
    ASSERT_TRUE(resize(path, size));
    EXPECT_THROW(idle.x.GetMicrodemData(), RunStopped);
    std::string err = idle.err.str();
    std::string want = "topoconv: " + path + ": " +
                       ends_early(static_cast<std::int64_t>(c.dem.size()),
                                  static_cast<std::int64_t>(size)) + "\n";
    ASSERT_GE(err.size(), want.size());
    EXPECT_EQ(err.substr(err.size() - want.size()), want);
  }
}

// A change made from now on gets another time than a file written just
// before, however coarse the file system's clock.
void past_the_clocks_grain() {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Writes "changed" into the file at offset.
void overwrite(const std::string& path, std::size_t offset) {
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  std::fseek(f, static_cast<long>(offset), SEEK_SET);
  std::fputs("changed", f);
  std::fclose(f);
}

#ifdef _WIN32
HANDLE open_times(const std::string& path) {
  return CreateFileW(std::filesystem::u8path(path).wstring().c_str(),
                     FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
}
#endif

// Bytes of the file changed at offset, its size, access and write times as
// they were: only the time of the change, which no user can set, tells.
void rewrite_keeping_times(const std::string& path, std::size_t offset) {
#ifdef _WIN32
  HANDLE h = open_times(path);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FILETIME accessed, written, after;
  LARGE_INTEGER size_before, size_after;
  ASSERT_TRUE(GetFileTime(h, nullptr, &accessed, &written));
  ASSERT_TRUE(GetFileSizeEx(h, &size_before));
  overwrite(path, offset);
  ASSERT_TRUE(SetFileTime(h, nullptr, &accessed, &written));
  ASSERT_TRUE(GetFileTime(h, nullptr, nullptr, &after));
  ASSERT_TRUE(GetFileSizeEx(h, &size_after));
  CloseHandle(h);
  ASSERT_EQ(size_after.QuadPart, size_before.QuadPart);
  ASSERT_EQ(CompareFileTime(&after, &written), 0);
#else
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  overwrite(path, offset);
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
#endif
}

// A write time of its own, whatever the clock's grain: 2001-09-09.
void set_write_time_apart(const std::string& path) {
#ifdef _WIN32
  HANDLE h = open_times(path);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // 10^9 seconds after 1970, in 100 ns steps after 1601.
  ULARGE_INTEGER t;
  t.QuadPart = (1000000000ULL + 11644473600ULL) * 10000000ULL;
  FILETIME written = {t.LowPart, t.HighPart};
  EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &written));
  CloseHandle(h);
#else
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
#endif
}

// What the run converts is the input as it was opened: a change from then
// until its last sample is read (copied) or turned (mapped) ends the run,
// on one thread as on several, and from any leading text.
TEST(ThreadedRun, AnInputChangedSinceItWasOpenedEndsTheRunAtEveryThreadCount) {
  const std::string changed =
      "cannot read: the file changed while it was converted\n";
  struct Change {
    const char* what;
    void (*make)(const std::string& path, std::size_t size);
  } changes[] = {
      {"written in place with its times put back",
       [](const std::string& p, std::size_t size) {
         rewrite_keeping_times(p, size / 2);
       }},
      {"appended to",
       [](const std::string& p, std::size_t) {
         std::FILE* f = std::fopen(p.c_str(), "ab");
         ASSERT_NE(f, nullptr);
         std::fputs("more", f);
         std::fclose(f);
       }},
  };
  // Samples at an even offset, which more than one thread maps, and at an
  // odd one.
  for (const char* words : {"DEM", "DEMx"}) {
    Bytes dem = PatternDem(2000, 1000, 1, dem_leading_text(words)).dem;
    for (const Change& change : changes)
      for (int threads : {1, 2, 8}) {
        std::string where = std::string(change.what) + ", text " + words +
                            ", " + std::to_string(threads) + " threads";
        TempDir dir;
        std::string in = dir.file("in.dem");
        ASSERT_TRUE(write_file(in, dem));
        past_the_clocks_grain();
        Threads t(threads);
        IdleConverter idle;
        idle.x.infileBuffer = in;
        idle.x.colormap_slope = 1;
        ASSERT_TRUE(idle.x.infile1.open(in));
        ASSERT_NO_FATAL_FAILURE(change.make(in, dem.size())) << where;
        EXPECT_THROW(idle.x.GetMicrodemData(), RunStopped) << where;
        std::string err = idle.err.str(), want = "topoconv: " + in + ": " + changed;
        ASSERT_GE(err.size(), want.size()) << where;
        EXPECT_EQ(err.substr(err.size() - want.size()), want) << where;
      }
  }
}

// ---------------------------------------------------------------------------
// The colour map

TEST(ColourMapReport, ShowsRangeSlopeAndZeroIntercept) {
  struct Case {
    std::int16_t max, min;
    float slope;
    const char* text;
  } cases[] = {
      {1500, 20, 1, "elevrange is:  1480\n\nColormap slope value: 1.00000\n"
                    "Colormap intercept value: 0.00000\n\n"},
      {30000, -30000, 0.3048f,
       "elevrange is:  -5536\n\nColormap slope value: 0.30480\n"
       "Colormap intercept value: 0.00000\n\n"},
      {7, 7, 123456789.0f,
       "elevrange is:  0\n\nColormap slope value: 123456792.00000\n"
       "Colormap intercept value: 0.00000\n\n"},
      {0, 0, 1e-7f, "elevrange is:  0\n\nColormap slope value: 0.00000\n"
                    "Colormap intercept value: 0.00000\n\n"},
  };
  for (const Case& c : cases) {
    IdleConverter idle;
    idle.x.colormap_slope = c.slope;
    idle.x.colormap_intercept = 5;
    idle.x.get_slope(c.max, c.min);
    EXPECT_EQ(idle.text(), c.text);
    EXPECT_EQ(idle.x.colormap_intercept, 0);
  }
}

// ---------------------------------------------------------------------------
// The turn and the write

// What the steps of a run write for a DEM of the given columns (south
// first) at scale slope: its header read, the ring set up, the file
// written.
Bytes converted(int columns, int rows, const std::vector<std::int16_t>& samples,
                float slope = 1) {
  TempDir dir;
  DemHeader h;
  h.columns = static_cast<std::int16_t>(columns);
  h.rows = static_cast<std::int16_t>(rows);
  EXPECT_TRUE(write_file(dir.file("in.dem"), dem_file_bytes(h, samples)));
  IdleConverter idle;
  elevxfer& x = idle.x;
  x.infileBuffer = dir.file("in.dem");
  x.colormap_slope = slope;
  EXPECT_TRUE(x.infile1.open(x.infileBuffer));
  x.GetMicrodemData();
  x.process_array(x.colormap_slope, 0);
  EXPECT_EQ(x.outfile1.open(dir.file("out.bsq")), OutputFile::Open::kOk);
  x.Write_to_File(x.outfile1, x.number_columns, x.number_rows, x.rotated_array);
  EXPECT_TRUE(x.outfile1.close());
  if (columns > 0 && rows > 0) {
    EXPECT_EQ(x.raw_array, nullptr) << "the elevations go once turned";
  }
  return read_file(dir.file("out.bsq"));
}

// The bytes of output rows of samples, then the trailer.
Bytes raster(const std::vector<std::vector<std::uint16_t>>& rows) {
  Bytes b;
  for (const auto& row : rows)
    for (std::uint16_t v : row) {
      b.push_back(static_cast<unsigned char>(v & 0xFF));
      b.push_back(static_cast<unsigned char>(v >> 8));
    }
  Bytes t = trailer();
  b.insert(b.end(), t.begin(), t.end());
  return b;
}

TEST(TurnAndWrite, TheLastSampleOfEveryColumnBecomesTheFirstRow) {
  //   column 0  column 1        output rows
  //   row 2: 30    60            (60, 120)
  //   row 1: 20    50     ->     (40, 100)
  //   row 0: 10    40            (20,  80)
  EXPECT_EQ(converted(2, 3, {10, 20, 30, 40, 50, 60}, 2),
            raster({{60, 120}, {40, 100}, {20, 80}}));
  EXPECT_EQ(converted(3, 1, {1, 2, 3}), raster({{1, 2, 3}}));
  // -1 gives the sample 65535, which the file holds as 0.
  EXPECT_EQ(converted(1, 4, {1, 2, 3, -1}), raster({{0}, {3}, {2}, {1}}));
}

TEST(TurnAndWrite, EachSampleLowByteFirstOnly0xFFFFAs0) {
  // Output rows (1, 2, 3) and (0xFFFF, 0x0100, 0x00FF); 0xFFFE and 0x0A0D
  // as they are.
  EXPECT_EQ(converted(3, 2, {-1, 1, 256, 2, 255, 3}),
            (Bytes{0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01,
                   0xFF, 0x00, '6', '9', '7', '9', '7', '0', '3', '2'}));
  EXPECT_EQ(converted(1, 1, {0x1234}),
            (Bytes{0x34, 0x12, '6', '9', '7', '9', '7', '0', '3', '2'}));
  EXPECT_EQ(converted(2, 1, {-2, 0x0A0D}), raster({{0xFFFE, 0x0A0D}}));
}

TEST(TurnAndWrite, NoRowsOrColumnsGiveTheTrailerAlone) {
  for (auto [columns, rows] : {std::pair<int, int>{0, 5}, {5, 0}, {0, 0},
                               {-1, 3}, {3, -32768}})
    EXPECT_EQ(converted(columns, rows, {}), trailer()) << columns << " x " << rows;
}

TEST(TurnAndWrite, TheTypedFactorScalesAsTypedAndAnyOtherFloatAtItsOwnValue) {
  // A run that has read the scale factor and then ran out of answers.
  std::istringstream in("0.01\n");
  std::ostringstream out, err;
  Console console(in, out, err);
  elevxfer x(console);
  ASSERT_EQ(x.colormap_slope, 0.01f);
  TempDir dir;
  auto scaled = [&](float slope, std::int16_t v) {
    DemHeader h;
    h.columns = 1;
    h.rows = 1;
    EXPECT_TRUE(write_file(dir.file("in.dem"), dem_file_bytes(h, {v})));
    x.infileBuffer = dir.file("in.dem");
    EXPECT_TRUE(x.infile1.open(x.infileBuffer));
    x.GetMicrodemData();
    x.process_array(slope, 0);
    EXPECT_EQ(x.outfile1.open(dir.file("out.bsq")), OutputFile::Open::kOk);
    x.Write_to_File(x.outfile1, 1, 1, x.rotated_array);
    EXPECT_TRUE(x.outfile1.close());
    Bytes b = read_file(dir.file("out.bsq"));
    return static_cast<std::uint16_t>(b[0] | b[1] << 8);
  };
  EXPECT_EQ(scaled(x.colormap_slope, 100), 1);
  EXPECT_EQ(scaled(x.colormap_slope, 10000), 100);
  // Any other float is taken at its own value.
  EXPECT_EQ(scaled(0.7f, 10), 6);
  EXPECT_EQ(scaled(0.9f, 100), 89);
}

TEST(TurnAndWrite, AFullDeviceShowsAtTheWriteAndTheClose) {
  if (!exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this machine";
  TempDir dir;
  PatternDem p(2000, 100, 1);
  ASSERT_TRUE(write_file(dir.file("in.dem"), p.dem));
  IdleConverter idle;
  elevxfer& x = idle.x;
  x.infileBuffer = dir.file("in.dem");
  ASSERT_TRUE(x.infile1.open(x.infileBuffer));
  x.GetMicrodemData();
  x.process_array(1, 0);
  ASSERT_EQ(x.outfile1.open("/dev/full"), OutputFile::Open::kOk);
  EXPECT_EQ(x.outfile1.mode(), OutputFile::Mode::kStream);
  x.Write_to_File(x.outfile1, x.number_columns, x.number_rows, x.rotated_array);
  EXPECT_TRUE(x.outfile1.failed());
  EXPECT_FALSE(x.outfile1.close());
  EXPECT_EQ(x.outfile1.error(), ENOSPC);
  EXPECT_TRUE(exists("/dev/full")) << "a device is never removed";
}

// A run that has read in at scale 1, set up its ring and opened out: what
// the write step starts from.
void ready_to_write(elevxfer& x, const std::string& in, const std::string& out) {
  x.infileBuffer = in;
  x.colormap_slope = 1;
  ASSERT_TRUE(x.infile1.open(in));
  x.GetMicrodemData();
  x.process_array(1, 0);
  ASSERT_EQ(x.outfile1.open(out), OutputFile::Open::kOk);
}

TEST(ThreadedRun, TheElevationsAreFreedOnceTheLastBandIsTurned) {
  // 32 bands, twice what the ring holds: the first rows are written while
  // bands are still to be turned from the elevations.
  PatternDem c(300, 8000, 1);
  TempDir dir;
  std::string in = dir.file("in.dem"), out = dir.file("out.bsq");
  ASSERT_TRUE(write_file(in, c.dem));
  for (int threads : {1, 8}) {
    Threads t(threads);
    IdleConverter idle;
    elevxfer& x = idle.x;
    ASSERT_NO_FATAL_FAILURE(ready_to_write(x, in, out));
    bool held_at_first_rows = false;
    x.Write_to_File(x.outfile1, x.number_columns, x.number_rows,
                    x.rotated_array, [&](int rows) {
                      if (rows <= 100)
                        held_at_first_rows = x.raw_array != nullptr;
                    });
    ASSERT_TRUE(x.outfile1.close());
    EXPECT_TRUE(held_at_first_rows) << threads << " threads";
    EXPECT_EQ(x.raw_array, nullptr) << threads << " threads";
    EXPECT_TRUE(read_file(out) == c.output) << threads << " threads";
  }
}

// The samples are the file's own pages while the rows are turned: a file
// cut short or written to after the output prompt ends the run with a
// message and leaves the older output as it was, on every thread count.
TEST(ThreadedRun, AnInputChangedDuringTheWriteStepLeavesTheOlderOutput) {
  // 2000 columns of 1000 rows: 4 MB of samples, many pages.
  PatternDem c(2000, 1000, 1);
  const std::string cut = "cannot read: the file was cut short, or failed, "
                          "while it was converted";
  const std::string changed = "cannot read: the file changed while it was "
                              "converted";
  struct Change {
    const char* what;
    std::function<void(const std::string&)> make;
  };
  const std::vector<Change> changes = {
      {"cut to half",
       [&](const std::string& p) {
         ASSERT_TRUE(resize(p, c.dem.size() / 2));
       }},
      {"cut by one byte",
       [&](const std::string& p) {
         ASSERT_TRUE(resize(p, c.dem.size() - 1));
       }},
      {"written in place",
       [&](const std::string& p) {
         ASSERT_NO_FATAL_FAILURE(overwrite(p, c.dem.size() / 3));
         ASSERT_NO_FATAL_FAILURE(set_write_time_apart(p));
       }},
      {"written in place with its times put back",
       [&](const std::string& p) { rewrite_keeping_times(p, c.dem.size() / 3); }},
  };
  {
    // Without a mapping (a system without MADV_POPULATE_READ) every thread
    // count copies.
    TempDir dir;
    ASSERT_TRUE(write_file(dir.file("probe"), c.dem));
    InputFile probe;
    ASSERT_TRUE(probe.open(dir.file("probe")));
    MappedBytes m = probe.map(0, c.dem.size());
    if (!m || !m.load(0, m.size()))
      GTEST_SKIP() << "this system maps no file for reading";
  }
  for (const Change& change : changes) {
    for (int threads : {1, 2, 8}) {
      TempDir dir;
      std::string in = dir.file("in.dem"), out = dir.file("out.bsq");
      ASSERT_TRUE(write_file(in, c.dem));
      ASSERT_TRUE(write_file(out, Bytes{1, 2, 3}));
      past_the_clocks_grain();
      Threads t(threads);
      IdleConverter idle;
      elevxfer& x = idle.x;
      ASSERT_NO_FATAL_FAILURE(ready_to_write(x, in, out));
      ASSERT_NO_FATAL_FAILURE(change.make(in));
      std::string where = std::string(change.what) + ", " +
                          std::to_string(threads) + " threads";
      EXPECT_THROW(x.Write_to_File(x.outfile1, x.number_columns,
                                   x.number_rows, x.rotated_array),
                   RunStopped)
          << where;
      x.outfile1.discard();
      EXPECT_EQ(read_file(out), (Bytes{1, 2, 3})) << where;
      std::string want = "topoconv: " + in + ": " +
                         (change.what == changes[0].what ? cut : changed) +
                         "\n";
      std::string err = idle.err.str();
      ASSERT_GE(err.size(), want.size()) << where;
      EXPECT_EQ(err.substr(err.size() - want.size()), want) << where;
    }
  }
}

TEST(ThreadedRun, AFailedWriteUnderEightThreadsLeavesTheOlderFile) {
  PatternDem c(1000, 1000, 1);
  TempDir dir;
  std::string in = dir.file("in.dem"), out = dir.file("out.bsq");
  ASSERT_TRUE(write_file(in, c.dem));
  ASSERT_TRUE(write_file(out, Bytes{1, 2, 3}));
#ifdef _WIN32
  GTEST_SKIP() << "a file-size limit (RLIMIT_FSIZE) is POSIX's";
#else
  exit_guard::ignore_write_signals();
  struct rlimit saved, low;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  low = saved;
  low.rlim_cur = 100000;
  Threads t(8);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
  Dialogue d = run_dialogue("1\n" + in + "\n" + out + "\n");
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  EXPECT_EQ(d.status, 1);
  EXPECT_EQ(d.err.substr(d.err.rfind("topoconv: ")),
            "topoconv: " + out + ": cannot write: File too large; the older file is unchanged\n");
  EXPECT_EQ(read_file(out), (Bytes{1, 2, 3}));
#endif
}

}  // namespace
