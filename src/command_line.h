// The command line: topoconv [OPTIONS] INPUT OUTPUT converts without a
// question. With no arguments at all the program is the dialogue.
#ifndef TOPOCONV_COMMAND_LINE_H
#define TOPOCONV_COMMAND_LINE_H

#include <optional>
#include <string>
#include <vector>

#include "scale_factor.h"

/// What a command line asks for. "-" as a name is a standard stream.
struct CommandLine {
  std::string input;
  std::string output;
  ScaleFactor scale;        ///< -s, 1 by default
  bool header = false;      ///< --hdr
  bool verbose = false;     ///< -v
  bool quiet = false;       ///< -q
  bool south = false;       ///< --south
  /// --nodata: the value the voids are written as, -32768 to 65535.
  std::optional<long> no_data;
};

/// The outcome of reading the arguments.
struct Parsed {
  enum Action { kRun, kHelp, kVersion, kUsageError } action = kRun;
  CommandLine job;
  std::string error;  ///< for kUsageError: what is wrong, one line
};

/// Reads args (without the program's name): options and the two files in
/// any order, "--" ending the options, a short option's value after it or
/// in the next argument, a long option's after '=' or in the next, and any
/// long option by a part that begins it alone.
Parsed parse_command_line(const std::vector<std::string>& args);

/// What --help shows.
const char* usage_text();

#endif  // TOPOCONV_COMMAND_LINE_H
