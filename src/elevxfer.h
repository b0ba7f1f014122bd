// The converter: one object that runs a whole conversion of a MicroDEM DEM
// into a flat 16-bit BSQ raster, from the welcome box to "Done".
#ifndef TOPOCONV_ELEVXFER_H
#define TOPOCONV_ELEVXFER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "console.h"
#include "conversion.h"
#include "dem_format.h"
#include "files.h"
#include "grid.h"
#include "kernels.h"
#include "scale_factor.h"

/// Thrown, after its message has been shown, by a step that ends the run
/// before its normal end.
struct RunStopped {
  int status;
};

/// A grid (see grid.h): raw_array is indexed [column][row], rotated_array
/// [row][column].
using SignedGrid = std::int16_t**;
using UnsignedGrid = std::uint16_t**;

struct CommandLine;

/// What the dialogue says to an answer that is no scale factor; the page
/// says it beside the command line's refusal.
extern const char kScaleFactorHint[];

/// For a header whose datum field names none that dem::georeference knows:
/// "WGS 84, assumed: the header names 'NAME', not WGS84, NAD83 or NAD27",
/// or "... names none"; -v says it, and the page.
std::string assumed_datum(const dem::Header& h);

/// The converter. Its methods are the fixed steps of a run, in the order
/// ContainerFunction calls them; each is a few calls into the units of
/// the program (the DEM reader, the grids, the scale factor, the row
/// stream, the ENVI header), which know nothing of it, and every text of
/// the dialogue and every message is here.
class elevxfer {
 public:
  /// Runs the whole conversion on the process's console.
  elevxfer();
  /// Runs the whole conversion on the given console.
  explicit elevxfer(Console& console);
  /// Runs the conversion a command line asks for, without a question or a
  /// key wait; the console's output gets the header report of --verbose.
  elevxfer(Console& console, const CommandLine& job);
  /// Closes both files, frees the last grid and, after a dialogue that did
  /// not fail, ends it with a key wait and "Done".
  ~elevxfer();

  elevxfer(const elevxfer&) = delete;
  elevxfer& operator=(const elevxfer&) = delete;

  /// 0 after a complete run, 1 when the run ended on an error of its own,
  /// 3 when memory for a grid ran out.
  int exit_status() const { return exit_status_; }

  // The steps of a run, in the order ContainerFunction calls them.
  void ContainerFunction();
  void Write_Banner();
  float get_scale();
  void OpenForInput(InputFile& someFile, std::string& somefileBuffer);
  void GetMicrodemData();
  void get_slope(std::int16_t max_elevation, std::int16_t min_elevation);
  /// Sets up the ring of output rows and the samples of every elevation
  /// for the factor whose float colormap_slope is (the typed one gives
  /// them exactly); the intercept is always 0.
  void process_array(float colormap_slope, float colormap_intercept);
  void OpenForOutput(OutputFile& otherFile, std::string& outfileBuffer);
  /// Writes the run's output rows (r of its columns, c of its rows, out of
  /// raw_array through the ring some_array) and the trailer; rows_written,
  /// when given, is told how many rows are written, at least once for
  /// every hundredth of them.
  void Write_to_File(OutputFile& outfile1, std::int16_t r, std::int16_t c,
                     UnsignedGrid some_array,
                     const std::function<void(int)>& rows_written = {});

  // Byte reading.
  std::uint8_t ReadOneByte(InputFile& someFile);
  void strip(InputFile& someFile, std::int16_t bytes_to_strip);
  void strip_text(InputFile& someFile);
  std::int16_t GetInteger(InputFile& someFile);
  /// low x 256 + high: the byte read first is passed as high.
  static std::uint16_t LittleEndian(std::uint8_t low, std::uint8_t high);
  /// low x 65536 + middle x 256 + high.
  static std::int32_t ThreeByteLittleEndian(std::uint8_t low,
                                            std::uint8_t middle,
                                            std::uint8_t high);

  // Grids: the setup methods are passed the column count first.
  void setup_array1(std::int16_t number_rows, std::int16_t number_columns);
  void setup_array3(std::int16_t number_rows, std::int16_t number_columns);
  void allocate(SignedGrid tempArray, std::int16_t rows, std::int16_t columns);
  void allocate3(UnsignedGrid tempArray, std::int16_t rows,
                 std::int16_t columns);
  void de_allocate(SignedGrid tempArray, std::int16_t rows);
  void de_allocate3(UnsignedGrid tempArray, std::int16_t columns);

  /// The grid of elevations (grid.h): every DEM column, south first. The
  /// write step frees it once the last band is turned.
  SignedGrid raw_array = nullptr;
  /// The ring of output rows (bsq_output.h) that the write step turns the
  /// rows into, north first, as the file holds them.
  UnsignedGrid rotated_array = nullptr;
  std::string infileBuffer;                  ///< input name as typed
  std::string outfileBuffer;                 ///< output name as typed
  std::int16_t number_rows = 0;              ///< from the header
  std::int16_t number_columns = 0;           ///< from the header
  std::int16_t max_elevation = 0;            ///< from the header
  std::int16_t min_elevation = 0;            ///< from the header
  std::int16_t x_spacing = 0;                ///< header byte, kept for the record
  std::int16_t y_spacing = 0;                ///< header byte, kept for the record
  std::int16_t utm_zone = 0;                 ///< header byte, kept for the record
  std::int16_t elevation_units_type = 0;     ///< header byte, kept for the record
  std::int16_t dem_used = 0;                 ///< header byte, kept for the record
  std::int16_t spacing_units = 0;            ///< header byte, kept for the record
  std::int16_t row_index = 0;                ///< unused
  std::int16_t column_index = 0;             ///< unused
  std::int16_t scale_factor = 0;             ///< unused; the factor is colormap_slope
  std::int16_t counter = 0;                  ///< unused
  std::int32_t basex_ut = 0;                 ///< base x, 24-bit header value
  std::int32_t basey_ut = 0;                 ///< base y, 24-bit header value
  char datum[dem::kDatumSize] = {};          ///< header bytes, no terminating zero
  std::int16_t integer = 0;                  ///< last value of GetInteger
  std::int16_t number_elevation_values = 0;  ///< unused
  std::int16_t elevrange = 0;                ///< max - min, 16-bit wrap
  std::int16_t min_rows_columns = 0;         ///< smaller dimension minus 1
  std::uint8_t lowbyte = 0;                  ///< bytes of a 24-bit field
  std::uint8_t middlebyte = 0;
  std::uint8_t highbyte = 0;
  std::uint8_t temp_storage = 0;             ///< unused
  float basex_float = 0;                     ///< copy of basex_ut
  float basey_float = 0;                     ///< copy of basey_ut
  float colormap_slope = 0;                  ///< the typed scale factor
  float colormap_intercept = 0;              ///< always 0
  InputFile infile1;                         ///< the DEM being read
  OutputFile outfile1;                       ///< the BSQ file being written

 private:
  // The steps both runs share.
  /// Reads the DEM: its leading text and header, the header report, and
  /// its elevations; how says whether a header that is no DEM's ends the
  /// run (a command line) or is reported (the dialogue).
  void read_dem(Conversion::Reading how);
  /// The fields that hold the header's values, all set here.
  void take_header_fields(const dem::Header& h);
  /// The elevation range and the colour map's intercept, which is 0.
  void set_colour_map(std::int16_t max_elevation, std::int16_t min_elevation);
  /// The samples of every elevation at factor, and the ring of rows.
  void prepare_factor(const ExactScale& factor);
  /// Closes both files, dropping an output not finished, and frees the
  /// grids.
  void close_and_release();

  // The command-line run, in its order.
  void run_command_line(const CommandLine& job);
  void open_command_line_output(const CommandLine& job,
                                const std::vector<Protected>& keep);
  /// The header opened beside the raster, empty without --hdr.
  std::string open_header(const CommandLine& job,
                          const std::vector<Protected>& keep,
                          OutputFile& header);
  /// With -v: where the header places the DEM, and what is assumed.
  void tell_placement(const CommandLine& job);

  // The output's life: opened, written, put under its name.
  /// Opens file at name (or on standard output) and makes the line a
  /// signal would then leave, in one step: a signal finds both or neither.
  OutputFile::Open open_output(OutputFile& file, const std::string& name,
                               const std::vector<Protected>& keep,
                               bool standard_output = false);
  /// Once the output is open: a word when it is written in place.
  void output_opened();
  /// Right before the first sample is written.
  void begin_writing();
  /// Once the last sample is written: the output and, when given, its
  /// header with text, put under their names together.
  void finish_output(OutputFile* header, const std::string& header_name,
                     const std::string& header_text);
  /// What an ending signal says, now, of what it leaves at the output.
  void tell_signal(const std::string& when, const std::string& left);

  // Messages.
  /// The warnings of the samples that are not the elevation times the
  /// factor when read as type, the voids written as no_data if given.
  void report_samples(SampleType type, std::optional<long> no_data = std::nullopt);
  /// Ends a run whose samples have no type that holds the no-data value:
  /// both outputs are dropped.
  [[noreturn]] void no_data_of_no_type(long no_data, OutputFile& header,
                                       const std::string& header_file);
  [[noreturn]] void stop(const std::string& subject, const std::string& problem);
  [[noreturn]] void end_of_input(const char* answer);
  void cannot_open(const std::string& name, const std::string& reason);
  void out_of_memory();

  void release_grids();

  Console& con_;
  int exit_status_ = 0;
  /// The factor as typed; colormap_slope is its float.
  ScaleFactor scale_;
  /// What the voids are written as, where not 0 (--nodata).
  std::optional<std::uint16_t> void_value_;
  /// The run: the decoded header, the grids, the samples of every
  /// elevation and what the turn counted.
  Conversion conversion_;
};

#endif  // TOPOCONV_ELEVXFER_H
