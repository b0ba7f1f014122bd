#include "console.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <iostream>
#include <streambuf>

#include "signals.h"

namespace {

std::string utf8(const wchar_t* text, int n) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, n, nullptr, 0, nullptr, nullptr);
  std::string s(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
  if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text, n, &s[0], size, nullptr, nullptr);
  return s;
}

HANDLE console_input() { return GetStdHandle(STD_INPUT_HANDLE); }

// The console read a line at a time, as the console edits it (with its own
// echo and Backspace), in wide characters turned into UTF-8, so that names
// beyond ASCII reach the program as they were typed.
class ConsoleInput : public std::streambuf {
 protected:
  int_type underflow() override {
    wchar_t wide[4096];
    DWORD got = 0;
    if (!ReadConsoleW(console_input(), wide, 4096, &got, nullptr) || got == 0)
      return traits_type::eof();
    // Ctrl-Z at the start of a line ends the input, as the console's own
    // programs take it.
    if (wide[0] == 0x1A) return traits_type::eof();
    line_ = utf8(wide, static_cast<int>(got));
    setg(&line_[0], &line_[0], &line_[0] + line_.size());
    return traits_type::to_int_type(line_[0]);
  }

 private:
  std::string line_;
};

// How long a paste's next key may take: a console paste comes as one burst
// of key events, two keys a person presses are tens of milliseconds apart.
constexpr DWORD kPasteMs = 5;

bool is_modifier(WORD key) {
  switch (key) {
    case VK_SHIFT: case VK_CONTROL: case VK_MENU: case VK_CAPITAL:
    case VK_LWIN: case VK_RWIN: case VK_NUMLOCK: case VK_SCROLL:
    case VK_LSHIFT: case VK_RSHIFT: case VK_LCONTROL: case VK_RCONTROL:
    case VK_LMENU: case VK_RMENU:
      return true;
    default:
      return false;
  }
}

// The next record that presses a key other than a modifier, without
// taking it; false where none is waiting.
bool next_key(INPUT_RECORD& key, DWORD& waiting) {
  INPUT_RECORD records[64];
  DWORD n = 0;
  if (!PeekConsoleInputW(console_input(), records, 64, &n)) return false;
  waiting = n;
  for (DWORD i = 0; i < n; ++i) {
    const KEY_EVENT_RECORD& k = records[i].Event.KeyEvent;
    if (records[i].EventType == KEY_EVENT && k.bKeyDown && !is_modifier(k.wVirtualKeyCode)) {
      key = records[i];
      return true;
    }
  }
  return false;
}

}  // namespace

bool Console::is_terminal(int fd) {
  DWORD mode = 0;
  return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &mode) != 0;
}

// Every console redraws the line from its start and blanks: escape
// sequences show as text where virtual-terminal processing is off, and
// Wine's console accepts that mode and shows them all the same.
bool Console::can_show_progress(int fd) { return is_terminal(fd); }

void Console::draw_progress(const std::string& line) {
  // Blank to the last column but one: writing the last one moves on to the
  // next line.
  CONSOLE_SCREEN_BUFFER_INFO screen;
  int columns = GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &screen)
                    ? screen.dwSize.X
                    : 80;
  const std::string erase = "\r" + std::string(columns > 1 ? columns - 1 : 0, ' ') + "\r";
  // Drawn and recorded together: Ctrl-C's handler, on a thread of its own,
  // never writes its message between the two.
  exit_guard::Deferred step;
  err_ << erase + line << std::flush;
  exit_guard::set_progress_erase(line.empty() ? "" : erase);
}

std::vector<std::string> Console::arguments(int, char**) {
  // The wide command line: names beyond the code page arrive whole.
  std::vector<std::string> args;
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  for (int i = 1; wide && i < n; ++i) args.push_back(utf8(wide[i], -1).c_str());
  if (wide) LocalFree(wide);
  return args;
}

Console& Console::standard() {
  static Console console = [] {
    DWORD mode = 0;
    // The dialogue's text is UTF-8, as the names in it are.
    if (GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode)) SetConsoleOutputCP(CP_UTF8);
    if (!GetConsoleMode(console_input(), &mode)) {
      // Answers from a pipe or a file, byte for byte as elsewhere.
      _setmode(_fileno(stdin), _O_BINARY);
      return Console(std::cin, std::cout, std::cerr);
    }
    static ConsoleInput terminal;
    static std::istream in(&terminal);
    return Console(in, std::cout, std::cerr, 0);
  }();
  return console;
}

int Console::terminal_line(std::string&) { return -1; }

void Console::wait_terminal_key() {
  exit_guard::hold_terminal(key_fd_, true);
  INPUT_RECORD key;
  DWORD waiting = 0;
  for (;;) {
    if (!next_key(key, waiting)) {
      // Nothing yet: wait for the next event, whatever it is.
      if (WaitForSingleObject(console_input(), INFINITE) != WAIT_OBJECT_0) break;
      DWORD n = 0;
      if (!GetNumberOfConsoleInputEvents(console_input(), &n)) break;
      if (n > 0 && !next_key(key, waiting)) {
        // Only key releases, the mouse and the like: dropped.
        INPUT_RECORD dropped[64];
        ReadConsoleInputW(console_input(), dropped, n < 64 ? n : 64, &n);
        continue;
      }
      if (n == 0) continue;
    }
    // Answers pasted in one go that begin with the scale factor keep its
    // first character, as on a pipe.
    wchar_t c = key.Event.KeyEvent.uChar.UnicodeChar;
    if (c < 0x80 && could_start_number(static_cast<int>(c))) {
      Sleep(kPasteMs);
      DWORD now = 0;
      if (GetNumberOfConsoleInputEvents(console_input(), &now) && now > waiting) break;
      if (waiting > 2) break;
    }
    // The key taken whole: its records up to it, and the second half of
    // a character beyond the basic plane.
    INPUT_RECORD taken;
    DWORD n = 0;
    do {
      if (!ReadConsoleInputW(console_input(), &taken, 1, &n) || n == 0) break;
    } while (!(taken.EventType == KEY_EVENT && taken.Event.KeyEvent.bKeyDown &&
               !is_modifier(taken.Event.KeyEvent.wVirtualKeyCode)));
    if (c >= 0xD800 && c <= 0xDBFF && next_key(key, waiting))
      ReadConsoleInputW(console_input(), &taken, 1, &n);
    break;
  }
  exit_guard::release_terminal();
}
