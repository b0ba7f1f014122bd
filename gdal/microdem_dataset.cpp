// The MicroDEM driver: GDAL reads MicroDEM's native DEM files, one band of
// the stored Int16 elevations, north row first, with the grid's place on
// the earth when the header gives it. Read-only; all file access goes
// through GDAL's VSIL layer, so /vsizip/, /vsicurl/ and the like work.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

// TOPOCONV_NO_SIMD builds the portable turn alone, to test it.
#if defined(__SSE2__) && !defined(TOPOCONV_NO_SIMD)
#define MICRODEM_SSE2 1
#include <emmintrin.h>
#endif

#include "cpl_string.h"
#include "cpl_vsi.h"
#include "gdal_pam.h"
#include "gdal_priv.h"
#include "ogr_spatialref.h"

#include "dem_format.h"

namespace {

constexpr const char* kDriverName = "MicroDEM";
// Columns per block: a block is whole columns, one contiguous run of bytes.
constexpr int kBlockColumns = 256;
// Samples each way of a tile of the turn: 32 x 32 Int16 samples are 2 KiB
// of the source columns and 2 KiB of the output lines.
constexpr int kTile = 32;
// A straight read takes the window's columns in chunks of at most this
// many bytes (or one column), which the turn then finds in the cache.
constexpr std::size_t kChunkBytes = std::size_t{4} << 20;
// Rows between two columns' runs that fill no more than this are read
// with them: one call instead of two.
constexpr std::size_t kSpanGapBytes = 4096;
// A straight read of fewer rows reads this many (4 KiB of each column,
// which cost little more than one sample), in at most kAheadBytes, and
// keeps them for the reads that follow: a call per column is the cost.
constexpr int kAheadRows = 2048;
constexpr std::size_t kAheadBytes = std::size_t{32} << 20;
// Windows of fewer pixels stay on the block cache while it holds their
// blocks: the next pixels, read one by one, are then already there.
constexpr GIntBig kSmallWindow = 4096;
// MicroDEM's mark of a cell without an elevation.
constexpr double kVoid = 32767;

// What the first bytes and the size of a file say about it.
struct Probe {
  enum Verdict { kNotDem, kTruncated, kUnreadable, kDem } verdict = kNotDem;
  std::size_t text_size = 0;
  dem::Header header;
  std::int64_t needed = 0;
  vsi_l_offset size = 0;
};

bool ends_with(const char* name, const char* suffix) {
  std::size_t n = std::strlen(name), m = std::strlen(suffix);
  return n >= m && EQUAL(name + n - m, suffix);
}

// A gzip'd DEM is claimed only where GDAL decompresses it, so that the
// content checks see the DEM's own bytes.
bool has_dem_name(const char* name) {
  return ends_with(name, ".dem") ||
         (STARTS_WITH(name, "/vsigzip/") && ends_with(name, ".dem.gz"));
}

// The check byte may be wrong only when the caller asked for this driver
// alone, as the converter too reads such a file.
bool only_this_driver(const GDALOpenInfo* info) {
  return info->papszAllowedDrivers != nullptr &&
         CSLCount(info->papszAllowedDrivers) == 1 &&
         EQUAL(info->papszAllowedDrivers[0], kDriverName);
}

Probe probe(GDALOpenInfo* info, bool any_check_byte) {
  Probe p;
  if (info->fpL == nullptr || !has_dem_name(info->pszFilename)) return p;
  if (info->nHeaderBytes < dem::kLeadingTextLimit + dem::kHeaderSize)
    info->TryToIngest(dem::kLeadingTextLimit + dem::kHeaderSize);
  const auto* bytes = reinterpret_cast<const unsigned char*>(info->pabyHeader);
  std::size_t n = static_cast<std::size_t>(info->nHeaderBytes);
  std::ptrdiff_t text =
      dem::leading_text_size(bytes, std::min<std::size_t>(n, dem::kLeadingTextLimit));
  if (text < 0 || static_cast<std::size_t>(text) + dem::kHeaderSize > n) return p;
  p.text_size = static_cast<std::size_t>(text);
  p.header = dem::decode_header(bytes + p.text_size);
  if (!any_check_byte && p.header.check_byte != dem::kCheckByte) return p;
  if (p.header.columns <= 0 || p.header.rows <= 0) return p;
  p.needed = dem::needed_file_size(p.text_size, p.header);
  // A gzip stream cut short or damaged fails the seek, which then stops
  // where its readable bytes end. Its CRC is checked as its last byte is
  // decompressed, and a wrong one is an error that the seek or read
  // reports while it succeeds. Only the first seek to the end decompresses
  // (Identify's, before Open's), so the last byte is read again each time.
  const GUInt32 errors = CPLGetErrorCounter();
  bool to_the_end = VSIFSeekL(info->fpL, 0, SEEK_END) == 0;
  p.size = VSIFTellL(info->fpL);
  unsigned char last[2];
  if (to_the_end && p.size > 0)
    to_the_end = VSIFSeekL(info->fpL, p.size - 1, SEEK_SET) == 0 &&
                 VSIFReadL(last, 1, sizeof last, info->fpL) == 1;
  if (CPLGetErrorCounter() != errors && CPLGetLastErrorType() == CE_Failure)
    to_the_end = false;
  p.verdict = p.size < static_cast<vsi_l_offset>(p.needed) ? Probe::kTruncated
              : to_the_end                                 ? Probe::kDem
                                                           : Probe::kUnreadable;
  return p;
}

// Bytes outside printable ASCII as \xHH, so that any leading text is a
// valid metadata value.
std::string printable(const unsigned char* bytes, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = bytes[i];
    if (c == '\\') {
      s += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      s += static_cast<char>(c);
    } else {
      s += CPLSPrintf("\\x%02X", c);
    }
  }
  return s;
}

// A turn of stored columns into lines from the north: column i starts
// stride samples after column i - 1 at src, and its sample height - 1 - j
// goes to pixel i of line j, at i * pixel + j * line bytes from dst.
struct Turn {
  const unsigned char* src;
  std::size_t stride;
  int height;
  unsigned char* dst;
  GSpacing pixel;
  GSpacing line;
};

// One sample at a time: any spacing, any byte order, the edges of tiles.
void turn_samples(const Turn& t, int i0, int i1, int j0, int j1) {
  for (int j = j0; j < j1; ++j) {
    const unsigned char* in =
        t.src + 2 * (t.stride * static_cast<std::size_t>(i0) +
                     static_cast<std::size_t>(t.height - 1 - j));
    unsigned char* out = t.dst + t.line * j + t.pixel * i0;
    for (int i = i0; i < i1; ++i, in += 2 * t.stride, out += t.pixel) {
      const std::int16_t v = dem::decode_sample(in);
      std::memcpy(out, &v, sizeof v);
    }
  }
}

#if defined(MICRODEM_SSE2)
// Eight samples of eight columns, from in (sample height - 8 - j of the
// first column) to packed pixels at out (line j): eight loads, three rounds
// of interleaving, eight stores. x86 is little-endian, as the file is.
void turn_8x8(const unsigned char* in, std::size_t stride, unsigned char* out,
              GSpacing line) {
  __m128i r[8];
  for (int k = 0; k < 8; ++k)
    r[k] = _mm_loadu_si128(
        reinterpret_cast<const __m128i*>(in + 2 * stride * k));
  __m128i a[8], b[8];
  for (int k = 0; k < 4; ++k) {
    a[2 * k] = _mm_unpacklo_epi16(r[2 * k], r[2 * k + 1]);
    a[2 * k + 1] = _mm_unpackhi_epi16(r[2 * k], r[2 * k + 1]);
  }
  for (int k = 0; k < 2; ++k) {
    b[4 * k] = _mm_unpacklo_epi32(a[4 * k], a[4 * k + 2]);
    b[4 * k + 1] = _mm_unpackhi_epi32(a[4 * k], a[4 * k + 2]);
    b[4 * k + 2] = _mm_unpacklo_epi32(a[4 * k + 1], a[4 * k + 3]);
    b[4 * k + 3] = _mm_unpackhi_epi32(a[4 * k + 1], a[4 * k + 3]);
  }
  // Sample k of the eight columns is line 7 - k.
  for (int k = 0; k < 4; ++k) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + line * (7 - 2 * k)),
                     _mm_unpacklo_epi64(b[k], b[k + 4]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + line * (6 - 2 * k)),
                     _mm_unpackhi_epi64(b[k], b[k + 4]));
  }
}
#endif

// Tile by tile, so that the source columns and the output lines that a
// tile touches stay in the first-level cache however tall the grid is.
void turn(const Turn& t, int columns) {
  for (int i0 = 0; i0 < columns; i0 += kTile) {
    const int i1 = std::min(columns, i0 + kTile);
    for (int j0 = 0; j0 < t.height; j0 += kTile) {
      const int j1 = std::min(t.height, j0 + kTile);
#if defined(MICRODEM_SSE2)
      if (t.pixel == 2) {
        const int i8 = i0 + (i1 - i0) / 8 * 8, j8 = j0 + (j1 - j0) / 8 * 8;
        for (int i = i0; i < i8; i += 8)
          for (int j = j0; j < j8; j += 8)
            turn_8x8(t.src + 2 * (t.stride * static_cast<std::size_t>(i) +
                                  static_cast<std::size_t>(t.height - 8 - j)),
                     t.stride, t.dst + t.line * j + 2 * i, t.line);
        turn_samples(t, i8, i1, j0, j1);
        turn_samples(t, i0, i8, j8, j1);
        continue;
      }
#endif
      turn_samples(t, i0, i1, j0, j1);
    }
  }
}

class MicroDEMDataset final : public GDALPamDataset {
 public:
  ~MicroDEMDataset() override;

  static int Identify(GDALOpenInfo* info);
  static GDALDataset* Open(GDALOpenInfo* info);

  CPLErr GetGeoTransform(double* transform) override;
  const OGRSpatialReference* GetSpatialRef() const override;

 private:
  friend class MicroDEMBand;

  // The header's fields, as found, as metadata items.
  void SetHeaderMetadata(const Probe& p, const unsigned char* bytes);
  // The grid's place on the earth, where the header gives it.
  void SetGeoreference(const dem::Georeference& g, bool south);

  VSILFILE* fp_ = nullptr;
  dem::Header header_;
  vsi_l_offset samples_at_ = 0;
  bool georeferenced_ = false;
  double transform_[6] = {0, 1, 0, 0, 0, 1};
  OGRSpatialReference srs_;
};

class MicroDEMBand final : public GDALPamRasterBand {
 public:
  explicit MicroDEMBand(MicroDEMDataset* ds) {
    poDS = ds;
    nBand = 1;
    eDataType = GDT_Int16;
    nBlockXSize = std::min(kBlockColumns, ds->GetRasterXSize());
    nBlockYSize = ds->GetRasterYSize();
  }

  CPLErr IReadBlock(int block_x, int block_y, void* image) override;
  CPLErr IRasterIO(GDALRWFlag rw, int x, int y, int width, int height,
                   void* buffer, int buffer_width, int buffer_height,
                   GDALDataType type, GSpacing pixel, GSpacing line,
                   GDALRasterIOExtraArg* extra) override;

  double GetNoDataValue(int* success) override {
    if (success != nullptr) *success = TRUE;
    return kVoid;
  }

  // The rows read ahead go with the blocks.
  CPLErr FlushCache(bool at_closing = false) override {
    ahead_ = Ahead();
    return GDALPamRasterBand::FlushCache(at_closing);
  }

 private:
  bool ReadsStraight(int x, int width, int height) const;
  CPLErr ReadStraight(int x, int y, int width, int height,
                      unsigned char* buffer, GSpacing pixel, GSpacing line,
                      GDALRasterIOExtraArg* extra);
  CPLErr ReadRuns(int first, int columns, int y, int height,
                  std::size_t stride, unsigned char* runs);

  // Rows read ahead: columns x to x + width - 1, rows y to y + height - 1
  // from the north, each column stride samples after the one before.
  struct Ahead {
    int x = 0, y = 0, width = 0, height = 0;
    std::size_t stride = 0;
    std::unique_ptr<unsigned char[]> runs;
  } ahead_;
};

// Both reads fail in the same words: the file, and the columns and rows
// counted as GDAL counts them.
CPLErr read_failed(GDALDataset* ds, int first, int last, int top,
                   int bottom) {
  if (top == 0 && bottom == ds->GetRasterYSize() - 1)
    CPLError(CE_Failure, CPLE_FileIO,
             "%s: cannot read columns %d to %d: the file ended or could not "
             "be read",
             ds->GetDescription(), first, last);
  else
    CPLError(CE_Failure, CPLE_FileIO,
             "%s: cannot read columns %d to %d, rows %d to %d from the north: "
             "the file ended or could not be read",
             ds->GetDescription(), first, last, top, bottom);
  return CE_Failure;
}

// A block of memory that could not be had, said the same way by every read.
CPLErr no_memory(int columns, int rows) {
  CPLError(CE_Failure, CPLE_OutOfMemory,
           "MicroDEM: no memory for %d columns of %d rows", columns, rows);
  return CE_Failure;
}

// One read of the block's columns, then turned so that rows run west to
// east from the north.
CPLErr MicroDEMBand::IReadBlock(int block_x, int /*block_y*/, void* image) {
  const int rows = nBlockYSize;  // the whole column
  const int first = block_x * nBlockXSize;
  const int columns = std::min(nBlockXSize, nRasterXSize - first);
  // Left as it comes: the read fills every byte.
  std::unique_ptr<unsigned char[]> stored(
      new (std::nothrow) unsigned char[std::size_t{2} * rows * columns]);
  if (stored == nullptr) return no_memory(columns, rows);
  if (ReadRuns(first, columns, 0, rows, rows, stored.get()) != CE_None)
    return CE_Failure;
  auto* out = static_cast<std::int16_t*>(image);
  turn(Turn{stored.get(), static_cast<std::size_t>(rows), rows,
            static_cast<unsigned char*>(image), 2,
            static_cast<GSpacing>(2) * nBlockXSize},
       columns);
  // The last block may be narrower than the others.
  for (int y = 0; y < rows && columns < nBlockXSize; ++y)
    std::fill(out + static_cast<std::size_t>(y) * nBlockXSize + columns,
              out + static_cast<std::size_t>(y + 1) * nBlockXSize, 0);
  return CE_None;
}

// Through blocks, which are whole columns, a window reads all the rows of
// its columns: rows / height times its own size, and again for each later
// window once its blocks have left the cache (gdal_translate's swaths when
// the grid is larger than GDAL_CACHEMAX). So reads go straight to the file,
// but for a small window whose blocks the cache holds: a reader that goes
// pixel by pixel then reads each block once, not a run for every pixel.
bool MicroDEMBand::ReadsStraight(int x, int width, int height) const {
  if (height == nRasterYSize || GIntBig{1} * width * height >= kSmallWindow)
    return true;
  const GIntBig blocks = (x + width - 1) / nBlockXSize - x / nBlockXSize + 1;
  return blocks * 2 * nBlockXSize * nBlockYSize > GDALGetCacheMax64() / 2;
}

CPLErr MicroDEMBand::IRasterIO(GDALRWFlag rw, int x, int y, int width,
                               int height, void* buffer, int buffer_width,
                               int buffer_height, GDALDataType type,
                               GSpacing pixel, GSpacing line,
                               GDALRasterIOExtraArg* extra) {
  if (rw == GF_Read && buffer_width == width && buffer_height == height &&
      type == GDT_Int16 && ReadsStraight(x, width, height))
    return ReadStraight(x, y, width, height,
                        static_cast<unsigned char*>(buffer), pixel, line,
                        extra);
  return GDALPamRasterBand::IRasterIO(rw, x, y, width, height, buffer,
                                      buffer_width, buffer_height, type, pixel,
                                      line, extra);
}

// Rows y to y + height - 1 (from the north) of the columns from first on,
// into runs, each column stride samples after the one before: one read
// where stride is the grid's height, else one run of samples a column.
CPLErr MicroDEMBand::ReadRuns(int first, int columns, int y, int height,
                              std::size_t stride, unsigned char* runs) {
  auto* ds = static_cast<MicroDEMDataset*>(poDS);
  const int rows = nRasterYSize;
  const vsi_l_offset column_bytes = vsi_l_offset{2} * rows;
  // The stored rows run from the south.
  const vsi_l_offset at = ds->samples_at_ + column_bytes * first +
                          vsi_l_offset{2} * (rows - y - height);
  bool read = false;
  if (stride == static_cast<std::size_t>(rows)) {
    const std::size_t bytes = 2 * (stride * (columns - 1) + height);
    read = VSIFSeekL(ds->fp_, at, SEEK_SET) == 0 &&
           VSIFReadL(runs, 1, bytes, ds->fp_) == bytes;
  } else {
    std::vector<void*> to;
    std::vector<vsi_l_offset> from;
    std::vector<std::size_t> sizes;
    try {
      to.resize(columns);
      from.resize(columns);
      sizes.assign(columns, std::size_t{2} * height);
    } catch (const std::bad_alloc&) {
      CPLError(CE_Failure, CPLE_OutOfMemory,
               "MicroDEM: no memory to read %d columns", columns);
      return CE_Failure;
    }
    for (int k = 0; k < columns; ++k) {
      to[k] = runs + 2 * stride * k;
      from[k] = at + column_bytes * k;
    }
    read = VSIFReadMultiRangeL(columns, to.data(), from.data(), sizes.data(),
                               ds->fp_) == 0;
  }
  return read ? CE_None
              : read_failed(ds, first, first + columns - 1, y, y + height - 1);
}

// The window's columns a chunk at a time, each turned into the caller's
// buffer: one pass over the window, with a few MiB in memory whatever its
// size. A window of few rows is served from rows read ahead.
CPLErr MicroDEMBand::ReadStraight(int x, int y, int width, int height,
                                  unsigned char* buffer, GSpacing pixel,
                                  GSpacing line, GDALRasterIOExtraArg* extra) {
  const int rows = nRasterYSize;
  auto stride_for = [rows](int run) -> std::size_t {
    return std::size_t{2} * (rows - run) <= kSpanGapBytes ? rows : run;
  };
  Ahead& a = ahead_;
  bool ahead = a.runs != nullptr && x >= a.x && x + width <= a.x + a.width &&
               y >= a.y && y + height <= a.y + a.height;
  const int more = static_cast<int>(std::min<std::size_t>(
      kAheadRows, kAheadBytes / (std::size_t{2} * width)));
  if (!ahead && height < more) {
    a = Ahead();
    a.x = x;
    a.y = y;
    a.width = width;
    a.height = std::min(rows - y, more);
    a.stride = stride_for(a.height);
    if (std::size_t{2} * a.stride * width > kAheadBytes) a.stride = a.height;
    a.runs.reset(new (std::nothrow)
                     unsigned char[2 * (a.stride * (width - 1) + a.height)]);
    if (a.runs == nullptr) return no_memory(width, a.height);
    if (ReadRuns(x, width, y, a.height, a.stride, a.runs.get()) != CE_None) {
      a.runs.reset();
      return CE_Failure;
    }
    ahead = true;
  }
  if (ahead) {
    // Line j of the window is sample height - 1 - j of its run.
    const std::size_t offset =
        a.stride * static_cast<std::size_t>(x - a.x) +
        static_cast<std::size_t>(a.y + a.height - y - height);
    turn(Turn{a.runs.get() + 2 * offset, a.stride, height, buffer, pixel, line},
         width);
    return CE_None;
  }

  const std::size_t stride = stride_for(height);
  const int per_chunk = static_cast<int>(std::min<std::size_t>(
      width, std::max<std::size_t>(1, kChunkBytes / (2 * stride))));
  std::unique_ptr<unsigned char[]> chunk(
      new (std::nothrow) unsigned char[2 * stride * per_chunk]);
  if (chunk == nullptr) return no_memory(per_chunk, height);
  for (int done = 0; done < width; done += per_chunk) {
    const int n = std::min(per_chunk, width - done);
    if (ReadRuns(x + done, n, y, height, stride, chunk.get()) != CE_None)
      return CE_Failure;
    turn(Turn{chunk.get(), stride, height, buffer + pixel * done, pixel, line},
         n);
    if (extra != nullptr && extra->pfnProgress != nullptr &&
        !extra->pfnProgress(static_cast<double>(done + n) / width, "",
                            extra->pProgressData)) {
      CPLError(CE_Failure, CPLE_UserInterrupt, "User terminated");
      return CE_Failure;
    }
  }
  return CE_None;
}

MicroDEMDataset::~MicroDEMDataset() {
  FlushCache(true);
  if (fp_ != nullptr) VSIFCloseL(fp_);
}

int MicroDEMDataset::Identify(GDALOpenInfo* info) {
  return probe(info, false).verdict == Probe::kDem;
}

// Reports why a file that is no DEM to open is not opened: true where it
// is not. A file that is no DEM at all is left to the other drivers.
bool refused(GDALOpenInfo* info, const Probe& p) {
  switch (p.verdict) {
    case Probe::kNotDem:
      return true;
    case Probe::kTruncated:
      CPLError(CE_Failure, CPLE_OpenFailed,
               "%s: the file ends early: a complete file needs %lld bytes, it "
               "has %llu",
               info->pszFilename, static_cast<long long>(p.needed),
               static_cast<unsigned long long>(p.size));
      return true;
    case Probe::kUnreadable:
      CPLError(CE_Failure, CPLE_FileIO,
               "%s: the file cannot be read to its end: reading failed after "
               "byte %llu",
               info->pszFilename, static_cast<unsigned long long>(p.size));
      return true;
    case Probe::kDem:
      break;
  }
  if (info->eAccess == GA_Update) {
    CPLError(CE_Failure, CPLE_NotSupported,
             "%s: the MicroDEM driver only reads DEM files", info->pszFilename);
    return true;
  }
  return false;
}

// The open option HEMISPHERE, which the header cannot say.
struct Hemisphere {
  bool south = false;
  bool given = false;
};

// False, reported, where the option is neither NORTH nor SOUTH.
bool hemisphere_option(GDALOpenInfo* info, Hemisphere& h) {
  h.given = CSLFetchNameValue(info->papszOpenOptions, "HEMISPHERE") != nullptr;
  const char* hemisphere =
      CSLFetchNameValueDef(info->papszOpenOptions, "HEMISPHERE", "NORTH");
  h.south = EQUAL(hemisphere, "SOUTH");
  if (h.south || EQUAL(hemisphere, "NORTH")) return true;
  CPLError(CE_Failure, CPLE_IllegalArg,
           "%s: the open option HEMISPHERE '%s' is neither NORTH nor SOUTH",
           info->pszFilename, hemisphere);
  return false;
}

void MicroDEMDataset::SetHeaderMetadata(const Probe& p,
                                        const unsigned char* bytes) {
  const dem::Header& h = p.header;
  // The leading text without its end marker and the three bytes after it.
  SetMetadataItem(
      "LEADING_TEXT",
      printable(bytes, p.text_size - 1 - dem::kBytesAfterLeadingTextEnd).c_str());
  SetMetadataItem("CHECK_BYTE", CPLSPrintf("%d", h.check_byte));
  SetMetadataItem("CHECK_BYTE_OK", h.check_byte == dem::kCheckByte ? "YES" : "NO");
  SetMetadataItem("COLUMNS", CPLSPrintf("%d", h.columns));
  SetMetadataItem("ROWS", CPLSPrintf("%d", h.rows));
  SetMetadataItem("MAX_ELEVATION", CPLSPrintf("%d", h.max_elevation));
  SetMetadataItem("MIN_ELEVATION", CPLSPrintf("%d", h.min_elevation));
  SetMetadataItem("X_SPACING", CPLSPrintf("%d", h.x_spacing));
  SetMetadataItem("Y_SPACING", CPLSPrintf("%d", h.y_spacing));
  SetMetadataItem("BASE_X", CPLSPrintf("%u", h.base_x));
  SetMetadataItem("BASE_Y", CPLSPrintf("%u", h.base_y));
  SetMetadataItem("ELEVATION_UNITS", CPLSPrintf("%d", h.elevation_units));
  SetMetadataItem("UTM_ZONE", CPLSPrintf("%d", h.utm_zone));
  SetMetadataItem("DEM_USED", CPLSPrintf("%d", h.dem_used));
  SetMetadataItem("SPACING_UNITS", CPLSPrintf("%d", h.spacing_units));
  SetMetadataItem(
      "DATUM", printable(reinterpret_cast<const unsigned char*>(h.datum.data()),
                         h.datum.size())
                   .c_str());
}

void MicroDEMDataset::SetGeoreference(const dem::Georeference& g, bool south) {
  georeferenced_ = true;
  const double t[6] = {g.west, g.cell_width, 0, g.north, 0, -g.cell_height};
  std::copy(t, t + 6, transform_);
  const char* datum = g.datum.empty() ? "WGS84" : g.datum.c_str();
  if (g.datum.empty())
    SetMetadataItem("DATUM_ASSUMED",
                    "WGS84: the header names no datum this driver knows");
  // EPSG spells the other two as the header does.
  const char* geog_name =
      g.datum == "NAD83" || g.datum == "NAD27" ? datum : "WGS 84";
  srs_.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  srs_.SetProjCS(CPLSPrintf("%s / UTM zone %d%c", geog_name, g.utm_zone,
                            south ? 'S' : 'N'));
  srs_.SetWellKnownGeogCS(datum);
  // The header's northing is taken as stored, false northing included.
  srs_.SetUTM(g.utm_zone, south ? FALSE : TRUE);
  srs_.AutoIdentifyEPSG();
}

GDALDataset* MicroDEMDataset::Open(GDALOpenInfo* info) {
  Probe p = probe(info, only_this_driver(info));
  if (refused(info, p)) return nullptr;
  Hemisphere hemisphere;
  if (!hemisphere_option(info, hemisphere)) return nullptr;

  auto* ds = new MicroDEMDataset();
  ds->fp_ = info->fpL;
  info->fpL = nullptr;
  ds->header_ = p.header;
  ds->samples_at_ = p.text_size + dem::kHeaderSize;
  ds->nRasterXSize = p.header.columns;
  ds->nRasterYSize = p.header.rows;
  ds->SetBand(1, new MicroDEMBand(ds));
  ds->SetHeaderMetadata(p, reinterpret_cast<const unsigned char*>(info->pabyHeader));
  dem::Georeference g = dem::georeference(p.header);
  if (g.known) ds->SetGeoreference(g, hemisphere.south);

  ds->SetDescription(info->pszFilename);
  ds->TryLoadXML();
  // Set after the .aux.xml, which keeps what an earlier open assumed, and
  // without marking it to be written again.
  if (g.known) {
    const int pam_flags = ds->GetPamFlags();
    ds->SetMetadataItem("HEMISPHERE", hemisphere.south ? "SOUTH" : "NORTH");
    ds->SetMetadataItem("HEMISPHERE_ASSUMED", hemisphere.given ? nullptr : "YES");
    ds->SetPamFlags(pam_flags);
  }
  ds->oOvManager.Initialize(ds, info->pszFilename);
  return ds;
}

CPLErr MicroDEMDataset::GetGeoTransform(double* transform) {
  if (!georeferenced_) return GDALPamDataset::GetGeoTransform(transform);
  std::copy(transform_, transform_ + 6, transform);
  return CE_None;
}

const OGRSpatialReference* MicroDEMDataset::GetSpatialRef() const {
  if (!georeferenced_) return GDALPamDataset::GetSpatialRef();
  return &srs_;
}

}  // namespace

// The one symbol GDAL looks up when it loads the plugin.
extern "C" __attribute__((visibility("default"))) void GDALRegister_MicroDEM() {
  if (!GDAL_CHECK_VERSION(kDriverName)) return;
  if (GDALGetDriverByName(kDriverName) != nullptr) return;
  auto* driver = new GDALDriver();
  driver->SetDescription(kDriverName);
  driver->SetMetadataItem(GDAL_DCAP_RASTER, "YES");
  driver->SetMetadataItem(GDAL_DMD_LONGNAME, "MicroDEM native DEM");
  driver->SetMetadataItem(GDAL_DMD_EXTENSION, "dem");
  driver->SetMetadataItem(GDAL_DCAP_VIRTUALIO, "YES");
  driver->SetMetadataItem(
      GDAL_DMD_OPENOPTIONLIST,
      "<OpenOptionList>"
      "  <Option name='HEMISPHERE' type='string-select' default='NORTH' "
      "description='Hemisphere of the UTM zone, which the header does not "
      "hold'>"
      "    <Value>NORTH</Value>"
      "    <Value>SOUTH</Value>"
      "  </Option>"
      "</OpenOptionList>");
  driver->pfnIdentify = MicroDEMDataset::Identify;
  driver->pfnOpen = MicroDEMDataset::Open;
  GetGDALDriverManager()->RegisterDriver(driver);
}
