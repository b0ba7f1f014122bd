#include "console.h"

#include <termios.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "signals.h"

namespace {

// Puts the terminal back on every way out of a key wait, a signal included.
class RawMode {
 public:
  explicit RawMode(int fd) {
    struct termios saved;
    if (tcgetattr(fd, &saved) != 0) return;
    struct termios raw = saved;
    // One byte at a time, as soon as it is typed, not shown; Ctrl-C and
    // the other signal keys keep working.
    raw.c_lflag &= ~(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    exit_guard::hold_terminal(fd, saved);
    active_ = true;
    if (tcsetattr(fd, TCSANOW, &raw) != 0) exit_guard::release_terminal();
  }
  ~RawMode() {
    if (active_) exit_guard::release_terminal();
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

 private:
  bool active_ = false;
};

bool could_start_number(int c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool is_blank(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

}  // namespace

Console::Console(std::istream& in, std::ostream& out, std::ostream& err,
                 int key_fd)
    : in_(in), out_(out), err_(err), key_fd_(key_fd) {}

Console& Console::standard() {
  static Console console(std::cin, std::cout, std::cerr,
                         isatty(STDIN_FILENO) ? STDIN_FILENO : -1);
  return console;
}

void Console::text(const std::string& s) {
  out_ << s;
  if (s.find('\n') != std::string::npos) out_.flush();
}

void Console::end_line() { out_ << '\n' << std::flush; }

void Console::integer(long value) { out_ << value; }

void Console::real(float value) { print("%g", static_cast<double>(value)); }

void Console::print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  char small[128];
  int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n >= static_cast<int>(sizeof small)) {
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), format, again);
    out_.write(big.data(), n);
  } else if (n > 0) {
    out_.write(small, n);
  }
  va_end(again);
  if (std::strchr(format, '\n')) out_.flush();
}

std::ostream& Console::err() {
  out_.flush();
  return err_;
}

std::string Console::message_line(const std::string& subject,
                                  const std::string& problem) {
  return "topoconv: " + subject + ": " + problem + "\n";
}

void Console::message(const std::string& subject, const std::string& problem) {
  err() << message_line(subject, problem) << std::flush;
}

void Console::message(const std::string& text) {
  err() << "topoconv: " << text << std::endl;
}

Console::Read Console::number(float& value, std::string& text) {
  out_.flush();
  int c;
  while ((c = in_.get()) != EOF && is_blank(c)) {
  }
  if (c == EOF) return Read::kEnd;
  std::string rest(1, static_cast<char>(c));
  while ((c = in_.get()) != EOF && c != '\n') rest += static_cast<char>(c);
  char* end = nullptr;
  float parsed = std::strtof(rest.c_str(), &end);
  std::size_t length = static_cast<std::size_t>(end - rest.c_str());
  if (length == 0) return Read::kNoNumber;
  // Cut short, "0,3048" or "2.5 m" would be taken as 0 or 2.5 without a
  // word; a NUL inside the line counts as text too.
  for (std::size_t i = length; i < rest.size(); ++i)
    if (!is_blank(static_cast<unsigned char>(rest[i]))) return Read::kNoNumber;
  value = parsed;
  text.assign(rest, 0, length);
  return Read::kOk;
}

bool Console::line(std::string& s) {
  out_.flush();
  s.clear();
  int c = in_.get();
  if (c == EOF) return false;
  while (c != EOF && c != '\n') {
    s += static_cast<char>(c);
    c = in_.get();
  }
  // Answers written on a system that ends lines with CR LF.
  if (!s.empty() && s.back() == '\r') s.pop_back();
  return true;
}

void Console::wait_key() {
  out_.flush();
  if (key_fd_ >= 0) {
    wait_terminal_key();
    return;
  }
  // A script has no keyboard: a key press is taken only if the next
  // character cannot be the start of the scale factor.
  int c = in_.peek();
  if (c != EOF && !could_start_number(c)) in_.get();
}

void Console::wait_terminal_key() {
  RawMode raw(key_fd_);
  in_.get();
}
