#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
// The input's buffer stays in the second-level cache, where the samples are
// taken from it; the output's is large, which suits the file system.
constexpr std::size_t kInputBufferSize = std::size_t{64} << 10;
constexpr std::size_t kOutputBufferSize = std::size_t{1} << 20;
}

bool InputFile::open(const std::string& name) {
  close();
  if (name.find('\0') != std::string::npos) return false;
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  regular_ = S_ISREG(st.st_mode);
  size_ = regular_ ? static_cast<std::int64_t>(st.st_size) : 0;
  identity_ = {st.st_dev, st.st_ino};
  buffer_.resize(kInputBufferSize);
  pos_ = end_ = 0;
  consumed_ = 0;
  failed_ = false;
  error_ = 0;
  return true;
}

void InputFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pos_ = end_ = 0;
}

bool InputFile::refill() {
  if (failed_ || fd_ < 0) {
    failed_ = true;
    return false;
  }
  consumed_ += static_cast<std::int64_t>(end_);
  pos_ = end_ = 0;
  for (;;) {
    ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n > 0) {
      end_ = static_cast<std::size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error_ = errno;
    failed_ = true;
    return false;
  }
}

int InputFile::refill_and_get() {
  if (!refill()) return -1;
  return buffer_[pos_++];
}

std::size_t InputFile::read(void* destination, std::size_t n) {
  auto* out = static_cast<unsigned char*>(destination);
  std::size_t done = 0;
  while (done < n) {
    if (pos_ == end_ && !refill()) break;
    std::size_t take = end_ - pos_;
    if (take > n - done) take = n - done;
    std::memcpy(out + done, buffer_.data() + pos_, take);
    pos_ += take;
    done += take;
  }
  return done;
}

OutputFile::Open OutputFile::open(const std::string& name,
                                  const FileIdentity* keep) {
  close();
  if (name.find('\0') != std::string::npos) return Open::kFailed;
  // Truncation waits until the file is known not to be the one to keep.
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Open::kFailed;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    ::close(fd);
    return Open::kFailed;
  }
  if (keep && *keep == FileIdentity{st.st_dev, st.st_ino}) {
    ::close(fd);
    return Open::kProtected;
  }
  regular_ = S_ISREG(st.st_mode);
  // An empty file is left alone: truncating it changes nothing, yet on some
  // file systems it makes the close wait until the new contents are on
  // their way to the disk.
  if (regular_ && st.st_size != 0 && ftruncate(fd, 0) != 0) {
    ::close(fd);
    return Open::kFailed;
  }
  fd_ = fd;
  buffer_.resize(kOutputBufferSize);
  pos_ = 0;
  error_ = 0;
  return Open::kOk;
}

void OutputFile::write_through(const unsigned char* data, std::size_t n) {
  while (n > 0 && error_ == 0) {
    ssize_t w = ::write(fd_, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      break;
    }
    if (w == 0) {
      error_ = EIO;
      break;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

void OutputFile::flush() {
  if (fd_ >= 0) write_through(buffer_.data(), pos_);
  pos_ = 0;
}

void OutputFile::write(const void* source, std::size_t n) {
  if (fd_ < 0) return;
  auto* data = static_cast<const unsigned char*>(source);
  if (n >= buffer_.size() - pos_) {
    flush();
    if (n >= buffer_.size()) {
      if (fd_ >= 0) write_through(data, n);
      return;
    }
  }
  std::memcpy(buffer_.data() + pos_, data, n);
  pos_ += n;
}

void OutputFile::put_integer(long value) {
  char digits[24];
  int n = 0;
  unsigned long magnitude =
      value < 0 ? 0UL - static_cast<unsigned long>(value)
                : static_cast<unsigned long>(value);
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) put('-');
  while (n > 0) put(static_cast<unsigned char>(digits[--n]));
}

bool OutputFile::close() {
  if (fd_ < 0) return error_ == 0;
  flush();
  if (::close(fd_) != 0 && error_ == 0) error_ = errno;
  fd_ = -1;
  buffer_.clear();
  buffer_.shrink_to_fit();
  return error_ == 0;
}
