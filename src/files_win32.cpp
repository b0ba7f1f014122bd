#include "files.h"
#include "files_system.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <vector>

#include "signals.h"

namespace {

// The first call only measures, the second fills a string of that size. The length is passed, so
// no terminator is counted; empty text gives n = 0 and an empty result.
std::wstring wide(const std::string& text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                              nullptr, 0);
  std::wstring w(n > 0 ? static_cast<std::size_t>(n) : 0, L'\0');
  if (n > 0)
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &w[0], n);
  return w;
}

std::string utf8(const std::wstring& text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                              nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &s[0], n,
                        nullptr, nullptr);
  return s;
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// The C library's number for a system error, whose words it has.
int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND: case ERROR_PATH_NOT_FOUND: case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH: case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED: case ERROR_WRITE_PROTECT: case ERROR_NETWORK_ACCESS_DENIED:
      return EACCES;
    case ERROR_SHARING_VIOLATION: case ERROR_LOCK_VIOLATION: case ERROR_USER_MAPPED_FILE:
    case ERROR_UNABLE_TO_REMOVE_REPLACED: case ERROR_UNABLE_TO_MOVE_REPLACEMENT:
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT_2:
      return EBUSY;
    case ERROR_DISK_FULL: case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY: case ERROR_OUTOFMEMORY: case ERROR_NO_SYSTEM_RESOURCES:
      return ENOMEM;
    case ERROR_FILE_EXISTS: case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME: case ERROR_BAD_PATHNAME: case ERROR_DIRECTORY:
      return EINVAL;
    case ERROR_BROKEN_PIPE: case ERROR_NO_DATA:
      return EPIPE;
    default:
      return EIO;
  }
}

// What a system error says to a user; a file another program holds is the
// one that needs words of its own.
std::string reason(int error) {
  return error == EBUSY ? "it is open in another program" : std::strerror(error);
}

// Joins the two halves of the file index, so high 1 and low 2 give 0x100000002. When known comes
// back false the identity is empty and must not be compared.
FileIdentity identity_of_handle(HANDLE h, bool& known) {
  BY_HANDLE_FILE_INFORMATION info;
  known = GetFileInformationByHandle(h, &info) != 0;
  if (!known) return {};
  return {info.dwVolumeSerialNumber,
          (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

// The whole path a name leads to, as the system spells it.
std::wstring full_path(const std::wstring& name) {
  // Without a buffer the call returns the size with the terminator, with one the length without
  // it: for C:\a first 5, then 4, so resize drops the extra zero.
  DWORD n = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (n == 0) return name;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(name.c_str(), n, &full[0], nullptr);
  full.resize(n);
  return full;
}

bool closed_at_start[3] = {false, false, false};

const char kDevice[] = "it is a device, not a file";

}  // namespace

bool is_path_separator(char c) { return c == '/' || c == '\\'; }

// C:\x gives 3, C:x gives 2, \x gives 1 and x gives 0. A share counts up to its second separator,
// so \\s\h\f gives 6, while \\s\h ends sooner and gives its whole length, 5.
std::size_t path_root_length(const std::string& path) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (path.size() >= 2 && letter(path[0]) && path[1] == ':')
    return path.size() >= 3 && is_path_separator(path[2]) ? 3 : 2;
  if (path.size() >= 2 && is_path_separator(path[0]) && is_path_separator(path[1])) {
    // \\server\share\ as a whole.
    std::size_t at = 2, parts = 0;
    while (at < path.size() && parts < 2) {
      if (is_path_separator(path[at])) ++parts;
      ++at;
    }
    return at;
  }
  return !path.empty() && is_path_separator(path[0]) ? 1 : 0;
}

bool identity_of(const std::string& name, FileIdentity& identity) {
  // Access 0 asks for neither reading nor writing, only for the file's own data.
  // FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened too, which OutputFile::open needs for
  // destination_.
  HANDLE h = CreateFileW(wide(name).c_str(), 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool known = false;
  identity = identity_of_handle(h, known);
  CloseHandle(h);
  return known;
}

bool standard_stream_identity(int fd, FileIdentity& identity) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK) return false;
  bool known = false;
  identity = identity_of_handle(h, known);
  return known;
}

// Has to run before other files are opened: a closed 0, 1 or 2 would otherwise go to the next one,
// and messages could end up in it. closed_at_start keeps the fact, since a descriptor filled with
// NUL no longer looks closed.
void open_closed_standard_streams() {
  for (int fd = 0; fd < 3; ++fd) {
    if (handle_of(fd) != INVALID_HANDLE_VALUE) continue;
    closed_at_start[fd] = true;
    int null = _wopen(L"NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
    if (null >= 0 && null != fd) {
      _dup2(null, fd);
      _close(null);
    }
  }
}

bool standard_stream_closed(int fd) {
  return fd >= 0 && fd < 3 && closed_at_start[fd];
}

// ---------------------------------------------------------------------------
// The input

bool InputFile::open_named(const std::string& name) {
  std::wstring w = wide(name);
  DWORD attributes = GetFileAttributesW(w.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    problem_ = std::strerror(EISDIR);
    return false;
  }
  // Others may go on writing it: the run sees that, and says so.
  HANDLE h = CreateFileW(w.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    problem_ = reason(errno_of(GetLastError()));
    return false;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    problem_ = std::strerror(EMFILE);
    return false;
  }
  return start(fd);
}

bool InputFile::open_standard_input() {
  close();
  problem_.clear();
  if (standard_stream_closed(0)) {
    problem_ = "it is closed";
    return false;
  }
  DWORD mode = 0;
  if (GetConsoleMode(handle_of(0), &mode)) {
    problem_ = "it is a terminal, not a file";
    return false;
  }
  // A descriptor of its own, in binary: the samples' bytes as they are.
  int fd = _dup(0);
  if (fd < 0) {
    problem_ = std::strerror(errno);
    return false;
  }
  _setmode(fd, _O_BINARY);
  return start(fd);
}

bool InputFile::start(int fd) {
  HANDLE h = handle_of(fd);
  DWORD type = GetFileType(h);
  if (type == FILE_TYPE_CHAR) {
    // NUL, CON, COM1: no end a DEM could have.
    problem_ = kDevice;
    _close(fd);
    return false;
  }
  const bool regular = type == FILE_TYPE_DISK;
  LARGE_INTEGER size;
  bool known = false;
  started(fd, regular, regular && GetFileSizeEx(h, &size) ? size.QuadPart : 0,
          regular ? identity_of_handle(h, known) : FileIdentity{});
  return true;
}

// The cap keeps the count within what _read can return as an int. A result of 0 means end or
// failure: both set failed_, but only a failure sets error_.
std::size_t InputFile::read_some(unsigned char* destination, std::size_t n) {
  int got = _read(fd_, destination, static_cast<unsigned>(std::min<std::size_t>(n, INT_MAX)));
  if (got > 0) return static_cast<std::size_t>(got);
  if (got < 0) error_ = errno;
  failed_ = true;
  return 0;
}

// Pieces that lie back to back in the file land stride bytes apart in memory. Fewer than piece *
// count bytes with error 0 means the file ended. A piece of 0 makes total 0, so the division is
// never reached.
std::size_t InputFile::read_spread_at(std::int64_t offset, void* destination,
                                      std::size_t piece, std::size_t stride,
                                      std::size_t count, int& error) const {
  auto* out = static_cast<unsigned char*>(destination);
  HANDLE h = handle_of(fd_);
  const std::size_t total = piece * count;
  std::size_t done = 0;
  error = 0;
  while (done < total) {
    // A read at its place in the file, of the rest of one piece.
    std::size_t k = done / piece, into = done % piece;
    // With piece 4, stride 10 and done 6, k is 1 and into is 2: the read starts at offset + 6 and
    // lands at out + 12, for at most 2 bytes.
    std::int64_t at = offset + static_cast<std::int64_t>(done);
    OVERLAPPED place = {};
    // The position goes in as two halves: 0x100000010 becomes Offset 0x10 and OffsetHigh 1.
    // ReadFile also moves a synchronous handle's file pointer, so reading in sequence afterwards
    // needs skip_to first.
    place.Offset = static_cast<DWORD>(at & 0xFFFFFFFF);
    place.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(piece - into, 1u << 30));
    if (!ReadFile(h, out + k * stride + into, want, &got, &place)) {
      DWORD e = GetLastError();
      if (e != ERROR_HANDLE_EOF) error = errno_of(e);
      break;
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

FileState InputFile::state() const {
  FileState now;
  HANDLE h = handle_of(fd_);
  FILE_BASIC_INFO times;
  LARGE_INTEGER size;
  if (fd_ < 0 || !GetFileSizeEx(h, &size) ||
      !GetFileInformationByHandleEx(h, FileBasicInfo, &times, sizeof times))
    return now;
  now.size = size.QuadPart;
  // In 100 ns steps, which is grain enough.
  now.written_ns = times.LastWriteTime.QuadPart * 100;
  now.changed_ns = times.ChangeTime.QuadPart * 100;
  return now;
}

// Buffered bytes belong to the old position, so they are dropped along with the move, and
// consumed_ is set to the same offset to stay in step with the descriptor.
void InputFile::skip_to(std::int64_t offset) {
  _lseeki64(fd_, offset, SEEK_SET);
  consumed_ = offset;
  pos_ = end_ = 0;
}

// ---------------------------------------------------------------------------
// The output

namespace {

// Until the file is complete and about to take its name, the system
// removes it once its last handle is closed, however the program ends.
bool set_removed_on_close(HANDLE h, bool removed) {
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = removed ? TRUE : FALSE;
  return SetFileInformationByHandle(h, FileDispositionInfo, &disposition,
                                    sizeof disposition) != 0;
}

// The file's ACL, as the system gives it to another file; false where it
// cannot be read.
bool read_acl(HANDLE h, std::vector<unsigned char>& acl) {
  DWORD needed = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (GetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION,
                                acl.empty() ? nullptr : acl.data(),
                                static_cast<DWORD>(acl.size()), &needed)) {
      acl.resize(needed);
      return true;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0) return false;
    acl.resize(needed);
  }
  return false;
}

// The older file's attributes (as they were when it was looked at) and
// its ACL go to the new file as soon as it is made, so that no one gains
// or loses access by the run and taking the name is one rename alone. 0,
// or the error of an ACL that was read and could not be given.
DWORD carry_over(HANDLE from, DWORD attributes, HANDLE to) {
  // A read-only file never got this far.
  constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                          FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  if (attributes & kKept) {
    FILE_BASIC_INFO basic = {};  // times of 0 stay as they are
    basic.FileAttributes = attributes & kKept;
    SetFileInformationByHandle(to, FileBasicInfo, &basic, sizeof basic);
  }
  // Given only where it differs from the one the new file has: Wine
  // makes a file's ACL from its POSIX mode and back, which is not the same
  // mode again.
  std::vector<unsigned char> acl, given;
  if (read_acl(from, acl) && !(read_acl(to, given) && given == acl) &&
      !SetKernelObjectSecurity(to, DACL_SECURITY_INFORMATION, acl.data()))
    return GetLastError();
  return 0;
}

// Removes the temporary file at path where no process holds it open: a
// live run holds its own from the moment it is made until it is in place
// or removed. Opened alone, it goes when this handle is closed.
bool remove_if_left_over(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

// A new file beside final, named after it and after the program, that no
// other run can be using: the first free slot, a leftover there removed,
// or else a random name. Its handle, or INVALID_HANDLE_VALUE with the
// system's error. WRITE_DAC, for the older file's ACL. Shared for
// writing: the claim is still open for a moment once the file has its
// name, and another run may then open the name to look at it.
HANDLE create_temporary(const std::wstring& folder, const std::string& name,
                        std::string& temporary, DWORD& error) {
  for (int k = 0; k < kTemporarySlots + 100; ++k) {
    std::string candidate =
        k < kTemporarySlots ? temporary_name_for(name, k) : temporary_name_for(name);
    std::wstring path = folder + L"\\" + wide(candidate);
    for (int attempt = 0; attempt < 2; ++attempt) {
      HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE | WRITE_DAC,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        temporary = utf8(path);
        return h;
      }
      error = GetLastError();
      if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
        return INVALID_HANDLE_VALUE;
      if (!remove_if_left_over(path)) break;
    }
  }
  error = ERROR_FILE_EXISTS;
  return INVALID_HANDLE_VALUE;
}

}  // namespace

void OutputFile::close_folder() { folder_fd_ = -1; }

OutputFile::Open OutputFile::open_standard_output(const std::vector<Protected>& keep) {
  reset();
  if (standard_stream_closed(1)) {
    problem_ = "it is closed";
    return Open::kFailed;
  }
  FileIdentity id;
  if (standard_stream_identity(1, id) && is_protected(id, keep, refused_why_))
    return Open::kRefused;
  int fd = _dup(1);
  if (fd < 0) return fail(errno);
  // Binary: in text mode every 0x0A byte of the raster would gain a 0x0D.
  _setmode(fd, _O_BINARY);
  return start(fd, Mode::kStream);
}

void OutputFile::write_through(const unsigned char* data, std::size_t n) {
  if (!begun_) begin();
  // One _write may take only part of the data, so the loop sends the rest. A result of 0 is turned
  // into EIO, as it would otherwise loop forever, and an error_ already set stops all writing.
  while (n > 0 && error_ == 0) {
    int w = _write(fd_, data, static_cast<unsigned>(std::min<std::size_t>(n, 1u << 30)));
    if (w < 0) {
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

void OutputFile::write_rows(const void* const* rows, std::size_t row_bytes,
                            std::size_t count) {
  if (fd_ < 0) return;
  // Buffered bytes come before the rows in the file, so they must go out first; the rows are then
  // written straight from their own memory.
  flush();
  for (std::size_t k = 0; k < count && error_ == 0; ++k)
    write_through(static_cast<const unsigned char*>(rows[k]), row_bytes);
}

// ---------------------------------------------------------------------------
// What the output's life asks of the system

namespace {

// The handles behind the numbers that claims and folder locks go by; a run
// holds a few at a time.
class Handles {
 public:
  int keep(HANDLE h) {
    std::lock_guard<std::mutex> hold(lock_);
    for (int k = 0; k < kSlots; ++k)
      if (slots_[k] == nullptr) {
        slots_[k] = h;
        return k;
      }
    return -1;
  }
  HANDLE get(int k) {
    std::lock_guard<std::mutex> hold(lock_);
    return k >= 0 && k < kSlots ? slots_[k] : nullptr;
  }
  HANDLE take(int k) {
    std::lock_guard<std::mutex> hold(lock_);
    if (k < 0 || k >= kSlots) return nullptr;
    HANDLE h = slots_[k];
    slots_[k] = nullptr;
    return h;
  }
  /// Whether one of the handles is on the open file h.
  bool holds_file(HANDLE h) {
    bool known = false;
    const FileIdentity id = identity_of_handle(h, known);
    std::lock_guard<std::mutex> hold(lock_);
    for (HANDLE kept : slots_) {
      bool kept_known = false;
      if (known && kept && identity_of_handle(kept, kept_known) == id && kept_known)
        return true;
    }
    return false;
  }

 private:
  static constexpr int kSlots = 16;
  HANDLE slots_[kSlots] = {};
  std::mutex lock_;
};
Handles claims, locks;

// A path as the system's own calls take it, for a rename by handle.
std::wstring nt_path(const std::wstring& path) {
  if (path.compare(0, 4, L"\\\\?\\") == 0 || path.compare(0, 4, L"\\\\.\\") == 0)
    return L"\\??\\" + path.substr(4);
  if (path.compare(0, 2, L"\\\\") == 0) return L"\\??\\UNC\\" + path.substr(2);
  return L"\\??\\" + path;
}

// Whether a file that could not be replaced is held open by another
// program, which is then the reason.
bool open_elsewhere(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return false;
  }
  return GetLastError() == ERROR_SHARING_VIOLATION;
}

// One rename of the open file h to path, over what is there. A program
// that looks at the older file for a moment (a virus scanner, an indexer,
// another run opening it) holds the name up only for that moment.
DWORD rename_over(HANDLE h, const std::wstring& path) {
  const std::wstring name = nt_path(path);
  const std::size_t bytes = name.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + bytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(bytes);
  std::memcpy(info->FileName, name.data(), bytes);
  DWORD error = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (SetFileInformationByHandle(h, FileRenameInfo, info,
                                   static_cast<DWORD>(buffer.size())))
      return 0;
    error = GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) break;
    Sleep(25);
  }
  return error;
}

}  // namespace

namespace files_system {

bool names_a_device(const std::string& name) {
  return windows_device_name(name) == DeviceName::kDevice;
}

int look(const std::string& name, Looked& found) {
  const std::wstring path = full_path(wide(name));
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    found.exists = true;
    found.directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return 0;
  }
  const DWORD e = GetLastError();
  if (e == ERROR_FILE_NOT_FOUND) return 0;
  // NUL has no attributes, but opens: it is looked at once open.
  HANDLE device = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  if (device != INVALID_HANDLE_VALUE) {
    found.exists = GetFileType(device) == FILE_TYPE_CHAR;
    CloseHandle(device);
    if (found.exists) return 0;
  }
  return errno_of(e);
}

int open_existing(const std::string& name, Existing& file) {
  // Opening for writing also proves that no other program holds it.
  HANDLE h = CreateFileW(full_path(wide(name)).c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return errno_of(GetLastError());
  const DWORD type = GetFileType(h);
  // A character device other than NUL: bytes written there leave the
  // machine, or wait for a port.
  file.kind = type == FILE_TYPE_DISK ? Existing::Kind::kRegular
              : type == FILE_TYPE_CHAR && windows_device_name(name) != DeviceName::kNull
                  ? Existing::Kind::kDevice
                  : Existing::Kind::kStream;
  file.identity = identity_of_handle(h, file.identity_known);
  file.fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
  if (file.fd < 0) {
    CloseHandle(h);
    return EMFILE;
  }
  return 0;
}

int find_place(const std::string& name, const Existing*, Place& place, bool&) {
  place.path = utf8(full_path(wide(name)));
  place.name = base_of(place.path);
  FileIdentity folder;
  if (identity_of(directory_of(place.path), folder)) place.folder_identity = folder;
  return 0;
}

std::string replace_problem(const Place&, const Existing&) { return ""; }

int make_temporary(const Place& place, bool, int& fd, std::string& name) {
  DWORD error = 0;
  HANDLE h = create_temporary(wide(directory_of(place.path)), place.name, name, error);
  if (h == INVALID_HANDLE_VALUE) return errno_of(error);
  if (!set_removed_on_close(h, true)) {
    // Still removed by the guard, at the end of a failed run, or by the
    // next run.
  }
  fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return EMFILE;
  }
  return 0;
}

int take_over(int fd, const Existing& older) {
  FILE_BASIC_INFO basic = {};
  const DWORD attributes =
      GetFileInformationByHandleEx(handle_of(older.fd), FileBasicInfo, &basic, sizeof basic)
          ? basic.FileAttributes
          : 0;
  const DWORD not_given = carry_over(handle_of(older.fd), attributes, handle_of(fd));
  return not_given == 0 ? 0 : errno_of(not_given);
}

void close_folder(int) {}

int empty(int fd) { return _chsize_s(fd, 0); }

// Sets the space set aside, not the end of the file. Only a full disk is reported; a request
// refused for another reason still gives 0.
int reserve(int fd, std::int64_t bytes) {
  FILE_ALLOCATION_INFO allocation = {};
  allocation.AllocationSize.QuadPart = bytes;
  if (!SetFileInformationByHandle(handle_of(fd), FileAllocationInfo, &allocation,
                                  sizeof allocation)) {
    DWORD e = GetLastError();
    if (e == ERROR_DISK_FULL || e == ERROR_HANDLE_DISK_FULL) return ENOSPC;
  }
  return 0;
}

int close(int fd) { return _close(fd) == 0 ? 0 : errno; }

// A claimed file stays removed on close until put_in_place, so that a run
// killed before that leaves nothing: the claim keeps it meanwhile.
int keep_when_closed(int fd) {
  if (claims.holds_file(handle_of(fd))) return 0;
  return set_removed_on_close(handle_of(fd), false) ? 0 : errno_of(GetLastError());
}

// Another handle on the file: while it is open, no other run can open the
// file alone, which is how they tell it from a leftover.
int claim(int fd) {
  HANDLE h = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle_of(fd), GetCurrentProcess(), &h, 0,
                       FALSE, DUPLICATE_SAME_ACCESS))
    return -1;
  int k = claims.keep(h);
  if (k < 0) CloseHandle(h);
  return k;
}

void release(int claim) {
  HANDLE h = claims.take(claim);
  if (h) CloseHandle(h);
}

int put_in_place(int, const std::string& temporary_path, const std::string&,
                 const std::string& final_path, bool, int claim) {
  const std::wstring final_name = wide(final_path);
  // Without a claim, the closed file is opened again for the same steps.
  HANDLE h = claims.get(claim), opened = nullptr;
  if (!h) {
    opened = CreateFileW(wide(temporary_path).c_str(), DELETE | FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return errno_of(GetLastError());
    h = opened;
  }
  DWORD error = set_removed_on_close(h, false) ? 0 : GetLastError();
  if (error == 0) error = rename_over(h, final_name);
  if (opened) CloseHandle(opened);
  if (error == ERROR_ACCESS_DENIED && open_elsewhere(final_name)) return EBUSY;
  return error == 0 ? 0 : errno_of(error);
}

void remove(int, const std::string& temporary_path, int claim) {
  // Through the claim it is this file, whatever its name now; it goes
  // when the claim is released.
  HANDLE h = claims.get(claim);
  if (!h || !set_removed_on_close(h, true)) DeleteFileW(wide(temporary_path).c_str());
}

void remove_leftovers(int, const std::string& final_path, const std::string& final_name) {
  const std::wstring folder = wide(directory_of(final_path));
  for (int k = 0; k < kTemporarySlots; ++k)
    remove_if_left_over(folder + L"\\" + wide(temporary_name_for(final_name, k)));
}

// A mutex named after the folder's identity, seen by every session; one
// that its holder left by ending is taken over.
int lock_folder(int, const FileIdentity& id) {
  if (id.device == 0 && id.inode == 0) return -1;
  wchar_t name[80];
  swprintf(name, sizeof name / sizeof name[0], L"Global\\topoconv-folder-%016llx-%016llx",
           static_cast<unsigned long long>(id.device),
           static_cast<unsigned long long>(id.inode));
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
  if (!mutex) return -1;
  DWORD waited = WaitForSingleObject(mutex, INFINITE);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    CloseHandle(mutex);
    return -1;
  }
  int k = locks.keep(mutex);
  if (k < 0) {
    ReleaseMutex(mutex);
    CloseHandle(mutex);
  }
  return k;
}

void unlock_folder(int lock) {
  HANDLE mutex = locks.take(lock);
  if (!mutex) return;
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}

// The :: is needed: a bare reason would find this function itself and recurse without end.
std::string reason(int error) { return ::reason(error); }

}  // namespace files_system
