#include "envi_header.h"

#include <cstdio>
#include <sstream>

#include "files.h"

namespace {

std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", v);
  return text;
}

// The ESRI WKT of a UTM zone, which GDAL's ENVI reader takes in full: from
// the map info alone it builds an unnamed system that matches no EPSG code
// for certain. datum is dem::Georeference's; any other is WGS 84.
std::string esri_utm(int zone, bool south, const std::string& datum) {
  struct Esri {
    const char* name;  // as in the zone's name
    const char* geogcs;
    const char* spheroid;  // name, semi-major axis, inverse flattening
  };
  const Esri e =
      datum == "NAD83"   ? Esri{"NAD_1983", "North_American_1983",
                                "\"GRS_1980\",6378137.0,298.257222101"}
      : datum == "NAD27" ? Esri{"NAD_1927", "North_American_1927",
                                "\"Clarke_1866\",6378206.4,294.9786982"}
                         : Esri{"WGS_1984", "WGS_1984",
                                "\"WGS_1984\",6378137.0,298.257223563"};
  std::ostringstream out;
  out << "PROJCS[\"" << e.name << "_UTM_Zone_" << zone << (south ? 'S' : 'N')
      << "\",GEOGCS[\"GCS_" << e.geogcs << "\",DATUM[\"D_" << e.geogcs
      << "\",SPHEROID[" << e.spheroid << "]],PRIMEM[\"Greenwich\",0.0],"
      << "UNIT[\"Degree\",0.0174532925199433]],"
      << "PROJECTION[\"Transverse_Mercator\"],"
      << "PARAMETER[\"False_Easting\",500000.0],"
      << "PARAMETER[\"False_Northing\"," << (south ? "10000000.0" : "0.0")
      << "],PARAMETER[\"Central_Meridian\"," << zone * 6 - 183 << ".0],"
      << "PARAMETER[\"Scale_Factor\",0.9996],"
      << "PARAMETER[\"Latitude_Of_Origin\",0.0],UNIT[\"Meter\",1.0]]";
  return out.str();
}

}  // namespace

std::string header_name(const std::string& output) {
  const std::string bsq = ".bsq";
  const std::string base = base_of(output);
  // ".bsq" alone is a hidden file's whole name, not an extension.
  if (base.size() > bsq.size() &&
      base.compare(base.size() - bsq.size(), bsq.size(), bsq) == 0)
    return output.substr(0, output.size() - bsq.size()) + ".hdr";
  return output + ".hdr";
}

std::string envi_header(const dem::Header& h, const std::string& description,
                        int type, bool south, std::optional<long> no_data) {
  std::string safe = description;
  // Braces end the field, and a line break would end the header's line.
  for (char& c : safe)
    if (c == '{' || c == '}' || static_cast<unsigned char>(c) < 0x20 ||
        c == 0x7F)
      c = '?';
  std::ostringstream out;
  out << "ENVI\n"
      << "description = {" << safe << "}\n"
      << "samples = " << h.columns << "\n"
      << "lines = " << h.rows << "\n"
      << "bands = 1\n"
      << "header offset = 0\n"
      << "file type = ENVI Standard\n"
      << "data type = " << type << "\n"
      << "interleave = bsq\n"
      << "byte order = 0\n";
  if (no_data) out << "data ignore value = " << *no_data << "\n";
  dem::Georeference g = dem::georeference(h);
  if (g.known) {
    // ENVI's names for the datums GDAL knows; one the header does not
    // name is WGS 84, as the GDAL plugin takes it too.
    const std::string datum = g.datum == "NAD83"   ? "North America 1983"
                              : g.datum == "NAD27" ? "North America 1927"
                                                   : "WGS-84";
    out << "map info = {UTM, 1, 1, " << number(g.west) << ", "
        << number(g.north) << ", " << number(g.cell_width) << ", "
        << number(g.cell_height) << ", " << g.utm_zone << ", "
        << (south ? "South" : "North") << ", " << datum << "}\n"
        << "coordinate system string = {"
        << esri_utm(g.utm_zone, south, g.datum) << "}\n";
  }
  return out.str();
}
