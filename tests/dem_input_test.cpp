// The byte primitives and the DEM reader, on small files made in code.
#include <gtest/gtest.h>

#include "demfile.h"
#include "support.h"

namespace {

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
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
    EXPECT_THROW(idle.x.GetMicrodemData(), RunStopped);
    std::string err = idle.err.str();
    EXPECT_NE(err.find("the file ends early: a complete file needs " +
                       std::to_string(whole.size()) + " bytes, it has " +
                       std::to_string(size) + "\n"),
              std::string::npos)
        << err;
  }
}
