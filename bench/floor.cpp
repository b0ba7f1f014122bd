// floor BYTES OUT: the least any converter must do once the DEM is in the
// page cache: make OUT (which must not exist), tell the file system its
// length, and write BYTES bytes to it from a buffer filled beforehand, in
// pieces of 256 KiB. The benchmark times it as the write floor. Pieces of
// 1 MiB or more, at offsets that are multiples of theirs, are given the
// page cache's large pieces; on a virtual machine that hands free memory
// back to its host, such pieces are cleared slowly unless as large ones were
// just freed, so a floor that came after any other program took ten times
// as long (2.8-3.3 s at 32767 x 32767, against 0.26-0.28 s in 256 KiB).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: floor BYTES OUT\n");
    return 2;
  }
  const long long bytes = std::atoll(argv[1]);
  const std::size_t piece = std::size_t{256} << 10;
  std::vector<unsigned char> buffer(piece, 0x5A);
  int fd = open(argv[2], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 || bytes < 0) {
    std::fprintf(stderr, "floor: %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
#ifdef FALLOC_FL_KEEP_SIZE
  if (bytes > 0 && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, bytes) != 0 && errno == ENOSPC) {
    std::fprintf(stderr, "floor: %s: no space\n", argv[2]);
    return 1;
  }
#endif
  for (long long left = bytes; left > 0;) {
    std::size_t n = left < static_cast<long long>(piece) ? static_cast<std::size_t>(left) : piece;
    ssize_t w = write(fd, buffer.data(), n);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      std::fprintf(stderr, "floor: %s: %s\n", argv[2], std::strerror(errno));
      return 1;
    }
    left -= w;
  }
  return close(fd) == 0 ? 0 : 1;
}
