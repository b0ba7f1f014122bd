// The file layer's rules that need no system call: names, the files an
// output may not be, and what a failed output leaves.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "files.h"
#include "files_system.h"
#include "signals.h"

// Works out path names, the files an output must not hit, and the buffered reading and writing on
// top of the system calls. Input bytes pass through one buffer that refill() loads, except large
// reads, which go straight to the caller. An output goes from start() through writes to finish()
// and then commit(), or ends in discard(). These steps share error_, which keeps the first failure
// and stops the later steps from putting a bad file in place, and held_, the signal guard's handle
// on the file to clean up.
std::vector<Protected> protected_files(
    const InputFile& input, const char* input_why,
    const std::array<const char*, 3>& stream_why) {
  std::vector<Protected> keep;
  if (input.is_open()) keep.push_back({input.identity(), input_why});
  for (int fd = 0; fd < 3; ++fd) {
    FileIdentity id;
    if (stream_why[fd] && standard_stream_identity(fd, id))
      keep.push_back({id, stream_why[fd]});
  }
  return keep;
}

namespace {

const char kDevice[] = "it is a device, not a file";
const char kZeroByte[] = "the name holds a zero byte";

// The last separator past the path's root, or npos.
std::size_t last_separator(const std::string& path) {
  // i is one past the character tested, so the unsigned count never runs below zero. For "/a" only
  // index 1 is tested, and the root's own separator is not found.
  for (std::size_t i = path.size(); i > path_root_length(path); --i)
    if (is_path_separator(path[i - 1])) return i - 1;
  return std::string::npos;
}

}  // namespace

std::string base_of(const std::string& path) {
  std::size_t last = last_separator(path);
  // "a/b.bsq" has its separator at 1 and gives "b.bsq"; "/b.bsq" has none past its root, so the
  // root's length, 1, is skipped instead.
  return path.substr(last == std::string::npos ? path_root_length(path) : last + 1);
}

std::string directory_of(const std::string& path) {
  std::size_t last = last_separator(path), root = path_root_length(path);
  // "/usr/x" gives "/usr", "/x" gives "/" and "x" gives ".".
  if (last != std::string::npos) return path.substr(0, last);
  return root > 0 ? path.substr(0, root) : ".";
}

namespace {

const char kLetters[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::size_t kLetterCount = sizeof kLetters - 1;
constexpr std::size_t kSuffix = 6;

// ".NAME.topoconv-", NAME cut short where the whole would pass 255 bytes.
std::string temporary_prefix_for(const std::string& name) {
  constexpr std::size_t kMaxNameLength = 255;
  const std::string tag = ".topoconv-";
  std::string base = name;
  std::size_t room = kMaxNameLength - 1 - tag.size() - kSuffix;
  if (base.size() > room) base.resize(room);
  return "." + base + tag;
}

}  // namespace

std::string temporary_name_for(const std::string& name) {
  // Seeded apart in each process, so that runs beside each other differ.
  static std::mt19937_64 random(
      std::random_device{}() ^
      static_cast<std::uint64_t>(
          std::chrono::steady_clock::now().time_since_epoch().count()));
  std::string candidate = temporary_prefix_for(name);
  for (std::size_t i = 0; i < kSuffix; ++i)
    candidate += kLetters[random() % kLetterCount];
  return candidate;
}

std::string temporary_name_for(const std::string& name, int slot) {
  return temporary_prefix_for(name) + std::string(kSuffix - 1, '0') +
         kLetters[static_cast<std::size_t>(slot) % kLetterCount];
}

DeviceName windows_device_name(const std::string& path) {
  std::size_t start = path.size();
  while (start > 0 && path[start - 1] == ':') --start;
  std::size_t end = start;
  while (start > 0 && path[start - 1] != '/' && path[start - 1] != '\\' &&
         path[start - 1] != ':')
    --start;
  const std::string last = path.substr(start, end - start);
  // The name is what comes before the first dot, blanks and colons after
  // it left out: Windows ignores them.
  std::string name = last.substr(0, last.find('.'));
  while (!name.empty() && (name.back() == ' ' || name.back() == ':')) name.pop_back();
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  auto numbered = [&](const char* prefix) {
    if (name.compare(0, 3, prefix) != 0) return false;
    const std::string n = name.substr(3);
    // 1 to 9, and the superscripts 1, 2 and 3 in UTF-8.
    return (n.size() == 1 && n[0] >= '1' && n[0] <= '9') || n == "\xC2\xB9" ||
           n == "\xC2\xB2" || n == "\xC2\xB3";
  };
  if (name == "NUL")
    return last.size() == 3 ? DeviceName::kNull : DeviceName::kDevice;
  if (name == "CON" || name == "PRN" || name == "AUX" || name == "CONIN$" ||
      name == "CONOUT$" || numbered("COM") || numbered("LPT"))
    return DeviceName::kDevice;
  return DeviceName::kNone;
}

bool is_protected(const FileIdentity& id, const std::vector<Protected>& keep,
                  const char*& why) {
  // The first match wins, and why is written only on a match, so a caller's null stays null
  // otherwise.
  for (const Protected& p : keep)
    if (p.identity == id) {
      why = p.why;
      return true;
    }
  return false;
}

std::string OutputFile::what_is_left() const {
  switch (mode_) {
    case Mode::kReplace:
      return existed_ ? "the older file is unchanged" : "no file was made";
    // Until begin() has run, a file written in place still has its old content.
    case Mode::kInPlace:
      return begun_ ? "the unfinished file was emptied"
                    : "the older file is unchanged";
    case Mode::kStream:
      break;
  }
  return "";
}

std::string OutputFile::write_failure() const {
  std::string left = what_is_left();
  return "cannot write: " + problem_ + (left.empty() ? "" : "; " + left);
}

bool OutputFile::same_destination(const OutputFile& other) const {
  // The folder's identity is compared, not its path, so two spellings of one folder match. A
  // stream has no final name and matches nothing.
  return !final_name_.empty() && destination_ == other.destination_ &&
         final_name_ == other.final_name_;
}

void OutputFile::put_integer(long value) {
  char digits[24];
  int n = 0;
  // Negated as unsigned, because the lowest long has no positive counterpart. -42 becomes 42, is
  // stored as '2', '4', and comes out backwards after the sign.
  unsigned long magnitude =
      value < 0 ? 0UL - static_cast<unsigned long>(value)
                : static_cast<unsigned long>(value);
  // The body runs once even for 0, which so gets its one digit.
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) put('-');
  while (n > 0) put(static_cast<unsigned char>(digits[--n]));
}

// With mode 0660, an owning group entry of 4 and a mask of 6, the group keeps 4 & 6 = 4, and the
// result is 0640.
std::uint32_t mode_without_acl(std::uint32_t mode, const std::string& acl) {
  if (acl.empty()) return mode;
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(acl[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(acl[at + 1]))
               << 8;
  };
  // A little-endian version 2, then entries of a 16-bit tag, 16-bit
  // permissions and a 32-bit id.
  bool readable = acl.size() >= 4 && (acl.size() - 4) % 8 == 0 &&
                  u16(0) == 2 && u16(2) == 0;
  bool have_group = false;
  // A mask of 7 takes nothing away, for an ACL that has no mask entry.
  std::uint32_t group = 0, mask = 7;
  // The size check above guarantees whole 8-byte entries, so both u16 reads stay inside acl.
  for (std::size_t at = 4; readable && at < acl.size(); at += 8) {
    if (u16(at) == 0x04) {
      group = u16(at + 2) & 7;
      have_group = true;
    } else if (u16(at) == 0x10) {
      mask = u16(at + 2) & 7;
    }
  }
  if (!readable || !have_group) group = 0;
  return (mode & ~070u) | (mode & ((group & mask) << 3));
}

namespace {
// The input's buffer stays in the second-level cache, where the samples are
// taken from it.
constexpr std::size_t kInputBufferSize = std::size_t{64} << 10;
}  // namespace

void InputFile::close() {
  if (fd_ >= 0) files_system::close(fd_);
  fd_ = -1;
  // With the buffer empty, a later get() has to go through refill(), which fails on the closed
  // descriptor.
  pos_ = end_ = 0;
}

MappedBytes InputFile::map(std::int64_t offset, std::size_t n) const {
  return regular_ ? MappedBytes::of_file(fd_, offset, n) : MappedBytes();
}

void InputFile::started(int fd, bool regular, std::int64_t size,
                        const FileIdentity& identity) {
  fd_ = fd;
  regular_ = regular;
  size_ = size;
  identity_ = identity;
  // state() looks at fd_, so this must follow its assignment; changed() compares against this
  // snapshot.
  opened_state_ = state();
  buffer_.resize(kInputBufferSize);
  pos_ = end_ = 0;
  consumed_ = 0;
  failed_ = false;
  error_ = 0;
}

bool InputFile::refill() {
  if (failed_ || fd_ < 0) {
    failed_ = true;
    return false;
  }
  // Callers refill only when the buffer is used up. Its bytes move into consumed_ as pos_ returns
  // to 0, which keeps position() steady even if the read then fails.
  consumed_ += static_cast<std::int64_t>(end_);
  pos_ = end_ = 0;
  end_ = read_some(buffer_.data(), buffer_.size());
  return end_ > 0;
}

int InputFile::refill_and_get() {
  if (!refill()) return -1;
  return buffer_[pos_++];
}

std::size_t InputFile::read(void* destination, std::size_t n) {
  auto* out = static_cast<unsigned char*>(destination);
  std::size_t done = 0;
  while (done < n) {
    // Only with the buffer used up, or the bytes still in it would be delivered out of order.
    if (pos_ == end_ && n - done >= buffer_.size() && !failed_ && fd_ >= 0) {
      // A large read goes straight to its destination.
      std::size_t got = read_some(out + done, n - done);
      if (got == 0) break;
      consumed_ += static_cast<std::int64_t>(got);
      done += got;
      continue;
    }
    if (pos_ == end_ && !refill()) break;
    std::size_t take = end_ - pos_;
    if (take > n - done) take = n - done;
    std::memcpy(out + done, buffer_.data() + pos_, take);
    pos_ += take;
    done += take;
  }
  return done;
}

void InputFile::end_at(std::int64_t size, int error) {
  consumed_ = size;
  pos_ = end_ = 0;
  // Set for a plain end too, so that get() gives -1 from here on; error 0 tells the two apart.
  failed_ = true;
  error_ = error;
}

void OutputFile::flush() {
  if (fd_ >= 0) write_through(buffer_.get(), pos_);
  // Reset even when the write failed: the bytes are dropped and put() has room again.
  pos_ = 0;
}

void OutputFile::write(const void* source, std::size_t n) {
  if (fd_ < 0) return;
  auto* data = static_cast<const unsigned char*>(source);
  // Data that would exactly fill the buffer also flushes it first. With 6 bytes left, a write of 6
  // goes to the start of the emptied buffer.
  if (n >= buffer_size_ - pos_) {
    flush();
    if (n >= buffer_size_) {
      if (fd_ >= 0) write_through(data, n);
      return;
    }
  }
  std::memcpy(buffer_.get() + pos_, data, n);
  pos_ += n;
}

OutputFile::Open OutputFile::fail(int error) {
  problem_ = files_system::reason(error);
  error_ = 0;
  return Open::kFailed;
}

void OutputFile::reset() {
  // First, because removing the temporary file still needs the open folder and the temporary name
  // cleared below.
  discard();
  problem_.clear();
  refused_why_ = nullptr;
  existed_ = false;
  begun_ = finished_ = false;
  in_place_reason_.clear();
  close_folder();
  final_name_.clear();
  final_path_.clear();
  temporary_name_.clear();
  destination_ = {};
}

OutputFile::Open OutputFile::check_name(const std::string& name) {
  if (name.find('\0') != std::string::npos) {
    problem_ = kZeroByte;
    return Open::kFailed;
  }
  if (name.empty()) return fail(ENOENT);
  if (is_path_separator(name.back())) return fail(EISDIR);
  return Open::kOk;
}

// ---------------------------------------------------------------------------
// Opening the output: which mode, which check first, and every word

namespace {

// Why no temporary file can be made beside an existing output: a folder
// this user may not write sends the output in place, for good; a shortage
// (of descriptors, space, inodes or memory) may be gone at the next run,
// and ends this one instead.
bool folder_refuses_files(int error) {
  return error == EACCES || error == EPERM || error == EROFS;
}

std::string no_temporary(int error) {
  return "no temporary file can be made beside it (" + files_system::reason(error) + ")";
}

}  // namespace

bool InputFile::open(const std::string& name) {
  close();
  problem_.clear();
  if (name.find('\0') != std::string::npos) {
    problem_ = kZeroByte;
    return false;
  }
  // Before it is opened: opening COM1 may wait for the port.
  if (files_system::names_a_device(name)) {
    problem_ = kDevice;
    return false;
  }
  return open_named(name);
}

OutputFile::Open OutputFile::open(const std::string& name,
                                  const std::vector<Protected>& keep) {
  // Another run may put its file at the name between two looks at it: the
  // name is then looked at again, a few times, never written in place.
  constexpr int kLooks = 8;
  for (int look = 1;; ++look) {
    bool moved = false;
    Open opened = open_once(name, keep, moved);
    if (!moved) return opened;
    if (look == kLooks) {
      reset();
      problem_ = "another file took its name each time it was looked at";
      return Open::kFailed;
    }
  }
}

OutputFile::Open OutputFile::open_once(const std::string& name,
                                       const std::vector<Protected>& keep,
                                       bool& moved) {
  reset();
  if (check_name(name) != Open::kOk) return Open::kFailed;
  // Before anything is opened: an open may wait for a port, and bytes
  // written there leave the machine.
  if (files_system::names_a_device(name)) {
    problem_ = kDevice;
    return Open::kFailed;
  }
  files_system::Looked found;
  if (int e = files_system::look(name, found)) return fail(e);
  files_system::Existing older;
  if (found.exists) {
    existed_ = true;
    // Known before it is opened, a protected file is never opened: a pipe
    // opened for writing waits for its reader.
    if (found.identity_known && is_protected(found.identity, keep, refused_why_))
      return Open::kRefused;
    if (found.directory) return fail(EISDIR);
    // Opening for writing proves that the file may be written, without
    // changing it.
    if (int e = files_system::open_existing(name, older)) return fail(e);
    // The name may have been changed since it was looked at.
    if (older.identity_known && is_protected(older.identity, keep, refused_why_)) {
      files_system::close(older.fd);
      return Open::kRefused;
    }
    if (older.kind == files_system::Existing::Kind::kDevice) {
      files_system::close(older.fd);
      problem_ = kDevice;
      return Open::kFailed;
    }
    if (older.kind == files_system::Existing::Kind::kStream)
      return start(older.fd, Mode::kStream);
  }

  files_system::Place place;
  const int placed = files_system::find_place(name, existed_ ? &older : nullptr, place, moved);
  folder_fd_ = place.folder;
  if (moved || placed != 0) {
    if (existed_) files_system::close(older.fd);
    if (moved) return Open::kFailed;
    fail(placed);
    if (existed_) problem_ = no_temporary(placed);
    return Open::kFailed;
  }
  destination_ = place.folder_identity;
  final_name_ = place.name;
  final_path_ = place.path;

  if (existed_) {
    const std::string cannot = files_system::replace_problem(place, older);
    if (!cannot.empty()) {
      in_place_reason_ = "it cannot be replaced (" + cannot + ")";
      return start(older.fd, Mode::kInPlace);
    }
  }
  return open_temporary(place, older);
}

OutputFile::Open OutputFile::open_temporary(const files_system::Place& place,
                                            const files_system::Existing& older) {
  {
    // The signal guard holds the temporary file from before it is made,
    // and the run cannot end between the two.
    exit_guard::Deferred step;
    held_ = exit_guard::hold_file_to_remove(folder_fd_, nullptr);
    int temporary = -1;
    const int made = files_system::make_temporary(place, existed_, temporary, temporary_name_);
    if (made != 0) {
      exit_guard::release_file(held_);
      held_ = -1;
      temporary_name_.clear();
      if (!existed_) return fail(made);
      if (!folder_refuses_files(made)) {
        files_system::close(older.fd);
        fail(made);
        problem_ = no_temporary(made);
        return Open::kFailed;
      }
      // A folder this user may not write: the file is written where it
      // is, as an older program would.
      in_place_reason_ = no_temporary(made);
      return start(older.fd, Mode::kInPlace);
    }
    exit_guard::name_file_to_remove(held_, temporary_name_.c_str());
    if (existed_) {
      const int given = files_system::take_over(temporary, older);
      files_system::close(older.fd);
      if (given != 0) {
        fd_ = temporary;
        mode_ = Mode::kReplace;
        discard();
        fail(given);
        problem_ = "its ACL cannot be given to a new file beside it (" +
                   files_system::reason(given) + ")";
        return Open::kFailed;
      }
    }
    start(temporary, Mode::kReplace);
  }
  files_system::remove_leftovers(folder_fd_, final_path_, final_name_);
  return Open::kOk;
}

// ---------------------------------------------------------------------------
// The output's life: opened, begun, finished, put in place or discarded

namespace {
// Large, which suits the file system.
constexpr std::size_t kOutputBufferSize = std::size_t{1} << 20;
}  // namespace

OutputFile::Open OutputFile::start(int fd, Mode mode) {
  fd_ = fd;
  mode_ = mode;
  buffer_.reset(new unsigned char[kOutputBufferSize]);
  buffer_size_ = kOutputBufferSize;
  pos_ = 0;
  error_ = 0;
  begun_ = mode != Mode::kInPlace;
  // The temporary file is held by the signal guard from before it was
  // made; a file written in place is held only once begin() empties it.
  if (mode == Mode::kReplace) claim_ = files_system::claim(fd);
  return Open::kOk;
}

void OutputFile::begin() {
  if (fd_ < 0 || begun_) return;
  // Emptied and known to the signal guard together.
  exit_guard::Deferred deferred;
  begun_ = true;
  held_ = exit_guard::hold_file_to_empty(fd_);
  const int emptied = files_system::empty(fd_);
  if (emptied != 0 && error_ == 0) error_ = emptied;
}

void OutputFile::reserve(std::int64_t bytes) {
  if (fd_ < 0 || mode_ == Mode::kStream || bytes <= 0 || error_ != 0) return;
  // Emptying the file after the reservation would cut the reserved space away again.
  begin();
  const int reserved = files_system::reserve(fd_, bytes);
  if (reserved != 0 && error_ == 0) error_ = reserved;
}

int OutputFile::close_descriptor() {
  // A file written in place cannot be left looking finished.
  if (mode_ == Mode::kInPlace && begun_ && error_ != 0) files_system::empty(fd_);
  // A temporary file stays held past its closing, until commit() or remove_temporary(), since it
  // must still go if a signal comes between.
  if (mode_ == Mode::kInPlace) {
    // Its descriptor is about to be closed, and its number reused.
    exit_guard::Deferred deferred;
    exit_guard::release_file(held_);
    held_ = -1;
  }
  const int closed = files_system::close(fd_);
  fd_ = -1;
  buffer_.reset();
  buffer_size_ = 0;
  return closed;
}

bool OutputFile::finish() {
  if (fd_ < 0) return error_ == 0;
  flush();
  if (mode_ == Mode::kReplace && error_ == 0) error_ = files_system::keep_when_closed(fd_);
  const int closed = close_descriptor();
  // Some write errors are reported only by the close, so its result counts as well, but never
  // replaces an earlier error.
  if (closed != 0 && error_ == 0) error_ = closed;
  finished_ = true;
  if (error_ != 0) {
    problem_ = files_system::reason(error_);
    // commit() then finds error_ set and moves nothing.
    remove_temporary();
  }
  return error_ == 0;
}

bool OutputFile::commit() {
  if (!finished_) return error_ == 0;
  finished_ = false;
  if (mode_ == Mode::kReplace) {
    // The move and forgetting the temporary name happen together, so a
    // signal never removes a file that is already in place.
    exit_guard::Deferred deferred;
    if (error_ == 0)
      error_ = files_system::put_in_place(folder_fd_, temporary_name_, final_name_,
                                          final_path_, existed_, claim_);
    if (error_ != 0) {
      problem_ = files_system::reason(error_);
      remove_temporary();
    }
    exit_guard::release_file(held_);
    held_ = -1;
    temporary_name_.clear();
    files_system::release(claim_);
    claim_ = -1;
  } else {
    exit_guard::release_file(held_);
    held_ = -1;
  }
  return error_ == 0;
}

void OutputFile::remove_temporary() {
  if (mode_ != Mode::kReplace || temporary_name_.empty()) return;
  exit_guard::Deferred deferred;
  files_system::remove(folder_fd_, temporary_name_, claim_);
  exit_guard::release_file(held_);
  held_ = -1;
  temporary_name_.clear();
  files_system::release(claim_);
  claim_ = -1;
}

CommitLock::CommitLock(std::initializer_list<const OutputFile*> outputs) {
  // Each folder once, in one order for every run, so that two runs never
  // wait for each other.
  std::vector<std::pair<FileIdentity, int>> folders;
  for (const OutputFile* o : outputs)
    if (o && o->finished_ && o->mode_ == OutputFile::Mode::kReplace)
      folders.emplace_back(o->destination_, o->folder_fd_);
  std::sort(folders.begin(), folders.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (i > 0 && folders[i].first == folders[i - 1].first) continue;
    int lock = files_system::lock_folder(folders[i].second, folders[i].first);
    if (lock >= 0) locks_.push_back(lock);
  }
}

CommitLock::~CommitLock() {
  for (int lock : locks_) files_system::unlock_folder(lock);
}

void OutputFile::discard() {
  // An output already committed is neither open nor finished_, so the destructor's reset() leaves
  // its file alone.
  if (fd_ < 0 && !finished_) return;
  // Set before the close, since close_descriptor() empties a begun in-place file only when there
  // is an error; it also makes a later commit() return false.
  if (error_ == 0) error_ = ECANCELED;
  if (fd_ >= 0) close_descriptor();
  finished_ = false;
  remove_temporary();
  exit_guard::release_file(held_);
  held_ = -1;
}
