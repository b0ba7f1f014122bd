// The console's text and number handling, the same on every system.
#include "console.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

namespace {

// Writes the dialogue's text and messages and reads its answers, through the streams given to the
// constructor. Output methods first call end_progress, so that a progress line drawn on the error
// stream is erased before other text appears. Reads flush out_ first, which shows a prompt that
// has no newline. number builds on answer and one_number, while line and wait_key turn to the
// terminal functions when these can serve and otherwise read in_ plainly.
bool is_blank(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

}  // namespace

bool could_start_number(int c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Keeps references, so the three streams must outlive the console.
Console::Console(std::istream& in, std::ostream& out, std::ostream& err,
                 int key_fd)
    : in_(in), out_(out), err_(err), key_fd_(key_fd) {}

void Console::text(const std::string& s) {
  end_progress();
  out_ << s;
  if (s.find('\n') != std::string::npos) out_.flush();
}

void Console::end_line() {
  end_progress();
  out_ << '\n' << std::flush;
}

void Console::integer(long value) {
  end_progress();
  out_ << value;
}

// Six digits hide the float's rounding: 0.3048f, widened to about 0.304800004, shows as 0.3048.
void Console::real(float value) { print("%g", static_cast<double>(value)); }

void Console::print(const char* format, ...) {
  end_progress();
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf uses up args, so a second pass needs its own copy.
  va_copy(again, args);
  char small[128];
  int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  // n leaves out the closing zero byte: 127 characters fit in small, 128 do not and are formatted
  // again into 129 bytes. A negative n, a failed conversion, writes nothing.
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
  end_progress();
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

void Console::progress(const std::string& text) {
  out_.flush();
  // Draws straight over the previous line; ending it first would only blank it in between.
  draw_progress("topoconv: " + text);
  progress_shown_ = true;
}

void Console::end_progress() {
  if (!progress_shown_) return;
  draw_progress("");
  progress_shown_ = false;
}

bool one_number(const std::string& text, float& value, std::string& number) {
  std::size_t start = 0;
  while (start < text.size() && is_blank(static_cast<unsigned char>(text[start])))
    ++start;
  const char* begin = text.c_str() + start;
  char* end = nullptr;
  float parsed = std::strtof(begin, &end);
  if (end == begin) return false;
  // Cut short, "0,3048" or "2.5 m" would be taken as 0 or 2.5 without a
  // word; a NUL inside the text counts as text too.
  for (std::size_t i = static_cast<std::size_t>(end - text.c_str());
       i < text.size(); ++i)
    if (!is_blank(static_cast<unsigned char>(text[i]))) return false;
  // Stored only on success, so a refused text leaves both results untouched.
  value = parsed;
  number.assign(begin, static_cast<std::size_t>(end - begin));
  return true;
}

bool Console::answer(std::string& text) {
  out_.flush();
  int c;
  while ((c = in_.get()) != EOF && is_blank(c)) {
  }
  if (c == EOF) return false;
  // Blanks at the end stay in text, the CR of a CR LF included; one_number accepts them.
  text.assign(1, static_cast<char>(c));
  while ((c = in_.get()) != EOF && c != '\n') text += static_cast<char>(c);
  return true;
}

Console::Read Console::number(float& value, std::string& text) {
  std::string line;
  if (!answer(line)) return Read::kEnd;
  // The bad line is already consumed, so the caller can ask again.
  return one_number(line, value, text) ? Read::kOk : Read::kNoNumber;
}

bool Console::line(std::string& s) {
  out_.flush();
  int edited = terminal_line(s);
  // 1 is a line and 0 the end of input; -1 falls through to the plain read.
  if (edited >= 0) return edited == 1;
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
  // With "\n2.5" the newline is dropped as the key; with "2.5" nothing is, and the number stays
  // whole.
  if (c != EOF && !could_start_number(c)) in_.get();
}
