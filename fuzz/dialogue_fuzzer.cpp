// The whole dialogue on any answers and any input file. The first two bytes
// (little-endian) give the length of the answers, which follow; the rest is
// the file "in.dem". The run happens in a scratch directory, and a '/' in
// the answers becomes '_', so every name typed stays inside it. Whatever
// the answers, the run ends with status 0 and one complete output file, or
// with status 1, a message and no output file; the input is never changed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "dem_reading.h"
#include "elevxfer.h"
#include "fuzz_support.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool ends_with(const std::string& s, const std::string& end) {
  return s.size() >= end.size() &&
         s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Empties the scratch directory but for its subdirectory "sub", which is
// there to be named as a file.
void clear_scratch() {
  DIR* dir = opendir(".");
  check(dir != nullptr);
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != ".." && name != "sub") names.push_back(name);
  }
  closedir(dir);
  for (const std::string& name : names) check(unlink(name.c_str()) == 0);
  mkdir("sub", 0755);
}

std::vector<std::string> entries_besides_input() {
  std::vector<std::string> names;
  DIR* dir = opendir(".");
  check(dir != nullptr);
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != ".." && name != "sub" && name != "in.dem")
      names.push_back(name);
  }
  closedir(dir);
  return names;
}

std::string contents(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A line that a run may print and still go on: a name that did not open,
// or a warning about the input or the samples.
bool warning(const std::string& line) {
  static const char* const kParts[] = {
      ": cannot open: ",
      ": not a MicroDEM DEM file: its check byte is 0x",
      " rows, so the output holds no samples",
      " wrapped modulo 65536 (the elevation times the factor is outside",
      " above 32512 w",
      " (0xFFFF) w",
      " of 0xFFFF w",
  };
  if (line.rfind("topoconv: ", 0) != 0) return false;
  for (const char* part : kParts)
    if (line.find(part) != std::string::npos) return true;
  return false;
}

// Standard error holds warnings alone.
bool only_warnings(const std::string& err) {
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    if (end == std::string::npos) return false;
    if (!warning(err.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 2) return 0;
  std::size_t answer_size = data[0] | (data[1] << 8);
  if (answer_size > size - 2) answer_size = size - 2;
  std::string answers(reinterpret_cast<const char*>(data + 2), answer_size);
  for (char& c : answers)
    if (c == '/') c = '_';
  const std::uint8_t* file = data + 2 + answer_size;
  std::size_t file_size = size - 2 - answer_size;

  static int home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  check(chdir(scratch_dir().c_str()) == 0);
  clear_scratch();
  write_file("in.dem", file, file_size);

  std::istringstream in(answers);
  std::ostringstream out, err;
  int status;
  {
    Console console(in, out, err);
    elevxfer run(console);
    status = run.exit_status();
  }

  std::string input(reinterpret_cast<const char*>(file), file_size);
  check(contents("in.dem") == input);
  std::vector<std::string> made = entries_besides_input();
  if (status == 0) {
    DemReading dem = read_as_dem(file, file_size);
    std::size_t cells = dem.columns > 0 && dem.rows > 0
                            ? static_cast<std::size_t>(dem.columns) * dem.rows
                            : 0;
    check(only_warnings(err.str()));
    check(ends_with(out.str(), "Done\n"));
    check(made.size() == 1);
    std::string output = contents(made[0]);
    check(output.size() == 2 * cells + 8);
    check(ends_with(output, "69797032"));
  } else {
    check(status == 1);
    check(made.empty());
    // The message that stopped the run is the last line.
    std::string message = err.str();
    check(ends_with(message, "\n"));
    std::size_t last = message.rfind('\n', message.size() - 2);
    last = last == std::string::npos ? 0 : last + 1;
    check(only_warnings(message.substr(0, last)));
    check(message.compare(last, 10, "topoconv: ") == 0);
  }
  check(fchdir(home) == 0);
  return 0;
}
