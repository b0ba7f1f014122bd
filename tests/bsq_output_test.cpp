// The row stream: the output rows turned out of the grid of elevations a
// band at a time and written in order, from any number of threads.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <cerrno>
#include <csignal>
#include <mutex>
#include <string>
#include <vector>

#include "bsq_output.h"
#include "signals.h"
#include "support.h"

namespace {

// The grid of p's samples, in memory of its own.
void fill(ElevationGrid& grid, const PatternDem& p, int columns, int rows) {
  grid.allocate(static_cast<std::size_t>(columns), static_cast<std::size_t>(rows));
  for (int c = 0; c < columns; ++c)
    for (int r = 0; r < rows; ++r)
      grid.outer()[c][r] = p.samples[static_cast<std::size_t>(c) * rows + r];
}

// Every row, north first, as the definition gives it, from grids of a few
// rows to rows wider than the output's buffer, on one thread and several;
// and what the turn counted.
TEST(RowStream, WritesEveryRowNorthFirstAndCountsTheSamples) {
  const std::pair<int, int> sizes[] = {{1, 1},   {3, 2},    {7, 7},    {17, 33},
                                       {4097, 3}, {3, 4097}, {32767, 40}, {1000, 1500}};
  TempDir dir;
  for (auto [columns, rows] : sizes) {
    for (double factor : {1.0, 0.5}) {
      PatternDem p(columns, rows, factor);
      ExactScale exact = ExactScale::from_float(static_cast<float>(factor));
      ScaleTable table(exact);
      SampleCounts want;
      for (std::int16_t v : p.samples) {
        want.wrapped += table.wraps(v);
        want.cut_off += v > bsq::kCutOff;
        want.all_ones += table[v] == 0xFFFF;
      }
      for (unsigned threads : {1u, 2u, 8u}) {
        SCOPED_TRACE(std::to_string(columns) + " x " + std::to_string(rows) + ", factor " +
                     std::to_string(factor) + ", " + std::to_string(threads) + " threads");
        ElevationGrid grid;
        fill(grid, p, columns, rows);
        RowStream stream;
        stream.set_up(static_cast<std::size_t>(columns), static_cast<std::size_t>(rows), threads);
        OutputFile out;
        ASSERT_EQ(out.open(dir.file("out.bsq")), OutputFile::Open::kOk);
        RowStream::Written w = stream.write(grid, static_cast<std::size_t>(columns),
                                            static_cast<std::size_t>(rows), table, out, {}, {});
        ASSERT_TRUE(out.close());
        Bytes got = read_file(dir.file("out.bsq"));
        Bytes rows_only(p.output.begin(), p.output.end() - 8);
        EXPECT_TRUE(got == rows_only);
        EXPECT_FALSE(w.input_lost);
        EXPECT_EQ(w.counts.wrapped, want.wrapped);
        EXPECT_EQ(w.counts.cut_off, want.cut_off);
        EXPECT_EQ(w.counts.all_ones, want.all_ones);
      }
    }
  }
}

// The rows written are told in order, every hundredth of them at least,
// and the grid may go, once, when no band is left to turn.
TEST(RowStream, TellsTheRowsWrittenAndWhenTheGridMayGo) {
  const int columns = 300, rows = 8000;
  PatternDem p(columns, rows, 1);
  ScaleTable table(ExactScale::from_float(1));
  TempDir dir;
  for (unsigned threads : {1u, 8u}) {
    ElevationGrid grid;
    fill(grid, p, columns, rows);
    RowStream stream;
    stream.set_up(columns, rows, threads);
    OutputFile out;
    ASSERT_EQ(out.open(dir.file("out.bsq")), OutputFile::Open::kOk);
    // The grid may go from another thread than the writer's.
    std::mutex told_lock;
    std::vector<int> told;
    int told_when_turned = -1, turned = 0;
    stream.write(grid, columns, rows, table, out,
                 [&](int n) {
                   std::lock_guard<std::mutex> hold(told_lock);
                   told.push_back(n);
                 },
                 [&] {
                   std::lock_guard<std::mutex> hold(told_lock);
                   told_when_turned = told.empty() ? 0 : told.back();
                   ++turned;
                 });
    ASSERT_TRUE(out.close());
    EXPECT_EQ(turned, 1);
    // One thread gives the grid back before it writes the last band; more
    // give its pages back first, while the writer goes on.
    if (threads == 1) {
      EXPECT_LT(told_when_turned, rows) << "the last rows were written before";
    }
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), rows);
    EXPECT_GE(told.size(), 100u);
    for (std::size_t k = 1; k < told.size(); ++k) {
      EXPECT_GT(told[k], told[k - 1]);
      EXPECT_LE(told[k] - told[k - 1], rows / 100 + 1);
    }
    EXPECT_TRUE(read_file(dir.file("out.bsq")) == Bytes(p.output.begin(), p.output.end() - 8));
  }
}

// A writer that stops, by a failed write or by an exception from what it
// is told, stops the turners that wait for room instead of leaving them.
TEST(RowStream, AWriterThatStopsEndsTheStep) {
  // Many more bands than the ring holds: the turners are waiting for room
  // when the writer stops.
  const int columns = 300, rows = 8000;
  PatternDem p(columns, rows, 1);
  ScaleTable table(ExactScale::from_float(1));
  TempDir dir;
  exit_guard::ignore_write_signals();
#ifndef _WIN32
  struct rlimit saved, low;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
#endif
  for (unsigned threads : {1u, 8u}) {
    ElevationGrid grid;
    fill(grid, p, columns, rows);
    RowStream stream;
    stream.set_up(columns, rows, threads);
    OutputFile out;
    // Windows has no file-size limit to fail a write with; the writer is
    // stopped by the exception alone there.
#ifndef _WIN32
    ASSERT_EQ(out.open(dir.file("limited.bsq")), OutputFile::Open::kOk);
    low = saved;
    low.rlim_cur = 100000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    stream.write(grid, columns, rows, table, out, {}, {});
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    EXPECT_TRUE(out.failed());
    EXPECT_EQ(out.error(), EFBIG);
    out.discard();
#endif

    struct Thrown {};
    ASSERT_EQ(out.open(dir.file("thrown.bsq")), OutputFile::Open::kOk);
    EXPECT_THROW(stream.write(grid, columns, rows, table, out,
                              [](int n) {
                                if (n > 100) throw Thrown{};
                              },
                              {}),
                 Thrown);
    out.discard();
  }
}

}  // namespace
