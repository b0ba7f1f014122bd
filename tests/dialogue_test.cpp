// Whole runs of the converter on a scripted console.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "demfile.h"
#include "support.h"

namespace {

// Runs the whole converter through run_dialogue on scripted answers and compares what a user would
// see: the prompts on standard output, the messages on standard error, the exit status and the
// bytes of the output file. The constants hold the expected texts, so a change of one space in a
// prompt fails the tests that compare it. The fixture writes a small DEM into a temporary
// directory, and tests that need other samples or a cut file write those over it or beside it. The
// later tests leave the fixture out and compare larger patterned DEMs at several thread counts and
// through pipes, where the input's size is not known in advance.
const char kBanner[] =
    "\t*************************************************\n"
    "\t*                                               *\n"
    "\t*           Welcome to TOPOCONV.                *\n"
    "\t*                                               *\n"
    "\t*   TOPOCONV: MicroDEM elevations to a raster   *\n"
    "\t*   Scales every elevation, writes rows north   *\n"
    "\t*   first as 16-bit little-endian samples       *\n"
    "\t*                                               *\n"
    "\t*   The program accepts as input MicroDem DEM   *\n"
    "\t*   files and converts them to                  *\n"
    "        *   flat format binary bsq                      *\n"
    "        *   Input files should be of the                *\n"
    "\t*   form: '<inputfile>.dem'.                    *\n"
    "        *   Follow the prompts                          *\n"
    "        *   to create the output bsq file.              *\n"
    "\t*                                               *\n"
    "\t*                                               *\n"
    "\t*************************************************\n"
    "\n"
    "  Press any key to continue\n";

// Ends without a newline, so the next text the converter prints follows on the same line: the
// echoed scale, or the hint when the answer is refused.
const char kScalePrompt[] =
    "Input the elevation scale factor (use 1.0 for elevation in meters)....  ";

const char kInputPrompt[] =
    "\n\nInput the Microdem Dem file name.\n\n\n"
    "The correct file will look like '<filename>.dem'\n"
    "Please type in the complete file name including the directory path\n"
    "for example: c:\\inputfile.dem\n\n";

const char kOutputPrompt[] =
    "\n\nInput the name of the output Flat Binary .bsq file\n\n"
    "Please type in the complete file name including the directory path\n"
    "for example: c:\\outfile.bsq\n\n";

// What the header of the fixture's DEM is reported as. min_rows_cols is the smaller dimension less
// one: with 2 columns and 3 rows, 2 - 1 = 1.
const char kRoadReport[] =
    "number_columns is:  2\n"
    "number_rows is:  3\n"
    "min_rows_cols is:  1\n"
    "basex_ut is:  500000\n"
    "basey_ut is:  4000000\n"
    "\n";

const char kClosing[] = "Press any key to continue\nDone\n";

// Counts the places where part begins in text. The search resumes one character after the last
// hit, so overlapping occurrences count too: "aa" is found twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + 1))
    ++n;
  return n;
}

// Gives a test its own directory holding road.dem, with out naming an output that does not exist
// yet. dir has to stay the first member: members are initialised in the order of declaration, and
// the two names are built from it.
struct DialogueTest : ::testing::Test {
  TempDir dir;
  std::string road = dir.file("road.dem");
  std::string out = dir.file("road.bsq");

  // Two columns of three samples; the header's range is 10 to 60.
  void SetUp() override {
    DemHeader h;
    h.columns = 2;
    h.rows = 3;
    h.max_elevation = 60;
    h.min_elevation = 10;
    h.base_x = 500000;
    h.base_y = 4000000;
    // Samples go column after column from the south, so 10, 20, 30 are the first column and 60 is
    // the north end of the second. The file is 152 bytes: 7 of leading text, 133 of header and 12
    // of samples, which are the figures the early-end messages quote.
    write_file(road, dem_file_bytes(h, {10, 20, 30, 40, 50, 60}));
  }
};

TEST_F(DialogueTest, RoadExampleShowsTheWholeDialogueAndWritesTheRows) {
  Dialogue d = run_dialogue("2\n" + road + "\n" + out + "\n");
  EXPECT_EQ(d.out, std::string(kBanner) + "\n" + kScalePrompt +
                       "scale is:  2\n" + kInputPrompt + kRoadReport +
                       "elevrange is:  50\n"
                       "\nColormap slope value: 2.00000\n"
                       "Colormap intercept value: 0.00000\n\n" +
                       kOutputPrompt +
                       "\nnumber_rows is:  3\nnumber_columns is:  2\n\n" +
                       kClosing);
  EXPECT_EQ(d.err, "");
  EXPECT_EQ(d.status, 0);
  // North row first, two bytes a sample, low byte first. The row of 30 and 60 doubles to 60 and
  // 120 (0x3C, 0x78), then 40 and 50 style neighbours follow as 20 and 50 to 40 and 100, then 10
  // and 40 to 20 and 80.
  Bytes expected = {0x3C, 0, 0x78, 0, 0x28, 0, 0x64, 0, 0x14, 0, 0x50, 0};
  Bytes t = trailer();
  expected.insert(expected.end(), t.begin(), t.end());
  EXPECT_EQ(read_file(out), expected);
}

// The key asked for after the banner may be a character before the number, as in x2, or a bare
// newline; either way the scale read must still be 2. At the end the run must finish with a key
// waiting and also when the input stops right after the output name.
TEST_F(DialogueTest, KeyPressBeforeTheScaleAndAtTheEndIsOptional) {
  Dialogue d = run_dialogue("x2\n" + road + "\n" + out + "\nq");
  EXPECT_EQ(d.status, 0);
  EXPECT_NE(d.out.find("scale is:  2\n"), std::string::npos);
  d = run_dialogue("\n2\n" + road + "\n" + out);  // no newline at the end
  EXPECT_EQ(d.status, 0);
  EXPECT_NE(d.out.find("scale is:  2\n"), std::string::npos);
  // 2 x 3 samples of two bytes, then the 8 bytes of the trailer.
  EXPECT_EQ(read_file(out).size(), 12u + 8u);
}

// Three input names fail in turn: an empty line, a file that is not there and a directory. The
// directory is then offered as the output too, so the output prompt appears twice before a usable
// name is given.
TEST_F(DialogueTest, NamesThatDoNotOpenAreAskedForAgain) {
  std::string missing = dir.file("missing.dem");
  Dialogue d = run_dialogue("1\n\n" + missing + "\n" + dir.path() + "\n" +
                            road + "\n" + dir.path() + "\n" + out + "\n");
  EXPECT_EQ(d.status, 0);
  const std::string again = "Please try again.\n\n";
  // Matched as one unbroken run of text, so the order of message, retry line and repeated prompt
  // is checked, and nothing may be printed in between.
  EXPECT_NE(d.out.find(std::string(kInputPrompt) + "**Cannot open**\n" +
                       again + kInputPrompt + "**Cannot open" + missing +
                       "**\n" + again + kInputPrompt + "**Cannot open" +
                       dir.path() + "**\n" + again + kInputPrompt +
                       "number_columns is:  2\n"),
            std::string::npos)
      << d.out;
  EXPECT_EQ(count(d.out, kOutputPrompt), 2u);
  EXPECT_FALSE(exists(missing)) << "an input name never creates a file";
  EXPECT_EQ(read_file(out).size(), 20u);
}

// 1e39 is a number but lies past the largest float, about 3.4e38, so it is refused like inf and
// nan. Text after the number, as in 2.5 m, is refused as well instead of being cut off.
TEST_F(DialogueTest, ScaleAnswerWithoutAFiniteNumberIsAskedForAgain) {
  Dialogue d = run_dialogue("metres\ninf\n1e39\n\n  \nnan\n2.5 m\n2.5\n" +
                            road + "\n" + out + "\n");
  EXPECT_EQ(d.status, 0);
  const std::string hint = "A number is needed, such as 1.0 or 0.3048.\n";
  std::string prompts = std::string(kBanner) + "\n";
  // Seven lines come before the good answer but only five hints are expected: the empty line and
  // the line of blanks are passed over without a hint or a new prompt.
  for (int i = 0; i < 5; ++i) prompts += kScalePrompt + hint;
  prompts += kScalePrompt + std::string("scale is:  2.5\n");
  EXPECT_EQ(d.out.substr(0, prompts.size()), prompts);
  EXPECT_NE(d.out.find("Colormap slope value: 2.50000\n"), std::string::npos);
}

// A decimal comma and a trailing unit are both refused, so 0,3048 is not taken as 0. The accepted
// 0.01 must then act as the decimal that was typed, not as the nearest float.
TEST_F(DialogueTest, ScaleIsOneNumberAndScalesAsTyped) {
  // 0.01 as a float is just below a hundredth: 100 would give 0 and 10000
  // would give 99.
  DemHeader h;
  h.columns = 2;
  h.rows = 3;
  write_file(road, dem_file_bytes(h, {100, 10000, 250, -300, 32512, 7}));
  Dialogue d = run_dialogue("0,3048\n1.0 m\n0.01\n" + road + "\n" + out + "\n");
  EXPECT_EQ(d.status, 0);
  // Only -300 is counted: times 0.01 it is -3, which is stored as 65533. 32512 is the highest
  // elevation that is still scaled, so it draws no message.
  EXPECT_EQ(d.err, "topoconv: " + out +
                       ": 1 sample wrapped modulo 65536 (the elevation times "
                       "the factor is outside 0 to 65535)\n");
  const std::string hint = "A number is needed, such as 1.0 or 0.3048.\n";
  const std::string prompts = std::string(kBanner) + "\n" + kScalePrompt +
                              hint + kScalePrompt + hint + kScalePrompt +
                              "scale is:  0.01\n";
  EXPECT_EQ(d.out.substr(0, prompts.size()), prompts);
  EXPECT_NE(d.out.find("Colormap slope value: 0.01000\n"), std::string::npos);
  // North row first: (250, 7), (10000, 32512), (100, -300).
  Bytes expected = {2, 0, 0, 0, 100, 0, 0x45, 0x01, 1, 0, 0xFD, 0xFF};
  Bytes t = trailer();
  expected.insert(expected.end(), t.begin(), t.end());
  EXPECT_EQ(read_file(out), expected);
}

TEST_F(DialogueTest, AnswersEndingInCrLfConvertAsPlainOnes) {
  Dialogue plain = run_dialogue("2\n" + road + "\n" + out + "\n");
  ASSERT_EQ(plain.status, 0);
  Bytes written = read_file(out);
  // The first output is removed so that the bytes compared below can only come from the second
  // run.
  ASSERT_TRUE(std::filesystem::remove(std::filesystem::u8path(out)));

  Dialogue crlf = run_dialogue("2\r\n" + road + "\r\n" + out + "\r\n");
  EXPECT_EQ(crlf.status, 0);
  EXPECT_EQ(crlf.err, "");
  EXPECT_EQ(crlf.out, plain.out);
  EXPECT_EQ(read_file(out), written);
  // A carriage return kept in the answer would become part of the file name on systems that allow
  // it there.
  EXPECT_FALSE(exists(out + "\r"));
}

// Input that runs out must end the run with status 1, not repeat a prompt for ever. The message
// names the answer that was being waited for, and no output file may appear, even when the input
// file had been read.
TEST_F(DialogueTest, EndOfInputStopsTheRunAndNamesTheMissingAnswer) {
  struct Case {
    std::string answers;
    const char* missing;
    const char* before;  // messages of the attempts that failed
  } cases[] = {
      {"", "the scale factor", ""},
      {"\n\n", "the scale factor", ""},
      {"2\n", "the input file name", ""},
      {"2\n\n", "the input file name",
       "topoconv: '': cannot open: No such file or directory\n"},
      {"2\n" + road + "\n", "the output file name", ""},
  };
  for (const Case& c : cases) {
    Dialogue d = run_dialogue(c.answers);
    EXPECT_EQ(d.status, 1) << c.answers;
    EXPECT_EQ(d.err, std::string(c.before) +
                         "topoconv: the input ended before " + c.missing +
                         " was given\n");
    EXPECT_EQ(d.out.find("Done"), std::string::npos);
    EXPECT_FALSE(exists(out));
  }
}

// The hard link is another name for the same file, so comparing the names as text would not notice
// it. Both the link and the input's own name are offered as output, hence two refusals, and the
// input must keep its bytes.
TEST_F(DialogueTest, OutputNamingTheInputFileIsRefused) {
  std::string link = dir.file("same.dem");
  ASSERT_TRUE(hard_link(road, link));
  Bytes before = read_file(road);
  Dialogue d = run_dialogue("1\n" + road + "\n" + link + "\n" + road + "\n" +
                            out + "\n");
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(count(d.out, "That is the input file, which would be destroyed.\n"
                         "Please try again.\n"),
            2u);
  EXPECT_NE(d.out.find("**Cannot open" + link + "**\n"), std::string::npos);
  EXPECT_EQ(read_file(road), before);
}

// The names before the directory is added are 64 and 154 characters long; one cut to a fixed
// length would miss the input or put the output elsewhere.
TEST_F(DialogueTest, LongNamesAreUsedWhole) {
  std::string name = dir.file(std::string(60, 'n') + ".dem");
  ASSERT_TRUE(hard_link(road, name));
  std::string long_out = dir.file(std::string(150, 'o') + ".bsq");
  Dialogue d = run_dialogue("1\n" + name + "\n" + long_out + "\n");
  EXPECT_EQ(d.status, 0) << d.out;
  EXPECT_EQ(read_file(long_out).size(), 20u);
}

// The header is reported with bytes past the end read as 0xFF, and the run then stops before the
// elevation range and the output prompt. That is why the older output must be untouched although
// its name is among the answers.
TEST_F(DialogueTest, InputThatEndsEarlyStopsAfterTheHeaderReport) {
  Bytes whole = read_file(road);
  write_file(out, Bytes{1, 2, 3});  // an older output stays as it was
  struct Case {
    std::size_t size;
    const char* report;
    const char* message;
  } cases[] = {
      {whole.size() - 1, kRoadReport,
       "the file ends early: a complete file needs 152 bytes, it has 151"},
      {whole.size() - 12, kRoadReport,
       "the file ends early: a complete file needs 152 bytes, it has 140"},
      {4 + 10, "number_columns is:  2\nnumber_rows is:  3\nmin_rows_cols is:  1\n"
               "basex_ut is:  16777215\nbasey_ut is:  16777215\n\n",
       "the file ends early: a complete file needs 152 bytes, it has 14"},
      {2, "Not a Microdem DEM file or serious error. \n"
          "number_columns is:  -1\nnumber_rows is:  -1\nmin_rows_cols is:  -2\n"
          "basex_ut is:  16777215\nbasey_ut is:  16777215\n\n",
       "the file ends early: its leading text has no end (a '*' after the "
       "first byte and three more bytes) in its 2 bytes"},
  };
  for (const Case& c : cases) {
    std::string cut = dir.file("cut.dem");
    write_file(cut, Bytes(whole.begin(), whole.begin() + c.size));
    Dialogue d = run_dialogue("1\n" + cut + "\n" + out + "\n");
    EXPECT_EQ(d.status, 1);
    EXPECT_NE(d.out.find(std::string(kInputPrompt) + c.report), std::string::npos)
        << d.out;
    EXPECT_EQ(d.out.find("elevrange"), std::string::npos);
    EXPECT_EQ(d.out.find("Input the name of the output"), std::string::npos);
    EXPECT_EQ(d.err, "topoconv: " + cut + ": " + c.message + "\n");
    EXPECT_EQ(read_file(out), (Bytes{1, 2, 3}));
  }
}

// With a count of zero or below, a file that stops after its header is complete. The run succeeds,
// reports the count as it stands, sign included, and writes only the trailer.
TEST_F(DialogueTest, CompleteFileWithoutSamplesGivesTheTrailerAlone) {
  for (std::int16_t rows : {0, -1}) {
    DemHeader h;
    h.columns = 5;
    h.rows = rows;
    write_file(road, dem_file_bytes(h, {}));
    Dialogue d = run_dialogue("1\n" + road + "\n" + out + "\n");
    EXPECT_EQ(d.status, 0);
    EXPECT_NE(d.out.find("\nnumber_rows is:  " + std::to_string(rows) +
                         "\nnumber_columns is:  5\n\n"),
              std::string::npos);
    EXPECT_EQ(read_file(out), trailer());
  }
}

// Odd input is converted all the same: the status stays 0, the closing text is shown and the
// output has its full size. Standard error is compared whole, so the order of two warnings matters
// as well as their singular and plural forms.
TEST_F(DialogueTest, WarningsGoToStandardErrorAndTheRunGoesOn) {
  const std::string wrapped = " wrapped modulo 65536 (the elevation times the "
                              "factor is outside 0 to 65535)\n";
  struct Case {
    const char* what;
    std::uint8_t check_byte;
    std::int16_t columns, rows;
    std::vector<std::int16_t> samples;
    const char* scale;
    std::string err;  // with IN and OUT for the two names
  } cases[] = {
      {"a wrong check byte", 0x0A, 2, 3, {10, 20, 30, 40, 50, 60}, "1",
       "topoconv: IN: not a MicroDEM DEM file: its check byte is 0x0A, not "
       "0x0D\n"},
      {"no columns", 0x0D, 0, 3, {}, "1",
       "topoconv: IN: the header gives 0 columns and 3 rows, so the output "
       "holds no samples\n"},
      {"a check byte of 0xFF and negative rows", 0xFF, 2, -4, {}, "1",
       "topoconv: IN: not a MicroDEM DEM file: its check byte is 0xFF, not "
       "0x0D\ntopoconv: IN: the header gives 2 columns and -4 rows, so the "
       "output holds no samples\n"},
      {"products past 65535 and below 0, elevations past the cut-off", 0x0D, 2,
       3, {10, 700, -3, 655, 32513, 32767}, "100",
       "topoconv: OUT: 2 samples" + wrapped +
           "topoconv: OUT: 2 elevations above 32512 were written as 0\n"},
      {"a negative factor; 32512 is no cut-off", 0x0D, 2, 3,
       {0, 5, -5, 32512, 32513, -32768}, "-1",
       "topoconv: OUT: 2 samples" + wrapped +
           "topoconv: OUT: 1 elevation above 32512 was written as 0\n"},
      {"-0.5 truncates to 0, -1 does not, and is written as 0", 0x0D, 2, 3,
       {-1, -2, 1, 2, 3, 4}, "0.5",
       "topoconv: OUT: 1 sample wrapped modulo 65536 (the elevation times the "
       "factor is outside 0 to 65535), and 1 of 0xFFFF was written as 0\n"},
      {"65535 written as 0", 0x0D, 1, 3, {65535 / 5, 1, 13107}, "5",
       "topoconv: OUT: 2 samples of 65535 (0xFFFF) were written as 0\n"},
      {"a factor of 65536 or more", 0x0D, 2, 3, {0, 1, -1, 2, 0, 0}, "1e9",
       "topoconv: OUT: 3 samples" + wrapped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DemHeader h;
    h.check_byte = c.check_byte;
    h.columns = c.columns;
    h.rows = c.rows;
    write_file(road, dem_file_bytes(h, c.samples));
    Dialogue d = run_dialogue(std::string(c.scale) + "\n" + road + "\n" + out + "\n");
    std::string want = c.err;
    // Puts the real path in place of the marker and keeps the colon. The search starts again from
    // the front each time and ends once no marker is left, which relies on the path not bringing
    // in the marker itself.
    for (std::size_t at; (at = want.find("IN:")) != std::string::npos;)
      want.replace(at, 2, road);
    for (std::size_t at; (at = want.find("OUT:")) != std::string::npos;)
      want.replace(at, 3, out);
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.err, want);
    EXPECT_NE(d.out.find(kClosing), std::string::npos);
    // The number of samples settles the size, so samples that wrapped or were written as 0 still
    // take their two bytes, and a DEM without samples leaves 8 bytes.
    EXPECT_EQ(read_file(out).size(), c.samples.size() * 2 + 8);
  }
}

// Writes to /dev/full fail with a full-disk error, so the run gets through the whole dialogue and
// fails only at the output. Where the device is absent the test is skipped.
TEST_F(DialogueTest, FailedWriteIsReportedWithoutDone) {
  if (!exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this machine";
  Dialogue d = run_dialogue("1\n" + road + "\n/dev/full\n");
  EXPECT_EQ(d.status, 1);
  EXPECT_EQ(d.err, "topoconv: /dev/full: cannot write: No space left on device\n");
  EXPECT_EQ(d.out.find("Done"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Whole runs on one thread or several

TEST(ThreadedRun, EveryThreadCountGivesTheDefinedBytes) {
  TempDir dir;
  std::string in = dir.file("in.dem"), out = dir.file("out.bsq");
  // Single samples, squares on either side of 64, and long thin shapes both ways with 4097 just
  // past 4096. The last has 4,095,000 samples.
  const std::pair<int, int> sizes[] = {{1, 1},    {7, 7},    {63, 63},
                                       {65, 65},  {4097, 3}, {3, 4097},
                                       {2100, 1950}};
  for (auto [columns, rows] : sizes) {
    for (float slope : {1.0f, 0.5f}) {
      PatternDem c(columns, rows, slope);
      ASSERT_TRUE(write_file(in, c.dem));
      for (int threads : {1, 2, 8}) {
        // Declared inside the loop so that it lasts for one run and is gone before the next count
        // is set.
        Threads t(threads);
        // The typed text has to name the same factor that the expected output was built with; 1
        // and 0.5 are both exact as floats.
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

// A pipe cannot be read at an offset, so asking for eight threads must still give the same bytes
// as a regular file would.
TEST(ThreadedRun, APipeIsReadFrontToBack) {
  TempDir dir;
  Fifo fifo(dir, "in.dem");
  std::string out = dir.file("out.bsq");
  ASSERT_TRUE(fifo.made());
  PatternDem c(700, 300, 1);
  Threads t(8);
  // The feeding runs on its own thread because opening a pipe waits for the other end, and 420,000
  // bytes of samples are more than a pipe usually holds at once.
  std::thread writer = fifo.feed(c.dem);
  Dialogue d = run_dialogue("1\n" + fifo.name() + "\n" + out + "\n");
  // Joined before the first assertion that can return: destroying a thread that is still joinable
  // ends the whole test program.
  writer.join();
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_TRUE(read_file(out) == c.output);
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

  Fifo fifo(dir, "in.dem");
  std::string out = dir.file("out.bsq");
  ASSERT_TRUE(fifo.made());
  // Cut in the middle of the third column, at an odd byte.
  for (std::size_t cut : {complete - 2 * 3000 * 2 - 1001, complete - 1}) {
    Bytes bytes(whole.begin(),
                whole.begin() + static_cast<std::ptrdiff_t>(cut));
    std::thread writer = fifo.feed(bytes);
    Dialogue d = run_dialogue("1\n" + fifo.name() + "\n" + out + "\n");
    writer.join();
    EXPECT_EQ(d.status, 1);
    // Both figures must be exact: the length the header calls for, and the bytes that really came
    // through the pipe, which are known only once it has run dry.
    EXPECT_EQ(d.err,
              "topoconv: " + fifo.name() + ": " +
                  ends_early(static_cast<std::int64_t>(complete),
                             static_cast<std::int64_t>(cut)) + "\n");
    EXPECT_EQ(d.out.find("elevrange"), std::string::npos);
    EXPECT_FALSE(exists(out)) << "no output file";
  }
}

}  // namespace
