#include <iostream>

#include "elevxfer.h"
#include "signals.h"

int main() {
  // A full disk, a file-size limit or a reader of standard output that has
  // gone then come back as failed writes, which are reported; the run is
  // never cut off between making the output and finishing it.
  exit_guard::ignore_write_signals();
  int status;
  {
    elevxfer Mydem;
    status = Mydem.exit_status();
  }
  if (!(std::cout << std::flush)) {
    Console::standard().message(
        "standard output", "cannot write; the dialogue was not shown in full");
    if (status == 0) status = 1;
  }
  return status;
}
