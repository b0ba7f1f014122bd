// The DEM reader on any bytes. The first byte chooses how the bytes arrive:
// as a regular file (whose size the reader can check before it builds the
// grid) or through a pipe (which it can only read to the end); the rest is
// the file. The reader must either refuse the file as ending early, when it
// does, or hold exactly the file's samples.
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <new>
#include <sstream>
#include <string>

#include "dem_reading.h"
#include "elevxfer.h"
#include "fuzz_support.h"

namespace {

// Grids larger than this are left alone where the reader would really
// build them, so that fuzzing explores parsing rather than memory.
constexpr std::int64_t kMaxCells = 1 << 18;
constexpr std::size_t kPipeCapacity = 65536;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  bool through_pipe = data[0] & 1;
  const std::uint8_t* file = data + 1;
  std::size_t file_size = size - 1;
  DemReading expected = read_as_dem(file, file_size);
  std::int64_t cells = expected.columns > 0 && expected.rows > 0
                           ? std::int64_t{expected.columns} * expected.rows
                           : 0;
  bool complete = expected.text_ends &&
                  static_cast<std::int64_t>(file_size) >= expected.needed;
  if (cells > kMaxCells && (through_pipe || complete)) return 0;

  // A converter whose own dialogue has ended at once, for its reader alone.
  std::istringstream no_answers;
  std::ostringstream shown;
  Console console(no_answers, shown, shown);
  elevxfer reader(console);

  std::string name = scratch_dir() + "/in.dem";
  int pipe_ends[2] = {-1, -1};
  if (through_pipe) {
    // The whole file must fit in the pipe, which nobody else reads.
    if (file_size > kPipeCapacity) return 0;
    check(pipe(pipe_ends) == 0);
    for (std::size_t done = 0; done < file_size;) {
      ssize_t n = write(pipe_ends[1], file + done, file_size - done);
      check(n > 0);
      done += static_cast<std::size_t>(n);
    }
    close(pipe_ends[1]);
    name = "/proc/self/fd/" + std::to_string(pipe_ends[0]);
  } else {
    write_file(name, file, file_size);
  }
  reader.infileBuffer = name;
  check(reader.infile1.open(name));

  bool refused = false;
  try {
    reader.GetMicrodemData();
  } catch (const RunStopped& stop) {
    check(stop.status == 1);
    refused = true;
  }
  if (through_pipe) close(pipe_ends[0]);

  check(reader.number_columns == expected.columns);
  check(reader.number_rows == expected.rows);
  check(refused == !complete);
  if (!refused) {
    // A column of a file mapped from an odd offset lies at an odd address:
    // its cells are read as bytes, as the turn reads them.
    for (int c = 0; c < reader.number_columns; ++c)
      for (int r = 0; r < reader.number_rows; ++r) {
        std::int16_t cell;
        std::memcpy(&cell, reader.raw_array[c] + r, sizeof cell);
        check(cell == expected.sample(file, c, r));
      }
  }
  return 0;
}
