// The console the dialogue runs on: text out, lines and numbers in, and a
// wait for one key. Everything written shows at once and in order, because
// every kind of output goes through the same stream and reads flush it first.
#ifndef TOPOCONV_CONSOLE_H
#define TOPOCONV_CONSOLE_H

#include <iosfwd>
#include <string>
#include <vector>

/// Whether c may begin a scale factor: a digit, '+', '-' or '.'.
bool could_start_number(int c);

/// Whether text holds one number as strtof reads it with nothing but
/// blanks around it (a zero byte counts as text): value is that number
/// and number its own characters.
bool one_number(const std::string& text, float& value, std::string& number);

class Console {
 public:
  /// A console on the given streams. With a terminal's descriptor as
  /// key_fd, the key wait takes one key press without Enter or echo;
  /// with -1, the streams are a script and the key press is optional.
  Console(std::istream& in, std::ostream& out, std::ostream& err,
          int key_fd = -1);

  /// The process's standard input, output and error.
  static Console& standard();
  /// Whether the process's standard stream fd (0 to 2) is a terminal.
  static bool is_terminal(int fd);
  /// Whether a progress line, redrawn in place, can be shown on the
  /// process's standard stream fd: a terminal or a console.
  static bool can_show_progress(int fd);
  /// The program's arguments, each as UTF-8, argv[0] left out.
  static std::vector<std::string> arguments(int argc, char** argv);

  void text(const std::string& s);
  void end_line();
  void integer(long value);
  /// As C's "%g": six significant digits.
  void real(float value);
  void print(const char* format, ...) __attribute__((format(printf, 2, 3)));

  /// Skips blanks and empty lines and takes the next line whole, without
  /// its newline; false when input has ended first. The answer a number
  /// is read from.
  bool answer(std::string& text);
  enum class Read { kOk, kNoNumber, kEnd };
  /// Skips blanks and empty lines and takes the next line, which must be
  /// one number as strtof reads it with nothing but blanks around it:
  /// value is that number and text its characters. Otherwise kNoNumber,
  /// with the line dropped whole and nothing stored.
  Read number(float& value, std::string& text);
  /// The whole next line without its newline, or its CR LF; false when
  /// input has ended before anything of a line. On the process's terminal,
  /// where the program has its line editor, the line is edited there: Tab
  /// completes the whole line as a file name, Up and Down recall the lines
  /// given so far, and a leading "~/" stands for the home directory and
  /// "~user/" for that user's.
  bool line(std::string& s);
  /// Waits for one key press and drops it: on a terminal, all the bytes
  /// of the key (an escape sequence, a multi-byte character).
  void wait_key();

  /// Where the program's own error messages go; the dialogue so far is
  /// shown first, so that the message follows it.
  std::ostream& err();
  /// "topoconv: SUBJECT: PROBLEM" on its own line of standard error; the
  /// subject is the file or stream that the problem is about.
  void message(const std::string& subject, const std::string& problem);
  /// "topoconv: TEXT", for what concerns no one file.
  void message(const std::string& text);
  /// "topoconv: TEXT" on standard error over the last progress line, for
  /// a terminal: the line is not ended. Any other output erases it first.
  void progress(const std::string& text);
  /// Erases the progress line, if one is shown.
  void end_progress();
  /// The line message(subject, problem) writes, newline included, for a
  /// message that must be ready before it can be shown (in a signal).
  static std::string message_line(const std::string& subject,
                                  const std::string& problem);

 private:
  /// line over standard error's progress line, which an empty line erases,
  /// as the system's terminal or console takes it; the signal guard learns
  /// how to erase what is left.
  void draw_progress(const std::string& line);
  void wait_terminal_key();
  /// The line, edited on the process's terminal where the program can:
  /// 1 when read, 0 at the end of the input, -1 to read it plainly.
  int terminal_line(std::string& s);
  /// The next byte of a key already begun, or -1 when none follows soon.
  int rest_of_key();
  bool edited_line(std::string& s);

  std::istream& in_;
  std::ostream& out_;
  std::ostream& err_;
  int key_fd_;
  bool progress_shown_ = false;
};

#endif  // TOPOCONV_CONSOLE_H
