// What the fuzz targets share: a scratch directory of their own and a way
// to put bytes into a file.
#ifndef TOPOCONV_FUZZ_SUPPORT_H
#define TOPOCONV_FUZZ_SUPPORT_H

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

/// A fresh directory, removed with everything in it when the process exits.
inline std::string scratch_dir() {
  // Plain storage, so that it is still there when the exit hook runs.
  static char name[] = "/tmp/topoconv_fuzz_XXXXXX";
  static bool made = [] {
    if (!mkdtemp(name)) std::abort();
    std::atexit([] {
      std::string command = std::string("rm -rf '") + name + "'";
      if (std::system(command.c_str()) != 0) {
      }
    });
    return true;
  }();
  (void)made;
  return name;
}

inline void write_file(const std::string& name, const std::uint8_t* data,
                       std::size_t size) {
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) std::abort();
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  close(fd);
}

#endif  // TOPOCONV_FUZZ_SUPPORT_H
