// The built program with arguments: options, files, refusals and the exit
// status, against the dialogue's output for the same DEM and scale.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <csignal>
#include <filesystem>
#include <thread>

#include "command_line.h"
#include "demfile.h"
#include "run_program.h"
#include "support.h"

namespace {

// The path of the binary under test. The tests start it as a child process, so what they can check
// is its exit status, its output streams and the files it leaves.
const std::string kProgram = TOPOCONV_BINARY;
// Contents given to an output file before a run. A run that should not touch the file must leave
// these three bytes, so a truncated or half-written output shows up as a difference.
const Bytes kOld = {'o', 'l', 'd'};

// Two columns of three rows, column after column from the south.
const std::vector<std::int16_t> kRoad = {10, 20, 30, 40, 50, 60};

// The raster of kRoad times a whole factor: north row first.
Bytes road_raster(int factor) {
  // Builds the expected output by hand instead of calling the converter's own code. With factor 2
  // the first sample is kRoad[2] * 2 = 60 and the second kRoad[5] * 2 = 120, because the
  // northernmost row comes last in each DEM column.
  Bytes b;
  for (int row = 2; row >= 0; --row)
    for (int column = 0; column < 2; ++column) {
      // A column holds three values, so column * 3 + row finds the cell. The cast wraps negative
      // products to two's complement: 30 * -1 becomes 0xFFE2, stored as E2 FF.
      auto v = static_cast<std::uint16_t>(kRoad[column * 3 + row] * factor);
      b.push_back(static_cast<unsigned char>(v & 0xFF));
      b.push_back(static_cast<unsigned char>(v >> 8));
    }
  // The raster ends with a fixed trailer after the samples, so a comparison with this result also
  // checks that the program wrote it.
  Bytes t = trailer();
  b.insert(b.end(), t.begin(), t.end());
  return b;
}

// Gives each test its own folder with one good DEM, one good DEM whose name begins like an option,
// and several that must be refused. The tests name files relative to that folder, which is why the
// expected messages show bare names.
struct CommandLineTest : ::testing::Test {
  TempDir dir;
  void SetUp() override {
    // The same header object is changed step by step for the damaged files below, so the order of
    // the writes matters. Each field is put back before the next is spoiled, leaving one defect in
    // each file.
    DemHeader h = placed_header(2, 3);
    h.max_elevation = 60;
    h.min_elevation = 10;
    ASSERT_TRUE(write_file(dir.file("in.dem"), dem_file_bytes(h, kRoad)));
    ASSERT_TRUE(write_file(dir.file("-x.dem"), dem_file_bytes(h, kRoad)));
    Bytes cut = dem_file_bytes(h, kRoad);
    // The complete file is 152 bytes, of which the six 16-bit samples take 12. One byte fewer
    // leaves the last sample half there.
    cut.resize(cut.size() - 1);
    ASSERT_TRUE(write_file(dir.file("cut.dem"), cut));
    h.check_byte = 0x0A;
    ASSERT_TRUE(write_file(dir.file("bad.dem"), dem_file_bytes(h, kRoad)));
    // The valid check byte has to return here. Otherwise the next two files would be refused for
    // that byte and the grid size check would not be reached.
    h.check_byte = dem::kCheckByte;
    h.columns = 0;
    ASSERT_TRUE(write_file(dir.file("none.dem"), dem_file_bytes(h, {})));
    h.columns = 2;
    h.rows = -3;
    ASSERT_TRUE(write_file(dir.file("negative.dem"), dem_file_bytes(h, {})));
#ifndef _WIN32
    // An ordinary-looking name in the test folder that leads to a device. It lets the --hdr case
    // ask for null.hdr beside it without trying to create anything in /dev.
    ASSERT_EQ(symlink("/dev/null", dir.file("null.bsq").c_str()), 0);
#endif
  }
  // Runs the program inside the test folder. Standard input is the null device unless a name is
  // given, so a run that reads it by mistake meets the end of input at once instead of waiting for
  // a terminal.
  Ran run(const std::vector<std::string>& args,
          const std::string& stdin_name = kNullDevice) {
    Launch l;
    l.args = args;
    l.dir = dir.path();
    l.stdin_path = stdin_name;
    return run_program(kProgram, l);
  }
};

// One table drives success, usage errors (status 2) and failed runs (status 1). Each row states
// where the raster must appear, and the loop also checks that it appears nowhere else.
TEST_F(CommandLineTest, ArgumentListsGiveTheirStatusMessageAndOutput) {
  // A usage error prints its message and then this hint. A failed run prints its message without
  // the hint, since the arguments themselves were well formed.
  const std::string usage = "topoconv: 'topoconv --help' shows the usage\n";
  enum Where { kNothing, kFile, kStdout };
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first_err;  // the first line of standard error
    Where where;            // where the raster goes, if anywhere
    // The factor matters only when a raster is expected; rows that expect none give 0.
    int factor;
    bool dem_on_stdin;
  } cases[] = {
      {{"in.dem", "out.bsq"}, 0, "", kFile, 1, false},
      {{"-s", "2", "in.dem", "out.bsq"}, 0, "", kFile, 2, false},
      {{"-s2", "in.dem", "out.bsq"}, 0, "", kFile, 2, false},
      {{"--scale=2", "in.dem", "out.bsq"}, 0, "", kFile, 2, false},
      {{"--scale", " 0x3 ", "in.dem", "out.bsq"}, 0, "", kFile, 3, false},
      {{"--sc=2", "in.dem", "out.bsq"}, 0, "", kFile, 2, false},
      {{"in.dem", "out.bsq", "-qs", "-1"}, 0, "", kFile, -1, false},
      {{"--", "-x.dem", "out.bsq"}, 0, "", kFile, 1, false},
      {{"-", "out.bsq"}, 0, "", kFile, 1, true},
      {{"-s", "2", "in.dem", "-"}, 0, "", kStdout, 2, false},
      {{"-", "-"}, 0, "", kStdout, 1, true},
      // Usage errors.
      {{"in.dem"}, 2, "topoconv: the OUTPUT file is missing after 'in.dem'",
       kNothing, 0, false},
      {{"-v"}, 2, "topoconv: an INPUT and an OUTPUT file are needed",
       kNothing, 0, false},
      {{"in.dem", "out.bsq", "x"}, 2,
       "topoconv: one INPUT and one OUTPUT file are needed, not 3: 'x' is one "
       "too many",
       kNothing, 0, false},
      {{"-x", "in.dem", "out.bsq"}, 2, "topoconv: unknown option '-x'",
       kNothing, 0, false},
      {{"-vx", "in.dem", "out.bsq"}, 2, "topoconv: unknown option '-x'",
       kNothing, 0, false},
      {{"--output", "in.dem", "out.bsq"}, 2,
       "topoconv: unknown option '--output'", kNothing, 0, false},
      {{"--ver", "in.dem", "out.bsq"}, 2,
       "topoconv: option '--ver' is ambiguous (--verbose, --version)",
       kNothing, 0, false},
      {{"--hdr=yes", "in.dem", "out.bsq"}, 2,
       "topoconv: option '--hdr' takes no value", kNothing, 0, false},
      {{"in.dem", "out.bsq", "-s"}, 2,
       "topoconv: option '-s' (--scale) needs a value", kNothing, 0, false},
      {{"in.dem", "out.bsq", "--nodata"}, 2,
       "topoconv: option '--nodata' needs a value", kNothing, 0, false},
      // A DEM without voids: the same bytes, whatever the no-data value.
      {{"--nodata", "-32768", "in.dem", "out.bsq"}, 0, "", kFile, 1, false},
      {{"--nodata=65535", "-s", "2", "in.dem", "out.bsq"}, 0, "", kFile, 2, false},
      {{"--hdr", "in.dem", "-"}, 2,
       "topoconv: --hdr needs an OUTPUT file with a name, not -", kNothing, 0,
       false},
      // Runs that fail.
      {{"--", "-v", "out.bsq"}, 1,
       "topoconv: -v: cannot open: No such file or directory", kNothing, 0,
       false},
      {{"in.dem", "in.dem"}, 1,
       "topoconv: in.dem: cannot open: that is the input file, which would be "
       "destroyed",
       kNothing, 0, false},
      {{"cut.dem", "out.bsq"}, 1,
       "topoconv: cut.dem: the file ends early: a complete file needs 152 "
       "bytes, it has 151",
       kNothing, 0, false},
      {{"bad.dem", "out.bsq"}, 1,
       "topoconv: bad.dem: not a MicroDEM DEM file: its check byte is 0x0A, "
       "not 0x0D",
       kNothing, 0, false},
      {{"none.dem", "out.bsq"}, 1,
       "topoconv: none.dem: the header gives 0 columns and 3 rows; a grid "
       "needs at least one of each",
       kNothing, 0, false},
      {{"negative.dem", "out.bsq"}, 1,
       "topoconv: negative.dem: the header gives 2 columns and -3 rows; a "
       "grid needs at least one of each",
       kNothing, 0, false},
  };
  // Copied into a vector so that the POSIX rows and the rows generated from lists of bad values
  // can join the fixed ones.
  std::vector<Case> all(std::begin(cases), std::end(cases));
#ifndef _WIN32
  // The standard streams by name, and a name that leads to a device.
  all.push_back({{"in.dem", "/dev/stdout"}, 1,
                 "topoconv: /dev/stdout: cannot open: that is the program's standard "
                 "output",
                 kNothing, 0, false});
  // Standard input is in.dem in this row, so /dev/stdin as the output is the very file being read,
  // reached by another name.
  all.push_back({{"-", "/dev/stdin"}, 1,
                 "topoconv: /dev/stdin: cannot open: that is the input file, which "
                 "would be destroyed",
                 kNothing, 0, true});
  // A header beside a device would be a file in /dev.
  all.push_back({{"--hdr", "in.dem", "null.bsq"}, 1,
                 "topoconv: null.bsq: cannot write a header beside it: it is not a "
                 "regular file",
                 kNothing, 0, false});
#endif
  // 65536 and -32769 lie just outside the two accepted ranges. The others are not plain whole
  // numbers or are far too large; 0x10 is refused here although a scale factor may be hexadecimal.
  for (const char* n : {"65536", "-32769", "1.5", "", "0x10", "-", "99999999999999"})
    all.push_back({{"--nodata", n, "in.dem", "out.bsq"}, 2,
                   "topoconv: the no-data value '" + std::string(n) +
                       "' is not a whole number from -32768 to 32767 (signed "
                       "samples) or 0 to 65535 (unsigned)",
                   kNothing, 0, false});
  // A decimal comma, text after the number and an empty value are refused, and so are values that
  // are not finite. 1e39 is an ordinary double but exceeds the largest float, about 3.4e38.
  for (const char* factor : {"0,3048", "inf", "nan", "1e39", "", "2 m"})
    all.push_back({{"-s", factor, "in.dem", "out.bsq"}, 2,
                   "topoconv: the scale factor '" + std::string(factor) +
                       "' is not one number such as 1.0 or 0.3048",
                   kNothing, 0, false});

  for (const Case& c : all) {
    std::string line;
    // The brackets keep empty arguments and those with spaces visible in the trace of a failing
    // row.
    for (const std::string& a : c.args) line += " [" + a + "]";
    SCOPED_TRACE(line);
    std::string out = dir.file("out.bsq");
    // The sentinel is written again for each row, because an earlier successful row has replaced
    // it with a raster.
    ASSERT_TRUE(write_file(out, kOld));
    Ran r = run(c.args, c.dem_on_stdin ? dir.file("in.dem") : kNullDevice);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.first_err_line(), c.first_err);
    // For the two failing statuses the whole of standard error is compared, so an extra line fails
    // the test. A successful row has only its first line checked, which must be empty.
    if (c.status == 2) {
      EXPECT_EQ(r.err, c.first_err + "\n" + usage);
    } else if (c.status == 1) {
      EXPECT_EQ(r.err, c.first_err + "\n");
    }
    // Where the raster goes to standard output, or nowhere, out.bsq must still hold the sentinel.
    // Standard output is checked the same way in the next statement, so a raster sent to both
    // places is caught.
    EXPECT_EQ(read_file(out), c.where == kFile ? road_raster(c.factor) : kOld);
    EXPECT_EQ(text(r.out),
              c.where == kStdout ? road_raster(c.factor) : Bytes{});
  }
  // The refused --hdr run must not have left a header beside the link to the device.
  EXPECT_FALSE(exists(dir.file("null.hdr")));
}

// A stream that is no DEM may never end: the leading text must end where
// the GDAL driver looks for it, within the first 64 KiB.
TEST_F(CommandLineTest, ALeadingTextMustEndWithinTheFirst64KiB) {
  const std::string refused =
      "not a MicroDEM DEM file: its leading text does not end within its "
      "first 65536 bytes";
  // A DEM whose text has its '*' at the given offset.
  auto with_marker_at = [](std::size_t at) {
    // The leading text is the filler, the '*' and three more bytes, so it ends at offset at + 4.
    // The binary header follows directly.
    Bytes text(at, 'y');
    text.push_back('*');
    text.insert(text.end(), {'a', 'b', 'c'});
    DemHeader h;
    h.columns = 2;
    h.rows = 3;
    Bytes header = dem::encode_header(h);
    text.insert(text.end(), header.begin(), header.end());
    for (std::int16_t v : kRoad) {
      text.push_back(static_cast<unsigned char>(v & 0xFF));
      text.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
    }
    return text;
  };
  // The two sides of the limit: 65532 + 4 = 65536 bytes is the longest text accepted, and 65533 +
  // 4 = 65537 is one byte too long.
  ASSERT_TRUE(write_file(dir.file("last.dem"), with_marker_at(65532)));
  ASSERT_TRUE(write_file(dir.file("late.dem"), with_marker_at(65533)));
  // There is no '*' at all here, and the file is longer than 65536 bytes, so the limit is reached
  // before the end of the file.
  ASSERT_TRUE(write_file(dir.file("text.dem"), Bytes(70000, 'y')));
  struct Case {
    std::vector<std::string> args;
    std::string stdin_name;
    int status;
    std::string err;
  };
#ifdef _WIN32
  // Zeros, far more than the program may read, that it leaves unread.
  Fifo fifo(dir, "zeros");
  const std::string zeros_name = fifo.name();
  std::thread zeros = fifo.feed(Bytes(std::size_t{16} << 20, 0));
#else
  // Only the name is needed for the table; the pipe itself is made after it, before any run
  // starts.
  const std::string zeros_name = dir.file("zeros");
#endif
  std::vector<Case> cases = {
      {{"last.dem", "out.bsq"}, kNullDevice, 0, ""},
      {{"late.dem", "out.bsq"}, kNullDevice, 1, "topoconv: late.dem: " + refused + "\n"},
      {{"text.dem", "out.bsq"}, kNullDevice, 1, "topoconv: text.dem: " + refused + "\n"},
      {{"-", "out.bsq"}, zeros_name, 1,
       "topoconv: standard input: " + refused + "\n"},
  };
#ifndef _WIN32
  // A pipe of zeros that ends only when its reader has gone.
  ASSERT_EQ(mkfifo(dir.file("zeros").c_str(), 0600), 0);
  // Once the program has gone, writing to the pipe raises SIGPIPE, which would end the test
  // process. Ignored, it becomes a failed write, and that is what stops the loop below.
  std::signal(SIGPIPE, SIG_IGN);
  // Opening a FIFO for writing blocks until a reader opens it. That happens in the last case, so
  // the writer needs its own thread while the earlier cases run.
  std::thread zeros([&] {
    int fd = ::open(dir.file("zeros").c_str(), O_WRONLY);
    static const char block[65536] = {};
    // Zeros contain no '*', and the stream has no end of its own. A program that read on in search
    // of the marker would never finish, so the run's return shows that it stopped by itself.
    while (fd >= 0 && ::write(fd, block, sizeof block) > 0) {
    }
    if (fd >= 0) ::close(fd);
  });
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ASSERT_TRUE(write_file(dir.file("out.bsq"), kOld));
    Ran r = run(c.args, c.stdin_name);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read_file(dir.file("out.bsq")), c.status == 0 ? road_raster(1) : kOld);
  }
  // A std::thread must be joined before it is destroyed, or the process terminates. The join
  // returns because the program's exit closes the reading end and the next write fails.
  zeros.join();
}

// A pipe gives no size and cannot be mapped: the DEM is read front to
// back, and a pipe cut short is no complete DEM.
TEST_F(CommandLineTest, ADemPipedInIsConvertedAndOneCutShortIsNot) {
  Bytes dem = read_file(dir.file("in.dem"));
  Launch l;
  l.dir = dir.path();
  l.args = {"-s", "2", "-", "-"};
  l.input = std::string(dem.begin(), dem.end());
  Ran r = run_program(kProgram, l);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(text(r.out), road_raster(2));
  // The same bytes less the last one: 151 where the header calls for 152. The shortfall can be
  // known only when the pipe ends, as there is no file size to ask for beforehand.
  l.input->pop_back();
  r = run_program(kProgram, l);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "topoconv: standard input: " + ends_early(152, 151) + "\n");
  // Nothing of the raster may have been sent by then; a reader further down a pipeline could not
  // take it back.
  EXPECT_EQ(r.out, "");
}

// Help is given with status 0 even if an unknown option follows it, an INPUT stands without an
// OUTPUT, or the option is shortened to --he.
TEST_F(CommandLineTest, HelpAndVersionGoToStandardOutput) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"--help", "--bogus"},
        {"in.dem", "--he"}}) {
    Ran r = run(args);
    EXPECT_EQ(r.status, 0);
    // rfind with start position 0 can match only at the beginning, so this asks whether the text
    // starts with the usage line; the rest of the help is free to change.
    EXPECT_EQ(r.out_text().rfind("Usage: topoconv [OPTIONS] INPUT OUTPUT\n", 0), 0u)
        << r.out;
    EXPECT_EQ(r.err, "");
  }
  Ran r = run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out_text(), std::string("topoconv ") + TOPOCONV_VERSION + "\n");
  EXPECT_FALSE(exists(dir.file("out.bsq")));
}

// Runs the same conversion three ways: by the dialogue, with arguments, and with arguments and -q.
// The dialogue's raster is the reference for the other two, so a difference in how the scale text
// is parsed or applied shows up as different bytes.
TEST_F(CommandLineTest, OutputEqualsTheDialoguesForTheSameScale) {
  // Negative, zero, the cut-off and above it, and the extremes.
  DemHeader h;
  h.columns = 3;
  h.rows = 4;
  write_file(dir.file("mixed.dem"),
             dem_file_bytes(h, {-32768, -300, -1, 0, 1, 7, 100, 10000, 32512,
                                32513, 32767, 251}));
  // The factors cover a negative one, hexadecimal and exponent notation, fractions, and 65537,
  // which takes even an elevation of 1 beyond 16 bits.
  for (const char* scale : {"1", "0.01", "-2", "3.28084", "0x10", "1e-3",
                            "0.3048", "65537"}) {
    SCOPED_TRACE(scale);
    std::string answers = dir.file("answers");
    // Without arguments the program asks its questions on standard input. The answers are, in
    // order, the scale factor, the input and the output, one to a line.
    write_file(answers, text(std::string(scale) + "\nmixed.dem\nd.bsq\n"));
    Launch l;
    l.dir = dir.path();
    l.stdin_path = answers;
    Ran dialogue = run_program(kProgram, l);
    ASSERT_EQ(dialogue.status, 0) << dialogue.err;
    Ran command = run({"-s", scale, "mixed.dem", "c.bsq"});
    ASSERT_EQ(command.status, 0) << command.err;
    // The same warnings, but for the output's name; -q leaves them out.
    std::string warned = dialogue.err;
    // Both names have five characters and the new one does not contain the old, so each pass
    // removes one occurrence and the loop ends.
    for (std::size_t at; (at = warned.find("d.bsq")) != std::string::npos;)
      warned.replace(at, 5, "c.bsq");
    // Guards the comparison of warnings below: if the dialogue had warned of nothing, two empty
    // texts would match and prove little.
    EXPECT_NE(warned, "");
    EXPECT_EQ(command.out, "");
    EXPECT_EQ(command.err, warned);
    Ran quiet = run({"-q", "-s", scale, "mixed.dem", "q.bsq"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out + quiet.err, "");
    EXPECT_EQ(read_file(dir.file("q.bsq")), read_file(dir.file("d.bsq")));
    EXPECT_EQ(read_file(dir.file("c.bsq")), read_file(dir.file("d.bsq")));
    // Twelve samples of two bytes and the 8-byte trailer make 32 bytes. This also rules out that
    // the files above were equal only because they were empty or missing.
    EXPECT_EQ(read_file(dir.file("c.bsq")).size(), 2u * 12 + 8);
  }
}

// The header report normally goes to standard output, apart from the notes on standard error. When
// the raster takes standard output, the report moves to standard error ahead of the notes, so that
// no text gets mixed into the samples.
TEST_F(CommandLineTest, VerboseReportGoesToStandardErrorWhenTheRasterIsOnStandardOutput) {
  const std::string report =
      "number_columns is:  2\nnumber_rows is:  3\nmin_rows_cols is:  1\n"
      "basex_ut is:  500000\nbasey_ut is:  4000000\n\n"
      "x_spacing is:  30\ny_spacing is:  40\nutm_zone is:  17\n";
  // What is assumed of the placement, on standard error.
  const std::string placed =
      "topoconv: in.dem: UTM zone 17, northern hemisphere, assumed: the "
      "header holds none (--south for the southern)\n";
  Ran named = run({"-v", "in.dem", "out.bsq"});
  EXPECT_EQ(named.status, 0);
  EXPECT_EQ(named.out_text(), report);
  EXPECT_EQ(named.err, placed);
  Ran streamed = run({"--verbose", "in.dem", "-"});
  EXPECT_EQ(streamed.status, 0);
  EXPECT_EQ(text(streamed.out), road_raster(1));
  EXPECT_EQ(streamed.err, report + placed);
  // With --south the hemisphere is no longer an assumption, and the note has to say where it came
  // from.
  Ran south = run({"-v", "--south", "in.dem", "out.bsq"});
  EXPECT_EQ(south.err,
            "topoconv: in.dem: UTM zone 17, southern hemisphere, as --south "
            "says\n");
  // A datum the header names none of, or one GDAL's ENVI reader has no
  // name for.
  for (const char* datum : {"     ", "ED50 "}) {
    DemHeader h;
    h.columns = 2;
    h.rows = 3;
    h.x_spacing = h.y_spacing = 30;
    h.utm_zone = 31;
    // Datum names are padded with blanks to five characters. All blanks count as no name, while
    // 'ED50 ' is quoted in the message without its padding.
    h.datum = datum;
    ASSERT_TRUE(write_file(dir.file("ed.dem"), dem_file_bytes(h, kRoad)));
    Ran r = run({"-v", "ed.dem", "out.bsq"});
    EXPECT_EQ(r.err,
              "topoconv: ed.dem: UTM zone 31, northern hemisphere, assumed: the "
              "header holds none (--south for the southern)\n"
              "topoconv: ed.dem: datum WGS 84, assumed: the header names " +
                  std::string(datum[0] == ' ' ? "none"
                                              : "'ED50', not WGS84, NAD83 or NAD27") +
                  "\n");
  }
}

TEST_F(CommandLineTest, StandardOutputThatCannotBeWritten) {
  // Writes to /dev/full fail with "No space left on device", which gives a repeatable write error
  // without filling a disk.
  if (!exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this machine";
  // The raster there: the conversion failed.
  Launch l;
  l.dir = dir.path();
  l.args = {"in.dem", "-"};
  l.out = Stream::file("/dev/full");
  Ran r = run_program(kProgram, l);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "topoconv: standard output: cannot write: No space left on device\n");
  // Closed, it cannot be the raster's place, nor may a file opened take it.
  l.out = Stream::closed();
  // POSIX gives a newly opened file the lowest free descriptor. With standard output closed, that
  // could be descriptor 1, and the raster would then go into whatever file the program had opened
  // first.
  r = run_program(kProgram, l);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "topoconv: standard output: cannot open: it is closed\n");
  // Only the report there: the named output is complete all the same.
  for (Stream s : {Stream::file("/dev/full"), Stream::closed()}) {
    l.args = {"-v", "in.dem", "out.bsq"};
    l.out = s;
    r = run_program(kProgram, l);
    // The report is a side product: failing to show it gives a warning but leaves the status at 0,
    // unlike the lost raster above.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "topoconv: in.dem: UTM zone 17, northern hemisphere, assumed: the "
              "header holds none (--south for the southern)\n"
              "topoconv: standard output: cannot write; the header report was "
              "not shown in full\n");
    // With standard output closed, out.bsq could have become descriptor 1 and received the report
    // text. Comparing every byte shows that it did not.
    EXPECT_EQ(read_file(dir.file("out.bsq")), road_raster(1));
  }
}

TEST_F(CommandLineTest, TerminalIsNoPlaceForTheRaster) {
#ifdef _WIN32
  GTEST_SKIP() << "a pseudo-terminal; windows_test runs the program in a console";
#else
  Launch l;
  l.dir = dir.path();
  l.args = {"in.dem", "-"};
  // A pseudo-terminal takes the place of standard output, so the program finds a real terminal
  // there and must refuse before it sends any binary data.
  l.out = Stream::terminal();
  Ran r = run_program(kProgram, l);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "topoconv: standard output: it is a terminal; send the raster to a "
            "file or a pipe\n");
  EXPECT_EQ(r.out, "");
#endif
}

TEST_F(CommandLineTest, LargeGridShowsProgressOnATerminalAndErasesIt) {
#ifdef _WIN32
  GTEST_SKIP() << "a pseudo-terminal; windows_test runs the program in a console";
#else
  DemHeader h;
  h.columns = 2048;
  h.rows = 2048;
  std::string large = dir.file("large.dem");
  // With no samples given this is the header alone. The resize then appends 2 * 2048 * 2048 =
  // 8388608 zero bytes, a grid of elevations 0, which is large enough for progress to be shown.
  Bytes bytes = dem_file_bytes(h, {});
  bytes.resize(bytes.size() + 2u * 2048 * 2048);
  ASSERT_TRUE(write_file(large, bytes));
  Launch l;
  l.dir = dir.path();
  l.args = {"large.dem", "out.bsq"};
  l.err = Stream::terminal();
  Ran r = run_program(kProgram, l);
  EXPECT_EQ(r.status, 0);
  // The carriage return goes back to the start of the line and ESC [K erases what is left of it,
  // so a shorter text leaves no remains of a longer one.
  EXPECT_NE(r.err.find("\rtopoconv: out.bsq: 50% written\033[K"),
            std::string::npos);
  const std::string last = "\rtopoconv: out.bsq: 100% written\033[K\r\033[K";
  // Without this check a shorter output would make the unsigned subtraction below wrap around, and
  // substr would throw instead of the test reporting a failure.
  ASSERT_GE(r.err.size(), last.size());
  // The erasing sequence must be the very last output, so that the shell's prompt starts on an
  // empty line.
  EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last);
  EXPECT_EQ(read_file(dir.file("out.bsq")).size(), 2u * 2048 * 2048 + 8);

  l.args = {"-q", "large.dem", "out.bsq"};
  r = run_program(kProgram, l);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Not a terminal: nothing either.
  l.args = {"large.dem", "out.bsq"};
  l.err = Stream::pipe();
  r = run_program(kProgram, l);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
#endif
}

TEST_F(CommandLineTest, TheProgressLineIsGoneBeforeAnythingElseIsShown) {
#ifdef _WIN32
  GTEST_SKIP() << "a pseudo-terminal; windows_test runs the program in a console";
#else
  Launch l;
  l.dir = dir.path();
  l.err = Stream::terminal();
  // The report goes out between reading and writing: the reading line is
  // erased before it.
  DemHeader h;
  h.columns = 2048;
  h.rows = 2048;
  Bytes bytes = dem_file_bytes(h, {});
  bytes.resize(bytes.size() + 2u * 2048 * 2048);
  ASSERT_TRUE(write_file(dir.file("large.dem"), bytes));
  l.args = {"-v", "large.dem", "out.bsq"};
  Ran r = run_program(kProgram, l);
  EXPECT_EQ(r.status, 0);
  // The match runs across the join between the two phases: the reading line is drawn, erased, and
  // followed at once by the first writing line. The report itself is on standard output and so
  // does not appear in between.
  EXPECT_NE(r.err.find("\rtopoconv: large.dem: reading\033[K\r\033[K"
                       "\rtopoconv: out.bsq: 1% written"),
            std::string::npos)
      << r.err;
  // A large file that holds a small grid: read with a progress line,
  // written without one, and the line is gone at the end.
  h.columns = 16;
  h.rows = 16;
  bytes = dem_file_bytes(h, std::vector<std::int16_t>(256, 7));
  // Nine MiB of zeros follow a grid of 16 * 16 samples. Reading depends on the size of the file
  // and writing on that of the grid, so only the first should show progress.
  bytes.resize(bytes.size() + (std::size_t{9} << 20));
  ASSERT_TRUE(write_file(dir.file("small.dem"), bytes));
  l.args = {"small.dem", "out.bsq"};
  r = run_program(kProgram, l);
  EXPECT_EQ(r.status, 0);
  // Full equality, not a search: a writing line for the 520-byte raster, or a line left standing,
  // would fail it.
  EXPECT_EQ(r.err, "\rtopoconv: small.dem: reading\033[K\r\033[K");
#endif
}

// ---------------------------------------------------------------------------
// The ENVI header beside the raster

struct HeaderFiles : ::testing::Test {
  // Must stay declared before the two names below, whose initialisers use it; members are
  // initialised in the order of their declaration.
  TempDir dir;
  std::string raster = dir.file("out.bsq");
  std::string header = dir.file("out.hdr");
  void SetUp() override {
    DemHeader h = placed_header(2, 3);
    ASSERT_TRUE(write_file(dir.file("in.dem"),
                           dem_file_bytes(h, {10, 20, 30, 40, 50, 60})));
    h.check_byte = 0x0A;
    ASSERT_TRUE(write_file(dir.file("bad.dem"),
                           dem_file_bytes(h, {10, 20, 30, 40, 50, 60})));
  }
  /// Names in the folder besides the DEMs, the raster and the header.
  std::vector<std::string> others() const {
    // The leading :: is needed, since the member function hides the free one of the same name.
    // What remains in the list is anything a run left behind, such as a temporary file.
    return ::others(dir, {"in.dem", "bad.dem", "out.bsq", "out.hdr"});
  }
  Ran run(const std::vector<std::string>& args) {
    Launch l;
    l.args = args;
    l.dir = dir.path();
    return run_program(kProgram, l);
  }
};

TEST_F(HeaderFiles, WrittenBesideTheRasterReplacingAnOlderOne) {
  ASSERT_TRUE(write_file(header, {'o', 'l', 'd'}));
  Ran r = run({"--hdr", "-s", "0.5", "in.dem", "out.bsq"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  Bytes text = read_file(header);
  // The whole header is compared. The map position is the raster's north-west corner, so its
  // northing is 4000000 + 3 rows * 40 = 4000120. The central meridian of zone 17 is 17 * 6 - 183 =
  // -81. Data type 12 is ENVI's unsigned 16-bit type.
  EXPECT_EQ(std::string(text.begin(), text.end()),
            "ENVI\ndescription = {in.dem, elevations times 0.5}\n"
            "samples = 2\nlines = 3\nbands = 1\nheader offset = 0\n"
            "file type = ENVI Standard\ndata type = 12\ninterleave = bsq\n"
            "byte order = 0\n"
            "map info = {UTM, 1, 1, 500000, 4000120, 30, 40, 17, North, "
            "WGS-84}\n"
            "coordinate system string = {PROJCS[\"WGS_1984_UTM_Zone_17N\","
            "GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID["
            "\"WGS_1984\",6378137.0,298.257223563]],PRIMEM[\"Greenwich\",0.0],"
            "UNIT[\"Degree\",0.0174532925199433]],"
            "PROJECTION[\"Transverse_Mercator\"],"
            "PARAMETER[\"False_Easting\",500000.0],"
            "PARAMETER[\"False_Northing\",0.0],"
            "PARAMETER[\"Central_Meridian\",-81.0],"
            "PARAMETER[\"Scale_Factor\",0.9996],"
            "PARAMETER[\"Latitude_Of_Origin\",0.0],UNIT[\"Meter\",1.0]]}\n");
  EXPECT_EQ(read_file(raster).size(), 2u * 6 + 8);
  // A raster name without an extension has .hdr added, where out.bsq had its extension replaced.
  r = run({"--hdr", "in.dem", "raw"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(exists(dir.file("raw.hdr")));
}

// Voids written as the no-data value, which the header declares; a cell
// of -1 stays one; a product equal to the value is told of, as it will read
// as missing. A value the samples' type cannot hold leaves both older files.
TEST_F(HeaderFiles, TheNoDataValueTakesTheVoidsAndIsDeclared) {
  // Columns from the south: (-1, 32767, 5) and (32513, -2, 20).
  DemHeader h = placed_header(2, 3);
  ASSERT_TRUE(write_file(dir.file("voids.dem"),
                         dem_file_bytes(h, {-1, 32767, 5, 32513, -2, 20})));
  Ran r = run({"--hdr", "--nodata", "-32768", "voids.dem", "out.bsq"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "topoconv: out.bsq: 2 elevations above 32512 were written as "
                   "-32768, the no-data value\n");
  // North row first: 5 and 20, then the void 32767 as 00 80 and -2 as FE FF, then -1 as FF FF and
  // the void 32513 as 00 80. The cell of -1 is not taken for a void.
  Bytes want = {5, 0, 20, 0, 0, 0x80, 0xFE, 0xFF, 0xFF, 0xFF, 0, 0x80};
  Bytes t = trailer();
  want.insert(want.end(), t.begin(), t.end());
  EXPECT_EQ(read_file(raster), want);
  const Bytes written = read_file(header);
  const std::string hdr(written.begin(), written.end());
  // Data type 2 is signed 16-bit: the negative no-data value, declared below, could not be read
  // back from unsigned samples.
  EXPECT_NE(hdr.find("\ndata type = 2\n"), std::string::npos) << hdr;
  EXPECT_NE(hdr.find("\ndata ignore value = -32768\n"), std::string::npos) << hdr;

  // Doubling turns the cell of -1 into -2, the no-data value itself, hence the one sample in the
  // second warning. The cell of -2 becomes -4, and the two voids are counted apart.
  r = run({"--hdr", "--nodata", "-2", "-s", "2", "voids.dem", "out.bsq"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "topoconv: out.bsq: 2 elevations above 32512 were written as "
                   "-2, the no-data value\n"
                   "topoconv: out.bsq: 1 sample is -2, the no-data value, and "
                   "will read as missing\n");

  const Bytes old = {'o', 'l', 'd'};
  ASSERT_TRUE(write_file(header, old));
  ASSERT_TRUE(write_file(raster, old));
  // 20 * 2000 = 40000 fits in 16 bits only as unsigned, while -32768 needs signed samples. No
  // single data type can describe both, so the run is refused.
  r = run({"--hdr", "--nodata", "-32768", "-s", "2000", "voids.dem", "out.bsq"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "topoconv: out.hdr: cannot declare the no-data value -32768: "
                   "some samples are above 32767, and signed samples are -32768 "
                   "to 32767; give a --nodata from 0 to 65535; out.bsq and "
                   "out.hdr are left as they were\n");
  EXPECT_EQ(read_file(header), old);
  EXPECT_EQ(read_file(raster), old);
  // voids.dem is this test's own input and not on the fixture's list of expected names. Anything
  // more here would be a leftover of the refused run.
  EXPECT_EQ(others(), std::vector<std::string>{"voids.dem"});
  // The opposite conflict: 40000 needs unsigned samples, but the grid holds -1 and -2.
  r = run({"--hdr", "--nodata", "40000", "voids.dem", "out.bsq"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.first_err_line(),
            "topoconv: out.hdr: cannot declare the no-data value 40000: some "
            "samples are below 0, and unsigned samples are 0 to 65535; give a "
            "--nodata from -32768 to 32767; out.bsq and out.hdr are left as they were");
}

TEST_F(HeaderFiles, FailedRunLeavesBothOlderFiles) {
  const Bytes old = {'o', 'l', 'd'};
  ASSERT_TRUE(write_file(header, old));
  ASSERT_TRUE(write_file(raster, old));
  Ran r = run({"--hdr", "bad.dem", "out.bsq"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(header), old);
  EXPECT_EQ(read_file(raster), old);
}

// Each case puts something in the header's place that must not be overwritten. The raster has to
// keep its old bytes, so the header's name must be checked before the raster is replaced.
TEST_F(HeaderFiles, HeaderThatCannotBeWrittenIsFoundBeforeTheRaster) {
  const Bytes old = {'o', 'l', 'd'};
  ASSERT_TRUE(write_file(raster, old));
  // Another name for a file: a symbolic link, or on Windows, where those
  // are an administrator's, a hard link.
  static void (*const another_name)(const std::string&, const std::string&) =
      [](const std::string& existing, const std::string& name) {
#ifdef _WIN32
        EXPECT_TRUE(hard_link(existing, name));
#else
        // The link holds the bare file name, which is resolved from the folder the link is in;
        // both names are in the test folder.
        EXPECT_EQ(symlink(std::filesystem::path(existing).filename().c_str(), name.c_str()), 0);
#endif
      };
  struct Case {
    // A plain function pointer accepts only lambdas that capture nothing. They can still call
    // another_name because it is static.
    void (*make)(const std::string& dir);
    std::string message;
  } cases[] = {
      {[](const std::string& d) {
         std::filesystem::create_directory(std::filesystem::u8path(d + "/out.hdr"));
       },
       "cannot open: Is a directory"},
      {[](const std::string& d) { another_name(d + "/in.dem", d + "/out.hdr"); },
       "cannot open: that is the input file, which would be destroyed"},
      {[](const std::string& d) { another_name(d + "/out.bsq", d + "/out.hdr"); },
       "cannot open: that is the raster itself"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    c.make(dir.path());
    Ran r = run({"--hdr", "in.dem", "out.bsq"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "topoconv: out.hdr: " + c.message + "\n");
    EXPECT_EQ(read_file(raster), old);
    std::error_code ignored;
    // Clears the way for the next case. Removing a symbolic link leaves its target alone, and the
    // error_code form reports a failure without throwing.
    std::filesystem::remove(header, ignored);
  }
}

TEST_F(HeaderFiles, AHeaderThatFailsToBeWrittenLeavesBothOlderFiles) {
  // A file-size limit that the raster fits in and the header does not: the
  // raster is not put in place beside an older header.
#ifdef _WIN32
  GTEST_SKIP() << "a file-size limit (RLIMIT_FSIZE) is POSIX's";
#else
  if (access("/usr/bin/prlimit", X_OK) != 0)
    GTEST_SKIP() << "no prlimit (Debian util-linux)";
  const Bytes old = {'o', 'l', 'd'};
  ASSERT_TRUE(write_file(header, old));
  ASSERT_TRUE(write_file(raster, old));
  Launch l;
  l.dir = dir.path();
  // prlimit sets the limit and then runs the program in its own place, so the status is the
  // program's. The raster's 20 bytes fit in 100 and the header does not. Writing past the limit
  // also raises SIGXFSZ, which ends a process by default, so the expected message requires the
  // program to outlive that signal.
  l.args = {"--fsize=100", kProgram, "--hdr", "in.dem", "out.bsq"};
  Ran r = run_program("/usr/bin/prlimit", l);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "topoconv: out.hdr: cannot write: File too large; the older file "
            "is unchanged; out.bsq is left as it was\n");
  // The raster could be written in full, yet the old one must remain: the pair is replaced
  // together or not at all, so that a header never describes another run's samples.
  EXPECT_EQ(read_file(raster), old);
  EXPECT_EQ(read_file(header), old);
  // Neither the finished raster nor the partial header may stay behind under a temporary name.
  EXPECT_EQ(others(), std::vector<std::string>{});
#endif
}

}  // namespace
