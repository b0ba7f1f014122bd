#include "files.h"
#include "files_system.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstring>

#include "signals.h"

#ifdef TOPOCONV_LIBATTR
#include <attr/libattr.h>
#endif

namespace {
FileIdentity identity_from(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev),
          static_cast<std::uint64_t>(st.st_ino)};
}
}

bool InputFile::open_named(const std::string& name) {
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    problem_ = std::strerror(errno);
    return false;
  }
  return start(fd);
}

bool InputFile::open_standard_input() {
  close();
  problem_.clear();
  if (standard_stream_closed(STDIN_FILENO)) {
    problem_ = "it is closed";
    return false;
  }
  // A descriptor of its own, so that close() leaves standard input as it is.
  int fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) {
    problem_ = std::strerror(errno);
    return false;
  }
  if (isatty(fd)) {
    problem_ = "it is a terminal, not a file";
    ::close(fd);
    return false;
  }
  return start(fd);
}

bool InputFile::start(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    problem_ = std::strerror(errno);
    ::close(fd);
    return false;
  }
  if (S_ISDIR(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    problem_ = S_ISDIR(st.st_mode) ? std::strerror(EISDIR)
                                   : "it is a device, not a file";
    ::close(fd);
    return false;
  }
  const bool regular = S_ISREG(st.st_mode);
  started(fd, regular, regular ? static_cast<std::int64_t>(st.st_size) : 0,
          identity_from(st));
  return true;
}

std::size_t InputFile::read_some(unsigned char* destination, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, destination, n);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error_ = errno;
    failed_ = true;
    return 0;
  }
}

bool is_path_separator(char c) { return c == '/'; }

std::size_t path_root_length(const std::string& path) {
  return !path.empty() && path[0] == '/' ? 1 : 0;
}

bool identity_of(const std::string& name, FileIdentity& identity) {
  struct stat st;
  if (stat(name.c_str(), &st) != 0) return false;
  identity = identity_from(st);
  return true;
}

bool standard_stream_identity(int fd, FileIdentity& identity) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) return false;
  identity = identity_from(st);
  return true;
}

namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows in one path

// The file a chain of symbolic links ends at, which need not exist yet.
bool follow_links(std::string& path, int& error) {
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return true;
      error = errno;
      return false;
    }
    if (!S_ISLNK(st.st_mode)) return true;
    std::vector<char> target(static_cast<std::size_t>(st.st_size) + 256);
    ssize_t n = readlink(path.c_str(), target.data(), target.size());
    if (n < 0) {
      error = errno;
      return false;
    }
    if (static_cast<std::size_t>(n) >= target.size()) {
      error = ENAMETOOLONG;
      return false;
    }
    std::string next(target.data(), static_cast<std::size_t>(n));
    path = next[0] == '/' ? next : directory_of(path) + "/" + next;
  }
  error = ELOOP;
  return false;
}

// Whether the name in folder leads to the open file fd.
bool leads_to(int folder, const std::string& name, int fd) {
  struct stat named, open;
  return fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         fstat(fd, &open) == 0 && named.st_dev == open.st_dev &&
         named.st_ino == open.st_ino;
}

// Whether the temporary file name in folder is a leftover of a run that is
// gone, and then removes it: this user's own, and locked by no run. The
// lock, taken meanwhile, keeps a new run from taking the name then.
bool remove_if_left_over(int folder, const std::string& name) {
  int fd = openat(folder, name.c_str(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool left_over = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                   st.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                   leads_to(folder, name, fd) &&
                   unlinkat(folder, name.c_str(), 0) == 0;
  ::close(fd);
  return left_over;
}

// The new file candidate in folder, or -1 with error (EEXIST where another
// run holds it). It is locked for as long as this run holds it: a run that
// takes it for a leftover (remove_if_left_over) may have done so in the
// moment before the lock, and the name then leads elsewhere.
int make_temporary(int folder, const std::string& candidate, mode_t mode, int& error) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = openat(folder, candidate.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      error = errno;
      if (error == EEXIST && remove_if_left_over(folder, candidate)) continue;
      return -1;
    }
    // Where the file system has no locks, leftovers are not told apart,
    // and none is removed.
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    if (leads_to(folder, candidate, fd)) return fd;
    ::close(fd);
  }
  error = EEXIST;
  return -1;
}

// A new file in the folder open as folder, named after the file name and
// after the program, that no other run can be using: the first free slot,
// or else a random name.
int create_temporary(int folder, const std::string& name, mode_t mode,
                     std::string& temporary, int& error) {
  for (int k = 0; k < kTemporarySlots + 100; ++k) {
    std::string candidate =
        k < kTemporarySlots ? temporary_name_for(name, k) : temporary_name_for(name);
    int fd = make_temporary(folder, candidate, mode, error);
    if (fd >= 0) {
      temporary = candidate;
      return fd;
    }
    if (error != EEXIST) return -1;
  }
  return -1;
}

// The folder a path's last part is in, for the calls relative to it.
int open_folder(const std::string& path) {
#ifdef O_PATH
  return ::open(directory_of(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
  return ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
}

// Why the file name in folder (st) cannot be renamed over, if it cannot:
// in a sticky folder only the file's owner, the folder's or root may
// remove it, and a mount point is never removed.
std::string replace_problem(int folder, const std::string& name,
                            const struct stat& st) {
  struct stat dir;
  if (fstat(folder, &dir) != 0) return "";
  uid_t me = geteuid();
  if ((dir.st_mode & S_ISVTX) && me != 0 && st.st_uid != me && dir.st_uid != me)
    return "its folder is sticky and the file is another user's";
  if (st.st_dev != dir.st_dev) return "it is a mount point";
#ifdef STATX_MNT_ID
  struct statx file_x, dir_x;
  if (statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &file_x) == 0 &&
      statx(folder, "", AT_EMPTY_PATH, STATX_MNT_ID, &dir_x) == 0 &&
      (file_x.stx_mask & STATX_MNT_ID) && (dir_x.stx_mask & STATX_MNT_ID) &&
      file_x.stx_mnt_id != dir_x.stx_mnt_id)
    return "it is a mount point";
#else
  (void)name;
#endif
  return "";
}

constexpr char kAccessAcl[] = "system.posix_acl_access";

// What call(buffer, size), a flistxattr or fgetxattr, gives, in value;
// false with errno set where it fails. The size asked for first may have
// grown by the second call.
template <typename Call>
bool read_sized(Call call, std::string& value) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    ssize_t n = call(nullptr, 0);
    if (n < 0) return false;
    value.resize(static_cast<std::size_t>(n) + 1);
    n = call(&value[0], value.size());
    if (n >= 0) {
      value.resize(static_cast<std::size_t>(n));
      return true;
    }
    if (errno != ERANGE) return false;
  }
  return false;
}

bool read_attribute(int fd, const char* name, std::string& value) {
  return read_sized(
      [&](char* to, std::size_t size) { return fgetxattr(fd, name, to, size); },
      value);
}

#ifdef TOPOCONV_LIBATTR
// libattr's own check leaves out the ACL, which /etc/xattr.conf marks as
// going with the permissions; only what it says to skip stays behind.
int copy_unless_skipped(const char* name, struct error_context* context) {
  return attr_copy_action(name, context) != ATTR_ACTION_SKIP;
}
#endif

// An attribute that cannot be read or set (trusted.* or security.* for a
// user other than root) is left out without a word: the output is still
// what was asked for, and the caller sees to the ACL, the one that decides
// who may use it.
void copy_attributes(int from, int to) {
#ifdef TOPOCONV_LIBATTR
  if (attr_copy_fd("", from, "", to, copy_unless_skipped, nullptr) != 0) {
    // It has gone on past what it could not set.
  }
#else
  std::string names;
  if (!read_sized([&](char* into, std::size_t size) {
        return flistxattr(from, into, size);
      }, names))
    return;
  for (std::size_t at = 0; at < names.size();
       at += std::strlen(names.c_str() + at) + 1) {
    const char* name = names.c_str() + at;
    std::string value;
    if (*name != '\0' && read_attribute(from, name, value) &&
        fsetxattr(to, name, value.data(), value.size(), 0) != 0) {
      // Left out.
    }
  }
#endif
}

// The old file's owner, group, permission bits and extended attributes,
// where this process may give them; set-id bits only go with the owner and
// group they came with. Setting the ACL sets the group's bits to its mask,
// so it comes after the mode.
void take_over_attributes(int fd, int old_fd, const struct stat& old) {
  bool same_owner = fchown(fd, old.st_uid, old.st_gid) == 0;
  if (!same_owner) {
    struct stat now;
    if (fstat(fd, &now) == 0)
      same_owner = now.st_uid == old.st_uid && now.st_gid == old.st_gid;
    if (!same_owner && fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
      // The group stays the process's own.
    }
  }
  mode_t mode = old.st_mode & 07777;
  if (!same_owner) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  if (fchmod(fd, mode) != 0) {
    // The temporary file's own mode is then the one that stays.
  }
  copy_attributes(old_fd, fd);

  // The new file may give no one more than the old one did: an ACL that
  // did not go over, or one the folder gave the new file, is taken off,
  // and the group keeps what the old ACL let the owning group have.
  std::string acl, given;
  bool had_acl = read_attribute(old_fd, kAccessAcl, acl);
  bool unknown = !had_acl && errno != ENODATA && errno != ENOTSUP;
  bool has_acl = read_attribute(fd, kAccessAcl, given);
  if (!unknown && had_acl == has_acl && acl == given) return;
  if (has_acl && fremovexattr(fd, kAccessAcl) != 0) {
    // Then fchmod below narrows its mask with the mode.
  }
  mode_t narrowed =
      unknown ? mode & ~static_cast<mode_t>(S_IRWXG)
              : static_cast<mode_t>(mode_without_acl(mode, had_acl ? acl : ""));
  if (fchmod(fd, narrowed) != 0) {
    // Nothing more can be done about it.
  }
}

}  // namespace

std::size_t InputFile::read_spread_at(std::int64_t offset, void* destination,
                                      std::size_t piece, std::size_t stride,
                                      std::size_t count, int& error) const {
  auto* out = static_cast<unsigned char*>(destination);
  const std::size_t total = piece * count;
  std::size_t done = 0;
  // On the stack: the first allocation a thread makes has glibc set up a
  // heap for it, which the read step would wait for.
  iovec pieces[IOV_MAX];
  error = 0;
  while (done < total) {
    // From where the last read stopped, as many pieces as one call takes.
    std::size_t k = done / piece, into = done % piece;
    int n = 0;
    for (; k < count && n < IOV_MAX; ++k, into = 0)
      pieces[n++] = {out + k * stride + into, piece - into};
    ssize_t got = preadv(fd_, pieces, n,
                         static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (got > 0) {
      done += static_cast<std::size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    break;
  }
  return done;
}

FileState InputFile::state() const {
  FileState now;
  struct stat st;
  if (fd_ < 0 || fstat(fd_, &st) != 0) return now;
  now.size = static_cast<std::int64_t>(st.st_size);
  now.written_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                   st.st_mtim.tv_nsec;
  now.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 +
                   st.st_ctim.tv_nsec;
  return now;
}

void InputFile::skip_to(std::int64_t offset) {
  lseek(fd_, static_cast<off_t>(offset), SEEK_SET);
  consumed_ = offset;
  pos_ = end_ = 0;
}

void OutputFile::close_folder() {
  files_system::close_folder(folder_fd_);
  folder_fd_ = -1;
}

OutputFile::Open OutputFile::open_standard_output(
    const std::vector<Protected>& keep) {
  reset();
  if (standard_stream_closed(STDOUT_FILENO)) {
    problem_ = "it is closed";
    return Open::kFailed;
  }
  struct stat st;
  if (fstat(STDOUT_FILENO, &st) != 0) return fail(errno);
  if (is_protected(identity_from(st), keep, refused_why_))
    return Open::kRefused;
  int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return fail(errno);
  return start(fd, Mode::kStream);
}

namespace {

// Writes count pieces in order, through short writes and signals, until all
// are written or a write fails (error set).
void write_pieces(int fd, struct iovec* piece, std::size_t left, int& error) {
  while (left > 0 && error == 0) {
    ssize_t w = writev(fd, piece, static_cast<int>(left));
    if (w < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (w == 0) {
      error = EIO;
      break;
    }
    // A short write leaves the rest of a piece and the pieces after it.
    auto done = static_cast<std::size_t>(w);
    while (left > 0 && done >= piece->iov_len) {
      done -= piece->iov_len;
      ++piece;
      --left;
    }
    if (left > 0) {
      piece->iov_base = static_cast<char*>(piece->iov_base) + done;
      piece->iov_len -= done;
    }
  }
}

}  // namespace

void OutputFile::write_through(const unsigned char* data, std::size_t n) {
  if (!begun_) begin();
  struct iovec whole = {const_cast<unsigned char*>(data), n};
  if (n > 0) write_pieces(fd_, &whole, 1, error_);
}

void OutputFile::write_rows(const void* const* rows, std::size_t row_bytes,
                            std::size_t count) {
  if (fd_ < 0) return;
  flush();
  // On the stack, as the spread read's: this runs for every band.
  struct iovec pieces[IOV_MAX];
  std::size_t next = 0;
  while (next < count && error_ == 0) {
    std::size_t n = std::min<std::size_t>(IOV_MAX, count - next);
    for (std::size_t k = 0; k < n; ++k)
      pieces[k] = {const_cast<void*>(rows[next + k]), row_bytes};
    if (!begun_) begin();
    write_pieces(fd_, pieces, n, error_);
    next += n;
  }
}

namespace {
bool closed_at_start[3] = {false, false, false};
}

void open_closed_standard_streams() {
  for (int fd = 0; fd < 3; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    closed_at_start[fd] = true;
    // The lowest free descriptor is this one.
    int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      ::close(null);
    }
  }
}

bool standard_stream_closed(int fd) {
  return fd >= 0 && fd < 3 && closed_at_start[fd];
}

// ---------------------------------------------------------------------------
// What the output's life asks of the system

namespace files_system {

bool names_a_device(const std::string&) { return false; }

int look(const std::string& name, Looked& found) {
  struct stat st;
  if (stat(name.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  found.exists = true;
  found.directory = S_ISDIR(st.st_mode);
  found.identity_known = true;
  found.identity = identity_from(st);
  return 0;
}

int open_existing(const std::string& name, Existing& file) {
  file.fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
  if (file.fd < 0) return errno;
  struct stat st;
  if (fstat(file.fd, &st) != 0) {
    const int e = errno;
    ::close(file.fd);
    file.fd = -1;
    return e;
  }
  file.kind = S_ISREG(st.st_mode) ? Existing::Kind::kRegular : Existing::Kind::kStream;
  file.identity_known = true;
  file.identity = identity_from(st);
  return 0;
}

int find_place(const std::string& name, const Existing* older, Place& place, bool& moved) {
  std::string path = name;
  int error = 0;
  if (!follow_links(path, error)) return error;
  struct stat found;
  if (older && (lstat(path.c_str(), &found) != 0 || !(identity_from(found) == older->identity))) {
    moved = true;
    return 0;
  }
  place.folder = open_folder(path);
  if (place.folder < 0) return errno;
  struct stat folder;
  if (fstat(place.folder, &folder) == 0) place.folder_identity = identity_from(folder);
  place.name = base_of(path);
  place.path = path;
  return 0;
}

std::string replace_problem(const Place& place, const Existing& older) {
  struct stat st;
  if (fstat(older.fd, &st) != 0) return "";
  return ::replace_problem(place.folder, place.name, st);
}

int make_temporary(const Place& place, bool replacing, int& fd, std::string& name) {
  int error = 0;
  fd = create_temporary(place.folder, place.name, replacing ? 0600 : 0666, name, error);
  return fd >= 0 ? 0 : error;
}

int take_over(int fd, const Existing& older) {
  struct stat st;
  if (fstat(older.fd, &st) == 0) take_over_attributes(fd, older.fd, st);
  return 0;
}

void close_folder(int folder) {
  if (folder >= 0) ::close(folder);
}

int empty(int fd) { return ftruncate(fd, 0) == 0 ? 0 : errno; }

int reserve(int fd, std::int64_t bytes) {
#ifdef FALLOC_FL_KEEP_SIZE
  if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) != 0 &&
      errno == ENOSPC)
    return ENOSPC;
#else
  (void)fd;
  (void)bytes;
#endif
  return 0;
}

int close(int fd) { return ::close(fd) == 0 ? 0 : errno; }

int keep_when_closed(int) { return 0; }

// The descriptor shares the open file, and with it the lock that marks
// the temporary file as this run's.
int claim(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }

void release(int claim) {
  if (claim >= 0) ::close(claim);
}

int put_in_place(int folder, const std::string& temporary, const std::string& final_name,
                 const std::string&, bool, int) {
  return renameat(folder, temporary.c_str(), folder, final_name.c_str()) == 0 ? 0 : errno;
}

void remove(int folder, const std::string& temporary, int) {
  unlinkat(folder, temporary.c_str(), 0);
}

void remove_leftovers(int folder, const std::string&, const std::string& final_name) {
  for (int k = 0; k < kTemporarySlots; ++k)
    remove_if_left_over(folder, temporary_name_for(final_name, k));
}

int lock_folder(int folder, const FileIdentity&) {
  if (folder < 0) return -1;
  int lock = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock < 0) return -1;
  while (flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(lock);
      return -1;
    }
  }
  return lock;
}

void unlock_folder(int lock) {
  if (lock >= 0) ::close(lock);
}

std::string reason(int error) { return std::strerror(error); }

}  // namespace files_system
