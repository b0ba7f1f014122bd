// What the page learns of a chosen file while a run reads it, so that the
// preview is drawn from the bytes the conversion reads anyway: a second
// reading of a large DEM would cost the browser seconds.
#ifndef TOPOCONV_FILES_WEB_H
#define TOPOCONV_FILES_WEB_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

/// Shown the bytes read from a file: where they were in it, and how many.
using InputWatch =
    std::function<void(std::int64_t offset, const unsigned char* bytes, std::size_t n)>;

/// Until called again, every byte read from the file name opened after
/// this is shown to watch; an empty watch watches nothing.
void watch_input(const std::string& name, InputWatch watch);

#endif  // TOPOCONV_FILES_WEB_H
