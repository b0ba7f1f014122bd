// The MicroDEM plugin inside GDAL, loaded from GDAL_DRIVER_PATH as users
// load it, on DEMs built here and kept in GDAL's in-memory files.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cpl_conv.h"
#include "cpl_error.h"
#include "cpl_minixml.h"
#include "cpl_vsi.h"
#include "gdal.h"
#include "ogr_srs_api.h"

#include "demfile.h"

namespace {

using Bytes = std::vector<unsigned char>;

GDALDriverH plugin() {
  static GDALDriverH driver = [] {
    GDALAllRegister();
    return GDALGetDriverByName("MicroDEM");
  }();
  return driver;
}

void put(const std::string& name, const Bytes& bytes) {
  VSILFILE* f = VSIFOpenL(name.c_str(), "wb");
  ASSERT_NE(f, nullptr) << name;
  ASSERT_EQ(VSIFWriteL(bytes.data(), 1, bytes.size(), f), bytes.size());
  VSIFCloseL(f);
}

struct Opened {
  GDALDatasetH ds = nullptr;
  std::string error;
  Opened() = default;
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
  ~Opened() {
    if (ds) GDALClose(ds);
  }
};

// Opens name with every driver GDAL has, or with the MicroDEM driver alone,
// with the open options given as NAME=VALUE.
void open(Opened& o, const std::string& name, bool only_microdem = false,
          const std::vector<std::string>& options = {}) {
  const char* const only[] = {"MicroDEM", nullptr};
  std::vector<const char*> option_list;
  for (const std::string& option : options) option_list.push_back(option.c_str());
  option_list.push_back(nullptr);
  CPLPushErrorHandler(CPLQuietErrorHandler);
  CPLErrorReset();
  o.ds = GDALOpenEx(name.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY,
                    only_microdem ? only : nullptr, option_list.data(), nullptr);
  o.error = CPLGetLastErrorMsg();
  CPLPopErrorHandler();
}

std::string driver_of(GDALDatasetH ds) {
  return GDALGetDescription(GDALGetDatasetDriver(ds));
}

DemHeader header(std::int16_t columns, std::int16_t rows) {
  DemHeader h;
  h.columns = columns;
  h.rows = rows;
  h.x_spacing = 30;
  h.y_spacing = 30;
  h.base_x = 500000;
  h.base_y = 4000000;
  h.utm_zone = 16;
  return h;
}

// Samples column after column, each column from the south, that differ
// from cell to cell and hold both ends of the 16-bit range.
std::vector<std::int16_t> samples(int columns, int rows) {
  std::vector<std::int16_t> s(static_cast<std::size_t>(columns) * rows);
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<std::int16_t>(i * 7919 - 20000);
  s[0] = -32768;
  s[s.size() - 1] = 32767;
  if (s.size() > 2) s[1] = -1;
  return s;
}

// What the band must hold at (x, y), y counted from the north.
std::int16_t stored(const std::vector<std::int16_t>& s, int rows, int x,
                    int y) {
  return s[static_cast<std::size_t>(x) * rows + (rows - 1 - y)];
}

const char* metadata(GDALDatasetH ds, const char* key) {
  const char* v = GDALGetMetadataItem(ds, key, nullptr);
  return v ? v : "(none)";
}

TEST(GdalDriver, IsRegisteredFromThePlugin) {
  GDALDriverH d = plugin();
  ASSERT_NE(d, nullptr) << "GDAL_DRIVER_PATH="
                        << CPLGetConfigOption("GDAL_DRIVER_PATH", "(unset)");
  EXPECT_STREQ(GDALGetMetadataItem(d, GDAL_DCAP_RASTER, nullptr), "YES");
  EXPECT_EQ(GDALGetMetadataItem(d, GDAL_DCAP_CREATECOPY, nullptr), nullptr);
  EXPECT_EQ(GDALGetMetadataItem(d, GDAL_DCAP_CREATE, nullptr), nullptr);
}

// Every pixel, north row first, from a full read and from windows that
// start and end inside blocks and across them.
TEST(GdalDriver, PixelsAreTheStoredElevationsNorthRowFirst) {
  ASSERT_NE(plugin(), nullptr);
  const std::pair<int, int> shapes[] = {{1, 1},   {1, 700}, {700, 1},
                                        {257, 3}, {256, 2}, {513, 5}};
  for (auto [columns, rows] : shapes) {
    SCOPED_TRACE(std::to_string(columns) + " x " + std::to_string(rows));
    std::vector<std::int16_t> s = samples(columns, rows);
    std::string name = "/vsimem/pixels_" + std::to_string(columns) + "_" +
                       std::to_string(rows) + ".dem";
    put(name, dem_file_bytes(header(static_cast<std::int16_t>(columns),
                                    static_cast<std::int16_t>(rows)),
                             s));
    Opened o;
    open(o, name);
    ASSERT_NE(o.ds, nullptr) << o.error;
    EXPECT_EQ(driver_of(o.ds), "MicroDEM");
    ASSERT_EQ(GDALGetRasterXSize(o.ds), columns);
    ASSERT_EQ(GDALGetRasterYSize(o.ds), rows);
    ASSERT_EQ(GDALGetRasterCount(o.ds), 1);
    GDALRasterBandH band = GDALGetRasterBand(o.ds, 1);
    EXPECT_EQ(GDALGetRasterDataType(band), GDT_Int16);
    int block_x = 0, block_y = 0;
    GDALGetBlockSize(band, &block_x, &block_y);
    EXPECT_EQ(block_x, std::min(columns, 256));
    EXPECT_EQ(block_y, rows);

    std::vector<std::int16_t> all(s.size());
    ASSERT_EQ(GDALRasterIO(band, GF_Read, 0, 0, columns, rows, all.data(),
                           columns, rows, GDT_Int16, 0, 0),
              CE_None);
    int wrong = 0;
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < columns; ++x)
        if (all[static_cast<std::size_t>(y) * columns + x] !=
                stored(s, rows, x, y) &&
            wrong++ < 5)
          ADD_FAILURE() << "pixel (" << x << ", " << y << ") is "
                        << all[static_cast<std::size_t>(y) * columns + x]
                        << ", stored " << stored(s, rows, x, y);

    // A window from a fresh dataset, so that no block of the full read is
    // in the cache.
    Opened w;
    open(w, name);
    ASSERT_NE(w.ds, nullptr);
    int x0 = columns / 3, y0 = rows / 4;
    int wx = std::max(1, columns - x0 - columns / 5);
    int wy = std::max(1, rows - y0 - rows / 3);
    std::vector<std::int16_t> window(static_cast<std::size_t>(wx) * wy);
    ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(w.ds, 1), GF_Read, x0, y0, wx, wy,
                           window.data(), wx, wy, GDT_Int16, 0, 0),
              CE_None);
    for (int y = 0; y < wy; ++y)
      for (int x = 0; x < wx; ++x)
        ASSERT_EQ(window[static_cast<std::size_t>(y) * wx + x],
                  all[static_cast<std::size_t>(y0 + y) * columns + x0 + x])
            << "window pixel (" << x << ", " << y << ")";
    VSIUnlink(name.c_str());
  }
}

TEST(GdalDriver, ReadsThroughGdalsVirtualFiles) {
  ASSERT_NE(plugin(), nullptr);
  std::vector<std::int16_t> s = samples(4, 3);
  Bytes file = dem_file_bytes(header(4, 3), s);
  void* zip = CPLCreateZip("/vsimem/dems.zip", nullptr);
  ASSERT_NE(zip, nullptr);
  ASSERT_EQ(CPLCreateFileInZip(zip, "inside/small.DEM", nullptr), CE_None);
  ASSERT_EQ(CPLWriteFileInZip(zip, file.data(), static_cast<int>(file.size())),
            CE_None);
  CPLCloseFileInZip(zip);
  CPLCloseZip(zip);
  Opened o;
  open(o, "/vsizip//vsimem/dems.zip/inside/small.DEM");
  ASSERT_NE(o.ds, nullptr) << o.error;
  std::int16_t north_west = 0;
  ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(o.ds, 1), GF_Read, 0, 0, 1, 1,
                         &north_west, 1, 1, GDT_Int16, 0, 0),
            CE_None);
  EXPECT_EQ(north_west, stored(s, 3, 0, 0));
  VSIUnlink("/vsimem/dems.zip");
}

// What is surely a DEM is claimed; what is not is left to other drivers.
TEST(GdalDriver, ClaimsOnlyWhatIsSurelyThisFormat) {
  ASSERT_NE(plugin(), nullptr);
  const std::vector<std::int16_t> s = samples(3, 2);
  DemHeader wrong_check = header(3, 2);
  wrong_check.check_byte = 0x0A;
  // The leading text ends at byte 65536 exactly, or one byte later.
  std::string longest = dem_leading_text(std::string(65536 - 4, 'x'));
  std::string too_long = dem_leading_text(std::string(65536 - 3, 'x'));
  Bytes complete = dem_file_bytes(header(3, 2), s);
  Bytes longer = complete;
  longer.push_back(0);
  struct Case {
    const char* name;
    Bytes bytes;
    bool claimed;
  };
  const Case cases[] = {
      {"plain.dem", complete, true},
      {"upper.DEM", complete, true},
      {"mixed.Dem", complete, true},
      {"bytes_after_the_samples.dem", longer, true},
      {"text_ends_at_64_KiB.dem", dem_file_bytes(header(3, 2), s, longest), true},
      {"other_extension.bin", complete, false},
      {"no_extension", complete, false},
      {"text_ends_after_64_KiB.dem", dem_file_bytes(header(3, 2), s, too_long),
       false},
      {"wrong_check_byte.dem", dem_file_bytes(wrong_check, s), false},
      {"no_columns.dem", dem_file_bytes(header(0, 2), {}), false},
      {"negative_rows.dem", dem_file_bytes(header(3, -2), {}), false},
      {"one_sample_short.dem", Bytes(complete.begin(), complete.end() - 2),
       false},
      {"text.dem", Bytes{'a', ' ', 'n', 'o', 't', 'e', '*', '\n'}, false},
      {"empty.dem", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = std::string("/vsimem/claims/") + c.name;
    put(name, c.bytes);
    GDALDriverH found = GDALIdentifyDriver(name.c_str(), nullptr);
    EXPECT_EQ(found == plugin(), c.claimed);
    Opened o;
    open(o, name);
    EXPECT_EQ(o.ds != nullptr && driver_of(o.ds) == "MicroDEM", c.claimed)
        << o.error;
    VSIUnlink(name.c_str());
  }
}

// As the converter does, the driver reads a file whose check byte is
// wrong when asked to, and says so.
TEST(GdalDriver, WrongCheckByteOpensWhenTheDriverIsNamed) {
  ASSERT_NE(plugin(), nullptr);
  DemHeader h = header(3, 2);
  h.check_byte = 0x0A;
  put("/vsimem/check.dem", dem_file_bytes(h, samples(3, 2)));
  Opened o;
  open(o, "/vsimem/check.dem", true);
  ASSERT_NE(o.ds, nullptr) << o.error;
  EXPECT_STREQ(metadata(o.ds, "CHECK_BYTE_OK"), "NO");
  EXPECT_STREQ(metadata(o.ds, "CHECK_BYTE"), "10");

  put("/vsimem/right.dem", dem_file_bytes(header(3, 2), samples(3, 2)));
  Opened right;
  open(right, "/vsimem/right.dem", true);
  ASSERT_NE(right.ds, nullptr) << right.error;
  EXPECT_STREQ(metadata(right.ds, "CHECK_BYTE_OK"), "YES");
  VSIUnlink("/vsimem/check.dem");
  VSIUnlink("/vsimem/right.dem");
}

TEST(GdalDriver, TruncatedFileSaysWhatItNeedsAndHas) {
  ASSERT_NE(plugin(), nullptr);
  const std::string text = dem_leading_text("DEM");  // 7 bytes
  const Bytes complete = dem_file_bytes(header(5, 4), samples(5, 4), text);
  const std::size_t needed = 7 + 133 + 2 * 5 * 4;
  ASSERT_EQ(complete.size(), needed);
  // Cut after the header, inside the first sample and one byte short: the
  // file is a DEM and says so. Cut inside the text or the header: there is
  // nothing to say it is one.
  const std::size_t told[] = {7 + 133, 7 + 133 + 1, 7 + 133 + 17, needed - 1};
  for (std::size_t length : told) {
    SCOPED_TRACE(length);
    put("/vsimem/cut.dem", Bytes(complete.begin(), complete.begin() + length));
    Opened o;
    open(o, "/vsimem/cut.dem");
    EXPECT_EQ(o.ds, nullptr);
    EXPECT_NE(o.error.find("the file ends early: a complete file needs " +
                           std::to_string(needed) + " bytes, it has " +
                           std::to_string(length)),
              std::string::npos)
        << o.error;
  }
  for (std::size_t length : {0, 3, 7, 7 + 20, 7 + 132}) {
    SCOPED_TRACE(length);
    put("/vsimem/cut.dem", Bytes(complete.begin(), complete.begin() + length));
    Opened o;
    open(o, "/vsimem/cut.dem");
    EXPECT_EQ(o.ds, nullptr);
    EXPECT_EQ(o.error.find("ends early"), std::string::npos) << o.error;
  }
  VSIUnlink("/vsimem/cut.dem");
}

// A window of the band as a reader asks for it.
struct Window {
  const char* what;
  int x, y, width, height;
};

// The windows of a grid of columns x rows, in this order, so that windows
// of few rows come after others whose rows they lie in.
std::vector<Window> windows(int columns, int rows) {
  return {
      {"whole raster", 0, 0, columns, rows},
      {"north-western pixel", 0, 0, 1, 1},
      {"north-eastern pixel", columns - 1, 0, 1, 1},
      {"south-western pixel", 0, rows - 1, 1, 1},
      {"south-eastern pixel", columns - 1, rows - 1, 1, 1},
      {"across a block edge", 250, rows / 4, std::min(12, columns - 250),
       rows / 2},
      {"partial height", columns / 3, rows / 5, columns / 2, rows * 3 / 5},
      {"a few rows", 5, rows / 2, columns - 10, 3},
      {"rows inside those", 6, rows / 2 + 1, columns - 20, 2},
      {"one row", 0, rows / 2, columns, 1},
      {"one column", columns / 2, 0, 1, rows},
      {"one column, partial height", columns - 1, 1, 1, rows - 2},
      {"the southern rows", columns / 4, rows - 7, columns / 2, 7},
  };
}

// How a window lands in the caller's buffer.
struct Buffer {
  const char* what;
  GDALDataType type;
  int pixel_space;  // bytes from one pixel to the next
  int line_padding;  // bytes after each line's last pixel
};

double value_at(const unsigned char* p, GDALDataType type) {
  switch (type) {
    case GDT_Int16: {
      std::int16_t v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }
    case GDT_Int32: {
      std::int32_t v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }
    default: {
      double v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }
  }
}

// GDAL's block cache of the size it had, again at the end of a test.
struct CacheMax {
  const GIntBig bytes = GDALGetCacheMax64();
  ~CacheMax() { GDALSetCacheMax64(bytes); }
};

// Smaller than one block of the grids below.
constexpr GIntBig kSmallCache = GIntBig{64} << 10;

// Every window, into every kind of buffer, through the band and through
// the dataset, holds the file's samples; nothing between the pixels of a
// spaced buffer is written. With a cache smaller than one block, too.
TEST(GdalDriver, EveryWindowHoldsTheStoredSamples) {
  ASSERT_NE(plugin(), nullptr);
  const Buffer buffers[] = {
      {"Int16", GDT_Int16, 2, 0},
      {"Int16, spaced", GDT_Int16, 6, 10},
      {"Int32", GDT_Int32, 4, 0},
      {"Float64", GDT_Float64, 8, 0},
  };
  // The last holds more than 4 MiB of samples, so that a whole read takes
  // its columns in more than one piece.
  const std::pair<int, int> shapes[] = {{700, 300}, {257, 1030}, {450, 4700}};
  const CacheMax cache;
  for (GIntBig cache_bytes : {cache.bytes, kSmallCache}) {
    GDALSetCacheMax64(cache_bytes);
    for (auto [columns, rows] : shapes) {
      const std::string grid = std::to_string(columns) + " x " +
                               std::to_string(rows) + ", cache " +
                               std::to_string(cache_bytes);
      const std::vector<std::int16_t> s = samples(columns, rows);
      const std::string name = "/vsimem/windows.dem";
      put(name, dem_file_bytes(header(static_cast<std::int16_t>(columns),
                                      static_cast<std::int16_t>(rows)),
                               s));
      Opened o;
      open(o, name);
      ASSERT_NE(o.ds, nullptr) << o.error;
      GDALRasterBandH band = GDALGetRasterBand(o.ds, 1);
      for (const Window& w : windows(columns, rows))
        for (const Buffer& b : buffers)
          for (bool through_dataset : {false, true}) {
            SCOPED_TRACE(grid + ", " + w.what + ", " + b.what +
                         (through_dataset ? ", dataset" : ", band"));
            const GSpacing used = GSpacing{b.pixel_space} * w.width;
            const GSpacing line = used + b.line_padding;
            const unsigned char kUntouched = 0x5A;
            std::vector<unsigned char> buffer(
                static_cast<std::size_t>(line) * w.height, kUntouched);
            const CPLErr read =
                through_dataset
                    ? GDALDatasetRasterIOEx(o.ds, GF_Read, w.x, w.y, w.width,
                                            w.height, buffer.data(), w.width,
                                            w.height, b.type, 1, nullptr,
                                            b.pixel_space, line, 0, nullptr)
                    : GDALRasterIOEx(band, GF_Read, w.x, w.y, w.width,
                                     w.height, buffer.data(), w.width,
                                     w.height, b.type, b.pixel_space, line,
                                     nullptr);
            ASSERT_EQ(read, CE_None) << CPLGetLastErrorMsg();
            const int size = GDALGetDataTypeSizeBytes(b.type);
            int wrong = 0;
            for (int y = 0; y < w.height; ++y)
              for (int x = 0; x < w.width; ++x) {
                const unsigned char* at =
                    buffer.data() + line * y + GSpacing{b.pixel_space} * x;
                const double want = stored(s, rows, w.x + x, w.y + y);
                if (value_at(at, b.type) != want && wrong++ < 3)
                  ADD_FAILURE() << "pixel (" << x << ", " << y << ") is "
                                << value_at(at, b.type) << ", stored " << want;
              }
            std::size_t overwritten = 0;
            for (std::size_t i = 0; i < buffer.size(); ++i) {
              const GSpacing in_line = static_cast<GSpacing>(i) % line;
              if (in_line >= used || in_line % b.pixel_space >= size)
                overwritten += buffer[i] != kUntouched;
            }
            EXPECT_EQ(overwritten, 0u) << "bytes between the pixels written";
          }
      VSIUnlink(name.c_str());
    }
  }
}

// Reads of Int16 into a buffer of the window's size go straight to the
// file: the block cache keeps nothing of a large window, nor of any window
// once the cache is too small for its blocks, so that a grid larger than
// the cache is read once, not once for every swath.
TEST(GdalDriver, Int16ReadsLeaveTheBlockCacheEmpty) {
  ASSERT_NE(plugin(), nullptr);
  const int columns = 700, rows = 300;
  put("/vsimem/cache.dem",
      dem_file_bytes(header(columns, rows), samples(columns, rows)));
  const CacheMax cache;
  const std::vector<Window> large = {
      {"whole raster", 0, 0, columns, rows},
      {"a hundred rows", 0, 100, columns, 100},
      {"partial height", 200, 30, 300, 200},
      {"one column", 400, 0, 1, rows},
  };
  for (GIntBig cache_bytes : {cache.bytes, kSmallCache}) {
    GDALSetCacheMax64(cache_bytes);
    Opened o;
    open(o, "/vsimem/cache.dem");
    ASSERT_NE(o.ds, nullptr) << o.error;
    GDALRasterBandH band = GDALGetRasterBand(o.ds, 1);
    const GIntBig before = GDALGetCacheUsed64();
    std::vector<std::int16_t> pixels(static_cast<std::size_t>(columns) * rows);
    for (const Window& w :
         cache_bytes == kSmallCache ? windows(columns, rows) : large) {
      SCOPED_TRACE(std::string(w.what) + ", cache " +
                   std::to_string(cache_bytes));
      ASSERT_EQ(GDALRasterIO(band, GF_Read, w.x, w.y, w.width, w.height,
                             pixels.data(), w.width, w.height, GDT_Int16, 0, 0),
                CE_None);
      ASSERT_EQ(GDALDatasetRasterIO(o.ds, GF_Read, w.x, w.y, w.width, w.height,
                                    pixels.data(), w.width, w.height,
                                    GDT_Int16, 1, nullptr, 0, 0, 0),
                CE_None);
      EXPECT_EQ(GDALGetCacheUsed64(), before);
    }
    // Other types go through the blocks, which the cache then holds.
    std::vector<double> doubles(pixels.size());
    ASSERT_EQ(GDALRasterIO(band, GF_Read, 0, 0, columns, rows, doubles.data(),
                           columns, rows, GDT_Float64, 0, 0),
              CE_None);
    EXPECT_GT(GDALGetCacheUsed64(), before);
  }
  VSIUnlink("/vsimem/cache.dem");
}

// A file cut short after it opened fails every read that needs what it
// lost, whichever way the read goes, naming the file and the columns; it
// does not crash or return bytes from past its end.
TEST(GdalDriver, FileThatShrinksAfterOpeningFailsTheRead) {
  ASSERT_NE(plugin(), nullptr);
  const int columns = 300, rows = 100;
  const std::vector<std::int16_t> s = samples(columns, rows);
  const std::string name = "/vsimem/shrinks.dem";
  struct Case {
    Window window;
    GDALDataType type;
    const char* error;  // nullptr: the read succeeds
  };
  const Case cases[] = {
      {{"the columns left", 0, 0, 256, rows}, GDT_Int16, nullptr},
      {{"rows of the columns left", 0, 5, 256, 20}, GDT_Int16, nullptr},
      {{"whole raster", 0, 0, columns, rows}, GDT_Int16,
       "cannot read columns "},
      {{"the cut columns", 256, 0, 44, rows}, GDT_Int16,
       "cannot read columns 256 to 299"},
      {{"rows of the cut columns", 200, 20, 100, 50}, GDT_Int16,
       "cannot read columns 200 to 299, rows 20 to "},
      {{"the cut columns through blocks", 256, 0, 44, rows}, GDT_Float64,
       "cannot read columns 256 to 299"},
  };
  for (const Case& c : cases) {
    const Window& w = c.window;
    SCOPED_TRACE(w.what);
    put(name, dem_file_bytes(header(columns, rows), s));
    Opened o;
    open(o, name);
    ASSERT_NE(o.ds, nullptr) << o.error;
    VSILFILE* f = VSIFOpenL(name.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(VSIFTruncateL(f, 7 + 133 + 2 * rows * 280), 0);
    VSIFCloseL(f);
    const int size = GDALGetDataTypeSizeBytes(c.type);
    std::vector<unsigned char> pixels(std::size_t{1} * size * w.width *
                                      w.height);
    CPLPushErrorHandler(CPLQuietErrorHandler);
    CPLErrorReset();
    const CPLErr read = GDALRasterIO(GDALGetRasterBand(o.ds, 1), GF_Read, w.x,
                                     w.y, w.width, w.height, pixels.data(),
                                     w.width, w.height, c.type, 0, 0);
    const std::string error = CPLGetLastErrorMsg();
    CPLPopErrorHandler();
    if (c.error == nullptr) {
      ASSERT_EQ(read, CE_None) << error;
      for (int y = 0; y < w.height; ++y)
        for (int x = 0; x < w.width; ++x) {
          const std::size_t at = std::size_t{1} * y * w.width + x;
          ASSERT_EQ(value_at(pixels.data() + size * at, c.type),
                    stored(s, rows, w.x + x, w.y + y))
              << "pixel (" << x << ", " << y << ")";
        }
    } else {
      EXPECT_EQ(read, CE_Failure);
      EXPECT_NE(error.find(name + ": " + c.error), std::string::npos) << error;
    }
  }
  VSIUnlink(name.c_str());
}

TEST(GdalDriver, RefusesToUpdate) {
  ASSERT_NE(plugin(), nullptr);
  put("/vsimem/update.dem", dem_file_bytes(header(3, 2), samples(3, 2)));
  CPLPushErrorHandler(CPLQuietErrorHandler);
  GDALDatasetH ds = GDALOpen("/vsimem/update.dem", GA_Update);
  std::string error = CPLGetLastErrorMsg();
  CPLPopErrorHandler();
  EXPECT_EQ(ds, nullptr);
  if (ds) GDALClose(ds);
  EXPECT_NE(error.find("only reads"), std::string::npos) << error;
  VSIUnlink("/vsimem/update.dem");
}

TEST(GdalDriver, EveryHeaderFieldIsMetadata) {
  ASSERT_NE(plugin(), nullptr);
  DemHeader h;
  h.columns = 3;
  h.rows = 2;
  h.max_elevation = 1200;
  h.min_elevation = -7;
  h.x_spacing = 11;
  h.y_spacing = 12;
  h.base_x = 16777215;
  h.base_y = 123456;
  h.elevation_units = 2;
  h.utm_zone = 61;
  h.dem_used = 3;
  h.spacing_units = 4;
  h.datum = "AB\tC";
  put("/vsimem/fields.dem",
      dem_file_bytes(h, samples(3, 2), "\x01Grid\\made \xE9t\xE9\r*\r\n "));
  Opened o;
  open(o, "/vsimem/fields.dem");
  ASSERT_NE(o.ds, nullptr) << o.error;
  const std::pair<const char*, const char*> want[] = {
      {"CHECK_BYTE", "13"},      {"CHECK_BYTE_OK", "YES"},
      {"COLUMNS", "3"},          {"ROWS", "2"},
      {"MAX_ELEVATION", "1200"}, {"MIN_ELEVATION", "-7"},
      {"X_SPACING", "11"},       {"Y_SPACING", "12"},
      {"BASE_X", "16777215"},    {"BASE_Y", "123456"},
      {"ELEVATION_UNITS", "2"},  {"UTM_ZONE", "61"},
      {"DEM_USED", "3"},         {"SPACING_UNITS", "4"},
      {"DATUM", "AB\\x09C "},
      {"LEADING_TEXT", "\\x01Grid\\\\made \\xE9t\\xE9\\x0D"},
  };
  for (auto [key, value] : want) EXPECT_STREQ(metadata(o.ds, key), value) << key;
  VSIUnlink("/vsimem/fields.dem");
}

// Georeferencing only when the header gives metres and a UTM zone, on the
// datum it names or WGS 84 with a note.
TEST(GdalDriver, GeoreferencingFromTheHeader) {
  ASSERT_NE(plugin(), nullptr);
  struct Case {
    const char* what;
    std::uint8_t spacing_units, zone;
    const char* datum;
    bool placed;
    int epsg;  // of the projected system, when GDAL knows one
    const char* geographic;
    bool assumed;
    std::uint8_t x_spacing = 74, y_spacing = 93;
  };
  const Case cases[] = {
      {"WGS84, zone 16", 0, 16, "WGS84", true, 32616, "WGS 84", false},
      {"WGS84, zone 1", 0, 1, "WGS84", true, 32601, "WGS 84", false},
      {"WGS84, zone 60", 0, 60, "WGS84", true, 32660, "WGS 84", false},
      {"NAD83", 0, 17, "NAD83", true, 26917, "NAD83", false},
      {"NAD27", 0, 15, "NAD27", true, 26715, "NAD27", false},
      {"unknown datum", 0, 16, "ED50", true, 32616, "WGS 84", true},
      {"zone 0", 0, 0, "WGS84", false, 0, nullptr, false},
      {"zone 61", 0, 61, "WGS84", false, 0, nullptr, false},
      {"spacing not in metres", 1, 16, "WGS84", false, 0, nullptr, false},
      {"x spacing 0", 0, 16, "WGS84", false, 0, nullptr, false, 0, 93},
      {"y spacing 0", 0, 16, "WGS84", false, 0, nullptr, false, 74, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DemHeader h = header(4, 3);
    h.x_spacing = c.x_spacing;
    h.y_spacing = c.y_spacing;
    h.base_x = 731700;
    h.base_y = 4036900;
    h.spacing_units = c.spacing_units;
    h.utm_zone = c.zone;
    h.datum = c.datum;
    put("/vsimem/placed.dem", dem_file_bytes(h, samples(4, 3)));
    Opened o;
    open(o, "/vsimem/placed.dem");
    ASSERT_NE(o.ds, nullptr) << o.error;
    double t[6] = {0, 0, 0, 0, 0, 0};
    CPLPushErrorHandler(CPLQuietErrorHandler);
    CPLErr has_transform = GDALGetGeoTransform(o.ds, t);
    CPLPopErrorHandler();
    OGRSpatialReferenceH srs = GDALGetSpatialRef(o.ds);
    EXPECT_STREQ(metadata(o.ds, "UTM_ZONE"), std::to_string(c.zone).c_str());
    EXPECT_EQ(std::string(metadata(o.ds, "DATUM_ASSUMED")) != "(none)",
              c.assumed);
    if (!c.placed) {
      EXPECT_EQ(has_transform, CE_Failure);
      EXPECT_EQ(srs, nullptr);
      continue;
    }
    ASSERT_EQ(has_transform, CE_None);
    const double want[6] = {731700, 74, 0, 4036900 + 3 * 93, 0, -93};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(t[i], want[i]) << "coefficient " << i;
    ASSERT_NE(srs, nullptr);
    EXPECT_TRUE(OSRIsProjected(srs));
    EXPECT_EQ(OSRGetUTMZone(srs, nullptr), c.zone);
    int north = 0;
    OSRGetUTMZone(srs, &north);
    EXPECT_TRUE(north);
    EXPECT_STREQ(OSRGetAttrValue(srs, "GEOGCS", 0), c.geographic);
    const char* code = OSRGetAuthorityCode(srs, nullptr);
    EXPECT_STREQ(code ? code : "(none)", std::to_string(c.epsg).c_str());
  }
  VSIUnlink("/vsimem/placed.dem");
}

// A DEM near Sydney: UTM zone 56, its base northing as the southern
// hemisphere counts it, false northing included.
DemHeader sydney(const char* datum) {
  DemHeader h = header(4, 3);
  h.base_x = 334000;
  h.base_y = 6244000;
  h.utm_zone = 56;
  h.datum = datum;
  return h;
}

// The header holds no hemisphere: HEMISPHERE=SOUTH places the grid in the
// southern zone of the same number, at exactly the same coordinates.
TEST(GdalDriver, SouthernHemisphereWhenAskedWithTheSamePlacement) {
  ASSERT_NE(plugin(), nullptr);
  struct Case {
    const char* datum;
    int epsg;  // 0: GDAL knows no code for it
    const char* geographic;
    const char* projected;
    bool datum_assumed;
  };
  const Case cases[] = {
      {"WGS84", 32756, "WGS 84", "WGS 84 / UTM zone 56S", false},
      {"NAD83", 0, "NAD83", "NAD83 / UTM zone 56S", false},
      {"NAD27", 0, "NAD27", "NAD27 / UTM zone 56S", false},
      {"ED50", 32756, "WGS 84", "WGS 84 / UTM zone 56S", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.datum);
    put("/vsimem/south.dem", dem_file_bytes(sydney(c.datum), samples(4, 3)));
    Opened north, south;
    open(north, "/vsimem/south.dem");
    open(south, "/vsimem/south.dem", false, {"HEMISPHERE=SOUTH"});
    ASSERT_NE(north.ds, nullptr) << north.error;
    ASSERT_NE(south.ds, nullptr) << south.error;
    double tn[6] = {0, 0, 0, 0, 0, 0}, ts[6] = {1, 1, 1, 1, 1, 1};
    ASSERT_EQ(GDALGetGeoTransform(north.ds, tn), CE_None);
    ASSERT_EQ(GDALGetGeoTransform(south.ds, ts), CE_None);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(ts[i], tn[i]) << "coefficient " << i;
    EXPECT_EQ(ts[3], 6244000 + 3 * 30);

    OGRSpatialReferenceH srs = GDALGetSpatialRef(south.ds);
    ASSERT_NE(srs, nullptr);
    int is_north = 1;
    EXPECT_EQ(OSRGetUTMZone(srs, &is_north), 56);
    EXPECT_FALSE(is_north);
    EXPECT_EQ(OSRGetProjParm(srs, SRS_PP_FALSE_NORTHING, -1, nullptr), 10000000);
    EXPECT_STREQ(OSRGetAttrValue(srs, "PROJCS", 0), c.projected);
    EXPECT_STREQ(OSRGetAttrValue(srs, "GEOGCS", 0), c.geographic);
    const char* code = OSRGetAuthorityCode(srs, nullptr);
    EXPECT_STREQ(code ? code : "0", std::to_string(c.epsg).c_str());
    EXPECT_EQ(std::string(metadata(south.ds, "DATUM_ASSUMED")) != "(none)",
              c.datum_assumed);

    OGRSpatialReferenceH default_srs = GDALGetSpatialRef(north.ds);
    ASSERT_NE(default_srs, nullptr);
    EXPECT_EQ(OSRGetUTMZone(default_srs, &is_north), 56);
    EXPECT_TRUE(is_north);
  }
  VSIUnlink("/vsimem/south.dem");
}

// The metadata says which hemisphere the placement is in, and whether it
// is only the default; a DEM without placement says nothing of it.
TEST(GdalDriver, MetadataSaysWhichHemisphereWasAssumed) {
  ASSERT_NE(plugin(), nullptr);
  DemHeader unplaced = sydney("WGS84");
  unplaced.utm_zone = 0;
  struct Case {
    const char* what;
    DemHeader h;
    std::vector<std::string> options;
    const char* hemisphere;
    const char* assumed;
  };
  const Case cases[] = {
      {"no option", sydney("WGS84"), {}, "NORTH", "YES"},
      {"NORTH", sydney("WGS84"), {"HEMISPHERE=NORTH"}, "NORTH", "(none)"},
      {"SOUTH", sydney("WGS84"), {"HEMISPHERE=SOUTH"}, "SOUTH", "(none)"},
      {"south in lower case", sydney("WGS84"), {"HEMISPHERE=south"}, "SOUTH",
       "(none)"},
      {"no placement", unplaced, {}, "(none)", "(none)"},
      {"no placement, SOUTH", unplaced, {"HEMISPHERE=SOUTH"}, "(none)",
       "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put("/vsimem/hemisphere.dem", dem_file_bytes(c.h, samples(4, 3)));
    Opened o;
    open(o, "/vsimem/hemisphere.dem", false, c.options);
    ASSERT_NE(o.ds, nullptr) << o.error;
    EXPECT_STREQ(metadata(o.ds, "HEMISPHERE"), c.hemisphere);
    EXPECT_STREQ(metadata(o.ds, "HEMISPHERE_ASSUMED"), c.assumed);
  }
  VSIUnlink("/vsimem/hemisphere.dem");
}

// GDAL keeps a dataset's metadata in the .aux.xml it writes with the
// statistics; what one open assumed must not come back in the next.
TEST(GdalDriver, HemisphereIsNotTakenFromAnEarlierOpensAuxXml) {
  ASSERT_NE(plugin(), nullptr);
  const char* name = "/vsimem/aux/sydney.dem";
  const char* aux = "/vsimem/aux/sydney.dem.aux.xml";
  put(name, dem_file_bytes(sydney("WGS84"), samples(4, 3)));
  VSIStatBufL stat;
  {
    Opened o;
    open(o, name);
    ASSERT_NE(o.ds, nullptr) << o.error;
  }
  EXPECT_NE(VSIStatL(aux, &stat), 0) << "an open alone wrote " << aux;
  {
    Opened o;
    open(o, name);
    ASSERT_NE(o.ds, nullptr) << o.error;
    double mean = 0;
    ASSERT_EQ(GDALComputeRasterStatistics(GDALGetRasterBand(o.ds, 1), FALSE,
                                          nullptr, nullptr, &mean, nullptr,
                                          nullptr, nullptr),
              CE_None);
  }
  ASSERT_EQ(VSIStatL(aux, &stat), 0) << "the statistics wrote no " << aux;
  {
    Opened o;
    open(o, name, false, {"HEMISPHERE=SOUTH"});
    ASSERT_NE(o.ds, nullptr) << o.error;
    EXPECT_STREQ(metadata(o.ds, "HEMISPHERE"), "SOUTH");
    EXPECT_STREQ(metadata(o.ds, "HEMISPHERE_ASSUMED"), "(none)");
    int is_north = 1;
    OSRGetUTMZone(GDALGetSpatialRef(o.ds), &is_north);
    EXPECT_FALSE(is_north);
  }
  {
    Opened o;
    open(o, name);
    ASSERT_NE(o.ds, nullptr) << o.error;
    EXPECT_STREQ(metadata(o.ds, "HEMISPHERE"), "NORTH");
    EXPECT_STREQ(metadata(o.ds, "HEMISPHERE_ASSUMED"), "YES");
  }
  VSIRmdirRecursive("/vsimem/aux");
}

TEST(GdalDriver, UnknownHemisphereFailsTheOpen) {
  ASSERT_NE(plugin(), nullptr);
  DemHeader unplaced = sydney("WGS84");
  unplaced.spacing_units = 1;
  put("/vsimem/placed.dem", dem_file_bytes(sydney("WGS84"), samples(4, 3)));
  put("/vsimem/unplaced.dem", dem_file_bytes(unplaced, samples(4, 3)));
  for (const char* name : {"/vsimem/placed.dem", "/vsimem/unplaced.dem"})
    for (const char* value : {"EAST", "S", "NORTHERN", ""}) {
      SCOPED_TRACE(std::string(name) + ", HEMISPHERE=" + value);
      Opened o;
      open(o, name, false, {std::string("HEMISPHERE=") + value});
      EXPECT_EQ(o.ds, nullptr);
      EXPECT_NE(o.error.find(name), std::string::npos) << o.error;
      EXPECT_NE(o.error.find(std::string("HEMISPHERE '") + value + "'"),
                std::string::npos)
          << o.error;
    }
  VSIUnlink("/vsimem/placed.dem");
  VSIUnlink("/vsimem/unplaced.dem");
}

// What GDAL's tools and QGIS show as the driver's open options.
TEST(GdalDriver, OpenOptionListHasTheHemisphere) {
  ASSERT_NE(plugin(), nullptr);
  const char* list = GDALGetMetadataItem(plugin(), GDAL_DMD_OPENOPTIONLIST, nullptr);
  ASSERT_NE(list, nullptr);
  CPLXMLNode* root = CPLParseXMLString(list);
  ASSERT_NE(root, nullptr) << list;
  const CPLXMLNode* options = CPLGetXMLNode(root, "=OpenOptionList");
  const CPLXMLNode* option = nullptr;
  for (const CPLXMLNode* n = options ? options->psChild : nullptr; n; n = n->psNext)
    if (n->eType == CXT_Element && EQUAL(n->pszValue, "Option") &&
        EQUAL(CPLGetXMLValue(n, "name", ""), "HEMISPHERE"))
      option = n;
  if (option == nullptr) {
    CPLDestroyXMLNode(root);
    FAIL() << "no HEMISPHERE in " << list;
  }
  EXPECT_STREQ(CPLGetXMLValue(option, "type", ""), "string-select");
  EXPECT_STREQ(CPLGetXMLValue(option, "default", ""), "NORTH");
  std::vector<std::string> values;
  for (const CPLXMLNode* v = option->psChild; v; v = v->psNext)
    if (v->eType == CXT_Element && EQUAL(v->pszValue, "Value"))
      values.push_back(CPLGetXMLValue(v, "", ""));
  EXPECT_EQ(values, (std::vector<std::string>{"NORTH", "SOUTH"}));
  CPLDestroyXMLNode(root);
}

// The format's void, 32767, is the band's NoData, so that statistics and
// everything else GDAL computes leave voids out.
TEST(GdalDriver, VoidsAreNoDataAndLeftOutOfStatistics) {
  ASSERT_NE(plugin(), nullptr);
  // 32766 and -32768 are elevations; only 32767 is a void.
  const std::vector<std::int16_t> s = {100, 32767, -32768, 32766, 32767, 8};
  put("/vsimem/voids/voids.dem", dem_file_bytes(header(3, 2), s));
  Opened o;
  open(o, "/vsimem/voids/voids.dem");
  ASSERT_NE(o.ds, nullptr) << o.error;
  GDALRasterBandH band = GDALGetRasterBand(o.ds, 1);
  int has_nodata = 0;
  EXPECT_EQ(GDALGetRasterNoDataValue(band, &has_nodata), 32767);
  EXPECT_TRUE(has_nodata);
  double min = 0, max = 0, mean = 0, stddev = 0;
  ASSERT_EQ(GDALComputeRasterStatistics(band, FALSE, &min, &max, &mean,
                                        &stddev, nullptr, nullptr),
            CE_None);
  EXPECT_EQ(min, -32768);
  EXPECT_EQ(max, 32766);
  EXPECT_DOUBLE_EQ(mean, (100 - 32768 + 32766 + 8) / 4.0);
  EXPECT_STREQ(GDALGetMetadataItem(band, "STATISTICS_VALID_PERCENT", nullptr),
               "66.67");
  VSIRmdirRecursive("/vsimem/voids");
}

// bytes as a gzip stream, written through GDAL's /vsigzip/.
Bytes gzipped(const Bytes& bytes) {
  const char* name = "/vsimem/scratch.gz";
  VSILFILE* f = VSIFOpenL((std::string("/vsigzip/") + name).c_str(), "wb");
  if (f == nullptr) {
    ADD_FAILURE() << "cannot write /vsigzip/" << name;
    return {};
  }
  EXPECT_EQ(VSIFWriteL(bytes.data(), 1, bytes.size(), f), bytes.size());
  VSIFCloseL(f);
  vsi_l_offset size = 0;
  GByte* data = VSIGetMemFileBuffer(name, &size, FALSE);
  Bytes gz(data, data + size);
  VSIUnlink(name);
  return gz;
}

// A GeoTIFF's bytes, as another format to gzip.
Bytes geotiff() {
  const char* name = "/vsimem/scratch.tif";
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), name, 2, 2, 1,
                               GDT_Byte, nullptr);
  if (ds == nullptr) {
    ADD_FAILURE() << "GDAL cannot write a GeoTIFF";
    return {};
  }
  GDALClose(ds);
  vsi_l_offset size = 0;
  GByte* data = VSIGetMemFileBuffer(name, &size, FALSE);
  Bytes tif(data, data + size);
  VSIUnlink(name);
  return tif;
}

// Every pixel that GDAL reads from name, or an empty grid with a failure.
std::vector<std::int16_t> pixels(const std::string& name, int columns, int rows) {
  Opened o;
  open(o, name);
  std::vector<std::int16_t> all(static_cast<std::size_t>(columns) * rows);
  if (o.ds == nullptr ||
      GDALRasterIO(GDALGetRasterBand(o.ds, 1), GF_Read, 0, 0, columns, rows,
                   all.data(), columns, rows, GDT_Int16, 0, 0) != CE_None) {
    ADD_FAILURE() << name << ": " << o.error;
    return {};
  }
  return all;
}

// A gzip'd DEM opens through /vsigzip/ under a .dem.gz name, on the same
// checks as a plain file; other names and other contents are left to other
// drivers.
TEST(GdalDriver, GzippedDemOpensThroughVsigzip) {
  ASSERT_NE(plugin(), nullptr);
  const std::vector<std::int16_t> s = samples(300, 5);  // two blocks
  const Bytes plain = dem_file_bytes(header(300, 5), s);
  put("/vsimem/gz/plain.dem", plain);
  const std::vector<std::int16_t> want = pixels("/vsimem/gz/plain.dem", 300, 5);
  ASSERT_FALSE(want.empty());
  DemHeader wrong_check = header(300, 5);
  wrong_check.check_byte = 0x0A;
  const Bytes text = {'a', ' ', 'n', 'o', 't', 'e', '*', '\n'};
  struct Case {
    const char* file;  // in /vsimem/gz/
    Bytes bytes;
    bool through_vsigzip;
    const char* driver;  // nullptr: none opens it
  };
  const Case cases[] = {
      {"dem.dem.gz", gzipped(plain), true, "MicroDEM"},
      {"UPPER.DEM.GZ", gzipped(plain), true, "MicroDEM"},
      {"mixed.Dem.gZ", gzipped(plain), true, "MicroDEM"},
      {"gzipped_named.dem", gzipped(plain), true, "MicroDEM"},
      {"no_dem.gz", gzipped(plain), true, nullptr},
      {"dem.tif.gz", gzipped(plain), true, nullptr},
      {"dem.gz.dem.gz.bin", gzipped(plain), true, nullptr},
      {"not_under_vsigzip.dem.gz", gzipped(plain), false, nullptr},
      {"wrong_check_byte.dem.gz", gzipped(dem_file_bytes(wrong_check, s)), true,
       nullptr},
      {"no_rows.dem.gz", gzipped(dem_file_bytes(header(3, 0), {})), true,
       nullptr},
      {"text.dem.gz", gzipped(text), true, nullptr},
      {"geotiff.dem.gz", gzipped(geotiff()), true, "GTiff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string stored_as = std::string("/vsimem/gz/") + c.file;
    const std::string name = (c.through_vsigzip ? "/vsigzip/" : "") + stored_as;
    put(stored_as, c.bytes);
    const bool claimed = c.driver != nullptr && std::string(c.driver) == "MicroDEM";
    CPLPushErrorHandler(CPLQuietErrorHandler);
    GDALDriverH found = GDALIdentifyDriver(name.c_str(), nullptr);
    CPLPopErrorHandler();
    EXPECT_EQ(found == plugin(), claimed);
    Opened o;
    open(o, name);
    EXPECT_EQ(o.ds ? driver_of(o.ds) : "(none)", c.driver ? c.driver : "(none)")
        << o.error;
    if (claimed && o.ds != nullptr) {
      EXPECT_EQ(pixels(name, 300, 5), want);
    }
  }
  VSIRmdirRecursive("/vsimem/gz");
}

// A gzip'd DEM cut short is refused as a plain one is, with the bytes its
// stream still gives; a damaged stream is refused too.
TEST(GdalDriver, GzippedDemCutShortOrDamagedIsRefused) {
  ASSERT_NE(plugin(), nullptr);
  const Bytes plain = dem_file_bytes(header(300, 100), samples(300, 100));
  const Bytes gz = gzipped(plain);
  ASSERT_GT(gz.size(), 1000u);
  const std::string cut = "/vsimem/gzcut/cut.dem.gz";
  put(cut, Bytes(gz.begin(), gz.begin() + gz.size() / 2));
  // What the stream holds, read past GDAL's decompression errors.
  std::size_t has = 0;
  CPLPushErrorHandler(CPLQuietErrorHandler);
  VSILFILE* f = VSIFOpenL(("/vsigzip/" + cut).c_str(), "rb");
  ASSERT_NE(f, nullptr);
  unsigned char chunk[4096];
  for (std::size_t n; (n = VSIFReadL(chunk, 1, sizeof chunk, f)) > 0;) has += n;
  VSIFCloseL(f);
  CPLPopErrorHandler();
  ASSERT_GT(has, 7u + 133u);
  ASSERT_LT(has, plain.size());
  Opened o;
  open(o, "/vsigzip/" + cut);
  EXPECT_EQ(o.ds, nullptr);
  EXPECT_NE(o.error.find("/vsigzip/" + cut +
                         ": the file ends early: a complete file needs " +
                         std::to_string(plain.size()) + " bytes, it has " +
                         std::to_string(has)),
            std::string::npos)
      << o.error;

  // The samples do not compress: the stream holds them as they are, and
  // only its CRC shows the damage.
  Bytes damaged = gz;
  for (std::size_t i = gz.size() / 2; i < gz.size() / 2 + 16; ++i) damaged[i] ^= 0x5A;
  const std::string bad = "/vsimem/gzcut/damaged.dem.gz";
  put(bad, damaged);
  Opened d;
  open(d, "/vsigzip/" + bad);
  EXPECT_EQ(d.ds, nullptr);
  EXPECT_NE(d.error.find("/vsigzip/" + bad +
                         ": the file cannot be read to its end: reading "
                         "failed after byte " +
                         std::to_string(plain.size())),
            std::string::npos)
      << d.error;
  VSIRmdirRecursive("/vsimem/gzcut");
}

// A stream longer than the open's first read, damaged in its trailer: GDAL
// checks the CRC only as the seek to the end decompresses the last bytes,
// and the seek succeeds all the same. Its length field GDAL does not read,
// since a file of several members has one for each: the CRC alone vouches
// for the bytes.
TEST(GdalDriver, GzippedDemWithABadTrailerIsRefused) {
  ASSERT_NE(plugin(), nullptr);
  const Bytes plain = dem_file_bytes(header(300, 400), samples(300, 400));
  const Bytes gz = gzipped(plain);
  ASSERT_GT(gz.size(), 8u);
  put("/vsimem/gztail/plain.dem", plain);
  const std::vector<std::int16_t> want = pixels("/vsimem/gztail/plain.dem", 300, 400);
  ASSERT_FALSE(want.empty());
  auto with = [&gz](std::size_t from_end, std::initializer_list<int> tail) {
    Bytes b(gz.begin(), gz.end() - static_cast<std::ptrdiff_t>(from_end));
    for (int byte : tail) b.push_back(static_cast<unsigned char>(byte));
    return b;
  };
  const std::size_t half = plain.size() / 2;
  Bytes two_members = gzipped(Bytes(plain.begin(), plain.begin() + half));
  const Bytes rest = gzipped(Bytes(plain.begin() + half, plain.end()));
  two_members.insert(two_members.end(), rest.begin(), rest.end());
  // The CRC and the length field, as written.
  const Bytes crc(gz.end() - 8, gz.end() - 4), length(gz.end() - 4, gz.end());
  struct Case {
    const char* file;
    Bytes bytes;
    bool opens;
  } cases[] = {
      {"crc_zeroed.dem.gz", with(8, {0, 0, 0, 0, length[0], length[1], length[2], length[3]}), false},
      {"crc_one_bit.dem.gz", with(8, {crc[0] ^ 1, crc[1], crc[2], crc[3], length[0], length[1], length[2], length[3]}), false},
      {"no_trailer.dem.gz", with(8, {}), false},
      {"no_length.dem.gz", with(4, {}), false},
      {"length_zeroed.dem.gz", with(4, {0, 0, 0, 0}), true},
      {"two_members.dem.gz", two_members, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string name = std::string("/vsigzip//vsimem/gztail/") + c.file;
    put(name.substr(std::strlen("/vsigzip/")), c.bytes);
    Opened o;
    open(o, name);
    if (c.opens) {
      ASSERT_NE(o.ds, nullptr) << o.error;
      EXPECT_EQ(pixels(name, 300, 400), want);
    } else {
      EXPECT_EQ(o.ds, nullptr);
      EXPECT_NE(o.error.find(name +
                             ": the file cannot be read to its end: reading "
                             "failed after byte " +
                             std::to_string(plain.size())),
                std::string::npos)
          << o.error;
    }
  }
  VSIRmdirRecursive("/vsimem/gztail");
}

}  // namespace
