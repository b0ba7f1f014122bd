// The command line: topoconv [OPTIONS] INPUT OUTPUT converts without a
// question. With no arguments at all the program is the dialogue.
#ifndef TOPOCONV_COMMAND_LINE_H
#define TOPOCONV_COMMAND_LINE_H

#include <string>
#include <vector>

#include "dem_format.h"

/// What a command line asks for. "-" as a name is a standard stream.
struct CommandLine {
  std::string input;
  std::string output;
  std::string scale = "1";  ///< the factor's text, one finite number
  bool header = false;      ///< --hdr
  bool verbose = false;     ///< -v
  bool quiet = false;       ///< -q
  bool south = false;       ///< --south
};

/// The outcome of reading the arguments.
struct Parsed {
  enum Action { kRun, kHelp, kVersion, kUsageError } action = kRun;
  CommandLine job;
  std::string error;  ///< for kUsageError: what is wrong, one line
};

/// Reads args (without the program's name) as getopt_long does.
Parsed parse_command_line(const std::vector<std::string>& args);

/// The header's name beside an output: a final ".bsq" becomes ".hdr",
/// any other name gets ".hdr" appended.
std::string header_name(const std::string& output);

/// The text of an ENVI header for the raster of the DEM with header h,
/// whose samples are read as type (12 unsigned, 2 signed) and which lies
/// in the southern hemisphere when south; description names the DEM.
std::string envi_header(const dem::Header& h, const std::string& description,
                        int type = 12, bool south = false);

/// The datum a placed DEM is given: the one its header names, or WGS 84.
std::string datum_of(const dem::Georeference& g);

/// The whole run of a command line with arguments; the exit status.
int command_line_main(int argc, char** argv, const char* version);

#endif  // TOPOCONV_COMMAND_LINE_H
