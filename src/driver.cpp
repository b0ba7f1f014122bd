// The converter's steps, in the order of a run: the dialogue's, then the
// command line's. Every text the program shows is here.
#include <algorithm>
#include <cstring>
#include <new>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "command_line.h"
#include "dem_input.h"
#include "elevxfer.h"
#include "envi_header.h"
#include "signals.h"
#include "workers.h"

namespace {

// Some rows begin with a tab and others with eight spaces, so the box lines up only where tab
// stops are eight columns apart. Write_Banner ends each line itself, so the strings hold no
// newline.
const char* const kBannerLines[] = {
    "\t*************************************************",
    "\t*                                               *",
    "\t*           Welcome to TOPOCONV.                *",
    "\t*                                               *",
    "\t*   TOPOCONV: MicroDEM elevations to a raster   *",
    "\t*   Scales every elevation, writes rows north   *",
    "\t*   first as 16-bit little-endian samples       *",
    "\t*                                               *",
    "\t*   The program accepts as input MicroDem DEM   *",
    "\t*   files and converts them to                  *",
    "        *   flat format binary bsq                      *",
    "        *   Input files should be of the                *",
    "\t*   form: '<inputfile>.dem'.                    *",
    "        *   Follow the prompts                          *",
    "        *   to create the output bsq file.              *",
    "\t*                                               *",
    "\t*                                               *",
    "\t*************************************************",
};

// Grids from this many samples take long enough to show how far they are.
constexpr long kProgressSamples = 4L << 20;

// "That is the input file." as the end of "cannot open: that is ...".
std::string as_reason(const char* sentence) {
  std::string s = sentence;
  // back() on an empty string is undefined, so the emptiness test has to come first.
  if (!s.empty() && s.back() == '.') s.pop_back();
  // A plain range test changes only the ASCII letters A to Z, whatever the locale, and leaves a
  // reason that starts with a digit or a quote as it is.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// A refusal has its reason in refused_why(), any other failure in problem(). The command line's
// refusal texts are already written as the end of a sentence, so they do not pass through
// as_reason.
std::string open_problem(const OutputFile& file, OutputFile::Open result) {
  return "cannot open: " + (result == OutputFile::Open::kRefused
                                ? std::string(file.refused_why())
                                : file.problem());
}

// Counts below zero size nothing, never a wrapped count.
std::size_t cells(std::int16_t count) {
  // Without the test a count of -1 would become the largest size_t. Write_to_File relies on the
  // same rule when it compares its counts with the conversion's.
  return count > 0 ? static_cast<std::size_t>(count) : 0;
}

}  // namespace

// A const at namespace scope is private to its source file by default. The extern declaration in
// the header is what lets other files link to this one.
const char kScaleFactorHint[] = "A number is needed, such as 1.0 or 0.3048.";

// ---------------------------------------------------------------------------
// The dialogue

elevxfer::elevxfer() : elevxfer(Console::standard()) {}

// The whole dialogue runs inside the constructor. A stopped run or a lack of memory is caught here
// and kept as exit_status_, so the object is still fully built, the caller can ask for the status,
// and the destructor runs later as usual.
elevxfer::elevxfer(Console& console) : con_(console) {
  number_rows = 0;
  number_columns = 0;
  max_elevation = 0;
  // A starting value only: take_header_fields replaces it, with both counts and the maximum,
  // before get_slope uses the range.
  min_elevation = 9000;
  try {
    Write_Banner();
    ContainerFunction();
  } catch (const RunStopped& stop) {
    // Whoever threw RunStopped has already shown the message, so only the status is left to keep.
    exit_status_ = stop.status;
  } catch (const std::bad_alloc&) {
    con_.err() << "Program Aborted" << std::endl;
    out_of_memory();
    exit_status_ = 3;
  }
  // A failed run ends without the key wait and without "Done"; its files and grids are left to the
  // destructor.
  if (exit_status_ != 0) return;
  // The files and grids go first, as the destructor would let them go;
  // then the last key wait.
  close_and_release();
  con_.text("Press any key to continue");
  con_.end_line();
  con_.wait_key();
  con_.text("Done");
  con_.end_line();
}

// The order matters. The factor is read first because process_array compares the slope with it,
// the header must be in before the range is worked out, and process_array makes the ring that the
// write step needs. Unlike the command line, the dialogue asks for the output only after the whole
// DEM has been read.
void elevxfer::ContainerFunction() {
  colormap_slope = get_scale();
  OpenForInput(infile1, infileBuffer);
  GetMicrodemData();
  get_slope(max_elevation, min_elevation);
  process_array(colormap_slope, colormap_intercept);
  OpenForOutput(outfile1, outfileBuffer);
  output_opened();

  con_.end_line();
  con_.text("number_rows is:  ");
  con_.integer(number_rows);
  con_.end_line();
  con_.text("number_columns is:  ");
  con_.integer(number_columns);
  con_.end_line();
  con_.end_line();

  begin_writing();
  // The column count goes in as r and the row count as c. Write_to_File checks them in that order,
  // and swapped counts of a grid that is not square would give a file with the trailer alone.
  Write_to_File(outfile1, number_columns, number_rows, rotated_array);
  // The dialogue makes no ENVI header; with a null header the two strings are not used.
  finish_output(nullptr, "", "");
  report_samples(SampleType::kUnsigned);
}

void elevxfer::Write_Banner() {
  for (const char* line : kBannerLines) {
    con_.text(line);
    con_.end_line();
  }
  con_.end_line();
  con_.text("  Press any key to continue");
  con_.end_line();
}

// Asks until ScaleFactor::parse accepts an answer. The factor is kept twice: scale_ holds it as
// typed, for exact products, and the returned float becomes colormap_slope, which is what the
// dialogue prints.
float elevxfer::get_scale() {
  float temp2 = 0;
  std::string typed;
  // This wait answers the "Press any key" line that ends the banner, so the two methods belong
  // together in this order.
  con_.wait_key();
  con_.end_line();
  for (;;) {
    con_.text(
        "Input the elevation scale factor (use 1.0 for elevation in "
        "meters)....  ");
    // end_of_input throws. Without it, an input that has run out would make this loop ask forever.
    if (!con_.answer(typed)) end_of_input("the scale factor");
    if (std::optional<ScaleFactor> factor = ScaleFactor::parse(typed)) {
      scale_ = *factor;
      break;
    }
    con_.text(kScaleFactorHint);
    con_.end_line();
  }
  temp2 = scale_.value();
  con_.text("scale is:  ");
  con_.real(temp2);
  con_.end_line();
  return temp2;
}

// Asks until a file opens. The typed name stays in somefileBuffer, which for the run is
// infileBuffer, the name that later messages about the DEM begin with.
void elevxfer::OpenForInput(InputFile& someFile, std::string& somefileBuffer) {
  for (;;) {
    con_.end_line();
    con_.end_line();
    con_.text("Input the Microdem Dem file name.");
    con_.end_line();
    con_.end_line();
    con_.text("\nThe correct file will look like '<filename>.dem'");
    con_.end_line();
    con_.text(
        "Please type in the complete file name including the directory path");
    con_.end_line();
    con_.text("for example: c:\\inputfile.dem");
    con_.end_line();
    con_.end_line();
    if (!con_.line(somefileBuffer)) end_of_input("the input file name");
    if (someFile.open(somefileBuffer)) return;
    cannot_open(somefileBuffer, someFile.problem());
    con_.text("Please try again.");
    con_.end_line();
    con_.end_line();
  }
}

// ---------------------------------------------------------------------------
// Reading the DEM

// The byte primitives are kept for the class's interface; a run reads the
// header through the conversion, by the same rules.

std::uint8_t elevxfer::ReadOneByte(InputFile& someFile) {
  // A negative result marks the end, so it is tested before the cast. Afterwards a made-up 0xFF
  // looks the same as a real one, and a caller that needs to know the difference must ask
  // failed(), as strip_text does.
  int c = someFile.get();
  // Past the end every byte reads as 0xFF.
  return c < 0 ? 0xFF : static_cast<std::uint8_t>(c);
}

void elevxfer::strip(InputFile& someFile, std::int16_t bytes_to_strip) {
  // A count of zero or less reads nothing. The loop does not stop at the end of the input; it goes
  // on taking 0xFF until the count is reached.
  for (std::int16_t i = 0; i < bytes_to_strip; ++i) ReadOneByte(someFile);
}

void elevxfer::strip_text(InputFile& someFile) {
  dem::LeadingTextScan scan;
  // The scan sees the byte before failed() is asked, so the byte that completes the text ends the
  // loop at once and the stream stands right after it. The failed() test ends the loop for an
  // input that runs out first.
  while (!scan.take(ReadOneByte(someFile)) && !someFile.failed()) {
  }
}

std::int16_t elevxfer::GetInteger(InputFile& someFile) {
  // Two statements fix the order of the reads; as arguments of one call they could be evaluated
  // either way round. The bytes 0x2C then 0x01 give 0x01 x 256 + 0x2C = 300, and 0xFF twice gives
  // -1.
  std::uint8_t first = ReadOneByte(someFile);
  std::uint8_t second = ReadOneByte(someFile);
  integer = static_cast<std::int16_t>(LittleEndian(second, first));
  return integer;
}

std::uint16_t elevxfer::LittleEndian(std::uint8_t low, std::uint8_t high) {
  return static_cast<std::uint16_t>(low << 8 | high);
}

std::int32_t elevxfer::ThreeByteLittleEndian(std::uint8_t low,
                                             std::uint8_t middle,
                                             std::uint8_t high) {
  // Each byte is widened before its shift, so the largest result, 0xFFFFFF or 16777215, fits and
  // the value is never negative.
  return std::int32_t{low} << 16 | std::int32_t{middle} << 8 | high;
}

void elevxfer::GetMicrodemData() { read_dem(Conversion::Reading::kAsTheDialogue); }

// Reads in stages, each of which can end the run: the header, its check byte, the size of the
// file, then the samples. The fields are set and reported before the strict check, so a command
// line that refuses a header has still printed the values it refused.
void elevxfer::read_dem(Conversion::Reading how) {
  Conversion::Problem problem = conversion_.read_header(infile1, how);
  if (!problem.empty()) stop(infileBuffer, problem);
  const std::string wrong = conversion_.check_byte_problem();
  if (!wrong.empty()) {
    con_.text("Not a Microdem DEM file or serious error. ");
    con_.end_line();
    // A byte past the end is no byte found: the early end is told instead.
    // A strict reading stops on it, with the same words, below.
    if (how == Conversion::Reading::kAsTheDialogue && conversion_.header_bytes_found() > 0)
      con_.message(infileBuffer, wrong);
  }
  take_header_fields(conversion_.header());

  con_.print("number_columns is:  %d\n", number_columns);
  con_.print("number_rows is:  %d\n", number_rows);
  con_.text("min_rows_cols is:  ");
  con_.integer(min_rows_columns);
  con_.end_line();
  con_.text("basex_ut is:  ");
  con_.integer(basex_ut);
  con_.end_line();
  con_.text("basey_ut is:  ");
  con_.integer(basey_ut);
  con_.end_line();
  con_.end_line();

  // An input that has already failed skips this check, since the header bytes it lacked were
  // filled in as 0xFF and say nothing about the file.
  if (how == Conversion::Reading::kStrict && !infile1.failed()) {
    problem = conversion_.header_problem();
    if (!problem.empty()) stop(infileBuffer, problem);
  }
  // A file too short for its own counts is refused before any grid memory
  // is spent on it.
  problem = conversion_.size_problem(infile1);
  if (!problem.empty()) stop(infileBuffer, problem);
  // Not an error: the run goes on with an empty grid, and the user is told why the output will
  // hold no samples.
  if (number_columns <= 0 || number_rows <= 0)
    con_.message(infileBuffer, "the header gives " +
                                   std::to_string(number_columns) +
                                   " columns and " +
                                   std::to_string(number_rows) +
                                   " rows, so the output holds no samples");

  // The product is taken in 64 bits before it reaches worker_count_for, which picks the number of
  // threads from the number of samples.
  problem = conversion_.read_elevations(
      infile1, worker_count_for(std::uint64_t{conversion_.columns()} * conversion_.rows()));
  // Taken before the problem is looked at, so that after a failed read raw_array still matches the
  // conversion's grid and de_allocate will release it.
  raw_array = conversion_.elevations();
  if (!problem.empty()) stop(infileBuffer, problem);
  // With no samples there is no last one, and integer keeps the minimum elevation that
  // take_header_fields put there.
  if (conversion_.columns() > 0 && conversion_.rows() > 0) integer = conversion_.last_sample();
}

void elevxfer::take_header_fields(const dem::Header& h) {
  number_columns = h.columns;
  number_rows = h.rows;
  max_elevation = h.max_elevation;
  min_elevation = h.min_elevation;
  x_spacing = h.x_spacing;
  y_spacing = h.y_spacing;
  basex_ut = static_cast<std::int32_t>(h.base_x);
  basey_ut = static_cast<std::int32_t>(h.base_y);
  // A 24-bit whole number fits a float's significand, so these copies are exact.
  basex_float = static_cast<float>(basex_ut);
  basey_float = static_cast<float>(basey_ut);
  // The bytes of the last 24-bit field, the first one read in highbyte.
  highbyte = static_cast<std::uint8_t>(h.base_y & 0xFF);
  middlebyte = static_cast<std::uint8_t>(h.base_y >> 8 & 0xFF);
  lowbyte = static_cast<std::uint8_t>(h.base_y >> 16 & 0xFF);
  elevation_units_type = h.elevation_units;
  utm_zone = h.utm_zone;
  dem_used = h.dem_used;
  spacing_units = h.spacing_units;
  // Copies exactly kDatumSize bytes and adds no zero, so datum must not be used as a C string.
  std::memcpy(datum, h.datum.data(), dem::kDatumSize);
  integer = h.min_elevation;
  // For 300 columns and 200 rows this is 199. An empty grid gives -1.
  min_rows_columns = static_cast<std::int16_t>(
      (number_columns > number_rows ? number_rows : number_columns) - 1);
}

// ---------------------------------------------------------------------------
// The grids, the scale factor and the colour map

void elevxfer::setup_array1(std::int16_t number_rows,
                            std::int16_t number_columns) {
  // Called with the columns first: a column is an inner array.
  allocate(raw_array, number_rows, number_columns);
  // allocate gets the pointer by value and cannot change raw_array, so the new grid is fetched
  // from the conversion, which owns it.
  raw_array = conversion_.elevations();
}

void elevxfer::setup_array3(std::int16_t number_rows,
                            std::int16_t number_columns) {
  // Called with the columns first: a row of the ring holds them all.
  allocate3(rotated_array, number_rows, number_columns);
  rotated_array = conversion_.ring();
}

void elevxfer::allocate(SignedGrid, std::int16_t rows, std::int16_t columns) {
  conversion_.allocate_elevations(cells(rows), cells(columns));
}

void elevxfer::allocate3(UnsignedGrid, std::int16_t rows, std::int16_t columns) {
  conversion_.allocate_ring(cells(rows), cells(columns),
                            worker_count_for(std::uint64_t{cells(rows)} * cells(columns)));
}

void elevxfer::de_allocate(SignedGrid tempArray, std::int16_t) {
  // The conversion owns the grid, so only a pointer equal to its current one releases anything; a
  // null or outdated pointer does nothing. The count is not needed.
  if (tempArray && tempArray == conversion_.elevations()) conversion_.release_elevations();
}

void elevxfer::de_allocate3(UnsignedGrid tempArray, std::int16_t) {
  if (tempArray && tempArray == conversion_.ring()) conversion_.release_ring();
}

// Clearing both pointers lets this run twice, as it does after a complete dialogue: once from the
// constructor and once from the destructor.
void elevxfer::release_grids() {
  de_allocate(raw_array, number_columns);
  de_allocate3(rotated_array, number_rows);
  raw_array = nullptr;
  rotated_array = nullptr;
}

void elevxfer::set_colour_map(std::int16_t max_elevation, std::int16_t min_elevation) {
  // The parameters hide the fields of the same names. The difference is taken as int and then cut
  // to 16 bits: 32767 - (-1) is 32768 and is stored as -32768.
  elevrange = static_cast<std::int16_t>(max_elevation - min_elevation);
  colormap_intercept = 0;
}

void elevxfer::get_slope(std::int16_t max_elevation,
                         std::int16_t min_elevation) {
  set_colour_map(max_elevation, min_elevation);
  con_.text("elevrange is:  ");
  con_.real(static_cast<float>(elevrange));
  con_.end_line();
  con_.print("\nColormap slope value: %.5f\n",
             static_cast<double>(colormap_slope));
  con_.print("Colormap intercept value: %.5f\n\n",
             static_cast<double>(colormap_intercept));
}

void elevxfer::process_array(float colormap_slope, float) {
  // The float of a typed factor is only near it: the factor as typed gives
  // the samples when the slope is the one get_scale read.
  prepare_factor(colormap_slope == scale_.value() ? scale_.exact()
                                                  : ExactScale::from_float(colormap_slope));
}

// Both runs come through here, after the elevations are read. void_value_ must be set before the
// call, since it goes into the preparation, and rotated_array is fetched again because the ring is
// made here.
void elevxfer::prepare_factor(const ExactScale& factor) {
  conversion_.prepare(
      factor, void_value_,
      worker_count_for(std::uint64_t{conversion_.columns()} * conversion_.rows()));
  rotated_array = conversion_.ring();
}

// Asks until an output opens. The parameter hides the field outfileBuffer, but open_output builds
// the signal's message from the field, so the two must be the same string, as they are in
// ContainerFunction.
void elevxfer::OpenForOutput(OutputFile& otherFile,
                             std::string& outfileBuffer) {
  for (;;) {
    con_.text("\n\nInput the name of the output Flat Binary .bsq file\n\n");
    con_.text("Please type in the complete file name including");
    con_.text(" the directory path\n");
    con_.text("for example: c:\\outfile.bsq\n\n");
    if (!con_.line(outfileBuffer)) end_of_input("the output file name");
    OutputFile::Open result = open_output(
        otherFile, outfileBuffer,
        protected_files(
            infile1, "That is the input file, which would be destroyed.",
            {"That is the program's standard input, where the answers come from.",
             "That is the program's standard output, where the dialogue goes.",
             "That is the program's standard error, where its messages go."}));
    if (result == OutputFile::Open::kOk) return;
    if (result == OutputFile::Open::kRefused) {
      // The refusal is shown twice in two forms: after "cannot open:" in the message, without its
      // capital and full stop, and as a whole sentence in the dialogue.
      cannot_open(outfileBuffer, as_reason(otherFile.refused_why()));
      con_.text(otherFile.refused_why());
      con_.end_line();
    } else {
      cannot_open(outfileBuffer, otherFile.problem());
    }
    con_.text("Please try again.");
    con_.end_line();
    con_.end_line();
  }
}

// ---------------------------------------------------------------------------
// Writing the raster

void elevxfer::Write_to_File(OutputFile& outfile1, std::int16_t r,
                             std::int16_t c, UnsignedGrid some_array,
                             const std::function<void(int)>& rows_written) {
  // The rows are the ring's, made for the header's counts.
  if (!some_array || some_array != conversion_.ring() || cells(r) != conversion_.columns() ||
      cells(c) != conversion_.rows()) {
    Conversion::write_trailer(outfile1);
    return;
  }
  const Conversion::Problem problem = conversion_.write(outfile1, rows_written);
  // The write step frees the elevations, so the pointer is fetched again rather than left on freed
  // memory.
  raw_array = conversion_.elevations();
  if (!problem.empty()) stop(infileBuffer, problem);
}

// ---------------------------------------------------------------------------
// The end of a run

elevxfer::~elevxfer() {
  close_and_release();
  // The signal message names this run's output, so it is cleared before the object goes.
  exit_guard::set_ending_message("");
}

void elevxfer::close_and_release() {
  infile1.close();
  // The run closes a finished output itself; one still open here was cut
  // short and must not take the name.
  outfile1.discard();
  release_grids();
}

// ---------------------------------------------------------------------------
// The command line: the dialogue's steps with the answers given, no key
// wait, stricter about the header, a progress line on a terminal and, on
// request, an ENVI header beside the raster.

elevxfer::elevxfer(Console& console, const CommandLine& job) : con_(console) {
  min_elevation = 9000;
  try {
    run_command_line(job);
  } catch (const RunStopped& stop) {
    exit_status_ = stop.status;
  } catch (const std::bad_alloc&) {
    out_of_memory();
    exit_status_ = 3;
  }
}

// Opens the input, the raster and the header before it reads a sample, then reads, prepares,
// writes and puts the outputs under their names. Each refusal on the way throws, so the later
// steps can rely on the earlier ones.
void elevxfer::run_command_line(const CommandLine& job) {
  scale_ = job.scale;
  colormap_slope = scale_.value();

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
  OutputFile header;
  const std::string header_file = open_header(job, keep, header);

  bool show_progress = !job.quiet && Console::can_show_progress(2);
  // A sample takes two bytes, so 4194304 samples, such as 2048 x 2048, are 8388608 bytes. The
  // sample count is not known before the header is read, so the file's size stands in for it.
  if (show_progress && infile1.is_regular() &&
      infile1.size() >= 2 * kProgressSamples)
    con_.progress(infileBuffer + ": reading");
  read_dem(Conversion::Reading::kStrict);
  if (job.verbose) {
    con_.print("x_spacing is:  %d\n", x_spacing);
    con_.print("y_spacing is:  %d\n", y_spacing);
    con_.print("utm_zone is:  %d\n", utm_zone);
    tell_placement(job);
  }
  set_colour_map(max_elevation, min_elevation);
  // The cast keeps the low 16 bits: -1 becomes 65535 and -9999 becomes 55537. It has to come
  // before prepare_factor, which hands the value on.
  if (job.no_data) void_value_ = static_cast<std::uint16_t>(*job.no_data);
  prepare_factor(job.scale.exact());

  long samples = long{number_columns} * number_rows;
  // At this many samples number_rows cannot be 0, so the division in rows_written is sound
  // whenever that function is used.
  show_progress = show_progress && samples >= kProgressSamples;
  int shown = -1;
  auto rows_written = [&](int rows) {
    // Whole percents only, and a repeated one is dropped: of 1200 rows, 12 to 23 all give 1.
    // Starting shown at -1 lets 0% through.
    int percent = static_cast<int>(100L * rows / number_rows);
    if (percent == shown) return;
    shown = percent;
    con_.progress(outfileBuffer + ": " + std::to_string(percent) + "% written");
  };
  begin_writing();
  Write_to_File(outfile1, number_columns, number_rows, rotated_array,
                show_progress ? std::function<void(int)>(rows_written)
                              : std::function<void(int)>());
  con_.end_progress();
  // A header describes the samples as they came out: signed where some
  // are below 0 and all fit, or where the no-data value is below 0.
  SampleType type = sample_type(conversion_.table(), conversion_.counts());
  if (job.header && job.no_data) {
    // With a no-data value the type must hold both the samples and that value, which can differ
    // from the type of the samples alone.
    std::optional<SampleType> declared =
        sample_type(conversion_.table(), conversion_.counts(), *job.no_data);
    // This call throws, so the dereference after it has a value.
    if (!declared) no_data_of_no_type(*job.no_data, header, header_file);
    type = *declared;
  }
  std::string text;
  if (job.header)
    text = envi_header(conversion_.header(),
                       (job.input == "-" ? "standard input" : base_of(job.input)) +
                           ", elevations times " + job.scale.text(),
                       type == SampleType::kSigned ? 2 : 12, job.south, job.no_data);
  finish_output(job.header ? &header : nullptr, header_file, text);
  // Quiet drops the warnings only after the outputs are in place; errors still go through stop.
  if (job.quiet) return;
  report_samples(job.header ? type : SampleType::kUnsigned, job.no_data);
  if (job.header && type == SampleType::kNeither)
    con_.message(header_file,
                 "data type 12 (unsigned): no 16-bit type holds every "
                 "elevation times the factor, some below 0 and some outside "
                 "-32768 to 32767");
}

void elevxfer::open_command_line_output(const CommandLine& job,
                                        const std::vector<Protected>& keep) {
  if (job.output == "-") {
    outfileBuffer = "standard output";
    // Descriptor 1 is standard output. Raw samples would fill a terminal with unreadable
    // characters.
    if (Console::is_terminal(1))
      stop(outfileBuffer, "it is a terminal; send the raster to a file or a pipe");
  } else {
    outfileBuffer = job.output;
  }
  const OutputFile::Open result =
      open_output(outfile1, job.output, keep, job.output == "-");
  if (result != OutputFile::Open::kOk)
    stop(outfileBuffer, open_problem(outfile1, result));
}

std::string elevxfer::open_header(const CommandLine& job,
                                  const std::vector<Protected>& keep,
                                  OutputFile& header) {
  if (!job.header) return "";
  // Made beside the raster from the start, so that the two take their
  // names together at the end.
  if (outfile1.mode() == OutputFile::Mode::kStream)
    stop(outfileBuffer,
         "cannot write a header beside it: it is not a regular file");
  const std::string name = header_name(job.output);
  std::vector<Protected> also = keep;
  FileIdentity raster;
  // This catches a header name that leads to an existing raster file. Where the raster's name
  // gives no identity, the same_destination test below still finds two outputs bound for one
  // place.
  if (identity_of(job.output, raster))
    also.push_back({raster, "that is the raster itself"});
  OutputFile::Open opened = header.open(name, also);
  if (opened != OutputFile::Open::kOk) stop(name, open_problem(header, opened));
  if (header.same_destination(outfile1))
    stop(name, "cannot open: that is the raster itself");
  if (header.mode() == OutputFile::Mode::kInPlace)
    con_.message(name, header.in_place_reason() + ", so it is written in place");
  return name;
}

// Says nothing where the header does not place the DEM. The datum line is added only when the
// header's datum is not recognised and one had to be assumed.
void elevxfer::tell_placement(const CommandLine& job) {
  dem::Georeference g = dem::georeference(conversion_.header());
  if (!g.known) return;
  con_.message(infileBuffer,
               "UTM zone " + std::to_string(g.utm_zone) +
                   (job.south ? ", southern hemisphere, as --south says"
                              : ", northern hemisphere, assumed: the header "
                                "holds none (--south for the southern)"));
  if (!g.datum.empty()) return;
  con_.message(infileBuffer, "datum " + assumed_datum(conversion_.header()));
}

std::string assumed_datum(const dem::Header& h) {
  std::string named;
  for (char c : h.datum)
    if (c != ' ' && c != '\0') named += c > ' ' && c < 0x7F ? c : '?';
  return "WGS 84, assumed: the header names " +
         (named.empty() ? std::string("none") : "'" + named + "', not WGS84, NAD83 or NAD27");
}

// ---------------------------------------------------------------------------
// The output's life

OutputFile::Open elevxfer::open_output(OutputFile& file, const std::string& name,
                                       const std::vector<Protected>& keep,
                                       bool standard_output) {
  exit_guard::Deferred step;
  OutputFile::Open opened =
      standard_output ? file.open_standard_output(keep) : file.open(name, keep);
  if (opened == OutputFile::Open::kOk)
    tell_signal("before it was written", file.what_is_left());
  return opened;
}

void elevxfer::output_opened() {
  if (outfile1.mode() == OutputFile::Mode::kInPlace)
    con_.message(outfileBuffer,
                 outfile1.in_place_reason() + ", so it is written in place");
}

void elevxfer::begin_writing() {
  // A file written in place is emptied, and a signal says so, together.
  exit_guard::Deferred step;
  outfile1.begin();
  tell_signal("while it was written", outfile1.what_is_left());
}

void elevxfer::tell_signal(const std::string& when, const std::string& left) {
  // The handler may not build it: it is made now, and only written then.
  exit_guard::set_ending_message(
      left.empty() ? ""
                   : Console::message_line(
                         outfileBuffer, "a signal ended the run " + when + "; " + left));
}

// Raster and header are both finished before either takes its name, so a failed write of either
// leaves both names untouched. Only then are they committed, the raster first.
void elevxfer::finish_output(OutputFile* header, const std::string& header_name,
                             const std::string& header_text) {
  if (!outfile1.finish()) stop(outfileBuffer, outfile1.write_failure());
  if (header) {
    // The result is not looked at here: finish() below reports a header that could not be written.
    header->write(header_text.data(), header_text.size());
    if (!header->finish()) {
      outfile1.discard();
      stop(header_name,
           header->write_failure() + "; " + outfileBuffer + " is left as it was");
    }
  }
  // Another run's outputs to the same folders are put in place before or
  // after these, never between. Then both names change, and what a signal
  // then leaves is told, together.
  CommitLock one_run_at_a_time({&outfile1, header});
  exit_guard::Deferred together;
  if (!outfile1.commit()) {
    if (header) header->discard();
    stop(outfileBuffer, outfile1.write_failure());
  }
  // The raster already has its name by now and is not taken back, so the message and the signal
  // text both say that it is complete.
  if (header && !header->commit()) {
    tell_signal("after it was written", "it is complete");
    stop(header_name,
         header->write_failure() + "; " + outfileBuffer + " is complete");
  }
  tell_signal("after it was written",
              header ? "it and " + header_name + " are complete"
                     : "it is complete");
}

// ---------------------------------------------------------------------------
// Messages

void elevxfer::no_data_of_no_type(long no_data, OutputFile& header,
                                  const std::string& header_file) {
  outfile1.discard();
  header.discard();
  // The sign of the no-data value decides the type it needs. With -9999 the samples must be
  // signed, and a sample of 40000 rules that out; with 40000 they must be unsigned, and a sample
  // of -5 rules that out.
  const bool is_signed = no_data < 0;
  stop(header_file,
       "cannot declare the no-data value " + std::to_string(no_data) +
           (is_signed ? ": some samples are above 32767, and signed samples "
                        "are -32768 to 32767; give a --nodata from 0 to 65535"
                      : ": some samples are below 0, and unsigned samples "
                        "are 0 to 65535; give a --nodata from -32768 to 32767") +
           "; " + outfileBuffer + " and " + header_file + " are left as they were");
}

void elevxfer::report_samples(SampleType type, std::optional<long> no_data) {
  const SampleCounts& c = conversion_.counts();
  // Read as signed, a negative product is itself, not a wrapped one.
  const std::uint64_t wrapped = type == SampleType::kSigned ? 0 : c.wrapped;
  auto samples = [](std::uint64_t n) {
    return std::to_string(n) + (n == 1 ? " sample" : " samples");
  };
  std::string line;
  if (wrapped > 0)
    line = samples(wrapped) +
           " wrapped modulo 65536 (the elevation times the factor is outside "
           "0 to 65535)";
  if (c.all_ones > 0) {
    // Once samples have wrapped, 0xFFFF may have come from 65535 or from -1, so only the bit
    // pattern is named.
    const char* value = type == SampleType::kSigned ? " of -1 (0xFFFF)"
                        : wrapped == 0              ? " of 65535 (0xFFFF)"
                                                    : " of 0xFFFF";
    // The second half of the line leaves out the word "samples": 5 wrapped and 1 replaced read "5
    // samples wrapped modulo 65536 (...), and 1 of 0xFFFF was written as 0".
    line += (line.empty() ? samples(c.all_ones) : ", and " + std::to_string(c.all_ones)) +
            value + (c.all_ones == 1 ? " was" : " were") + " written as 0";
  }
  if (!line.empty()) con_.message(outfileBuffer, line);
  if (c.cut_off > 0)
    con_.message(outfileBuffer,
                 std::to_string(c.cut_off) +
                     (c.cut_off == 1 ? " elevation" : " elevations") +
                     " above " + std::to_string(bsq::kCutOff) +
                     (c.cut_off == 1 ? " was" : " were") + " written as " +
                     (no_data ? std::to_string(*no_data) + ", the no-data value"
                              : std::string("0")));
  // These are real elevations whose product equals the no-data value, so a reader of the raster
  // cannot tell them from missing ones.
  if (no_data && c.like_void > 0)
    con_.message(outfileBuffer,
                 samples(c.like_void) + (c.like_void == 1 ? " is " : " are ") +
                     std::to_string(*no_data) +
                     ", the no-data value, and will read as missing");
}

// The constructors catch what is thrown here. A step called on the object after its construction
// would pass RunStopped on to its caller.
void elevxfer::stop(const std::string& subject, const std::string& problem) {
  con_.message(subject, problem);
  throw RunStopped{1};
}

void elevxfer::end_of_input(const char* answer) {
  // Ends the unanswered prompt's line before the message.
  con_.end_line();
  con_.message(std::string("the input ended before ") + answer + " was given");
  throw RunStopped{1};
}

void elevxfer::cannot_open(const std::string& name,
                           const std::string& reason) {
  // An empty answer is shown as '' so that the message still has a subject.
  con_.message(name.empty() ? "''" : name, "cannot open: " + reason);
  con_.text("**Cannot open");
  con_.text(name);
  con_.text("**");
  con_.end_line();
}

void elevxfer::out_of_memory() {
  // The conversion's own account of what did not fit is preferred; the general words serve when it
  // has none.
  const std::string problem = conversion_.memory_problem();
  con_.message(problem.empty() ? "out of memory" : problem);
}
