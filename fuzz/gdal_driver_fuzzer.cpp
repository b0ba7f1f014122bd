// The MicroDEM GDAL driver on any bytes, read from an in-memory file. The
// first byte's lowest bit asks for the driver alone, which lets a wrong
// check byte through; the rest is the file. The driver must open exactly
// the complete files and then read every stored sample, north row first.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cpl_error.h"
#include "cpl_vsi.h"
#include "gdal.h"

#include "dem_reading.h"

extern "C" void GDALRegister_MicroDEM();

namespace {

constexpr std::size_t kLeadingTextLimit = 65536;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  GDALRegister_MicroDEM();
  CPLSetErrorHandler(CPLQuietErrorHandler);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  bool alone = data[0] & 1;
  const std::uint8_t* file = data + 1;
  std::size_t file_size = size - 1;
  DemReading expected = read_as_dem(file, file_size);
  bool complete = expected.text_ends &&
                  expected.text_size <= kLeadingTextLimit &&
                  expected.text_size + dem::kHeaderSize <= file_size &&
                  expected.columns > 0 && expected.rows > 0 &&
                  static_cast<std::int64_t>(file_size) >= expected.needed;
  bool claimed = complete && (alone || expected.header[0] == dem::kCheckByte);

  const char* name = "/vsimem/fuzz.dem";
  VSIFCloseL(VSIFileFromMemBuffer(name, const_cast<GByte*>(file), file_size,
                                  FALSE));
  const char* const only[] = {"MicroDEM", nullptr};
  GDALDatasetH ds = GDALOpenEx(name, GDAL_OF_RASTER | GDAL_OF_READONLY,
                               alone ? only : nullptr, nullptr, nullptr);
  check((ds != nullptr) == claimed);
  if (ds != nullptr) {
    int columns = GDALGetRasterXSize(ds), rows = GDALGetRasterYSize(ds);
    check(columns == expected.columns && rows == expected.rows);
    std::vector<std::int16_t> pixels(static_cast<std::size_t>(columns) * rows);
    check(GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, 0, 0, columns, rows,
                       pixels.data(), columns, rows, GDT_Int16, 0,
                       0) == CE_None);
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < columns; ++x)
        check(pixels[static_cast<std::size_t>(y) * columns + x] ==
              expected.sample(file, x, rows - 1 - y));
    GDALClose(ds);
  }
  VSIUnlink(name);
  return 0;
}
