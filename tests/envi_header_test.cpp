// The ENVI header that --hdr writes: its text, its name, and the replace
// rule it shares with the raster.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "command_line.h"
#include "demfile.h"
#include "run_program.h"
#include "support.h"

namespace {

const std::string kProgram = TOPOCONV_BINARY;

const char kFixedPart[] =
    "samples = 403\n"
    "lines = 344\n"
    "bands = 1\n"
    "header offset = 0\n"
    "file type = ENVI Standard\n"
    "data type = 12\n"
    "interleave = bsq\n"
    "byte order = 0\n";

dem::Header jacksboro() {
  dem::Header h;
  h.columns = 403;
  h.rows = 344;
  h.x_spacing = 74;
  h.y_spacing = 93;
  h.base_x = 731700;
  h.base_y = 4036900;
  h.utm_zone = 16;
  return h;
}

TEST(EnviHeader, MapInfoOnlyForMetresInAUtmZoneWithTheDatumGdalKnows) {
  const std::string map =
      "map info = {UTM, 1, 1, 731700, 4068892, 74, 93, 16, North";
  struct Case {
    int spacing_units;
    int zone;
    std::string datum;
    std::string map_info;  // empty: none
    int x_spacing = 74, y_spacing = 93;
  } cases[] = {
      {0, 16, "WGS84", map + ", WGS-84}\n"},
      {0, 16, "NAD83", map + ", North America 1983}\n"},
      {0, 16, "NAD27", map + ", North America 1927}\n"},
      {0, 16, " NAD27", map + ", North America 1927}\n"},
      // A datum the header does not name is WGS 84, as in the plugin.
      {0, 16, "ED50 ", map + ", WGS-84}\n"},
      {0, 16, "", map + ", WGS-84}\n"},
      {0, 1, "WGS84",
       "map info = {UTM, 1, 1, 731700, 4068892, 74, 93, 1, North, WGS-84}\n"},
      {0, 60, "WGS84",
       "map info = {UTM, 1, 1, 731700, 4068892, 74, 93, 60, North, WGS-84}\n"},
      {0, 0, "WGS84", ""},
      {0, 61, "WGS84", ""},
      {1, 16, "WGS84", ""},
      {2, 16, "WGS84", ""},
      // Cells of no width or height place nothing.
      {0, 16, "WGS84", "", 0, 93},
      {0, 16, "WGS84", "", 74, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.spacing_units) + " " +
                 std::to_string(c.zone) + " '" + c.datum + "' " +
                 std::to_string(c.x_spacing) + " x " + std::to_string(c.y_spacing));
    dem::Header h = jacksboro();
    h.x_spacing = static_cast<std::uint8_t>(c.x_spacing);
    h.y_spacing = static_cast<std::uint8_t>(c.y_spacing);
    h.spacing_units = static_cast<std::uint8_t>(c.spacing_units);
    h.utm_zone = static_cast<std::uint8_t>(c.zone);
    h.datum = c.datum;
    EXPECT_EQ(envi_header(h, "jacksboro.dem"),
              std::string("ENVI\ndescription = {jacksboro.dem}\n") +
                  kFixedPart + c.map_info);
  }
}

TEST(EnviHeader, NorthEdgeIsTheBasePlusTheGridsHeight) {
  dem::Header h = jacksboro();
  h.base_x = 16777215;
  h.base_y = 16777215;
  h.rows = 32767;
  h.y_spacing = 255;
  std::string text = envi_header(h, "x");
  EXPECT_NE(text.find("map info = {UTM, 1, 1, 16777215, 25132800, 74, 255, 16,"),
            std::string::npos)
      << text;
}

TEST(EnviHeader, DescriptionCannotEndItsFieldOrLine) {
  std::string text = envi_header(jacksboro(), "a}b{c\nd\re");
  EXPECT_EQ(text.substr(0, text.find('\n', 5) + 1),
            "ENVI\ndescription = {a?b?c?d?e}\n");
}

TEST(EnviHeader, NameBesideTheOutput) {
  const std::pair<const char*, const char*> cases[] = {
      {"out.bsq", "out.hdr"},       {"dir/a.b.bsq", "dir/a.b.hdr"},
      {"out", "out.hdr"},           {"out.BSQ", "out.BSQ.hdr"},
      {"out.bsq.raw", "out.bsq.raw.hdr"},
      {".bsq", ".bsq.hdr"},         {"dir/.bsq", "dir/.bsq.hdr"},
      {"d.bsq/x", "d.bsq/x.hdr"},
  };
  for (const auto& c : cases) EXPECT_EQ(header_name(c.first), c.second);
}

struct HeaderFiles : ::testing::Test {
  TempDir dir;
  std::string raster = dir.file("out.bsq");
  std::string header = dir.file("out.hdr");
  void SetUp() override {
    DemHeader h;
    h.columns = 2;
    h.rows = 3;
    h.x_spacing = 30;
    h.y_spacing = 40;
    h.base_x = 500000;
    h.base_y = 4000000;
    h.utm_zone = 17;
    ASSERT_TRUE(write_file(dir.file("in.dem"),
                           dem_file_bytes(h, {10, 20, 30, 40, 50, 60})));
    h.check_byte = 0x0A;
    ASSERT_TRUE(write_file(dir.file("bad.dem"),
                           dem_file_bytes(h, {10, 20, 30, 40, 50, 60})));
  }
  /// Names in the folder besides the DEMs, the raster and the header.
  std::vector<std::string> others() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      std::string name = entry.path().filename();
      if (name != "in.dem" && name != "bad.dem" && name != "out.bsq" &&
          name != "out.hdr")
        found.push_back(name);
    }
    return found;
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
  EXPECT_EQ(std::string(text.begin(), text.end()),
            "ENVI\ndescription = {in.dem, elevations times 0.5}\n"
            "samples = 2\nlines = 3\nbands = 1\nheader offset = 0\n"
            "file type = ENVI Standard\ndata type = 12\ninterleave = bsq\n"
            "byte order = 0\n"
            "map info = {UTM, 1, 1, 500000, 4000120, 30, 40, 17, North, "
            "WGS-84}\n");
  EXPECT_EQ(read_file(raster).size(), 2u * 6 + 8);
  r = run({"--hdr", "in.dem", "raw"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(exists(dir.file("raw.hdr")));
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

TEST_F(HeaderFiles, HeaderThatCannotBeWrittenIsFoundBeforeTheRaster) {
  const Bytes old = {'o', 'l', 'd'};
  ASSERT_TRUE(write_file(raster, old));
  struct Case {
    void (*make)(const std::string& dir);
    std::string message;
  } cases[] = {
      {[](const std::string& d) { mkdir((d + "/out.hdr").c_str(), 0755); },
       "cannot open: Is a directory"},
      {[](const std::string& d) {
         if (symlink("in.dem", (d + "/out.hdr").c_str()) != 0) {
         }
       },
       "cannot open: that is the input file, which would be destroyed"},
      {[](const std::string& d) {
         if (symlink("out.bsq", (d + "/out.hdr").c_str()) != 0) {
         }
       },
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
    std::filesystem::remove(header, ignored);
  }
}

TEST_F(HeaderFiles, AHeaderThatFailsToBeWrittenLeavesBothOlderFiles) {
  // A file-size limit that the raster fits in and the header does not: the
  // raster is not put in place beside an older header.
  if (access("/usr/bin/prlimit", X_OK) != 0)
    GTEST_SKIP() << "no prlimit (Debian util-linux)";
  const Bytes old = {'o', 'l', 'd'};
  ASSERT_TRUE(write_file(header, old));
  ASSERT_TRUE(write_file(raster, old));
  Launch l;
  l.dir = dir.path();
  l.args = {"--fsize=100", kProgram, "--hdr", "in.dem", "out.bsq"};
  Ran r = run_program("/usr/bin/prlimit", l);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "topoconv: out.hdr: cannot write: File too large; the older file "
            "is unchanged; out.bsq is left as it was\n");
  EXPECT_EQ(read_file(raster), old);
  EXPECT_EQ(read_file(header), old);
  EXPECT_EQ(others(), std::vector<std::string>{});
}

}  // namespace
