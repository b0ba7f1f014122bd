// Files that are not, or not quite, DEMs, run through the whole dialogue:
// every way a file can end early, extreme counts, odd leading texts, a wrong
// check byte and files of other kinds. What a file ought to give is worked
// out from its bytes alone (dem_reading.h).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "dem_reading.h"
#include "demfile.h"
#include "support.h"

namespace {

// Gives each test a temporary directory of its own, with one input name and one output name in it.
// Within a test both files stay from one convert to the next, so a test that expects no output
// after a successful run has to remove output_ first.
class HostileDem : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test goes on with names built
  // from an empty path.
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  // ASSERT_TRUE returns from the function with no value, so it needs a void helper; convert
  // returns a Dialogue and could not hold it.
  void write_input(const Bytes& bytes) { ASSERT_TRUE(write_file(input_, bytes)); }

  // Replaces the input file, then answers the dialogue with three lines: 1, the input name and the
  // output name.
  Dialogue convert(const Bytes& file) {
    write_input(file);
    return run_dialogue("1\n" + input_ + "\n" + output_ + "\n");
  }

  // Must stay ahead of the two names: members are initialised in the order of their declaration,
  // and both names call dir_.file.
  TempDir dir_;
  std::string input_ = dir_.file("in.dem");
  std::string output_ = dir_.file("out.bsq");
};

// The header report, as the console shows it.
std::string report(const DemReading& r) {
  // Three bytes, lowest first, taken without a sign: 34 2A 0B gives 0x0B2A34, which is 731700, and
  // three bytes of FF give 16777215, not -1.
  auto get24 = [&](int at) {
    return r.header[at] | (r.header[at + 1] << 8) | (r.header[at + 2] << 16);
  };
  std::string s;
  if (r.header[dem::kCheckByteOffset] != dem::kCheckByte)
    s += "Not a Microdem DEM file or serious error. \n";
  s += "number_columns is:  " + std::to_string(r.columns) + "\n";
  s += "number_rows is:  " + std::to_string(r.rows) + "\n";
  // The smaller count less one, cut back to 16 bits: 3 columns and 2 rows give 1, while a count of
  // -32768 wraps round to 32767.
  auto smaller = static_cast<std::int16_t>(
      (r.columns > r.rows ? r.rows : r.columns) - 1);
  s += "min_rows_cols is:  " + std::to_string(smaller) + "\n";
  s += "basex_ut is:  " + std::to_string(get24(dem::kBaseXOffset)) + "\n";
  s += "basey_ut is:  " + std::to_string(get24(dem::kBaseYOffset)) + "\n\n";
  return s;
}

// The line for a wrong check byte, when the file holds one.
std::string check_byte_line(const DemReading& r, std::size_t file_size,
                            const std::string& name) {
  // The check byte counts as read only when the leading text ends and at least one byte follows
  // it. An empty file therefore gets no line here, although its report opens with the "Not a
  // Microdem DEM file" warning.
  bool read = r.text_ends && r.text_size < file_size;
  int check = r.header[dem::kCheckByteOffset];
  if (!read || check == dem::kCheckByte) return "";
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", check);
  return "topoconv: " + name + ": not a MicroDEM DEM file: its check byte is " +
         hex + ", not 0x0D\n";
}

// What the console shows after the input prompt.
std::string after_input_prompt(const std::string& out) {
  const std::string prompt_end = "for example: c:\\inputfile.dem\n\n";
  // Searches from the end, so only what follows the last such prompt is compared. Without a prompt
  // the placeholder shows up in the failed comparison.
  std::size_t at = out.rfind(prompt_end);
  return at == std::string::npos ? "(no input prompt)"
                                 : out.substr(at + prompt_end.size());
}

// The output of a complete file converted with scale 1, for samples that
// are all between 0 and 32512: rows north first, the last sample of every
// column in row 0.
Bytes expected_output(std::int16_t columns, std::int16_t rows,
                      const std::vector<std::int16_t>& samples) {
  // Samples are stored column by column, so row r of column c is at c * rows + r. For 3 columns, 2
  // rows and samples 100 to 105 the output holds 101, 103, 105, then 100, 102, 104, each low byte
  // first. With a count of zero the loops add nothing and the trailer stands alone.
  Bytes b;
  for (int r = rows - 1; r >= 0; --r)
    for (int c = 0; c < columns; ++c) {
      auto v = static_cast<std::uint16_t>(samples[c * rows + r]);
      b.push_back(static_cast<unsigned char>(v & 0xFF));
      b.push_back(static_cast<unsigned char>(v >> 8));
    }
  Bytes end = trailer();
  b.insert(b.end(), end.begin(), end.end());
  return b;
}

// Values run from 100 to 30099, inside the range expected_output allows, and repeat after 30000
// samples. The count must not be negative, since it sizes the vector.
std::vector<std::int16_t> distinct_samples(int count) {
  std::vector<std::int16_t> s(count);
  for (int i = 0; i < count; ++i) s[i] = static_cast<std::int16_t>(100 + i % 30000);
  return s;
}

// Fields not set here, the check byte among them, keep the defaults of DemHeader. The elevation
// limits are fixed and do not follow the samples a test adds.
DemHeader small_header(std::int16_t columns, std::int16_t rows) {
  DemHeader h;
  h.columns = columns;
  h.rows = rows;
  h.max_elevation = 500;
  h.min_elevation = 100;
  h.base_x = 731700;
  h.base_y = 4036900;
  h.utm_zone = 16;
  return h;
}

// A file that the reader must refuse as ending early: the header report,
// then the message, status 1, and no output file.
void expect_ends_early(const Dialogue& o, const Bytes& file,
                       const std::string& name, bool output_exists) {
  // The expected text comes from the file's bytes, never from the run's own output. The caller has
  // to look for the output file after the run and pass in the result.
  DemReading r = read_as_dem(file);
  std::string message = "topoconv: " + name + ": the file ends early: ";
  if (!r.text_ends)
    message += "its leading text has no end (a '*' after the first byte and "
               "three more bytes) in its " + std::to_string(file.size()) + " bytes\n";
  else
    message += "a complete file needs " + std::to_string(r.needed) +
               " bytes, it has " + std::to_string(file.size()) + "\n";
  EXPECT_EQ(o.status, 1);
  // The order matters: a wrong check byte is reported first, then the early end.
  EXPECT_EQ(o.err, check_byte_line(r, file.size(), name) + message);
  EXPECT_EQ(after_input_prompt(o.out), report(r));
  EXPECT_FALSE(output_exists);
}

// No run in the loop may leave an output file, so nothing is removed between runs. The whole file
// comes last because its run does create one.
TEST_F(HostileDem, EveryTruncationOfASmallDemEndsEarly) {
  std::vector<std::int16_t> samples = distinct_samples(6);
  Bytes full = dem_file_bytes(small_header(3, 2), samples);
  // Every length short of the whole: inside the leading text, at each of
  // the 133 header bytes, and inside the samples.
  for (std::size_t length = 0; length < full.size(); ++length) {
    SCOPED_TRACE("file cut to " + std::to_string(length) + " of " +
                 std::to_string(full.size()) + " bytes");
    Bytes cut(full.begin(), full.begin() + length);
    Dialogue o = convert(cut);
    expect_ends_early(o, cut, input_, exists(output_));
  }
  Dialogue whole = convert(full);
  EXPECT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(read_file(output_), expected_output(3, 2, samples));
}

TEST_F(HostileDem, AnEarlyEndLeavesAnExistingOutputAlone) {
  Bytes full = dem_file_bytes(small_header(3, 2), distinct_samples(6));
  // Only the last byte of the last sample is missing, so the header and every other sample are
  // sound. The old output survives only if the length is found short before the output is touched.
  Bytes cut(full.begin(), full.end() - 1);
  const Bytes old = {'o', 'l', 'd'};
  write_file(output_, old);
  Dialogue o = convert(cut);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(read_file(output_), old);
}

TEST_F(HostileDem, ExtremeCountsInEitherDimension) {
  const std::int16_t counts[] = {0, -1, -32768, 32767};
  for (bool in_columns : {true, false}) {
    for (std::int16_t count : counts) {
      std::int16_t columns = in_columns ? count : 3;
      std::int16_t rows = in_columns ? 3 : count;
      SCOPED_TRACE(std::to_string(columns) + " columns, " +
                   std::to_string(rows) + " rows");
      // Zero unless both counts are positive, which keeps negative sizes away from
      // distinct_samples. The largest case is 3 * 32767 = 98301 samples.
      int cells = columns > 0 && rows > 0 ? columns * rows : 0;
      std::vector<std::int16_t> samples = distinct_samples(cells);
      Bytes file = dem_file_bytes(small_header(columns, rows), samples);
      Dialogue o = convert(file);
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(o.err, cells ? "" : "topoconv: " + input_ + ": the header gives " +
                                        std::to_string(columns) + " columns and " +
                                        std::to_string(rows) +
                                        " rows, so the output holds no samples\n");
      // Only the start is compared, because a run that succeeds prints more after the report.
      std::string shown = after_input_prompt(o.out);
      EXPECT_EQ(shown.substr(0, report(read_as_dem(file)).size()),
                report(read_as_dem(file)));
      // Counts of zero or less give the trailer alone.
      EXPECT_EQ(read_file(output_), expected_output(cells ? columns : 0,
                                                cells ? rows : 0, samples));

      // The same header with no samples at all.
      Bytes bare = dem_file_bytes(small_header(columns, rows), {});
      // With a count of zero or less no samples are due, so the bare file is already complete and
      // only positive counts can make it end early.
      if (cells > 0) {
        // The complete run above left an output file, which would make the check for none fail.
        std::remove(output_.c_str());
        // The run first: arguments may be evaluated in any order.
        Dialogue refused = convert(bare);
        expect_ends_early(refused, bare, input_, exists(output_));
      }
    }
  }
}

TEST_F(HostileDem, LargestCountsInBothDimensions) {
  // A complete file would hold 2 GiB of samples; this one holds none.
  for (std::int16_t rows : {std::int16_t{32767}, std::int16_t{-32768}}) {
    // 32767 * 32767 samples of two bytes are 2147352578 bytes, just under 2^31. With -32768 rows
    // the same bare header is a complete file and gives the trailer alone.
    Bytes file = dem_file_bytes(small_header(32767, rows), {});
    SCOPED_TRACE(std::to_string(rows) + " rows");
    Dialogue o = convert(file);
    if (rows > 0) {
      expect_ends_early(o, file, input_, exists(output_));
    } else {
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(read_file(output_), expected_output(0, 0, {}));
    }
  }
}

TEST_F(HostileDem, LeadingTexts) {
  std::vector<std::int16_t> samples = distinct_samples(6);
  // Built with an empty leading text, so that each case can put its own in front.
  Bytes dem = dem_file_bytes(small_header(3, 2), samples, "");
  std::string megabytes;
  while (megabytes.size() < 5u << 20)
    megabytes += "Elevations of the Jacksboro Fault area, 30 m grid. ";

  struct Case {
    const char* what;
    std::string text;
    bool complete;
  };
  // A text ends three bytes after the first '*' that is not the file's first byte. In "*A*bcd" the
  // second asterisk counts, and the text is all six bytes.
  const Case cases[] = {
      {"no asterisk at all", "A DEM of nothing in particular\r\n", false},
      {"an asterisk only as the first byte", "*DEM\r\n", false},
      {"the file ends one byte after the asterisk", "DEM*\r", false},
      {"several megabytes, then the end", megabytes + "*\r\n ", true},
      {"several megabytes and no end", megabytes, false},
      {"an asterisk first, and one later", "*A*bcd", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A complete case leaves an output file behind, and the next case may expect none.
    std::remove(output_.c_str());
    Bytes file(c.text.begin(), c.text.end());
    if (c.complete) file.insert(file.end(), dem.begin(), dem.end());
    Dialogue o = convert(file);
    if (c.complete) {
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(read_file(output_), expected_output(3, 2, samples));
    } else {
      expect_ends_early(o, file, input_, exists(output_));
    }
  }
}

TEST_F(HostileDem, AWrongCheckByteIsAWarningAndTheRunGoesOn) {
  std::vector<std::int16_t> samples = distinct_samples(6);
  for (std::uint8_t check : {0x0A, 0x00, 0xFF, 0x0E}) {
    SCOPED_TRACE("check byte " + std::to_string(check));
    DemHeader h = small_header(3, 2);
    h.check_byte = check;
    Bytes file = dem_file_bytes(h, samples);
    Dialogue o = convert(file);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, check_byte_line(read_as_dem(file), file.size(), input_));
    std::string shown = after_input_prompt(o.out);
    // Searching backwards from position 0 can match only at the very start, so the warning has to
    // be the first line after the prompt.
    EXPECT_EQ(shown.rfind("Not a Microdem DEM file or serious error. \n"
                          "number_columns is:  3\n", 0), 0u) << shown;
    EXPECT_NE(o.out.find("Done\n"), std::string::npos);
    EXPECT_EQ(read_file(output_), expected_output(3, 2, samples));
  }
}

TEST_F(HostileDem, FilesOfOtherKinds) {
  // A whole PNG image of one pixel.
  const Bytes png = {
      0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D,
      0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
      0x08, 0x00, 0x00, 0x00, 0x00, 0x3A, 0x7E, 0x9B, 0x55, 0x00, 0x00, 0x00,
      0x0A, 0x49, 0x44, 0x41, 0x54, 0x08, 0xD7, 0x63, 0x60, 0x00, 0x00, 0x00,
      0x02, 0x00, 0x01, 0xE2, 0x21, 0xBC, 0x33, 0x00, 0x00, 0x00, 0x00, 0x49,
      0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
  const std::string text = "elevation,x,y\n312,731700,4036900\n";
  // The second asterisk and three more end the leading text after 5 bytes. The counts are then
  // read from asterisks too, 0x2A2A or 10794 each, so the file needs over 233 million bytes and
  // has 300.
  const std::string stars(300, '*');
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Case cases[] = {
      {"a PNG image", png},
      {"a text file", Bytes(text.begin(), text.end())},
      {"an empty file", {}},
      {"a file of asterisks", Bytes(stars.begin(), stars.end())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Dialogue o = convert(c.bytes);
    expect_ends_early(o, c.bytes, input_, exists(output_));
  }
  // The empty file in full, as the user sees it.
  Dialogue empty = convert({});
  // The report is printed even with no header byte to read: both counts show as -1, the smaller
  // less one is -2, and the bases show 2^24 - 1.
  EXPECT_EQ(after_input_prompt(empty.out),
            "Not a Microdem DEM file or serious error. \n"
            "number_columns is:  -1\n"
            "number_rows is:  -1\n"
            "min_rows_cols is:  -2\n"
            "basex_ut is:  16777215\n"
            "basey_ut is:  16777215\n\n");
}

}  // namespace
