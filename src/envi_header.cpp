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
                        int type, bool south) {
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
        << (south ? "South" : "North") << ", " << datum << "}\n";
  }
  return out.str();
}
