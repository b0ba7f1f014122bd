#include <csignal>

#include "elevxfer.h"

int main() {
  // A file-size limit then shows as a failed write, which is reported.
  std::signal(SIGXFSZ, SIG_IGN);
  elevxfer Mydem;
  return Mydem.exit_status();
}
