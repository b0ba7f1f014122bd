// The file layer in a page: the inputs are the files the user chose, read
// at an offset through the browser, and an output is a download that the
// page offers only once it is complete, in place of the one before.
#include "files_web.h"

#include "files.h"
#include "files_system.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "browser.h"

namespace {

// The identities' devices: the chosen files, and the outputs.
constexpr std::uint64_t kChosen = 1;
constexpr std::uint64_t kOffered = 2;

// Where each open input's stream is; the browser reads at an offset.
std::map<int, std::int64_t>& positions() {
  static std::map<int, std::int64_t> at;
  return at;
}

struct Watched {
  std::string name;
  InputWatch watch;
  std::set<int> handles;
};

Watched& watched() {
  static Watched w;
  return w;
}

void show_read(int handle, std::int64_t offset, const unsigned char* bytes, std::size_t n) {
  Watched& w = watched();
  if (n > 0 && w.watch && w.handles.count(handle) > 0) w.watch(offset, bytes, n);
}

}  // namespace

void watch_input(const std::string& name, InputWatch watch) {
  Watched& w = watched();
  w.name = name;
  w.watch = std::move(watch);
  w.handles.clear();
}

bool InputFile::open_named(const std::string& name) {
  double size = 0;
  int problem = 0;
  int handle = browser_open_input(name.c_str(), &size, &problem);
  if (handle < 0) {
    problem_ = problem == kBrowserDamagedGzip
                   ? "its gzip data is damaged or cut short"
                   : std::strerror(ENOENT);
    return false;
  }
  positions()[handle] = 0;
  if (watched().watch && name == watched().name) watched().handles.insert(handle);
  started(handle, true, static_cast<std::int64_t>(size),
          {kChosen, static_cast<std::uint64_t>(handle)});
  return true;
}

bool InputFile::open_standard_input() {
  close();
  problem_ = "a page has no standard input";
  return false;
}

std::size_t InputFile::read_some(unsigned char* destination, std::size_t n) {
  std::int64_t& at = positions()[fd_];
  double got = browser_read(fd_, static_cast<double>(at), destination, n);
  if (got > 0) {
    show_read(fd_, at, destination, static_cast<std::size_t>(got));
    at += static_cast<std::int64_t>(got);
    return static_cast<std::size_t>(got);
  }
  if (got < 0) error_ = EIO;
  failed_ = true;
  return 0;
}

std::size_t InputFile::read_spread_at(std::int64_t offset, void* destination,
                                      std::size_t piece, std::size_t stride,
                                      std::size_t count, int& error) const {
  // One read of the browser's, then the pieces to their places: a copy
  // into WebAssembly's memory costs the browser more for each piece than
  // a memcpy here.
  static std::vector<unsigned char> scratch;
  const std::size_t total = piece * count;
  if (scratch.size() < total) scratch.resize(total);
  const double got = browser_read(fd_, static_cast<double>(offset), scratch.data(), total);
  error = got < 0 ? EIO : 0;
  const std::size_t read = got < 0 ? 0 : static_cast<std::size_t>(got);
  auto* to = static_cast<unsigned char*>(destination);
  for (std::size_t k = 0; k * piece < read; ++k) {
    const std::size_t n = std::min(piece, read - k * piece);
    std::memcpy(to + k * stride, scratch.data() + k * piece, n);
    show_read(fd_, offset + static_cast<std::int64_t>(k * piece), to + k * stride, n);
  }
  return read;
}

FileState InputFile::state() const {
  // A chosen file is a snapshot: it cannot change under the run.
  FileState now;
  if (fd_ >= 0) now.size = size_;
  return now;
}

void InputFile::skip_to(std::int64_t offset) {
  positions()[fd_] = offset;
  consumed_ = offset;
  pos_ = end_ = 0;
}

bool is_path_separator(char c) { return c == '/'; }

std::size_t path_root_length(const std::string& path) {
  return !path.empty() && path[0] == '/' ? 1 : 0;
}

// Names lead to no file the page could compare: the chosen files and the
// outputs are kept apart by their handles.
bool identity_of(const std::string&, FileIdentity&) { return false; }

bool standard_stream_identity(int, FileIdentity&) { return false; }

void open_closed_standard_streams() {}

bool standard_stream_closed(int) { return false; }

void OutputFile::close_folder() { folder_fd_ = -1; }

OutputFile::Open OutputFile::open_standard_output(const std::vector<Protected>&) {
  reset();
  problem_ = "a page has no standard output";
  return Open::kFailed;
}

void OutputFile::write_through(const unsigned char* data, std::size_t n) {
  if (!begun_) begin();
  if (n == 0 || error_ != 0) return;
  if (browser_append(fd_, data, n) != 0) error_ = ENOMEM;
}

void OutputFile::write_rows(const void* const* rows, std::size_t row_bytes,
                            std::size_t count) {
  // Through the buffer: one call into the browser for each megabyte, not
  // for each row.
  for (std::size_t k = 0; k < count && error_ == 0; ++k) write(rows[k], row_bytes);
}

namespace files_system {

bool names_a_device(const std::string&) { return false; }

// Every output is a new download: no name leads to an older one.
int look(const std::string&, Looked&) { return 0; }

int open_existing(const std::string&, Existing&) { return ENOENT; }

int find_place(const std::string& name, const Existing*, Place& place, bool&) {
  place.name = base_of(name);
  place.path = name;
  place.folder_identity = {kOffered, 0};
  return 0;
}

std::string replace_problem(const Place&, const Existing&) { return ""; }

int make_temporary(const Place& place, bool, int& fd, std::string& name) {
  fd = browser_create_output();
  if (fd < 0) return ENOMEM;
  name = temporary_name_for(place.name);
  return 0;
}

int take_over(int, const Existing&) { return 0; }

void close_folder(int) {}

int empty(int) { return 0; }

int reserve(int fd, std::int64_t bytes) {
  browser_expect(fd, static_cast<double>(bytes));
  return 0;
}

int close(int fd) {
  // An output stays, as its claim, until it is published or dropped.
  if (positions().erase(fd) > 0) browser_close(fd);
  watched().handles.erase(fd);
  return 0;
}

int keep_when_closed(int) { return 0; }

int claim(int fd) { return fd; }

void release(int claim) {
  if (claim >= 0) browser_close(claim);
}

int put_in_place(int, const std::string&, const std::string& final_name,
                 const std::string&, bool, int claim) {
  return browser_publish(claim, final_name.c_str());
}

void remove(int, const std::string&, int claim) {
  if (claim >= 0) browser_close(claim);
}

void remove_leftovers(int, const std::string&, const std::string&) {}

int lock_folder(int, const FileIdentity&) { return -1; }

void unlock_folder(int) {}

std::string reason(int error) { return std::strerror(error); }

}  // namespace files_system
