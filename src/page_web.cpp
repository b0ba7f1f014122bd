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
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "browser.h"
#include "demfile.h"
#include "command_line.h"
#include "conversion.h"
#include "dem_format.h"
#include "elevxfer.h"
#include "files_web.h"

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
  browser_report("Datum", (g.datum.empty() ? assumed_datum(h) : g.datum).c_str());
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

// Every step-th sample of every step-th column of a grid, the preview's,
// gathered from the bytes of the file as the run reads them.
class PreviewSamples {
 public:
  PreviewSamples(const dem::Header& h, std::int64_t start)
      : header_(h),
        start_(start),
        rows_(static_cast<std::size_t>(h.rows)),
        step_((std::max<std::size_t>(static_cast<std::size_t>(h.columns), rows_) +
               kPreviewSide - 1) /
              kPreviewSide),
        width_(static_cast<int>((static_cast<std::size_t>(h.columns) + step_ - 1) / step_)),
        height_(static_cast<int>((rows_ + step_ - 1) / step_)),
        bytes_(2 * static_cast<std::size_t>(width_) * height_),
        seen_(bytes_.size()),
        missing_(bytes_.size()) {}

  void take(std::int64_t offset, const unsigned char* bytes, std::size_t n) {
    const std::int64_t column_bytes = 2 * static_cast<std::int64_t>(rows_);
    const std::int64_t from = offset - start_, to = from + static_cast<std::int64_t>(n);
    if (to <= 0) return;
    const std::int64_t first = std::max<std::int64_t>(from, 0) / column_bytes;
    const std::int64_t step = static_cast<std::int64_t>(step_);
    for (std::int64_t c = (first + step - 1) / step * step; c * column_bytes < to; c += step) {
      const std::int64_t x = c / step;
      if (x >= width_) return;
      // Within a column the southern sample comes first: row y of the
      // preview, counted from the north, is sample rows - 1 - y x step.
      for (int y = 0; y < height_; ++y)
        for (int b = 0; b < 2; ++b) {
          const std::int64_t at = c * column_bytes +
                                  2 * static_cast<std::int64_t>(rows_ - 1 - y * step_) + b;
          if (at < from || at >= to) continue;
          const std::size_t i = 2 * (static_cast<std::size_t>(y) * width_ + x) + b;
          bytes_[i] = bytes[at - from];
          if (!seen_[i]) {
            seen_[i] = true;
            --missing_;
          }
        }
    }
  }

  bool complete() const { return missing_ == 0; }

  /// A shaded relief of the samples, north up and west on the left, lit
  /// from the north so that a grid and its mirror image give mirror
  /// images.
  void draw() const {
    std::vector<int> z(static_cast<std::size_t>(width_) * height_);
    for (std::size_t i = 0; i < z.size(); ++i) z[i] = dem::decode_sample(&bytes_[2 * i]);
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
      x = std::clamp(x, 0, width_ - 1);
      y = std::clamp(y, 0, height_ - 1);
      int v = z[static_cast<std::size_t>(y) * width_ + x];
      return is_void(v) ? centre : v;
    };
    const double dx = 2.0 * step_ * (header_.x_spacing ? header_.x_spacing : 1);
    const double dy = 2.0 * step_ * (header_.y_spacing ? header_.y_spacing : 1);
    // Lit from the north, 45 degrees up; the relief twice as steep as it is.
    constexpr double kExaggeration = 2.0;
    const double light = std::sqrt(0.5);
    std::vector<unsigned char> rgba(z.size() * 4);
    for (int y = 0; y < height_; ++y)
      for (int x = 0; x < width_; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * width_ + x;
        unsigned char* p = &rgba[4 * i];
        const int v = z[i];
        if (is_void(v)) continue;  // transparent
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
    browser_preview(rgba.data(), width_, height_, lowest, highest);
  }

 private:
  dem::Header header_;
  std::int64_t start_;
  std::size_t rows_;
  std::size_t step_;
  int width_, height_;
  std::vector<unsigned char> bytes_;
  std::vector<bool> seen_;
  std::size_t missing_;
};

// The report of a DEM whose header a strict reading takes, and the
// samples its preview needs; the run itself says what is wrong with any
// other.
std::optional<PreviewSamples> show(const std::string& name, bool south) {
  InputFile in;
  if (!in.open(name)) return std::nullopt;
  Conversion dem;
  if (!dem.read_header(in, Conversion::Reading::kStrict).empty() ||
      !dem.header_problem().empty() || !dem.size_problem(in).empty())
    return std::nullopt;
  report(dem.header(), south);
  return PreviewSamples(dem.header(), in.position());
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

/// Converts a small DEM made here, at a whole factor and at a fraction,
/// and drops what that made: the browser compiles a function fully only
/// once it has run a while, so the user's first DEM would otherwise be
/// turned by its first, slower code.
EMSCRIPTEN_KEEPALIVE void topoconv_warm_up() {
  constexpr int kSide = 512;
  dem::Header h;
  h.columns = h.rows = kSide;
  std::vector<std::int16_t> samples(static_cast<std::size_t>(kSide) * kSide);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(i % 4099 - 100);
  const std::vector<unsigned char> bytes = dem_file_bytes(h, samples);
  browser_choose("warm-up.dem", bytes.data(), bytes.size());
  for (const char* factor : {"1", "0.3048"}) {
    Parsed p = parse_command_line(
        {std::string("--scale=") + factor, "--hdr", "--", "warm-up.dem", "warm-up.bsq"});
    std::istringstream no_answers;
    std::ostringstream shown, messages;
    Console console(no_answers, shown, messages);
    elevxfer run(console, p.job);
  }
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
    std::optional<PreviewSamples> samples = show(p.job.input, p.job.south);
    if (samples)
      watch_input(p.job.input, [&samples](std::int64_t offset, const unsigned char* bytes,
                                          std::size_t n) { samples->take(offset, bytes, n); });
    Console console(no_answers, shown, messages);
    {
      elevxfer run(console, p.job);
      status = run.exit_status();
    }
    watch_input("", {});
    if (samples && samples->complete()) samples->draw();
  } catch (const std::exception& e) {
    watch_input("", {});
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
