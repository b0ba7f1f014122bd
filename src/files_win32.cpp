#include "files.h"
#include "files_system.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "signals.h"

namespace {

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

FileIdentity identity_of_handle(HANDLE h, bool& known) {
  BY_HANDLE_FILE_INFORMATION info;
  known = GetFileInformationByHandle(h, &info) != 0;
  if (!known) return {};
  return {info.dwVolumeSerialNumber,
          (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

// The whole path a name leads to, as the system spells it.
std::wstring full_path(const std::wstring& name) {
  DWORD n = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (n == 0) return name;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(name.c_str(), n, &full[0], nullptr);
  full.resize(n);
  return full;
}

bool closed_at_start[3] = {false, false, false};

}  // namespace

bool is_path_separator(char c) { return c == '/' || c == '\\'; }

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

bool InputFile::open(const std::string& name) {
  close();
  problem_.clear();
  if (name.find('\0') != std::string::npos) {
    problem_ = "the name holds a zero byte";
    return false;
  }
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
    problem_ = "it is a device, not a file";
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

std::size_t InputFile::read_some(unsigned char* destination, std::size_t n) {
  int got = _read(fd_, destination, static_cast<unsigned>(std::min<std::size_t>(n, INT_MAX)));
  if (got > 0) return static_cast<std::size_t>(got);
  if (got < 0) error_ = errno;
  failed_ = true;
  return 0;
}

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
    std::int64_t at = offset + static_cast<std::int64_t>(done);
    OVERLAPPED place = {};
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

void InputFile::skip_to(std::int64_t offset) {
  _lseeki64(fd_, offset, SEEK_SET);
  consumed_ = offset;
  pos_ = end_ = 0;
}

// ---------------------------------------------------------------------------
// The output

namespace {

// Until the file is complete, the system removes it when it is closed,
// however the program ends.
bool set_removed_on_close(HANDLE h, bool removed) {
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = removed ? TRUE : FALSE;
  return SetFileInformationByHandle(h, FileDispositionInfo, &disposition,
                                    sizeof disposition) != 0;
}

// A new file beside final, named after it and after the program, that no
// other run can be using; its handle, or INVALID_HANDLE_VALUE with error.
HANDLE create_temporary(const std::wstring& folder, const std::string& name,
                        std::string& temporary, int& error) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = temporary_name_for(name);
    std::wstring path = folder + L"\\" + wide(candidate);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE,
                           FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      temporary = utf8(path);
      return h;
    }
    DWORD e = GetLastError();
    if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) {
      error = errno_of(e);
      return INVALID_HANDLE_VALUE;
    }
  }
  error = EEXIST;
  return INVALID_HANDLE_VALUE;
}

}  // namespace

void OutputFile::close_folder() { folder_fd_ = -1; }

OutputFile::Open OutputFile::open(const std::string& name,
                                  const std::vector<Protected>& keep) {
  reset();
  if (check_name(name) != Open::kOk) return Open::kFailed;
  const std::wstring path = full_path(wide(name));
  WIN32_FILE_ATTRIBUTE_DATA found;
  const bool exists = GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &found) != 0;
  if (!exists) {
    DWORD e = GetLastError();
    if (e != ERROR_FILE_NOT_FOUND) {
      // A device (NUL, CON, COM1) has no attributes, but opens: it is
      // written as it is, as /dev/null is elsewhere.
      HANDLE device = CreateFileW(path.c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
      if (device != INVALID_HANDLE_VALUE && GetFileType(device) == FILE_TYPE_CHAR)
        return start(_open_osfhandle(reinterpret_cast<intptr_t>(device), _O_BINARY),
                     Mode::kStream);
      if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
      return fail(errno_of(e));
    }
  }
  if (exists && (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return fail(EISDIR);
  HANDLE existing = INVALID_HANDLE_VALUE;
  if (exists) {
    existed_ = true;
    // Opening for writing proves that the file may be written, and that no
    // other program holds it, without changing it.
    existing = CreateFileW(path.c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (existing == INVALID_HANDLE_VALUE) {
      int e = errno_of(GetLastError());
      Open result = fail(e);
      problem_ = reason(e);
      return result;
    }
    bool known = false;
    FileIdentity id = identity_of_handle(existing, known);
    if (known && is_protected(id, keep, refused_why_)) {
      CloseHandle(existing);
      return Open::kRefused;
    }
    if (GetFileType(existing) != FILE_TYPE_DISK) {
      // NUL, a console: written as it is.
      return start(_open_osfhandle(reinterpret_cast<intptr_t>(existing), _O_BINARY),
                   Mode::kStream);
    }
  }
  const std::string full = utf8(path);
  final_path_ = full;
  final_name_ = base_of(full);
  const std::wstring folder = wide(directory_of(full));
  FileIdentity folder_id;
  if (identity_of(utf8(folder), folder_id)) destination_ = folder_id;
  // The signal guard holds the temporary file from before it is made,
  // and the run cannot end between the two.
  exit_guard::Deferred deferred;
  held_ = exit_guard::hold_file_to_remove(-1, nullptr);
  int error = 0;
  HANDLE temporary = create_temporary(folder, final_name_, temporary_name_, error);
  if (temporary == INVALID_HANDLE_VALUE) {
    exit_guard::release_file(held_);
    held_ = -1;
    if (!exists) return fail(error);
    // Where nothing can be made beside it, it is written where it is.
    in_place_reason_ =
        "no temporary file can be made beside it (" + std::string(std::strerror(error)) + ")";
    return start(_open_osfhandle(reinterpret_cast<intptr_t>(existing), _O_BINARY),
                 Mode::kInPlace);
  }
  exit_guard::name_file_to_remove(held_, temporary_name_.c_str());
  if (existing != INVALID_HANDLE_VALUE) CloseHandle(existing);
  if (!set_removed_on_close(temporary, true)) {
    // Still removed by the guard, or at the end of a failed run.
  }
  return start(_open_osfhandle(reinterpret_cast<intptr_t>(temporary), _O_BINARY),
               Mode::kReplace);
}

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
  flush();
  for (std::size_t k = 0; k < count && error_ == 0; ++k)
    write_through(static_cast<const unsigned char*>(rows[k]), row_bytes);
}

// ---------------------------------------------------------------------------
// What the output's life asks of the system

namespace files_system {

int empty(int fd) { return _chsize_s(fd, 0); }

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

int keep_when_closed(int fd) {
  return set_removed_on_close(handle_of(fd), false) ? 0 : errno_of(GetLastError());
}

int claim(int) { return -1; }

void release(int) {}

int put_in_place(int, const std::string& temporary_path, const std::string&,
                 const std::string& final_path, bool existed, int) {
  const std::wstring final_name = wide(final_path), temporary = wide(temporary_path);
  // ReplaceFileW gives the new file the older one's ACL, and on Windows
  // its attributes; Wine's leaves those behind, so the new file takes
  // them first. A read-only file never got this far.
  if (existed) {
    constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                            FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    DWORD older = GetFileAttributesW(final_name.c_str());
    if (older != INVALID_FILE_ATTRIBUTES && (older & kKept))
      SetFileAttributesW(temporary.c_str(), older & kKept);
  }
  BOOL moved = existed ? ReplaceFileW(final_name.c_str(), temporary.c_str(), nullptr,
                                      REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)
                       : MoveFileExW(temporary.c_str(), final_name.c_str(),
                                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  return moved ? 0 : errno_of(GetLastError());
}

void remove(int, const std::string& temporary_path, int) {
  DeleteFileW(wide(temporary_path).c_str());
}

void remove_leftovers(int, const std::string&, const std::string&) {}

int lock_folder(int, const FileIdentity&) { return -1; }

void unlock_folder(int) {}

std::string reason(int error) { return ::reason(error); }

}  // namespace files_system
