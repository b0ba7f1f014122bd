// A conversion driven step by step without a console, as a page would
// drive it: what each step refuses, strictly and as the dialogue reads,
// and the raster the steps give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conversion.h"
#include "fixtures.h"
#include "support.h"

namespace {

// Steps up to the one that finds a problem, and that problem.
struct Outcome {
  std::string step;
  std::string problem;
};

Outcome read_through(const Bytes& dem, Conversion::Reading how) {
  TempDir dir;
  EXPECT_TRUE(write_file(dir.file("in.dem"), dem));
  InputFile in;
  EXPECT_TRUE(in.open(dir.file("in.dem")));
  Conversion run;
  Conversion::Problem p = run.read_header(in, how);
  if (!p.empty()) return {"header", p};
  if (how == Conversion::Reading::kStrict && !(p = run.header_problem()).empty())
    return {"header's fields", p};
  if (!(p = run.size_problem(in)).empty()) return {"size", p};
  if (!(p = run.read_elevations(in, 2)).empty()) return {"elevations", p};
  return {"", ""};
}

TEST(Conversion, EachStepRefusesWhatItFindsStrictlyOrAsTheDialogueReads) {
  DemHeader h;
  h.columns = 2;
  h.rows = 3;
  const std::vector<std::int16_t> road = {10, 20, 30, 40, 50, 60};
  Bytes good = dem_file_bytes(h, road);
  Bytes cut = good;
  cut.resize(cut.size() - 1);
  DemHeader wrong = h;
  wrong.check_byte = 0x0A;
  DemHeader empty = h;
  empty.rows = 0;
  // A text that has not ended within 64 KiB, as a stream that is no DEM.
  Bytes endless(70000, 'x');
  const std::size_t needed = good.size();
  struct Case {
    const char* what;
    Bytes dem;
    Outcome strict, as_dialogue;
  } cases[] = {
      {"a DEM", good, {"", ""}, {"", ""}},
      {"one byte short", cut,
       {"size", ends_early(static_cast<std::int64_t>(needed),
                           static_cast<std::int64_t>(needed) - 1)},
       {"size", ends_early(static_cast<std::int64_t>(needed),
                           static_cast<std::int64_t>(needed) - 1)}},
      {"a wrong check byte", dem_file_bytes(wrong, road),
       {"header's fields", "not a MicroDEM DEM file: its check byte is 0x0A, not 0x0D"},
       {"", ""}},
      {"no rows", dem_file_bytes(empty, {}),
       {"header's fields", "the header gives 2 columns and 0 rows; a grid needs at least one of each"},
       {"", ""}},
      {"a text without end", endless,
       {"header", "not a MicroDEM DEM file: its leading text does not end within its first 65536 bytes"},
       {"size", "the file ends early: its leading text has no end (a '*' after the first byte "
                "and three more bytes) in its 70000 bytes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome strict = read_through(c.dem, Conversion::Reading::kStrict);
    EXPECT_EQ(strict.step, c.strict.step);
    EXPECT_EQ(strict.problem, c.strict.problem);
    Outcome lenient = read_through(c.dem, Conversion::Reading::kAsTheDialogue);
    EXPECT_EQ(lenient.step, c.as_dialogue.step);
    EXPECT_EQ(lenient.problem, c.as_dialogue.problem);
  }
}

// Read, prepared from the factor as typed and written: the rows north
// first, the trailer, what the turn counted; the elevations go once turned.
TEST(Conversion, TheStepsGiveTheRasterOfTheFactorAsTyped) {
  TempDir dir;
  DemHeader h;
  h.columns = 2;
  h.rows = 3;
  ASSERT_TRUE(write_file(dir.file("in.dem"), dem_file_bytes(h, {10, 20, 32767, 40, 50, 60})));
  InputFile in;
  ASSERT_TRUE(in.open(dir.file("in.dem")));
  Conversion run;
  ASSERT_EQ(run.read_header(in, Conversion::Reading::kStrict), "");
  ASSERT_EQ(run.header_problem(), "");
  ASSERT_EQ(run.size_problem(in), "");
  ASSERT_EQ(run.read_elevations(in, 1), "");
  EXPECT_EQ(run.last_sample(), 60);
  // 0.7 as typed: 10 x 0.7 is 7, where its float would give 6.9999999.
  run.prepare(*ExactScale::from_text("0.7"), std::nullopt, 2);
  OutputFile out;
  ASSERT_EQ(out.open(dir.file("out.bsq")), OutputFile::Open::kOk);
  ASSERT_EQ(run.write(out, {}), "");
  ASSERT_TRUE(out.close());
  Bytes want = {0, 0, 42, 0, 14, 0, 35, 0, 7, 0, 28, 0};
  Bytes t = trailer();
  want.insert(want.end(), t.begin(), t.end());
  EXPECT_EQ(read_file(dir.file("out.bsq")), want);
  EXPECT_EQ(run.counts().cut_off, 1u);
  EXPECT_EQ(run.elevations(), nullptr);
}

}  // namespace
