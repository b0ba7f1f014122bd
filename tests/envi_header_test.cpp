// The ENVI header that --hdr writes: its text and its name.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "envi_header.h"
#include "demfile.h"
#include "support.h"

namespace {

// Stands between the description and the map info in the expected text. The table below compares
// the whole header, so the order of these lines and their newlines count too; 403 and 344 are the
// columns and rows jacksboro() sets.
const char kFixedPart[] =
    "samples = 403\n"
    "lines = 344\n"
    "bands = 1\n"
    "header offset = 0\n"
    "file type = ENVI Standard\n"
    "data type = 12\n"
    "interleave = bsq\n"
    "byte order = 0\n";

// The starting point of the tests on the header's text, which overwrite just the fields they are
// about.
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
  // The fourth value is the north edge: 4036900 + 344 rows * 93 = 4068892. The string stops after
  // North so that a case can add its datum and the closing brace.
  const std::string map =
      "map info = {UTM, 1, 1, 731700, 4068892, 74, 93, 16, North";
  struct Case {
    int spacing_units;
    int zone;
    std::string datum;
    std::string map_info;  // empty: none
    // The defaults repeat jacksboro()'s spacing, so that just the two cases with a zero need to
    // give it.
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
  // The sum must not wrap or be cut to 24 bits: 16777215 + 32767 * 255 = 16777215 + 8355585 =
  // 25132800, which needs 25 bits.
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
  // Searching from index 5 skips the newline after ENVI, at index 4, and finds the end of the
  // second line. A brace or line break let through would close the field early, so one question
  // mark stands for each.
  EXPECT_EQ(text.substr(0, text.find('\n', 5) + 1),
            "ENVI\ndescription = {a?b?c?d?e}\n");
}

TEST(EnviHeader, NameBesideTheOutput) {
  // A final lower-case .bsq gives way to .hdr if the file's own name has something before it;
  // otherwise .hdr is appended. A .bsq in a folder's name does not count.
  const std::pair<const char*, const char*> cases[] = {
      {"out.bsq", "out.hdr"},       {"dir/a.b.bsq", "dir/a.b.hdr"},
      {"out", "out.hdr"},           {"out.BSQ", "out.BSQ.hdr"},
      {"out.bsq.raw", "out.bsq.raw.hdr"},
      {".bsq", ".bsq.hdr"},         {"dir/.bsq", "dir/.bsq.hdr"},
      {"d.bsq/x", "d.bsq/x.hdr"},
  };
  for (const auto& c : cases) EXPECT_EQ(header_name(c.first), c.second);
}

}  // namespace
