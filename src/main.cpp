#include <iostream>

#include "command_line.h"
#include "elevxfer.h"
#include "files.h"
#include "signals.h"

namespace {

// Standard output after the text of --help or --version.
int after_text() {
  if (std::cout.flush()) return 0;
  Console::standard().message("standard output", "cannot write");
  return 1;
}

// The whole run of a command line with arguments; the exit status.
int command_line_main(int argc, char** argv, const char* version) {
  Parsed p = parse_command_line(Console::arguments(argc, argv));
  Console& standard = Console::standard();
  switch (p.action) {
    case Parsed::kUsageError:
      standard.message(p.error);
      standard.message("'topoconv --help' shows the usage");
      return 2;
    case Parsed::kHelp:
      std::cout << usage_text();
      return after_text();
    case Parsed::kVersion:
      std::cout << "topoconv " << version << "\n";
      return after_text();
    case Parsed::kRun:
      break;
  }
  const CommandLine& job = p.job;
  // Without -v the report has nowhere to go; with OUTPUT - standard output
  // carries the raster alone.
  std::ostream nowhere(nullptr);
  bool to_stdout = job.output == "-";
  std::ostream& report =
      !job.verbose ? nowhere : to_stdout ? std::cerr : std::cout;
  Console console(std::cin, report, std::cerr);
  int status;
  {
    elevxfer run(console, job);
    status = run.exit_status();
    // The run is over: a signal from here on would only hide that it is.
    exit_guard::hold_until_exit();
  }
  if (job.verbose && !to_stdout &&
      (!std::cout.flush() || standard_stream_closed(1)))
    standard.message("standard output",
                     "cannot write; the header report was not shown in full");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // A file opened on a closed standard descriptor would get the program's
  // own messages or dialogue written into it.
  open_closed_standard_streams();
  // A full disk, a file-size limit or a reader of standard output that has
  // gone then come back as failed writes, which are reported; the run is
  // never cut off between making the output and finishing it.
  exit_guard::ignore_write_signals();
  if (argc > 1) return command_line_main(argc, argv, TOPOCONV_VERSION);
  int status;
  {
    elevxfer Mydem;
    status = Mydem.exit_status();
    // The run is over, its last key wait too: a signal from here on would
    // only hide that it is.
    exit_guard::hold_until_exit();
  }
  // The output file is complete or not whatever became of the dialogue.
  if (!(std::cout << std::flush) || standard_stream_closed(1))
    Console::standard().message(
        "standard output", "cannot write; the dialogue was not shown in full");
  return status;
}
