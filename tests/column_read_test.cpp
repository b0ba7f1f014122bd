// Reading the samples: the block read against byte reads, and whole runs
// that read a band of columns at a time on one thread or several, against
// the cell-by-cell definition of the output.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "demfile.h"
#include "elevxfer.h"
#include "signals.h"
#include "support.h"

namespace {

// Every 16-bit pattern turns up, in an order unlike the cells' own.
std::int16_t pattern(std::uint32_t k) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(k * 40503u + 7u));
}

// ---------------------------------------------------------------------------
// Column read

// Columns go to arrays spaced wider than a column, in more pieces than one
// system call takes; a file cut short fills what it holds and no more.
TEST(ColumnRead, SpreadReadPutsEachColumnAtItsPlaceAndStopsWhereTheFileEnds) {
  TempDir dir;
  const std::size_t piece = 6, stride = 10, count = 2500;
  Bytes bytes(3 + piece * count);
  for (std::size_t k = 0; k < bytes.size(); ++k)
    bytes[k] =
        static_cast<unsigned char>(pattern(static_cast<std::uint32_t>(k)));
  for (std::size_t cut :
       {bytes.size(), bytes.size() - 1, std::size_t{3 + 6 * 1500 + 4}}) {
    std::string path = dir.file("spread");
    ASSERT_TRUE(write_file(path, Bytes(bytes.begin(), bytes.begin() + cut)));
    InputFile in;
    ASSERT_TRUE(in.open(path));
    Bytes got(stride * count, 0xEE);
    int error = -1;
    std::size_t n =
        in.read_spread_at(3, got.data(), piece, stride, count, error);
    EXPECT_EQ(n, cut - 3) << cut;
    EXPECT_EQ(error, 0);
    for (std::size_t k = 0; k < count; ++k)
      for (std::size_t b = 0; b < stride; ++b) {
        std::size_t at = 3 + k * piece + b;
        unsigned char want = b < piece && at < cut ? bytes[at] : 0xEE;
        ASSERT_EQ(got[k * stride + b], want)
            << "piece " << k << " byte " << b << ", file of " << cut;
      }
  }
}

// A pipe gives no size to check in advance, so a column cut short is found
// by the read itself.
TEST(ColumnRead, ACutColumnFromAPipeStillEndsTheRunEarly) {
  TempDir dir;
  DemHeader h;
  h.columns = 5;
  h.rows = 3000;
  std::vector<std::int16_t> samples(5 * 3000);
  for (std::size_t k = 0; k < samples.size(); ++k)
    samples[k] = pattern(static_cast<std::uint32_t>(k));
  Bytes whole = dem_file_bytes(h, samples);
  std::size_t complete = whole.size();

  std::string fifo = dir.file("in.dem");
  std::string out = dir.file("out.bsq");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Cut in the middle of the third column, at an odd byte.
  for (std::size_t cut : {complete - 2 * 3000 * 2 - 1001, complete - 1}) {
    Bytes bytes(whole.begin(),
                whole.begin() + static_cast<std::ptrdiff_t>(cut));
    std::thread writer([&] { write_file(fifo, bytes); });
    std::istringstream in("1\n" + fifo + "\n" + out + "\n");
    std::ostringstream console_out, console_err;
    int status;
    {
      Console console(in, console_out, console_err);
      elevxfer run(console);
      status = run.exit_status();
    }
    writer.join();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(console_err.str(),
              "topoconv: " + fifo +
                  ": the file ends early: a complete file needs " +
                  std::to_string(complete) + " bytes, it has " +
                  std::to_string(cut) + "\n");
    EXPECT_EQ(console_out.str().find("elevrange"), std::string::npos);
    struct stat st;
    EXPECT_NE(stat(out.c_str(), &st), 0) << "no output file";
  }
}

// ---------------------------------------------------------------------------
// Whole runs on one thread or several

// TOPOCONV_THREADS for as long as it lives.
class Threads {
 public:
  explicit Threads(int n) { setenv("TOPOCONV_THREADS", std::to_string(n).c_str(), 1); }
  ~Threads() { unsetenv("TOPOCONV_THREADS"); }
};

// A DEM of the given size whose samples take every 16-bit pattern, the
// special values among them, and the output bytes its definition gives for
// the answer: each north-first row of samples, 0xFFFF written as 0.
struct Case {
  Bytes dem, output;
  Case(int columns, int rows, float slope) {
    DemHeader h;
    h.columns = static_cast<std::int16_t>(columns);
    h.rows = static_cast<std::int16_t>(rows);
    std::vector<std::int16_t> samples(static_cast<std::size_t>(columns) * rows);
    static const std::int16_t kSpecial[] = {-1, 32512, 32513, 32767, -32768, 0};
    for (std::size_t k = 0; k < samples.size(); ++k)
      samples[k] = k < 6 ? kSpecial[k] : pattern(static_cast<std::uint32_t>(k));
    dem = dem_file_bytes(h, samples);
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < columns; ++j) {
        std::uint16_t v = scale_elevation(
            samples[static_cast<std::size_t>(j) * rows + (rows - 1 - i)], slope, 0);
        if (v == 0xFFFF) v = 0;
        output.push_back(static_cast<unsigned char>(v & 0xFF));
        output.push_back(static_cast<unsigned char>(v >> 8));
      }
    Bytes t = trailer();
    output.insert(output.end(), t.begin(), t.end());
  }
};

TEST(ThreadedRun, EveryThreadCountGivesTheDefinedBytes) {
  TempDir dir;
  std::string in = dir.file("in.dem"), out = dir.file("out.bsq");
  const std::pair<int, int> sizes[] = {{1, 1},    {7, 7},    {63, 63},
                                       {65, 65},  {4097, 3}, {3, 4097},
                                       {2100, 1950}};
  for (auto [columns, rows] : sizes) {
    for (float slope : {1.0f, 0.5f}) {
      Case c(columns, rows, slope);
      ASSERT_TRUE(write_file(in, c.dem));
      for (int threads : {1, 2, 8}) {
        Threads t(threads);
        Dialogue d = run_dialogue((slope == 1 ? "1" : "0.5") + std::string("\n") +
                                  in + "\n" + out + "\n");
        ASSERT_EQ(d.status, 0) << d.err;
        EXPECT_TRUE(read_file(out) == c.output)
            << columns << " x " << rows << ", scale " << slope << ", "
            << threads << " threads";
      }
    }
  }
}

TEST(ThreadedRun, APipeIsReadFrontToBack) {
  TempDir dir;
  std::string fifo = dir.file("in.dem"), out = dir.file("out.bsq");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Case c(700, 300, 1);
  Threads t(8);
  std::thread writer([&] { write_file(fifo, c.dem); });
  Dialogue d = run_dialogue("1\n" + fifo + "\n" + out + "\n");
  writer.join();
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_TRUE(read_file(out) == c.output);
}

TEST(ThreadedRun, AFileThatShrinksUnderEightThreadsEndsTheRunEarly) {
  // 1000 columns of 4096 rows, read in five pieces: cut in the first, in
  // the middle one and in the last.
  Case c(1000, 4096, 1);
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
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
    EXPECT_THROW(idle.x.GetMicrodemData(), RunStopped);
    std::string err = idle.err.str();
    std::string want = "topoconv: " + path +
                       ": the file ends early: a complete file needs " +
                       std::to_string(c.dem.size()) + " bytes, it has " +
                       std::to_string(size) + "\n";
    ASSERT_GE(err.size(), want.size());
    EXPECT_EQ(err.substr(err.size() - want.size()), want);
  }
}

// A change made from now on gets another time than a file written just
// before, however coarse the file system's clock.
void past_the_clocks_grain() {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Bytes of the file changed at offset, its size, access and write times as
// they were: only the time of the change, which no user can set, tells.
void rewrite_keeping_times(const std::string& path, std::size_t offset) {
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  std::fseek(f, static_cast<long>(offset), SEEK_SET);
  std::fputs("changed", f);
  std::fclose(f);
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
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
    Case c(2000, 1000, 1);
    DemHeader h;
    h.columns = 2000;
    h.rows = 1000;
    Bytes samples(c.dem.end() - 2000 * 1000 * 2, c.dem.end());
    Bytes dem = dem_file_bytes(h, {}, dem_leading_text(words));
    dem.insert(dem.end(), samples.begin(), samples.end());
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

// A file cut short under its mapping: a guarded copy of the bytes that are
// gone fails, and the process goes on.
TEST(MappedInput, ACopyOfBytesCutOffUnderTheMappingFailsWithoutAFault) {
  TempDir dir;
  std::string path = dir.file("mapped");
  const std::size_t size = 5 * 4096 + 100;
  ASSERT_TRUE(write_file(path, Bytes(size, 7)));
  InputFile in;
  ASSERT_TRUE(in.open(path));
  MappedBytes m = in.map(1, size - 1);
  if (!m) GTEST_SKIP() << "this system maps no file for reading";
  exit_guard::hold_mapped_bytes(m.data(), m.size());
  unsigned char got[2] = {0, 0};
  EXPECT_TRUE(m.copy_out(m.size() - 2, got, 2));
  EXPECT_EQ(got[1], 7);
  ASSERT_EQ(truncate(path.c_str(), 100), 0);
  EXPECT_FALSE(m.copy_out(m.size() - 2, got, 2));
  EXPECT_TRUE(m.copy_out(0, got, 2));
  EXPECT_FALSE(m.copy_out(m.size() - 1, got, 2)) << "past the end";
  exit_guard::release_mapped_bytes();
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

TEST(ThreadedRun, AWriterThatThrowsEndsTheStepInsteadOfWaiting) {
  // Many more bands than the ring holds: the turners are waiting for room
  // when the writer stops.
  Case c(300, 8000, 1);
  TempDir dir;
  std::string in = dir.file("in.dem");
  ASSERT_TRUE(write_file(in, c.dem));
  Threads t(8);
  IdleConverter idle;
  ASSERT_NO_FATAL_FAILURE(ready_to_write(idle.x, in, dir.file("out.bsq")));
  struct Thrown {};
  EXPECT_THROW(idle.x.Write_to_File(idle.x.outfile1, idle.x.number_columns,
                                    idle.x.number_rows, idle.x.rotated_array,
                                    [](int rows) {
                                      if (rows > 1000) throw Thrown{};
                                    }),
               Thrown);
}

TEST(ThreadedRun, TheElevationsAreFreedOnceTheLastBandIsTurned) {
  // 32 bands, twice what the ring holds: the first rows are written while
  // bands are still to be turned from the elevations.
  Case c(300, 8000, 1);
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

// With more than one thread the samples are the file's own pages while
// the rows are turned: a file cut short or written to after the output
// prompt ends the run with a message and leaves the older output as it
// was, where one thread's copy of the samples is unaffected.
TEST(ThreadedRun, AnInputChangedDuringTheWriteStepLeavesTheOlderOutput) {
  // 2000 columns of 1000 rows: 4 MB of samples, many pages.
  Case c(2000, 1000, 1);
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
         ASSERT_EQ(truncate(p.c_str(), static_cast<off_t>(c.dem.size() / 2)), 0);
       }},
      {"cut by one byte",
       [&](const std::string& p) {
         ASSERT_EQ(truncate(p.c_str(), static_cast<off_t>(c.dem.size() - 1)), 0);
       }},
      {"written in place",
       [&](const std::string& p) {
         std::FILE* f = std::fopen(p.c_str(), "r+b");
         ASSERT_NE(f, nullptr);
         std::fseek(f, static_cast<long>(c.dem.size() / 3), SEEK_SET);
         std::fputs("changed", f);
         std::fclose(f);
         // A time of its own, whatever the clock's grain.
         struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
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
      if (threads == 1) {
        x.Write_to_File(x.outfile1, x.number_columns, x.number_rows,
                        x.rotated_array);
        ASSERT_TRUE(x.outfile1.close()) << where;
        EXPECT_TRUE(read_file(out) == c.output) << where;
        continue;
      }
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
  Case c(1000, 1000, 1);
  TempDir dir;
  std::string in = dir.file("in.dem"), out = dir.file("out.bsq");
  ASSERT_TRUE(write_file(in, c.dem));
  ASSERT_TRUE(write_file(out, Bytes{1, 2, 3}));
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
}

}  // namespace
