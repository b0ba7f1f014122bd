// make_seeds DIR: writes the fuzz targets' starting corpus into
// DIR/dem_reader, DIR/gdal_driver and DIR/dialogue: small DEMs made here,
// the same cut short at telling places, odd headers, and answer scripts that
// walk every branch of the dialogue.
#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "demfile.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A stream that did not open ignores the write and stays failed, so the single test after it
// catches a bad path as well as a failed write.
void save(const std::string& name, const Bytes& bytes) {
  std::ofstream f(name, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()),
          static_cast<std::streamsize>(bytes.size()));
  if (!f) {
    std::cerr << "make_seeds: " << name << ": cannot write\n";
    std::exit(1);
  }
}

// The header takes columns and rows as given, even where they are negative or no samples follow to
// match them.
Bytes seed_dem(std::int16_t columns, std::int16_t rows,
               std::uint8_t check = 0x0D, const std::string& text = "DEM",
               bool with_samples = true) {
  DemHeader h;
  h.check_byte = check;
  h.columns = columns;
  h.rows = rows;
  h.max_elevation = 900;
  h.min_elevation = -20;
  h.base_x = 731700;
  h.base_y = 4036900;
  h.utm_zone = 16;
  // Without the sign test, -32768 x -32768 would multiply to 1073741824 samples, 2 GiB of them.
  int cells = with_samples && columns > 0 && rows > 0 ? columns * rows : 0;
  std::vector<std::int16_t> samples(cells);
  // Values across the cut-off and the sign, so scaling meets its edges.
  const std::int16_t edges[] = {0, 1, -1, 32512, 32513, 32767, -32768, 0x0A0D};
  // A 3 x 2 grid holds only the first six edge values. In the 300 x 3 grid i * 37 passes 32767
  // from i = 886 on (32782 becomes -32754).
  for (int i = 0; i < cells; ++i)
    samples[i] = i < 8 ? edges[i] : static_cast<std::int16_t>(i * 37);
  return dem_file_bytes(h, samples, dem_leading_text(text));
}

// A length past the end gives the whole file.
Bytes cut(const Bytes& b, std::size_t length) {
  return Bytes(b.begin(), b.begin() + std::min(length, b.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_seeds DIR\n";
    return 2;
  }
  std::string dir = argv[1];
  // Results are ignored so that a second run may reuse the directories; one that is really missing
  // stops the run in save. DIR comes first, as mkdir makes no parents.
  mkdir(dir.c_str(), 0755);
  mkdir((dir + "/dem_reader").c_str(), 0755);
  mkdir((dir + "/dialogue").c_str(), 0755);
  mkdir((dir + "/gdal_driver").c_str(), 0755);

  const Bytes small = seed_dem(3, 2);
  // Stored as bare bytes, not through seed_dem, so no end marker or header follows it.
  const std::string text = "A DEM with no end to its text";
  const std::vector<std::pair<std::string, Bytes>> files = {
      {"small", small},
      {"wider", seed_dem(20, 15)},
      {"two_blocks_of_columns", seed_dem(300, 3)},
      {"zero_rows", seed_dem(5, 0)},
      {"negative_columns", seed_dem(-1, 3)},
      {"most_negative", seed_dem(-32768, -32768)},
      {"largest_header_only", seed_dem(32767, 32767, 0x0D, "DEM", false)},
      {"wrong_check_byte", seed_dem(3, 2, 0x0A)},
      {"star_first", seed_dem(2, 2, 0x0D, "*")},
      {"no_text_end", Bytes(text.begin(), text.end())},
      {"empty", {}},
      {"cut_in_text", cut(small, 4)},
      {"cut_in_header", cut(small, 7 + 40)},
      {"cut_after_header", cut(small, 7 + 133)},
      {"cut_in_samples", cut(small, small.size() - 1)},
  };
  for (const auto& [name, bytes] : files) {
    for (unsigned char mode : {0, 1}) {
      // Braces make one element holding mode; parentheses would make mode elements of zero.
      Bytes seed{mode};
      seed.insert(seed.end(), bytes.begin(), bytes.end());
      save(dir + "/dem_reader/" + name + (mode ? "_pipe" : "_file"), seed);
      // The same first byte asks the GDAL driver to be the only one tried.
      save(dir + "/gdal_driver/" + name + (mode ? "_alone" : "_any"), seed);
    }
  }

  // The names typed here must match what the dialogue target sets up: the input "in.dem" and the
  // directory "sub".
  const std::vector<std::pair<std::string, std::string>> scripts = {
      {"plain", "1\nin.dem\nout.bsq\n"},
      {"keys_and_blank_lines", "x\n\n2.5\nin.dem\nout.bsq\nq"},
      {"bad_numbers", "abc\n1e39\nnan\ninf\n-0.5\nin.dem\nout.bsq\n"},
      {"bad_names", "1\nsub\nnope\n.\nin.dem\nin.dem\nsub\nout.bsq\n"},
      {"huge_scale", "3e38\nin.dem\nout.bsq\n"},
      {"end_at_scale", ""},
      {"end_at_input", "1\n"},
      {"end_at_output", "0.3048\nin.dem\n"},
      {"no_last_newline", "1\nin.dem\nout.bsq"},
  };
  for (const auto& [script_name, answers] : scripts) {
    for (const char* file_name : {"small", "wider", "cut_in_samples", "zero_rows"}) {
      Bytes file;
      // A name that is not in files leaves the file empty, and the seed is still written.
      for (const auto& [name, bytes] : files)
        if (name == file_name) file = bytes;
      // Length of the answers, low byte first: the 17 bytes of "plain" give 17, 0. An answer
      // script must stay below 65536 bytes.
      Bytes seed{static_cast<unsigned char>(answers.size() & 0xFF),
                 static_cast<unsigned char>(answers.size() >> 8)};
      seed.insert(seed.end(), answers.begin(), answers.end());
      seed.insert(seed.end(), file.begin(), file.end());
      save(dir + "/dialogue/" + script_name + "_" + file_name, seed);
    }
  }
  return 0;
}
