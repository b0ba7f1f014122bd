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
#include "dem_format.h"
#include "files.h"
#include "kernels.h"

/// One output sample: trunc(v * slope + intercept) modulo 65536, or 0 for an
/// elevation above the cut-off.
std::uint16_t scale_elevation(std::int16_t v, float slope, float intercept);

/// A scale factor D held exactly, as typed or as a float's own value: the
/// float nearest a typed decimal is often just below it, and 100 x 0.01
/// must give 1, not 0. Only what the samples need is kept: the whole part
/// of |D| modulo 65536 and enough of its fraction to find floor(a x |D|)
/// for every elevation magnitude a.
class ExactScale {
 public:
  /// The number text stands for, read as strtof reads it but exactly:
  /// decimal with an optional exponent, or hexadecimal with a binary one.
  /// Nothing else may be in text; inf, nan and other words give nothing.
  static std::optional<ExactScale> from_text(const std::string& text);
  /// The exact value of a finite float; a float that is not finite gives 0.
  static ExactScale from_float(float value);

  /// trunc(v x D) modulo 65536, or 0 for an elevation above the cut-off.
  std::uint16_t sample(std::int16_t v) const;
  /// magnitudes[a] = floor(a x |D|) modulo 65536 for a from 0 to 32768,
  /// an addition apiece rather than a division.
  void magnitudes(std::uint16_t* magnitudes) const;
  bool negative() const { return negative_; }
  /// The least magnitude a from 1 to 32768 with floor(a x |D|) >= m, or
  /// kLargestMagnitude + 1 when there is none.
  std::uint32_t least_magnitude_reaching(std::uint32_t m) const;

  static constexpr std::uint32_t kLargestMagnitude = 32768;

 private:
  __extension__ typedef unsigned __int128 Wide;
  ExactScale() = default;
  ExactScale(bool negative, int base, std::vector<std::uint8_t> digits,
             std::int64_t point);
  /// floor(a x F) for the fraction F of |D|, given a x kept_ = q x unit_ + r.
  std::uint32_t fraction_floor(std::uint32_t a, std::uint32_t q,
                               Wide r) const {
    return q + (carry_possible_ && r + a > unit_ && at_least_critical_);
  }

  bool negative_ = false;
  std::uint16_t whole_ = 0;    ///< the whole part of |D| modulo 65536
  bool whole_wraps_ = false;   ///< the whole part of |D| is 65536 or more
  Wide kept_ = 0;              ///< the fraction's first digits, over unit_
  Wide unit_ = 1;              ///< the base to the power of the digits kept
  /// Some digit past the kept ones is not 0, so that a x kept could be
  /// just short of the next whole number where a x F reaches it.
  bool carry_possible_ = false;
  /// Whether the fraction reaches the one ratio m / a that a x kept falls
  /// just short of; every such a shares it (see the constructor).
  bool at_least_critical_ = false;
};

/// A scale factor as it is typed, in the dialogue or on the command line:
/// one number alone (see one_number), finite as a float, in a form
/// ExactScale::from_text reads; value is its float.
std::optional<ExactScale> read_scale(const std::string& text, float& value);

/// Thrown, after its message has been shown, by a step that ends the run
/// before its normal end.
struct RunStopped {
  int status;
};

/// A grid is an outer array of count + 1 pointers to inner arrays of cells,
/// all of them in one block of memory; raw_array is indexed [column][row],
/// rotated_array [row][column].
using SignedGrid = std::int16_t**;
using UnsignedGrid = std::uint16_t**;

struct CommandLine;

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
  void process_array(float colormap_slope, float colormap_intercept);
  void OpenForOutput(OutputFile& otherFile, std::string& outfileBuffer);
  /// rows_written, when given, is told how many rows are written, at
  /// least once for every hundredth of them.
  void Write_to_File(OutputFile& outfile1, std::int16_t r, std::int16_t c,
                     UnsignedGrid some_array,
                     const std::function<void(int)>& rows_written = {});

  // Byte reading.
  std::uint8_t ReadOneByte(InputFile& someFile);
  void strip(InputFile& someFile, std::int16_t bytes_to_strip);
  void strip_text(InputFile& someFile);
  std::int16_t GetInteger(InputFile& someFile);
  static std::uint16_t LittleEndian(std::uint8_t low, std::uint8_t high);
  static std::int32_t ThreeByteLittleEndian(std::uint8_t low,
                                            std::uint8_t middle,
                                            std::uint8_t high);

  // Grids. The setup methods take the column count first, whatever their
  // parameters are called.
  void setup_array1(std::int16_t number_rows, std::int16_t number_columns);
  void setup_array3(std::int16_t number_rows, std::int16_t number_columns);
  void allocate(SignedGrid tempArray, std::int16_t rows, std::int16_t columns);
  void allocate3(UnsignedGrid tempArray, std::int16_t rows,
                 std::int16_t columns);
  void de_allocate(SignedGrid tempArray, std::int16_t rows);
  void de_allocate3(UnsignedGrid tempArray, std::int16_t columns);

  /// Every DEM column, south first, in one block with columns raw_stride_
  /// cells apart: the run's one grid of elevations. The write step frees
  /// it once the last band is turned. A run on a regular file with more
  /// than one thread points the columns into raw_map_ instead, the file's
  /// own bytes; the extra inner array is then null.
  SignedGrid raw_array = nullptr;
  /// Output rows, north first, as the file holds them (0xFFFF as 0), in
  /// one block, each row padded as a column is: while a run writes, a ring
  /// of bands_held_ bands of band_rows_ rows each.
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
  std::uint8_t check_byte_ = 0;              ///< header byte 0 as read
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
  [[noreturn]] void end_of_input(const char* answer);
  void cannot_open(const std::string& name, const std::string& reason);
  [[noreturn]] void input_ends_early(std::int64_t needed);
  void release_grids();
  // The command-line run (batch_run.cpp).
  void run_command_line(const CommandLine& job);
  void open_command_line_output(const CommandLine& job,
                                const std::vector<Protected>& keep);
  void refuse_header();
  /// What a wrong check byte says, after the file's name.
  std::string wrong_check_byte() const;
  std::string envi_header_text(const CommandLine& job, SampleType type) const;
  /// With -v: where the header places the DEM, and what is assumed.
  void tell_placement(const CommandLine& job);
  [[noreturn]] void stop(const std::string& subject, const std::string& problem);
  void out_of_memory();
  /// Once the output is open: a word when it is written in place, and the
  /// line a signal would then leave.
  void output_opened();
  /// Right before the first sample is written.
  void begin_writing();
  /// Once the last sample is written: the output and, when given, its
  /// header with text, put under their names together.
  void finish_output(OutputFile* header, const std::string& header_name,
                     const std::string& header_text);
  /// The warnings of the samples that are not the elevation times the
  /// factor when read as type.
  void report_samples(SampleType type);
  /// The header's fields as they were read.
  dem::Header dem_header() const;
  /// What an ending signal says, now, of what it leaves at the output.
  void tell_signal(const std::string& when, const std::string& left);

  Console& con_;
  /// False for a command-line run, which is stricter about the header.
  bool dialogue_ = true;
  int exit_status_ = 0;
  /// The scale factor as typed, and the float it was read as: the samples
  /// come from the typed value while colormap_slope is that float.
  std::optional<ExactScale> typed_scale_;
  float typed_slope_ = 0;
  /// Bytes the leading text took, -1 until its end has been found.
  std::int64_t leading_text_size_ = -1;
  /// What reorient counted, told once the output is written.
  SampleCounts sample_counts_;
  /// The samples of every elevation for a slope and an intercept.
  ScaleTable table_for(float slope, float intercept) const;
  /// Reads every sample into raw_array: threads take pieces of a regular
  /// file in turn and read each at its place in it.
  void read_columns();
  /// Turns the output rows out of raw_array a band at a time, into the
  /// bands of rotated_array, while the bands made before are written.
  void write_streamed(OutputFile& out,
                      const std::function<void(int)>& rows_written);
  /// Cells from one DEM column to the next in raw_array.
  std::size_t raw_stride_ = 0;
  /// The input's samples, mapped, when raw_array points into them.
  MappedBytes raw_map_;
  /// Points raw_array into the samples of the file from start, once every
  /// page of them is read; false, with raw_array as it was, where not.
  bool map_columns(std::int64_t start);
  /// Frees the block of raw_array and points its columns into map.
  void use_mapped_columns(MappedBytes map);
  /// Set when the mapped samples could no longer be read while turned.
  bool input_lost_ = false;
  /// Whether the samples are the input's mapped bytes, which a change to
  /// the file changes under the turn.
  bool input_mapped_ = false;
  [[noreturn]] void input_changed();
  /// A run reads the whole grid of elevations and turns it into output
  /// rows only while they are written, a band at a time, so that there is
  /// only ever one grid; rotated_array then holds the bands.
  bool streaming_ = false;
  /// The samples of every elevation, for the streamed turn.
  std::optional<ScaleTable> streamed_table_;
  std::size_t band_rows_ = 0;   ///< output rows in a band of rotated_array
  std::size_t bands_held_ = 0;  ///< bands in rotated_array
  /// The grid being allocated, for the message when memory runs out.
  const char* grid_in_making_ = nullptr;
  std::int64_t grid_bytes_ = 0;
  std::int64_t held_bytes_ = 0;  ///< of the other grid, when there is one
  std::int64_t raw_bytes_ = 0, rotated_bytes_ = 0;  ///< as last made
};

#endif  // TOPOCONV_ELEVXFER_H
