#include "console.h"

#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "signals.h"

#ifdef TOPOCONV_LIBEDIT
#include <dlfcn.h>
#include <editline/readline.h>
#endif

namespace {

// A terminal read one byte at a time: nothing typed ahead is taken from
// the terminal before it is asked for, so the key wait and the line editor,
// which read the terminal itself, find it there.
class TerminalInput : public std::streambuf {
 public:
  explicit TerminalInput(int fd) : fd_(fd) {}

 protected:
  int_type underflow() override {
    for (;;) {
      ssize_t n = ::read(fd_, &byte_, 1);
      if (n == 1) {
        setg(&byte_, &byte_, &byte_ + 1);
        return traits_type::to_int_type(byte_);
      }
      if (n < 0 && errno == EINTR) continue;
      return traits_type::eof();
    }
  }

 private:
  int fd_;
  char byte_ = 0;
};

#ifdef TOPOCONV_LIBEDIT
bool editor_ready();
#endif

// How long the rest of a key may take after its first byte: a terminal
// sends a key's bytes at once, a person types the next key much later.
constexpr int kRestOfKeyMs = 100;
// A paste reaches the terminal in one write, so its second byte is there
// at once (a 9600 baud line brings one a millisecond); two keys a person
// presses, even together, are tens of milliseconds apart.
constexpr int kPasteMs = 5;

// Puts the terminal back on every way out of a key wait, a signal included.
class RawMode {
 public:
  explicit RawMode(int fd) : active_(exit_guard::hold_terminal(fd, true)) {}
  ~RawMode() {
    if (active_) exit_guard::release_terminal();
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

 private:
  bool active_ = false;
};



}  // namespace


bool Console::is_terminal(int fd) { return isatty(fd) != 0; }

bool Console::can_show_progress(int fd) { return is_terminal(fd); }

void Console::draw_progress(const std::string& line) {
  err_ << '\r' << line << "\033[K" << std::flush;
  exit_guard::set_progress_erase(line.empty() ? "" : "\r\033[K");
}

std::vector<std::string> Console::arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

Console& Console::standard() {
  static Console console = [] {
    if (!isatty(STDIN_FILENO)) return Console(std::cin, std::cout, std::cerr);
    static TerminalInput terminal(STDIN_FILENO);
    static std::istream in(&terminal);
    return Console(in, std::cout, std::cerr, STDIN_FILENO);
  }();
  return console;
}














int Console::terminal_line(std::string& s) {
#ifdef TOPOCONV_LIBEDIT
  // libedit reads the process's standard input and echoes on its standard
  // output, which must then be the terminal, as the kernel's echo is.
  if (key_fd_ == STDIN_FILENO && isatty(STDOUT_FILENO) && in_.good() &&
      in_.rdbuf()->in_avail() <= 0 && editor_ready()) {
    // A line typed ahead in full, or an end of input, has been edited by
    // the terminal already; in the editor's mode an end of input typed
    // before it would read as a zero byte.
    pollfd ahead = {key_fd_, POLLIN, 0};
    if (poll(&ahead, 1, 0) == 0) return edited_line(s) ? 1 : 0;
  }
#else
  (void)s;
#endif
  return -1;
}

int Console::rest_of_key() {
  if (in_.rdbuf()->in_avail() <= 0) {
    pollfd p = {key_fd_, POLLIN, 0};
    if (poll(&p, 1, kRestOfKeyMs) <= 0) return -1;
  }
  return in_.get();
}

void Console::wait_terminal_key() {
  RawMode raw(key_fd_);
  // Answers pasted in one go that begin with the scale factor keep its
  // first character, as on a pipe.
  int c = in_.peek();
  if (could_start_number(c)) {
    pollfd p = {key_fd_, POLLIN, 0};
    if (poll(&p, 1, kPasteMs) > 0) return;
  }
  c = in_.get();
  if (c == 0x1B) {
    c = rest_of_key();
    if (c == '[') {
      // Parameters and intermediates up to a final byte; the Linux
      // console's F1 to F5 add one more '['.
      c = rest_of_key();
      if (c == '[') c = rest_of_key();
      for (int n = 0; c >= 0x20 && c < 0x40 && n < 32; ++n) c = rest_of_key();
      return;
    }
    if (c == 'O') {
      rest_of_key();
      return;
    }
    // Otherwise Escape and a key held with Alt, or Escape alone.
  }
  // The continuation bytes a UTF-8 lead byte announces.
  int more = c >= 0xF0 && c <= 0xF7 ? 3 : c >= 0xE0 && c <= 0xEF ? 2
             : c >= 0xC0 && c <= 0xDF ? 1 : 0;
  for (; more > 0; --more) {
    c = rest_of_key();
    if ((c & 0xC0) != 0x80) return;
  }
}

#ifdef TOPOCONV_LIBEDIT
namespace {

// libedit is loaded when a prompt is first edited: loaded with the
// program, it and the libraries it needs would slow every run, a
// script's included.
struct LineEditor {
  decltype(&::readline) read_line = nullptr;
  decltype(&::add_history) remember = nullptr;
  decltype(&::rl_initialize) initialize = nullptr;
  decltype(&::using_history) start_history = nullptr;
  decltype(&::rl_filename_completion_function) complete_file = nullptr;
  decltype(&::rl_completion_matches) matches = nullptr;
  int* catch_signals = nullptr;
  int* completion_append_character = nullptr;
  FILE** instream = nullptr;
  FILE** outstream = nullptr;
  rl_compentry_func_t** entry_function = nullptr;
  rl_completion_func_t** attempted_function = nullptr;
  const char** word_breaks = nullptr;
};

const LineEditor* line_editor();

// The home directory that "~/" stands for, as the shell takes it: $HOME
// first (libedit's own expansion looks in the password file only).
const char* home_directory() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  const passwd* user = getpwuid(getuid());
  return user ? user->pw_dir : nullptr;
}

// A file name that completes the one begun; a name begun with "~/" is
// looked for in home_directory() and keeps its "~/".
char* complete_name(const char* begun, int state) noexcept {
  const char* home = begun[0] == '~' && begun[1] == '/' ? home_directory() : nullptr;
  if (!home) return line_editor()->complete_file(begun, state);
  std::string in_home = home + std::string(begun + 1);
  char* found = line_editor()->complete_file(in_home.c_str(), state);
  if (!found) return nullptr;
  std::string name = "~" + std::string(found + std::strlen(home));
  std::free(found);
  return strdup(name.c_str());
}

// The length of the well-formed UTF-8 character at p, or 0 for a control
// character (C1 ones included) or a byte of no character.
int printable_length(const unsigned char* p) {
  if (*p < 0x80) return *p >= 0x20 && *p != 0x7F;
  int n = *p < 0xC2 ? 0 : *p <= 0xDF ? 2 : *p <= 0xEF ? 3 : *p <= 0xF4 ? 4 : 0;
  // The second byte's range: no C1 control, overlong form or surrogate.
  unsigned char low = *p == 0xC2 || *p == 0xE0 ? 0xA0 : *p == 0xF0 ? 0x90 : 0x80;
  unsigned char high = *p == 0xED ? 0x9F : *p == 0xF4 ? 0x8F : 0xBF;
  if (n == 0 || p[1] < low || p[1] > high) return 0;
  for (int i = 2; i < n; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  return n;
}

// name as the list of candidates shows it, in memory from malloc: sent
// raw, a control character could retitle the terminal or clear it, so
// each byte that is no printable character is \xHH.
char* shown(const char* name) {
  char* s = static_cast<char*>(std::malloc(4 * std::strlen(name) + 1));
  if (!s) return nullptr;
  char* out = s;
  for (const auto* p = reinterpret_cast<const unsigned char*>(name); *p;) {
    if (int n = printable_length(p)) {
      std::memcpy(out, p, n);
      out += n;
      p += n;
    } else {
      out += std::sprintf(out, "\\x%02X", *p++);
    }
  }
  *out = '\0';
  return s;
}

// Given this function, libedit inserts what completes the line as it is;
// without it, it adds backslashes before blanks and quotes, which would
// then be part of the name. It lists the candidates after the common
// part, which is what it inserts.
char** complete_line(const char* line, int, int) noexcept {
  char** found = line_editor()->matches(line, complete_name);
  if (found && found[1] && found[2]) {
    for (char** candidate = found + 1; *candidate; ++candidate) {
      char* s = shown(*candidate);
      if (!s) {
        **candidate = '\0';
        continue;
      }
      std::free(*candidate);
      *candidate = s;
    }
  }
  return found;
}

template <typename T>
bool find(void* library, const char* name, T& into) {
  into = reinterpret_cast<T>(dlsym(library, name));
  return into != nullptr;
}

const LineEditor* line_editor() {
  static const LineEditor* const editor = []() -> const LineEditor* {
    void* library = dlopen(TOPOCONV_LIBEDIT_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    static LineEditor e;
    if (!find(library, "readline", e.read_line) ||
        !find(library, "add_history", e.remember) ||
        !find(library, "rl_initialize", e.initialize) ||
        !find(library, "using_history", e.start_history) ||
        !find(library, "rl_catch_signals", e.catch_signals) ||
        !find(library, "rl_completion_append_character",
              e.completion_append_character) ||
        !find(library, "rl_instream", e.instream) ||
        !find(library, "rl_outstream", e.outstream) ||
        !find(library, "rl_filename_completion_function", e.complete_file) ||
        !find(library, "rl_completion_matches", e.matches) ||
        !find(library, "rl_completion_entry_function", e.entry_function) ||
        !find(library, "rl_attempted_completion_function", e.attempted_function) ||
        !find(library, "rl_basic_word_break_characters", e.word_breaks))
      return nullptr;
    // The signal guard puts the terminal back, not libedit's handlers,
    // and a completed name must not end in a blank.
    *e.catch_signals = 0;
    *e.completion_append_character = '\0';
    // The whole line is the name, blanks included.
    *e.word_breaks = "";
    // Where nothing completes, libedit tries its entry function itself.
    *e.attempted_function = complete_line;
    *e.entry_function = complete_name;
    *e.instream = stdin;
    *e.outstream = stdout;
    if (e.initialize() != 0) return nullptr;
    e.start_history();
    return &e;
  }();
  return editor;
}

bool editor_ready() { return line_editor() != nullptr; }

}  // namespace

bool Console::edited_line(std::string& s) {
  bool held = exit_guard::hold_terminal(key_fd_, false);
  const LineEditor& editor = *line_editor();
  char* typed = editor.read_line("");
  if (held) exit_guard::release_terminal();
  if (!typed) return false;
  s = typed;
  std::free(typed);
  if (!s.empty()) editor.remember(s.c_str());
  // As completion takes them: "~/" in home_directory(), "~user/" in that
  // user's home.
  std::size_t slash = s[0] == '~' ? s.find('/') : std::string::npos;
  if (slash != std::string::npos) {
    const passwd* user = slash > 1 ? getpwnam(s.substr(1, slash - 1).c_str()) : nullptr;
    const char* home = slash == 1 ? home_directory() : user ? user->pw_dir : nullptr;
    if (home) s = home + s.substr(slash);
  }
  return true;
}
#endif
