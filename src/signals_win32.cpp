#include "signals.h"

#include <io.h>
#include <windows.h>

#include <string>

namespace exit_guard {
namespace {

// The console's control events (Ctrl-C, Ctrl-Break, the window closed)
// come on a thread of their own, which takes this lock before it undoes
// anything: a step that holds it back holds the lock.
struct Lock {
  CRITICAL_SECTION section;
  Lock() { InitializeCriticalSection(&section); }
};
Lock& lock() {
  static Lock l;
  return l;
}
thread_local int deferred_depth = 0;

bool terminal_held = false;
DWORD terminal_mode = 0;

struct HeldFile {
  bool held = false;
  std::wstring name;  // remove it, or else
  int fd_to_empty = -1;  // cut this open file
};
constexpr int kFiles = 4;
HeldFile held_files[kFiles];
std::string message;
std::string progress_erase;

std::wstring wide(const char* text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring w(n > 0 ? static_cast<std::size_t>(n) : 0, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text, -1, &w[0], n);
  if (!w.empty()) w.pop_back();
  return w;
}

void undo() {
  if (terminal_held)
    SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), terminal_mode);
  terminal_held = false;
  for (HeldFile& f : held_files) {
    if (!f.held) continue;
    if (f.fd_to_empty < 0) {
      if (!f.name.empty()) DeleteFileW(f.name.c_str());
    } else {
      _chsize_s(f.fd_to_empty, 0);
    }
    f.held = false;
  }
  if (!message.empty()) {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD written = 0;
    if (!progress_erase.empty())
      WriteFile(err, progress_erase.data(), static_cast<DWORD>(progress_erase.size()),
                &written, nullptr);
    WriteFile(err, message.data(), static_cast<DWORD>(message.size()), &written,
              nullptr);
  }
}

BOOL WINAPI on_control(DWORD event) {
  // After any step that holds the ending back, and for good.
  EnterCriticalSection(&lock().section);
  undo();
  // As a shell reports the signals elsewhere: 130 for Ctrl-C or Ctrl-Break,
  // 129 for a console closed, a user logged off or the system shut down.
  ExitProcess(event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? 130 : 129);
  return TRUE;
}

}  // namespace

void ignore_write_signals() {
  // No signal comes from a write here; the console's events end the run
  // through the guard from the start.
  SetConsoleCtrlHandler(on_control, TRUE);
}

void hold_until_exit() { EnterCriticalSection(&lock().section); }

Deferred::Deferred() {
  if (deferred_depth++ == 0) EnterCriticalSection(&lock().section);
}

Deferred::~Deferred() {
  if (--deferred_depth == 0) LeaveCriticalSection(&lock().section);
}

bool hold_terminal(int, bool one_key) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (!GetConsoleMode(in, &mode)) return false;
  Deferred d;
  terminal_mode = mode;
  terminal_held = true;
  // One key at a time, unseen; Ctrl-C still comes as an event.
  if (one_key) SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT));
  return true;
}

void release_terminal() {
  Deferred d;
  if (terminal_held) SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), terminal_mode);
  terminal_held = false;
}

namespace {

int hold_file(const char* name, int fd_to_empty) {
  Deferred d;
  for (int k = 0; k < kFiles; ++k) {
    HeldFile& f = held_files[k];
    if (f.held) continue;
    f.name = name ? wide(name) : std::wstring();
    f.fd_to_empty = fd_to_empty;
    f.held = true;
    return k;
  }
  return -1;
}

}  // namespace

int hold_file_to_remove(int, const char* name) { return hold_file(name ? name : "", -1); }

bool name_file_to_remove(int handle, const char* name) {
  if (handle < 0 || handle >= kFiles) return false;
  Deferred d;
  held_files[handle].name = wide(name);
  return true;
}

int hold_file_to_empty(int fd) { return hold_file(nullptr, fd); }

void release_file(int handle) {
  if (handle < 0 || handle >= kFiles) return;
  Deferred d;
  held_files[handle].held = false;
  held_files[handle].name.clear();
  held_files[handle].fd_to_empty = -1;
}

void set_ending_message(const std::string& line) {
  Deferred d;
  message = line;
}

void set_progress_erase(const std::string& bytes) {
  Deferred d;
  progress_erase = bytes;
}

}  // namespace exit_guard
