// A conversion that the command line asks for: the dialogue's steps with
// the answers given, no key wait, stricter about the header, a progress
// line on a terminal and, on request, an ENVI header beside the raster.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <new>
#include <sstream>

#include "command_line.h"
#include "elevxfer.h"

namespace {

// Grids from this many samples take long enough to show how far they are.
constexpr long kProgressSamples = 4L << 20;

// Call it for a failed open only: a refusal is explained by the file's own reason, every other
// result by the problem the file recorded.
std::string open_problem(const OutputFile& file, OutputFile::Open result) {
  return "cannot open: " + (result == OutputFile::Open::kRefused
                                ? std::string(file.refused_why())
                                : file.problem());
}

// The raster's file once it is in place, which its header must not replace.
void protect_raster(const std::string& name, std::vector<Protected>& keep) {
  struct stat st;
  // stat follows links, so a link to the raster is matched by the device and inode of its target.
  // When nothing has that name yet, the list stays as it was.
  if (stat(name.c_str(), &st) == 0)
    keep.push_back({{st.st_dev, st.st_ino}, "that is the raster itself"});
}

// Fifteen significant digits with trailing zeros dropped: 30.0 gives "30" and 4649776.25 stays
// whole. The longest result, sign and exponent included, fits the 32 bytes.
std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", v);
  return text;
}

}  // namespace

std::string datum_of(const dem::Georeference& g) {
  return g.datum.empty() ? "WGS84" : g.datum;
}

// Builds the text only and opens no file. The type is ENVI's data type number, and the hemisphere
// comes from the caller because the DEM header holds none.
std::string envi_header(const dem::Header& h, const std::string& description,
                        int type, bool south) {
  // A file named "a{b}.dem" is described as "a?b?.dem". The unsigned cast in the test keeps bytes
  // from 0x80 up, as in UTF-8 names, which a signed char would make negative and so below 0x20.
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
  // Without a known georeference the map info line is left out, and the rest still describes the
  // raster.
  dem::Georeference g = dem::georeference(h);
  if (g.known) {
    // ENVI's names for the datums GDAL knows; one the header does not
    // name is WGS 84, as the GDAL plugin takes it too.
    std::string datum = datum_of(g);
    datum = datum == "NAD83"   ? "North America 1983"
            : datum == "NAD27" ? "North America 1927"
                               : "WGS-84";
    // The two 1s name the reference pixel, counted from 1, to which the easting and northing after
    // them belong.
    out << "map info = {UTM, 1, 1, " << number(g.west) << ", "
        << number(g.north) << ", " << number(g.cell_width) << ", "
        << number(g.cell_height) << ", " << g.utm_zone << ", "
        << (south ? "South" : "North") << ", " << datum << "}\n";
  }
  return out.str();
}

// The whole job runs inside the constructor, and its outcome is left in exit_status_: the status a
// RunStopped carries, or 3 when memory runs out.
elevxfer::elevxfer(Console& console, const CommandLine& job)
    : con_(console), dialogue_(false) {
  min_elevation = 9000;
  try {
    run_command_line(job);
  } catch (const RunStopped& stop) {
    exit_status_ = stop.status;
  } catch (const std::bad_alloc&) {
    // By now the unwinding has destroyed run_command_line's locals, the header's OutputFile among
    // them.
    out_of_memory();
    exit_status_ = 3;
  }
}

// Never returns: the exception goes up to the constructor, so callers need no return after it.
void elevxfer::stop(const std::string& subject, const std::string& problem) {
  con_.message(subject, problem);
  throw RunStopped{1};
}

void elevxfer::run_command_line(const CommandLine& job) {
  typed_scale_ = read_scale(job.scale, typed_slope_);
  if (!typed_scale_) stop(job.scale, "not a scale factor");  // checked before
  colormap_slope = typed_slope_;

  // Set before the open, so that a failure can already name the input.
  infileBuffer = job.input == "-" ? "standard input" : job.input;
  bool opened = job.input == "-" ? infile1.open_standard_input()
                                 : infile1.open(job.input);
  if (!opened) stop(infileBuffer, "cannot open: " + infile1.problem());

  // Refusals come before the input is read: a script learns of them at once.
  bool to_stdout = job.output == "-";
  // The raster may go to standard output when it is asked for.
  std::vector<Protected> keep = protected_files(
      infile1, "that is the input file, which would be destroyed",
      {"that is the program's standard input",
       to_stdout ? nullptr : "that is the program's standard output",
       "that is the program's standard error, where its messages go"});
  open_command_line_output(job, keep);
  output_opened();
  // The header is made beside the raster from the start, so that the two
  // take their names together at the end.
  OutputFile header;
  std::string header_file;
  if (job.header) {
    if (outfile1.mode() == OutputFile::Mode::kStream)
      stop(outfileBuffer,
           "cannot write a header beside it: it is not a regular file");
    header_file = header_name(job.output);
    // A copy, because the raster's own name is barred to the header alone; the list the raster was
    // opened with stays unchanged.
    std::vector<Protected> also = keep;
    protect_raster(job.output, also);
    OutputFile::Open opened = header.open(header_file, also);
    if (opened != OutputFile::Open::kOk)
      stop(header_file, open_problem(header, opened));
    // protect_raster adds nothing while no file has the raster's name, so the two opened outputs
    // are compared as well.
    if (header.same_destination(outfile1))
      stop(header_file, "cannot open: that is the raster itself");
    // Only a notice: the run goes on with the header written in place.
    if (header.mode() == OutputFile::Mode::kInPlace)
      con_.message(header_file,
                   header.in_place_reason() + ", so it is written in place");
  }

  // Standard error is what counts here, since standard output may be carrying the raster.
  bool show_progress = !job.quiet && isatty(STDERR_FILENO);
  // At two bytes a sample the limit is 8388608 bytes. Input that is not a regular file, such as a
  // pipe, gets no reading message.
  if (show_progress && infile1.is_regular() &&
      infile1.size() >= 2 * kProgressSamples)
    con_.progress(infileBuffer + ": reading");
  GetMicrodemData();
  if (job.verbose) {
    con_.print("x_spacing is:  %d\n", x_spacing);
    con_.print("y_spacing is:  %d\n", y_spacing);
    con_.print("utm_zone is:  %d\n", utm_zone);
    tell_placement(job);
  }
  elevrange = static_cast<std::int16_t>(max_elevation - min_elevation);
  colormap_intercept = 0;
  process_array(colormap_slope, colormap_intercept);

  // Widened before the multiplication: 50000 by 50000 samples is 2500000000, more than a 32-bit
  // int holds.
  long samples = long{number_columns} * number_rows;
  show_progress = show_progress && samples >= kProgressSamples;
  // No percentage equals -1, so the first report is shown even at 0%.
  int shown = -1;
  auto rows_written = [&](int rows) {
    // Rounded down, so 100% appears only with the last row: 199 rows of 200 give 99.
    int percent = static_cast<int>(100L * rows / number_rows);
    if (percent == shown) return;
    shown = percent;
    con_.progress(outfileBuffer + ": " + std::to_string(percent) + "% written");
  };
  begin_writing();
  // An empty function stands for no reports; RowStream::write then hands over whole bands instead
  // of pausing at each hundredth.
  Write_to_File(outfile1, number_columns, number_rows, rotated_array,
                show_progress ? std::function<void(int)>(rows_written)
                              : std::function<void(int)>());
  con_.end_progress();
  // A header describes the samples as they came out: signed where some
  // are below 0 and all fit.
  const SampleType type = sample_type(*streamed_table_, sample_counts_);
  // The header was opened early but gets its text only now, because its data type depends on the
  // counts gathered during the write. A null pointer means none was asked for.
  finish_output(job.header ? &header : nullptr, header_file,
                job.header ? envi_header_text(job, type) : "");
  // Quiet also drops the data type notice below, but not the finishing of the files above.
  if (job.quiet) return;
  report_samples(job.header ? type : SampleType::kUnsigned);
  // For example, a factor of 10 turns -5 and 4000 into -50 and 40000, which neither 16-bit type
  // holds together.
  if (job.header && type == SampleType::kNeither)
    con_.message(header_file,
                 "data type 12 (unsigned): no 16-bit type holds every "
                 "elevation times the factor, some below 0 and some outside "
                 "-32768 to 32767");
}

// Tells which parts of the placement are assumptions. It is silent where the georeference is
// unknown, the same case in which envi_header leaves out the map info.
void elevxfer::tell_placement(const CommandLine& job) {
  dem::Georeference g = dem::georeference(dem_header());
  if (!g.known) return;
  con_.message(infileBuffer,
               "UTM zone " + std::to_string(g.utm_zone) +
                   (job.south ? ", southern hemisphere, as --south says"
                              : ", northern hemisphere, assumed: the header "
                                "holds none (--south for the southern)"));
  // A datum that was recognised needs no message; from here on the header's raw field is quoted
  // instead.
  if (!g.datum.empty()) return;
  std::string named;
  // The explicit length takes in the whole field, whether or not a NUL ends it. Blanks and NULs
  // are dropped, so "ED 50" is quoted as 'ED50', and other unprintable bytes become question
  // marks.
  for (char c : std::string(datum, dem::kDatumSize))
    if (c != ' ' && c != '\0')
      named += c > ' ' && c < 0x7F ? c : '?';
  con_.message(infileBuffer,
               "datum WGS 84, assumed: the header names " +
                   (named.empty() ? std::string("none")
                                  : "'" + named + "', not WGS84, NAD83 or NAD27"));
}

// Returns only with outfile1 open. outfileBuffer is set before each attempt, since the messages
// here and later name the output by it.
void elevxfer::open_command_line_output(const CommandLine& job,
                                        const std::vector<Protected>& keep) {
  OutputFile::Open result;
  if (job.output == "-") {
    outfileBuffer = "standard output";
    if (isatty(STDOUT_FILENO))
      stop(outfileBuffer, "it is a terminal; send the raster to a file or a pipe");
    result = outfile1.open_standard_output(keep);
  } else {
    outfileBuffer = job.output;
    result = outfile1.open(job.output, keep);
  }
  if (result != OutputFile::Open::kOk)
    stop(outfileBuffer, open_problem(outfile1, result));
}

void elevxfer::refuse_header() {
  // Tested first, so that a file with the wrong check byte is refused as such and not for the
  // sizes read from it.
  if (check_byte_ != dem::kCheckByte) stop(infileBuffer, wrong_check_byte());
  if (number_columns <= 0 || number_rows <= 0)
    stop(infileBuffer, "the header gives " + std::to_string(number_columns) +
                           " columns and " + std::to_string(number_rows) +
                           " rows; a grid needs at least one of each");
}

// Puts the header together again from the members, so that tell_placement and the ENVI header work
// out the placement from the same values.
dem::Header elevxfer::dem_header() const {
  dem::Header h;
  h.check_byte = check_byte_;
  h.columns = number_columns;
  h.rows = number_rows;
  h.max_elevation = max_elevation;
  h.min_elevation = min_elevation;
  // The casts keep the low 8 bits: a member holding -56 and one holding 200 both give 200.
  h.x_spacing = static_cast<std::uint8_t>(x_spacing);
  h.y_spacing = static_cast<std::uint8_t>(y_spacing);
  h.base_x = static_cast<std::uint32_t>(basex_ut);
  h.base_y = static_cast<std::uint32_t>(basey_ut);
  h.elevation_units = static_cast<std::uint8_t>(elevation_units_type);
  h.utm_zone = static_cast<std::uint8_t>(utm_zone);
  h.dem_used = static_cast<std::uint8_t>(dem_used);
  h.spacing_units = static_cast<std::uint8_t>(spacing_units);
  // Copies the field at its full size, padding included, without relying on a terminator.
  h.datum.assign(datum, dem::kDatumSize);
  return h;
}

std::string elevxfer::envi_header_text(const CommandLine& job,
                                       SampleType type) const {
  // Only the input's base name goes into the description. kNeither is labelled 12 just as
  // kUnsigned is, which run_command_line then reports unless the run is quiet.
  return envi_header(dem_header(),
                     (job.input == "-" ? "standard input" : base_of(job.input)) +
                         ", elevations times " + job.scale,
                     type == SampleType::kSigned ? 2 : 12, job.south);
}
