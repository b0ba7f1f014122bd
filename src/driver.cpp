// The run: construction, the order of the steps, the welcome box, the file
// prompts and the closing dialogue.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <new>
#include <ostream>

#include "elevxfer.h"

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

// The output file while it is being written, for a signal that ends the
// run before the file is complete.
const char* volatile unfinished_output = nullptr;

void remove_output_and_reraise(int sig) {
  if (unfinished_output) unlink(unfinished_output);
  signal(sig, SIG_DFL);
  raise(sig);
}

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// While it lives, a signal that ends the run removes the output first: a
// file cut short must not be left looking like a finished conversion.
class RemovedIfInterrupted {
 public:
  RemovedIfInterrupted(const std::string& path, bool regular) {
    if (!regular) return;
    struct sigaction action = {};
    action.sa_handler = remove_output_and_reraise;
    sigemptyset(&action.sa_mask);
    unfinished_output = path.c_str();
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      sigaction(kEndingSignals[i], nullptr, &old_[i]);
      // A signal the program was started to ignore stays ignored.
      if (old_[i].sa_handler != SIG_IGN)
        sigaction(kEndingSignals[i], &action, nullptr);
    }
    active_ = true;
  }
  ~RemovedIfInterrupted() {
    if (!active_) return;
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
      sigaction(kEndingSignals[i], &old_[i], nullptr);
    unfinished_output = nullptr;
  }
  RemovedIfInterrupted(const RemovedIfInterrupted&) = delete;
  RemovedIfInterrupted& operator=(const RemovedIfInterrupted&) = delete;

 private:
  bool active_ = false;
  struct sigaction old_[std::size(kEndingSignals)];
};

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
    exit_status_ = 3;
  }
}

elevxfer::~elevxfer() {
  infile1.close();
  outfile1.close();
  release_grids();
  if (exit_status_ != 0) return;
  con_.text("Press any key to continue");
  con_.end_line();
  con_.wait_key();
  con_.text("Done");
  con_.end_line();
}

void elevxfer::ContainerFunction() {
  colormap_slope = get_scale();
  OpenForInput(infile1, infileBuffer);
  GetMicrodemData();
  get_slope(max_elevation, min_elevation);
  process_array(colormap_slope, colormap_intercept);
  OpenForOutput(outfile1, outfileBuffer);
  bool regular = outfile1.is_regular();
  RemovedIfInterrupted guard(outfileBuffer, regular);

  con_.end_line();
  con_.text("number_rows is:  ");
  con_.integer(number_rows);
  con_.end_line();
  con_.text("number_columns is:  ");
  con_.integer(number_columns);
  con_.end_line();
  con_.end_line();

  Write_to_File(outfile1, number_columns, number_rows, rotated_array);
  if (!outfile1.close()) {
    con_.err() << "topoconv: " << outfileBuffer
               << ": cannot write: " << std::strerror(outfile1.error())
               << (regular ? "; the unfinished file was removed" : "")
               << std::endl;
    // Leaving a short file behind would look like a finished conversion.
    if (regular) unlink(outfileBuffer.c_str());
    throw RunStopped{1};
  }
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
    cannot_open(somefileBuffer);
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
    FileIdentity input = infile1.identity();
    OutputFile::Open result =
        otherFile.open(outfileBuffer, infile1.is_open() ? &input : nullptr);
    if (result == OutputFile::Open::kOk) return;
    cannot_open(outfileBuffer);
    if (result == OutputFile::Open::kProtected) {
      con_.text("That is the input file, which would be destroyed.");
      con_.end_line();
    }
    con_.text("Please try again.");
    con_.end_line();
    con_.end_line();
  }
}

void elevxfer::cannot_open(const std::string& name) {
  con_.text("**Cannot open");
  con_.text(name);
  con_.text("**");
  con_.end_line();
}

void elevxfer::end_of_input(const char* answer) {
  // Ends the unanswered prompt's line before the message.
  con_.end_line();
  con_.err() << "topoconv: the input ended before " << answer
             << " was given" << std::endl;
  throw RunStopped{1};
}
