// dem_header COLUMNS ROWS OUT: writes the leading text and the header of a
// DEM with the given counts and no samples, for tests that extend the file
// (sparsely) to whatever length they need.
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "demfile.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: dem_header COLUMNS ROWS OUT\n";
    return 2;
  }
  DemHeader h;
  h.columns = static_cast<std::int16_t>(std::atoi(argv[1]));
  h.rows = static_cast<std::int16_t>(std::atoi(argv[2]));
  std::vector<unsigned char> bytes = dem_file_bytes(h, {});
  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::cerr << "dem_header: " << argv[3] << ": cannot write\n";
    return 1;
  }
  return 0;
}
