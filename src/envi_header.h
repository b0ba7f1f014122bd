// The ENVI header that lets GDAL, QGIS and GRASS read the raster: its name
// beside the raster, and its text.
#ifndef TOPOCONV_ENVI_HEADER_H
#define TOPOCONV_ENVI_HEADER_H

#include <optional>
#include <string>

#include "dem_format.h"

/// The header's name beside an output: a final ".bsq" becomes ".hdr",
/// any other name gets ".hdr" appended.
std::string header_name(const std::string& output);

/// The text of an ENVI header for the raster of the DEM with header h,
/// whose samples are read as type (12 unsigned, 2 signed) and which lies
/// in the southern hemisphere when south; description names the DEM.
/// A no-data value is declared as the value of the missing samples.
std::string envi_header(const dem::Header& h, const std::string& description,
                        int type = 12, bool south = false,
                        std::optional<long> no_data = std::nullopt);

#endif  // TOPOCONV_ENVI_HEADER_H
