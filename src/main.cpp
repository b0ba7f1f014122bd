#include <iostream>

#include "command_line.h"
#include "elevxfer.h"
#include "files.h"
#include "signals.h"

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
  }
  // The output file is complete or not whatever became of the dialogue.
  if (!(std::cout << std::flush) || standard_stream_closed(1))
    Console::standard().message(
        "standard output", "cannot write; the dialogue was not shown in full");
  return status;
}
