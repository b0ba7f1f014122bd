// The page's entry points, called from its worker (web/worker.js): the
// fields checked under the command line's rules, and one DEM converted by
// the command line's own run, with the header report and a shaded preview
// of the grid beside it. What the run writes for the user is handed to the
// page line by line; the outputs reach it through the file layer
// (files_web.cpp).
#include <emscripten/emscripten.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "browser.h"
#include "command_line.h"
#include "conversion.h"
#include "dem_format.h"
#include "elevxfer.h"

namespace {

// The preview's longer side, in pixels at most.
constexpr int kPreviewSide = 512;

bool ends_with(const std::string& s, const std::string& end) {
  if (s.size() < end.size()) return false;
  for (std::size_t i = 0; i < end.size(); ++i) {
    char c = s[s.size() - end.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != end[i]) return false;
  }
  return true;
}

// NAME.bsq for NAME.dem, and for NAME.dem.gz, read through gzip.
std::string output_name(const std::string& input) {
  std::string name = input;
  if (ends_with(name, ".gz") && name.size() > 3) name.resize(name.size() - 3);
  if (ends_with(name, ".dem") && name.size() > 4) name.resize(name.size() - 4);
  return name + ".bsq";
}

// The arguments of the command line that the fields stand for.
std::vector<std::string> arguments(const std::string& input, const char* scale,
                                   const char* no_data, bool header, bool south) {
  std::vector<std::string> args;
  if (*scale) args.push_back(std::string("--scale=") + scale);
  if (*no_data) args.push_back(std::string("--nodata=") + no_data);
  if (header) args.push_back("--hdr");
  if (south) args.push_back("--south");
  // A file named "-" is that file, not standard input.
  args.insert(args.end(), {"--", input == "-" ? "./-" : input, output_name(input)});
  return args;
}

void refuse(const std::string& problem) {
  browser_message(1, ("topoconv: " + problem).c_str());
}

std::string number(long n) { return std::to_string(n); }

void report(const dem::Header& h, bool south) {
  browser_report("Columns", number(h.columns).c_str());
  browser_report("Rows", number(h.rows).c_str());
  std::string spacing = "x " + number(h.x_spacing) + ", y " + number(h.y_spacing) +
                        (h.spacing_units == dem::kSpacingUnitsMetres
                             ? " metres"
                             : " (units code " + number(h.spacing_units) + ")");
  browser_report("Spacing", spacing.c_str());
  const dem::Georeference g = dem::georeference(h);
  std::string zone =
      g.known ? number(g.utm_zone) + (south ? ", southern hemisphere, as chosen"
                                            : ", northern hemisphere, assumed: a DEM's "
                                              "header cannot say (choose Southern "
                                              "hemisphere for the southern)")
              : "none: the header places the grid nowhere (zone byte " +
                    number(h.utm_zone) + ")";
  browser_report("UTM zone", zone.c_str());
  std::string named;
  for (char c : h.datum)
    if (c != ' ' && c != '\0') named += c > ' ' && c < 0x7F ? c : '?';
  std::string datum =
      !g.datum.empty() ? g.datum
                       : "WGS 84, assumed: the header names " +
                             (named.empty() ? std::string("none")
                                            : "'" + named + "', not WGS84, NAD83 or NAD27");
  browser_report("Datum", datum.c_str());
  std::string range = number(h.min_elevation) + " to " + number(h.max_elevation) +
                      " (range " + number(h.max_elevation - h.min_elevation) + ")";
  browser_report("Elevations", range.c_str());
}

// A colour for t from 0 (lowest) to 1 (highest): green lowlands, ochre
// hills, brown mountains, pale summits.
void colour(double t, double& r, double& g, double& b) {
  static const double kStops[][3] = {
      {56, 120, 72}, {150, 178, 96}, {222, 200, 122}, {166, 112, 64}, {238, 236, 232}};
  constexpr int kLast = 4;
  t = std::clamp(t, 0.0, 1.0) * kLast;
  int i = std::min(static_cast<int>(t), kLast - 1);
  double f = t - i;
  r = kStops[i][0] + f * (kStops[i + 1][0] - kStops[i][0]);
  g = kStops[i][1] + f * (kStops[i + 1][1] - kStops[i][1]);
  b = kStops[i][2] + f * (kStops[i + 1][2] - kStops[i][2]);
}

// A shaded relief of every step-th sample of the grid whose first sample
// is at start in in, north up and west on the left, lit from the north
// so that a grid and its mirror image give mirror images.
void preview(InputFile& in, const dem::Header& h, std::int64_t start) {
  const std::size_t columns = static_cast<std::size_t>(h.columns);
  const std::size_t rows = static_cast<std::size_t>(h.rows);
  const std::size_t longer = std::max(columns, rows);
  const std::size_t step = (longer + kPreviewSide - 1) / kPreviewSide;
  const int width = static_cast<int>((columns + step - 1) / step);
  const int height = static_cast<int>((rows + step - 1) / step);
  const std::size_t column_bytes = 2 * rows;
  std::vector<unsigned char> bytes;
  std::vector<int> z(static_cast<std::size_t>(width) * height);
  int error = 0;
  if (step == 1) {
    bytes.resize(column_bytes * columns);
    if (in.read_spread_at(start, bytes.data(), column_bytes, column_bytes, columns, error) <
        bytes.size())
      return;
  } else {
    bytes.resize(column_bytes);
  }
  for (int x = 0; x < width; ++x) {
    const std::size_t c = static_cast<std::size_t>(x) * step;
    const unsigned char* column = bytes.data() + (step == 1 ? c * column_bytes : 0);
    if (step > 1 &&
        in.read_spread_at(start + static_cast<std::int64_t>(c * column_bytes), bytes.data(),
                          column_bytes, column_bytes, 1, error) < column_bytes)
      return;
    // Within a column the southern sample comes first.
    for (int y = 0; y < height; ++y)
      z[static_cast<std::size_t>(y) * width + x] =
          dem::decode_sample(column + 2 * (rows - 1 - static_cast<std::size_t>(y) * step));
  }
  auto is_void = [](int v) { return v > bsq::kCutOff; };
  int lowest = 0, highest = 0;
  bool any = false;
  for (int v : z) {
    if (is_void(v)) continue;
    lowest = any ? std::min(lowest, v) : v;
    highest = any ? std::max(highest, v) : v;
    any = true;
  }
  auto at = [&](int x, int y, int centre) {
    x = std::clamp(x, 0, width - 1);
    y = std::clamp(y, 0, height - 1);
    int v = z[static_cast<std::size_t>(y) * width + x];
    return is_void(v) ? centre : v;
  };
  const double dx = 2.0 * step * (h.x_spacing ? h.x_spacing : 1);
  const double dy = 2.0 * step * (h.y_spacing ? h.y_spacing : 1);
  // Lit from the north, 45 degrees up; the relief twice as steep as it is.
  constexpr double kExaggeration = 2.0;
  const double light = std::sqrt(0.5);
  std::vector<unsigned char> rgba(z.size() * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * width + x;
      unsigned char* p = &rgba[4 * i];
      const int v = z[i];
      if (is_void(v)) {
        p[0] = p[1] = p[2] = 128;
        p[3] = 0;
        continue;
      }
      const double east = kExaggeration * (at(x + 1, y, v) - at(x - 1, y, v)) / dx;
      const double north = kExaggeration * (at(x, y - 1, v) - at(x, y + 1, v)) / dy;
      const double shade =
          std::max(0.0, (light - north * light) / std::sqrt(1 + east * east + north * north));
      double r, g, b;
      colour(highest > lowest ? double(v - lowest) / (highest - lowest) : 0.5, r, g, b);
      const double lit = 0.35 + 0.52 * shade / light;
      p[0] = static_cast<unsigned char>(std::clamp(r * lit, 0.0, 255.0));
      p[1] = static_cast<unsigned char>(std::clamp(g * lit, 0.0, 255.0));
      p[2] = static_cast<unsigned char>(std::clamp(b * lit, 0.0, 255.0));
      p[3] = 255;
    }
  browser_preview(rgba.data(), width, height, lowest, highest);
}

// The report and the preview of a DEM whose header a strict reading takes;
// the run itself says what is wrong with any other.
void show(const std::string& name, bool south) {
  InputFile in;
  if (!in.open(name)) return;
  Conversion dem;
  if (!dem.read_header(in, Conversion::Reading::kStrict).empty() ||
      !dem.header_problem().empty() || !dem.size_problem(in).empty())
    return;
  report(dem.header(), south);
  preview(in, dem.header(), in.position());
}

}  // namespace

extern "C" {

/// Checks the fields as the command line takes them, telling the page of
/// each problem: 1 for the factor, 2 for the no-data value, or'ed.
EMSCRIPTEN_KEEPALIVE int topoconv_check(const char* scale, const char* no_data) {
  int wrong = 0;
  if (*scale) {
    Parsed p = parse_command_line({std::string("--scale=") + scale, "in", "out"});
    if (p.action == Parsed::kUsageError) {
      refuse(p.error);
      browser_message(2, kScaleFactorHint);
      wrong |= 1;
    }
  }
  if (*no_data) {
    Parsed p = parse_command_line({std::string("--nodata=") + no_data, "in", "out"});
    if (p.action == Parsed::kUsageError) {
      refuse(p.error);
      wrong |= 2;
    }
  }
  return wrong;
}

/// Converts the chosen file name as `topoconv [--scale=F] [--nodata=N]
/// [--hdr] [--south] NAME.dem NAME.bsq` does: the exit status.
EMSCRIPTEN_KEEPALIVE int topoconv_convert(const char* name, const char* scale,
                                          const char* no_data, int header, int south) {
  const std::string input = name;
  Parsed p = parse_command_line(arguments(input, scale, no_data, header != 0, south != 0));
  if (p.action != Parsed::kRun) {
    refuse(p.error);
    return 2;
  }
  std::istringstream no_answers;
  std::ostringstream shown, messages;
  int status = 1;
  try {
    show(input, p.job.south);
    Console console(no_answers, shown, messages);
    elevxfer run(console, p.job);
    status = run.exit_status();
  } catch (const std::exception& e) {
    messages << Console::message_line(input, e.what());
  }
  std::istringstream lines(messages.str());
  std::vector<std::string> said;
  for (std::string line; std::getline(lines, line);) said.push_back(line);
  const std::string own = "topoconv: " + input + ": ";
  for (std::size_t i = 0; i < said.size(); ++i) {
    const bool ends_run = status != 0 && i + 1 == said.size();
    // The page lists several DEMs: an error that names no file (memory
    // ran out) is given the DEM's name.
    if (ends_run && said[i].compare(0, own.size(), own) != 0 &&
        said[i].compare(0, 10, "topoconv: ") == 0)
      said[i] = own + said[i].substr(10);
    browser_message(ends_run ? 1 : 0, said[i].c_str());
  }
  return status;
}
}
