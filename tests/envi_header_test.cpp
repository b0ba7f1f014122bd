// The ENVI header that --hdr writes: its text and its name.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "envi_header.h"
#include "demfile.h"
#include "support.h"

namespace {

// These lines stand between the description and the map info in each text the table test compares.
// The 403 samples and 344 lines are the columns and rows of jacksboro(), and data type 12, ENVI's
// code for unsigned 16-bit, is the number the test passes to envi_header(), so a change to one
// needs a change to the other.
const char kFixedPart[] =
    "samples = 403\n"
    "lines = 344\n"
    "bands = 1\n"
    "header offset = 0\n"
    "file type = ENVI Standard\n"
    "data type = 12\n"
    "interleave = bsq\n"
    "byte order = 0\n";

// The base is the south edge of the grid, while map info gives the north one: 4036900 + 344 rows *
// 93 = 4068892. The datum and the spacing units keep their defaults here, and tests that depend on
// them set them afterwards.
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

// The ESRI names and spheroids of the datums, written out: GDAL matches an
// EPSG code to them in full, where from the map info alone it only guesses.
const char kWgs84[] =
    "GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\","
    "6378137.0,298.257223563]],PRIMEM[\"Greenwich\",0.0],"
    "UNIT[\"Degree\",0.0174532925199433]]";
// Only the flattening sets this spheroid apart from WGS 84's: 298.257222101 against 298.257223563.
// The digits have to stay exact, because the text is compared whole.
const char kNad83[] =
    "GEOGCS[\"GCS_North_American_1983\",DATUM[\"D_North_American_1983\","
    "SPHEROID[\"GRS_1980\",6378137.0,298.257222101]],PRIMEM[\"Greenwich\",0.0],"
    "UNIT[\"Degree\",0.0174532925199433]]";
const char kNad27[] =
    "GEOGCS[\"GCS_North_American_1927\",DATUM[\"D_North_American_1927\","
    "SPHEROID[\"Clarke_1866\",6378206.4,294.9786982]],PRIMEM[\"Greenwich\",0.0],"
    "UNIT[\"Degree\",0.0174532925199433]]";

// The coordinate system string of a UTM zone named name, on geogcs, with
// the zone's central meridian and false northing as written out.
std::string utm(const std::string& name, const char* geogcs,
                const std::string& central_meridian,
                const std::string& false_northing) {
  // A zone's central meridian is 6 * zone - 183, so zone 16 gives -87 and zone 31 gives 3. The
  // callers pass it written out instead of computing it, so a slip in the tested arithmetic is not
  // repeated here.
  return "coordinate system string = {PROJCS[\"" + name + "\"," + geogcs +
         ",PROJECTION[\"Transverse_Mercator\"],"
         "PARAMETER[\"False_Easting\",500000.0],"
         "PARAMETER[\"False_Northing\"," + false_northing + "],"
         "PARAMETER[\"Central_Meridian\"," + central_meridian + "],"
         "PARAMETER[\"Scale_Factor\",0.9996],"
         "PARAMETER[\"Latitude_Of_Origin\",0.0],UNIT[\"Meter\",1.0]]}\n";
}

TEST(EnviHeader, MapInfoOnlyForMetresInAUtmZoneWithTheDatumGdalKnows) {
  // The text stops just before the zone, and each case adds its own zone, hemisphere and datum
  // name.
  const std::string map = "map info = {UTM, 1, 1, 731700, 4068892, 74, 93, ";
  const std::string wgs84_16n =
      utm("WGS_1984_UTM_Zone_16N", kWgs84, "-87.0", "0.0");
  // The last three members have defaults, so a case names them only when it is about the south or
  // the cell size.
  struct Case {
    int spacing_units;
    int zone;
    std::string datum;
    std::string georeference;  // map info and coordinate system; empty: none
    bool south = false;
    int x_spacing = 74, y_spacing = 93;
  } cases[] = {
      {0, 16, "WGS84", map + "16, North, WGS-84}\n" + wgs84_16n},
      {0, 16, "NAD83",
       map + "16, North, North America 1983}\n" +
           utm("NAD_1983_UTM_Zone_16N", kNad83, "-87.0", "0.0")},
      {0, 16, "NAD27",
       map + "16, North, North America 1927}\n" +
           utm("NAD_1927_UTM_Zone_16N", kNad27, "-87.0", "0.0")},
      {0, 16, " NAD27",
       map + "16, North, North America 1927}\n" +
           utm("NAD_1927_UTM_Zone_16N", kNad27, "-87.0", "0.0")},
      // A datum the header does not name is WGS 84, as in the plugin.
      {0, 16, "ED50 ", map + "16, North, WGS-84}\n" + wgs84_16n},
      {0, 16, "", map + "16, North, WGS-84}\n" + wgs84_16n},
      // The first and last zones, and the south's false northing.
      {0, 1, "WGS84",
       map + "1, North, WGS-84}\n" +
           utm("WGS_1984_UTM_Zone_1N", kWgs84, "-177.0", "0.0")},
      {0, 60, "WGS84",
       map + "60, North, WGS-84}\n" +
           utm("WGS_1984_UTM_Zone_60N", kWgs84, "177.0", "0.0")},
      {0, 56, "WGS84",
       map + "56, South, WGS-84}\n" +
           utm("WGS_1984_UTM_Zone_56S", kWgs84, "153.0", "10000000.0"),
       true},
      {0, 30, "NAD83",
       map + "30, South, North America 1983}\n" +
           utm("NAD_1983_UTM_Zone_30S", kNad83, "-3.0", "10000000.0"),
       true},
      {0, 31, "NAD27",
       map + "31, North, North America 1927}\n" +
           utm("NAD_1927_UTM_Zone_31N", kNad27, "3.0", "0.0")},
      {0, 0, "WGS84", ""},
      {0, 61, "WGS84", ""},
      {0, 61, "WGS84", "", true},
      {1, 16, "WGS84", ""},
      {2, 16, "WGS84", ""},
      // Cells of no width or height place nothing.
      {0, 16, "WGS84", "", false, 0, 93},
      {0, 16, "WGS84", "", false, 74, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.spacing_units) + " " +
                 std::to_string(c.zone) + (c.south ? "S" : "N") + " '" +
                 c.datum + "' " + std::to_string(c.x_spacing) + " x " +
                 std::to_string(c.y_spacing));
    dem::Header h = jacksboro();
    // The table holds plain ints, so its values must stay within 0 to 255 or the casts would wrap
    // them into another case.
    h.x_spacing = static_cast<std::uint8_t>(c.x_spacing);
    h.y_spacing = static_cast<std::uint8_t>(c.y_spacing);
    h.spacing_units = static_cast<std::uint8_t>(c.spacing_units);
    h.utm_zone = static_cast<std::uint8_t>(c.zone);
    h.datum = c.datum;
    // The whole text is compared, so an empty georeference also shows that nothing follows the
    // byte order line, neither map info nor a coordinate system without one.
    EXPECT_EQ(envi_header(h, "jacksboro.dem", 12, c.south),
              std::string("ENVI\ndescription = {jacksboro.dem}\n") +
                  kFixedPart + c.georeference);
  }
}

TEST(EnviHeader, NorthEdgeIsTheBasePlusTheGridsHeight) {
  dem::Header h = jacksboro();
  // These large values make the sum pass 24 bits: 16777215 + 32767 * 255 = 25132800. Both numbers
  // must appear with all their digits, neither wrapped, rounded nor put in exponent form.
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
  // Braces delimit a field's value and a line end closes the line, so each of the four characters
  // becomes a question mark.
  std::string text = envi_header(jacksboro(), "a}b{c\nd\re");
  // The search starts at 5, just past "ENVI" and its line end, so the substring ends with the
  // second line. A line end kept from the name would cut it short after the c.
  EXPECT_EQ(text.substr(0, text.find('\n', 5) + 1),
            "ENVI\ndescription = {a?b?c?d?e}\n");
}

TEST(EnviHeader, NameBesideTheOutput) {
  // Only a lower-case .bsq that ends the name and has something before it in the last path part is
  // swapped for .hdr. Otherwise .hdr is appended: out.BSQ gives out.BSQ.hdr, and the suffix of a
  // folder, as in d.bsq/x, is left as it is.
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
