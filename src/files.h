// Byte streams on named files, opened in binary mode, with buffers of their
// own so that single-byte reads and writes cost no system call.
#ifndef TOPOCONV_FILES_H
#define TOPOCONV_FILES_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "memory.h"

namespace files_system {
struct Place;
struct Existing;
}  // namespace files_system

/// Which file an open stream is on, whatever name reached it: the device
/// and the file's number on it.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode;
  }
  bool operator<(const FileIdentity& o) const {
    return device != o.device ? device < o.device : inode < o.inode;
  }
};

/// What fstat says of an open file: its size, when it was last written and
/// when it last changed in any way (which no user can set back).
struct FileState {
  std::int64_t size = -1;
  std::int64_t written_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileState& o) const {
    return size == o.size && written_ns == o.written_ns &&
           changed_ns == o.changed_ns;
  }
  bool operator!=(const FileState& o) const { return !(*this == o); }
};

class InputFile {
 public:
  InputFile() = default;
  ~InputFile() { close(); }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  /// Opens an existing file for reading. A directory, a device (whose
  /// bytes need not end), or a name that holds a zero byte does not open;
  /// problem() then says why.
  bool open(const std::string& name);
  /// The process's standard input, under the same rules; a terminal does
  /// not open either. The descriptor itself stays open after close().
  bool open_standard_input();
  const std::string& problem() const { return problem_; }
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
  /// For a regular file: count pieces of piece bytes that follow one
  /// another in the file from offset, piece k going to destination + k *
  /// stride bytes, without moving the stream, from any thread. Returns the
  /// bytes read: fewer where the file ends (error 0) or a read fails
  /// (error set).
  std::size_t read_spread_at(std::int64_t offset, void* destination,
                             std::size_t piece, std::size_t stride,
                             std::size_t count, int& error) const;
  /// For a regular file: n bytes from offset, mapped for reading; empty
  /// where the system gives no mapping. The mapping outlives close().
  MappedBytes map(std::int64_t offset, std::size_t n) const;
  /// The file as it is now; size -1 when fstat fails.
  FileState state() const;
  /// Whether a regular file has changed since it was opened (written,
  /// cut, extended, or its times set back), or can no longer be looked at.
  bool changed() const { return regular_ && state() != opened_state_; }
  /// For a regular file: the stream goes on from offset.
  void skip_to(std::int64_t offset);
  /// The stream ended at size bytes, or failed there with error.
  void end_at(std::int64_t size, int error);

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
  /// One read(2) of up to n bytes, again after a signal; 0 at the end of
  /// the input or on an error, which then fails the file.
  /// Opens the file at a name that open() has found possible.
  bool open_named(const std::string& name);
  std::size_t read_some(unsigned char* destination, std::size_t n);
  bool start(int fd);
  /// What start() found, taken as the file being read from the start.
  void started(int fd, bool regular, std::int64_t size, const FileIdentity& identity);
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
  FileState opened_state_;
  FileIdentity identity_;
  std::string problem_;
};

/// Opens /dev/null on each of the descriptors 0 to 2 that is closed, so
/// that no file the program opens takes a standard stream's place; called
/// first thing.
void open_closed_standard_streams();
/// Whether descriptor fd (0 to 2) was closed when the program started.
bool standard_stream_closed(int fd);

/// A file the output must never be written to, and why, as a sentence.
struct Protected {
  FileIdentity identity;
  const char* why;
};

/// The process's standard stream on descriptor fd when it is a regular file
/// or a pipe, where output written to it would mix with what the stream
/// carries or wait for ever; nothing for a terminal, /dev/null and the like.
bool standard_stream_identity(int fd, FileIdentity& identity);

/// Whether id is one of keep's files, and why it is kept.
bool is_protected(const FileIdentity& id, const std::vector<Protected>& keep,
                  const char*& why);

/// Which file name leads to now; false where it leads to none.
bool identity_of(const std::string& name, FileIdentity& identity);

/// Whether c separates the parts of a path ('/'; on Windows '\\' too).
bool is_path_separator(char c);
/// The length of a path's root, its separator included: "/" on POSIX,
/// "C:\\", "C:" or "\\" on Windows; 0 for a relative path.
std::size_t path_root_length(const std::string& path);
/// The last part of a path: what follows its last separator.
std::string base_of(const std::string& path);
/// A new name for a temporary file beside the file name (no folder in
/// it), after it and after the program: ".NAME.topoconv-" and six random
/// letters, within 255 bytes; another each call.
std::string temporary_name_for(const std::string& name);
/// The same, but one of a few names known beforehand, slot 0 to
/// kTemporarySlots - 1: a run looks at those alone to find the leftovers
/// of runs that were killed, which listing a large folder would cost more
/// than the run. Random names are for when every slot is taken.
constexpr int kTemporarySlots = 16;
std::string temporary_name_for(const std::string& name, int slot);
/// The folder a path's last part is in: "." for a name without one, the
/// root for a name in it.
std::string directory_of(const std::string& path);

/// How Windows takes a path's last part (after its last '/', '\\' or
/// ':'): kNone for a file's name; kNull for NUL alone, which names the
/// null device; kDevice for a name Windows keeps for a device (CON, PRN,
/// AUX, NUL, COM1 to COM9, LPT1 to LPT9, CONIN$, CONOUT$) in any case,
/// with any extension and with trailing dots, blanks or colons.
enum class DeviceName { kNone, kNull, kDevice };
DeviceName windows_device_name(const std::string& path);

/// The files an output may never be: the input, when it is open, and the
/// standard streams 0, 1 and 2 where standard_stream_identity finds them,
/// each with the sentence that says why; a null sentence leaves its
/// stream out.
std::vector<Protected> protected_files(
    const InputFile& input, const char* input_why,
    const std::array<const char*, 3>& stream_why);

/// The permission bits of a file that had the POSIX ACL acl (the bytes of
/// its system.posix_acl_access, empty for none) and is left without it:
/// the group's bits, which showed the ACL's mask, keep only what the
/// owning group's entry gives within that mask, so that no one gains
/// access. A value that cannot be read leaves the group nothing.
std::uint32_t mode_without_acl(std::uint32_t mode, const std::string& acl);

/// The output. A regular file is written to a new temporary file beside it
/// and renamed over it only once the last byte is written and the file is
/// closed, so a run that fails, or is ended by a signal, leaves the name
/// with what it held before. A symbolic link stays a link: the file it
/// leads to gets the new content. Where the file cannot be replaced, it is
/// written in place, but only from begin() on. Anything else (a pipe, a
/// terminal, /dev/null) is written as it is.
class OutputFile {
 public:
  OutputFile() = default;
  /// Removes an unfinished temporary file.
  ~OutputFile() { reset(); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  enum class Open { kOk, kFailed, kRefused };
  /// kRefused when the name leads to one of the protected files, which is
  /// left untouched; kFailed when the file cannot be written (problem()
  /// says why). Nothing at the name changes yet.
  Open open(const std::string& name,
            const std::vector<Protected>& keep = {});
  /// The process's standard output, written as it is (kStream); kRefused
  /// when it is one of the protected files. The descriptor itself stays
  /// open after close().
  Open open_standard_output(const std::vector<Protected>& keep = {});
  /// The writing begins: a file written in place is emptied now. Writes
  /// begin by themselves where this was not called.
  void begin();
  /// Writes what is buffered and closes the file; false if any write or
  /// the close failed, and then a temporary file is gone and the name
  /// holds what it held before (a file written in place is emptied).
  bool finish();
  /// Puts a finished file under its name; false if that failed, with the
  /// temporary file gone and the name as it was.
  bool commit();
  /// finish() and commit().
  bool close() { return finish() && commit(); }
  /// Drops an unfinished output: removes the temporary file, or empties a
  /// file that was being written in place.
  void discard();
  bool is_open() const { return fd_ >= 0; }

  void put(unsigned char byte) {
    if (pos_ == buffer_size_) {
      flush();
      if (buffer_size_ == 0) return;  // not open
    }
    buffer_[pos_++] = byte;
  }
  void write(const void* source, std::size_t n);
  /// count rows of row_bytes bytes each, in order, straight from where
  /// they are.
  void write_rows(const void* const* rows, std::size_t row_bytes,
                  std::size_t count);
  /// Tells a regular file how long it will be, so that its space is found
  /// at once; where the file system cannot, nothing changes. A disk too
  /// small for it fails the output now.
  void reserve(std::int64_t bytes);
  /// Decimal digits, with a '-' before a negative value.
  void put_integer(long value);

  /// True once a write has failed; later writes are dropped.
  bool failed() const { return error_ != 0; }
  int error() const { return error_; }
  /// Why the last open failed or was refused, or why writing failed.
  const std::string& problem() const { return problem_; }
  /// The sentence of the protected file that a refused open named.
  const char* refused_why() const { return refused_why_; }

  enum class Mode {
    kReplace,  ///< a temporary file, renamed over the name at the end
    kInPlace,  ///< a regular file written where it is (it cannot be
               ///< replaced)
    kStream,   ///< not a regular file: written as it is
  };
  Mode mode() const { return mode_; }
  /// Whether the name held a file before this output was opened.
  bool existed() const { return existed_; }
  /// What an output that failed or was cut short now leaves at its name,
  /// in words ("the older file is unchanged"); empty for a stream.
  std::string what_is_left() const;
  /// After a failed finish or commit: "cannot write: REASON", and what
  /// that left.
  std::string write_failure() const;
  /// Why the file is written in place, when the mode is kInPlace: "no
  /// temporary file can be made beside it (REASON)" or "it cannot be
  /// replaced (REASON)".
  const std::string& in_place_reason() const { return in_place_reason_; }
  /// Whether this output and other end at the same file or name.
  bool same_destination(const OutputFile& other) const;

 private:
  Open fail(int error);
  /// One look at the name and what it leads to; moved when another file
  /// took the name meanwhile, and nothing was opened.
  Open open_once(const std::string& name, const std::vector<Protected>& keep,
                 bool& moved);
  /// The temporary file beside an output (older, where it existed) that
  /// takes its place at the end, or the older file in place where its
  /// folder refuses new files.
  Open open_temporary(const files_system::Place& place,
                      const files_system::Existing& older);
  /// Drops an output still open and forgets what the last open found.
  void reset();
  /// kFailed, with problem() set, for a name that can lead to no file.
  Open check_name(const std::string& name);
  Open start(int fd, Mode mode);
  void flush();
  void write_through(const unsigned char* data, std::size_t n);
  /// Removes the temporary file and forgets it.
  void remove_temporary();
  /// Closes the open file, emptying one written in place that failed;
  /// 0 or the close's error.
  int close_descriptor();
  void close_folder();

  int fd_ = -1;
  // Left uninitialised: a large conversion writes its rows straight from
  // the grid and touches only the first page of it.
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t buffer_size_ = 0;
  std::size_t pos_ = 0;
  int error_ = 0;
  std::string problem_;
  const char* refused_why_ = nullptr;
  Mode mode_ = Mode::kStream;
  bool existed_ = false;
  bool begun_ = false;     // in place: emptied and being written
  bool finished_ = false;  // closed, not yet under its name
  std::string in_place_reason_;
  /// The folder the name ends in, open, and the names in it: a folder
  /// renamed meanwhile, or a path too long for the temporary name, still
  /// finds them.
  int folder_fd_ = -1;
  std::string final_name_;      // where the output ends up, in its folder
  std::string final_path_;      // the same, whole, where the system needs it
  std::string temporary_name_;  // what is written meanwhile, in kReplace
  FileIdentity destination_;    // of the folder; with final_name_
  int held_ = -1;               // the signal guard's handle
  int claim_ = -1;              // keeps the temporary file this run's
  friend class CommitLock;
};

/// While it lives, no other run puts files in place in the folders that
/// these finished outputs go to: two runs that write the same pair of
/// names each put their pair in place whole, one after the other. Waits
/// for such a run; an ending signal still ends the wait.
class CommitLock {
 public:
  explicit CommitLock(std::initializer_list<const OutputFile*> outputs);
  ~CommitLock();
  CommitLock(const CommitLock&) = delete;
  CommitLock& operator=(const CommitLock&) = delete;

 private:
  std::vector<int> locks_;
};

#endif  // TOPOCONV_FILES_H
