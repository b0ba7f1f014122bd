#include <csignal>
#include <iostream>

#include "elevxfer.h"

int main() {
  // A file-size limit then shows as a failed write, which is reported.
  std::signal(SIGXFSZ, SIG_IGN);
  // A closed pipe on standard output likewise: the run is not cut off
  // between creating the output file and finishing it.
  std::signal(SIGPIPE, SIG_IGN);
  int status;
  {
    elevxfer Mydem;
    status = Mydem.exit_status();
  }
  if (!(std::cout << std::flush)) {
    std::cerr << "topoconv: standard output: cannot write; the dialogue was "
                 "not shown in full"
              << std::endl;
    if (status == 0) status = 1;
  }
  return status;
}
