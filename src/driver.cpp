// The run: construction, the order of the steps, the welcome box, the file
// prompts and the closing dialogue.
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "elevxfer.h"
#include "signals.h"

namespace {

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

// "That is the input file." as the end of "cannot open: that is ...".
std::string as_reason(const char* sentence) {
  std::string s = sentence;
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

elevxfer::elevxfer() : elevxfer(Console::standard()) {}

elevxfer::elevxfer(Console& console) : con_(console) {
  number_rows = 0;
  number_columns = 0;
  max_elevation = 0;
  min_elevation = 9000;
  try {
    Write_Banner();
    ContainerFunction();
  } catch (const RunStopped& stop) {
    exit_status_ = stop.status;
  } catch (const std::bad_alloc&) {
    con_.err() << "Program Aborted" << std::endl;
    out_of_memory();
    exit_status_ = 3;
  }
}

void elevxfer::out_of_memory() {
  if (!grid_in_making_) {
    con_.message("out of memory");
    return;
  }
  std::string text = "out of memory for the grid of " +
                     std::string(grid_in_making_) + " (" +
                     std::to_string(number_columns) + " columns, " +
                     std::to_string(number_rows) + " rows): it needs " +
                     std::to_string(grid_bytes_) + " bytes";
  if (held_bytes_ > 0)
    text += ", besides the " + std::to_string(held_bytes_) +
            " bytes of the elevations";
  con_.message(text);
}

elevxfer::~elevxfer() {
  infile1.close();
  // The run closes a finished output itself; one still open here was cut
  // short and must not take the name.
  outfile1.discard();
  release_grids();
  if (exit_status_ == 0 && dialogue_) {
    con_.text("Press any key to continue");
    con_.end_line();
    con_.wait_key();
    con_.text("Done");
    con_.end_line();
  }
  exit_guard::set_ending_message("");
}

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
  Write_to_File(outfile1, number_columns, number_rows, rotated_array);
  finish_output(nullptr, "", "");
  report_samples(SampleType::kUnsigned);
}

void elevxfer::report_samples(SampleType type) {
  const SampleCounts& c = sample_counts_;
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
    const char* value = type == SampleType::kSigned ? " of -1 (0xFFFF)"
                        : wrapped == 0              ? " of 65535 (0xFFFF)"
                                                    : " of 0xFFFF";
    line += (line.empty() ? samples(c.all_ones) : ", and " + std::to_string(c.all_ones)) +
            value + (c.all_ones == 1 ? " was" : " were") + " written as 0";
  }
  if (!line.empty()) con_.message(outfileBuffer, line);
  if (c.cut_off > 0)
    con_.message(outfileBuffer,
                 std::to_string(c.cut_off) +
                     (c.cut_off == 1 ? " elevation" : " elevations") +
                     " above " + std::to_string(bsq::kCutOff) +
                     (c.cut_off == 1 ? " was" : " were") + " written as 0");
}

void elevxfer::output_opened() {
  if (outfile1.mode() == OutputFile::Mode::kInPlace)
    con_.message(outfileBuffer,
                 outfile1.in_place_reason() + ", so it is written in place");
  tell_signal("before it was written", outfile1.what_is_left());
}

void elevxfer::begin_writing() {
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

void elevxfer::finish_output(OutputFile* header, const std::string& header_name,
                             const std::string& header_text) {
  if (!outfile1.finish()) stop(outfileBuffer, outfile1.write_failure());
  if (header) {
    header->write(header_text.data(), header_text.size());
    if (!header->finish()) {
      outfile1.discard();
      stop(header_name,
           header->write_failure() + "; " + outfileBuffer + " is left as it was");
    }
  }
  // Both names change, and what a signal then leaves is told, together.
  exit_guard::Deferred together;
  if (!outfile1.commit()) {
    if (header) header->discard();
    stop(outfileBuffer, outfile1.write_failure());
  }
  if (header && !header->commit()) {
    tell_signal("after it was written", "it is complete");
    stop(header_name,
         header->write_failure() + "; " + outfileBuffer + " is complete");
  }
  tell_signal("after it was written",
              header ? "it and " + header_name + " are complete"
                     : "it is complete");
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

void elevxfer::OpenForOutput(OutputFile& otherFile,
                             std::string& outfileBuffer) {
  for (;;) {
    con_.text("\n\nInput the name of the output Flat Binary .bsq file\n\n");
    con_.text("Please type in the complete file name including");
    con_.text(" the directory path\n");
    con_.text("for example: c:\\outfile.bsq\n\n");
    if (!con_.line(outfileBuffer)) end_of_input("the output file name");
    OutputFile::Open result = otherFile.open(
        outfileBuffer,
        protected_files(
            infile1, "That is the input file, which would be destroyed.",
            {"That is the program's standard input, where the answers come from.",
             "That is the program's standard output, where the dialogue goes.",
             "That is the program's standard error, where its messages go."}));
    if (result == OutputFile::Open::kOk) return;
    if (result == OutputFile::Open::kRefused) {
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

void elevxfer::cannot_open(const std::string& name,
                           const std::string& reason) {
  con_.message(name.empty() ? "''" : name, "cannot open: " + reason);
  con_.text("**Cannot open");
  con_.text(name);
  con_.text("**");
  con_.end_line();
}

void elevxfer::end_of_input(const char* answer) {
  // Ends the unanswered prompt's line before the message.
  con_.end_line();
  con_.message(std::string("the input ended before ") + answer + " was given");
  throw RunStopped{1};
}
