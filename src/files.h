// Byte streams on named files, opened in binary mode, with buffers of their
// own so that single-byte reads and writes cost no system call.
#ifndef TOPOCONV_FILES_H
#define TOPOCONV_FILES_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/// Which file an open stream is on, whatever name reached it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode;
  }
};

class InputFile {
 public:
  InputFile() = default;
  ~InputFile() { close(); }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  /// Opens an existing file for reading. A directory, or a name that holds
  /// a zero byte, does not open.
  bool open(const std::string& name);
  void close();
  bool is_open() const { return fd_ >= 0; }

  /// The next byte, or -1 once the input has ended or a read has failed;
  /// from then on the stream is failed and every read gives -1.
  int get() {
    if (pos_ < end_) return buffer_[pos_++];
    return refill_and_get();
  }
  /// Copies up to n bytes; fewer only at the end of the input or on an error.
  std::size_t read(void* destination, std::size_t n);

  bool failed() const { return failed_; }
  /// errno of a failed read, 0 when the input just ended.
  int error() const { return error_; }
  /// Bytes delivered so far.
  std::int64_t position() const {
    return consumed_ + static_cast<std::int64_t>(pos_);
  }
  bool is_regular() const { return regular_; }
  /// Size of a regular file when it was opened.
  std::int64_t size() const { return size_; }
  FileIdentity identity() const { return identity_; }

 private:
  int refill_and_get();
  bool refill();

  int fd_ = -1;
  std::vector<unsigned char> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::int64_t consumed_ = 0;  // bytes of the buffers before this one
  bool failed_ = false;
  int error_ = 0;
  bool regular_ = false;
  std::int64_t size_ = 0;
  FileIdentity identity_;
};

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile() { close(); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  enum class Open { kOk, kFailed, kProtected };
  /// Opens a file for writing, creating it or cutting it to length 0.
  /// A file whose identity is *keep is left untouched: kProtected.
  Open open(const std::string& name, const FileIdentity* keep = nullptr);
  /// Writes what is buffered and closes; false if any write or the close
  /// failed.
  bool close();
  bool is_open() const { return fd_ >= 0; }

  void put(unsigned char byte) {
    if (pos_ == buffer_.size()) {
      flush();
      if (buffer_.empty()) return;  // not open
    }
    buffer_[pos_++] = byte;
  }
  void write(const void* source, std::size_t n);
  /// Decimal digits, with a '-' before a negative value.
  void put_integer(long value);

  /// True once a write has failed; later writes are dropped.
  bool failed() const { return error_ != 0; }
  int error() const { return error_; }
  bool is_regular() const { return regular_; }

 private:
  void flush();
  void write_through(const unsigned char* data, std::size_t n);

  int fd_ = -1;
  std::vector<unsigned char> buffer_;
  std::size_t pos_ = 0;
  int error_ = 0;
  bool regular_ = false;
};

#endif  // TOPOCONV_FILES_H
