// Runs the built program with arguments and collects what it writes to
// standard output and standard error, each a pipe, a file or a terminal
// (not on Windows).
#ifndef TOPOCONV_RUN_PROGRAM_H
#define TOPOCONV_RUN_PROGRAM_H

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <vector>

/// The device that reads as empty.
#ifdef _WIN32
constexpr const char* kNullDevice = "NUL";
#else
constexpr const char* kNullDevice = "/dev/null";
#endif

/// Text as the program meant it: on Windows the C runtime ends its lines
/// of text in CR LF, read here as LF.
inline std::string text_lines(std::string text) {
#ifdef _WIN32
  std::size_t to = 0;
  for (std::size_t from = 0; from < text.size(); ++from)
    if (!(text[from] == '\r' && from + 1 < text.size() && text[from + 1] == '\n'))
      text[to++] = text[from];
  text.resize(to);
#endif
  return text;
}

struct Ran {
  int status = -1;  ///< exit status, or 128 + signal
  std::string out;  ///< what a pipe or terminal on standard output got
  std::string err;  ///< read as text_lines() reads it
  std::string first_err_line() const { return err.substr(0, err.find('\n')); }
  /// Standard output, when it carries text rather than the raster.
  std::string out_text() const { return text_lines(out); }
};

/// Where a standard stream of the program goes.
struct Stream {
  enum Kind { kPipe, kTerminal, kPath, kClosed } kind = kPipe;
  std::string path;  ///< for kPath
  static Stream pipe() { return {}; }
  static Stream terminal() { return {kTerminal, ""}; }
  static Stream file(const std::string& p) { return {kPath, p}; }
  static Stream closed() { return {kClosed, ""}; }
};

struct Launch {
  std::vector<std::string> args;
  std::string dir = ".";
  std::string stdin_path = kNullDevice;
  /// Bytes piped to standard input in place of stdin_path.
  std::optional<std::string> input;
  Stream out = Stream::pipe();
  Stream err = Stream::pipe();
};

#ifdef _WIN32

namespace run_program_detail {

inline std::wstring wide(const std::string& text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                              nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0)
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &w[0], n);
  return w;
}

/// One argument as CommandLineToArgvW reads it back.
inline std::wstring quoted(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring q = L"\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    for (; i < a.size() && a[i] == L'\\'; ++i) ++backslashes;
    if (i == a.size()) {
      q.append(2 * backslashes, L'\\');
      break;
    }
    q.append(a[i] == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    q.push_back(a[i]);
  }
  return q + L"\"";
}

/// The whole command line of program and args.
inline std::wstring command_line(const std::string& program,
                                 const std::vector<std::string>& args) {
  std::wstring line = quoted(wide(program));
  for (const std::string& a : args) line += L" " + quoted(wide(a));
  return line;
}

/// Reads a pipe to its end on a thread of its own.
inline std::thread drain(HANDLE h, std::string& into) {
  return std::thread([h, &into] {
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0)
      into.append(buffer, got);
    CloseHandle(h);
  });
}

}  // namespace run_program_detail

/// Runs program; a stream that could not be set up gives status -1. A
/// terminal is not one there is here.
inline Ran run_program(const std::string& program, const Launch& l) {
  using namespace run_program_detail;
  Ran r;
  SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
  // The program's ends are inherited, ours are not.
  HANDLE theirs[3] = {nullptr, nullptr, nullptr}, ours[3] = {nullptr, nullptr, nullptr};
  bool ok = true;
  if (l.input) {
    ok = CreatePipe(&theirs[0], &ours[0], &inherited, 0) &&
         SetHandleInformation(ours[0], HANDLE_FLAG_INHERIT, 0);
  } else {
    theirs[0] = CreateFileW(wide(l.stdin_path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            &inherited, OPEN_EXISTING, 0, nullptr);
    ok = theirs[0] != INVALID_HANDLE_VALUE;
  }
  const Stream* streams[2] = {&l.out, &l.err};
  for (int k = 1; k < 3 && ok; ++k) {
    const Stream& s = *streams[k - 1];
    if (s.kind == Stream::kPipe) {
      ok = CreatePipe(&ours[k], &theirs[k], &inherited, 0) &&
           SetHandleInformation(ours[k], HANDLE_FLAG_INHERIT, 0);
    } else if (s.kind == Stream::kPath) {
      theirs[k] = CreateFileW(wide(s.path).c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                              CREATE_ALWAYS, 0, nullptr);
      ok = theirs[k] != INVALID_HANDLE_VALUE;
    } else if (s.kind == Stream::kTerminal) {
      ok = false;
    }
  }
  PROCESS_INFORMATION process = {};
  if (ok) {
    STARTUPINFOW start = {};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = theirs[0];
    start.hStdOutput = theirs[1];
    start.hStdError = theirs[2];
    std::wstring line = command_line(program, l.args);
    ok = CreateProcessW(wide(program).c_str(), &line[0], nullptr, nullptr, TRUE, 0,
                        nullptr, wide(l.dir).c_str(), &start, &process);
  }
  for (HANDLE& h : theirs)
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  std::thread feeder, readers[2];
  if (ok && l.input) {
    HANDLE in = ours[0];
    const std::string bytes = *l.input;
    feeder = std::thread([in, bytes] {
      std::size_t done = 0;
      DWORD n = 0;
      while (done < bytes.size() &&
             WriteFile(in, bytes.data() + done, static_cast<DWORD>(bytes.size() - done),
                       &n, nullptr))
        done += n;
      CloseHandle(in);
    });
  } else if (ours[0]) {
    CloseHandle(ours[0]);
  }
  std::string* text[2] = {&r.out, &r.err};
  for (int k = 1; k < 3; ++k)
    if (ours[k]) readers[k - 1] = drain(ours[k], *text[k - 1]);
  for (std::thread* t : {&feeder, &readers[0], &readers[1]})
    if (t->joinable()) t->join();
  r.err = text_lines(r.err);
  if (!ok) return r;
  DWORD status = 0;
  if (WaitForSingleObject(process.hProcess, 120000) == WAIT_OBJECT_0 &&
      GetExitCodeProcess(process.hProcess, &status))
    r.status = static_cast<int>(status);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return r;
}

#else

namespace run_program_detail {

// Our end and the program's end of one stream; -1 where there is none.
struct Ends {
  int ours = -1, theirs = -1;
  bool ok = true;
};

inline Ends open_stream(const Stream& s) {
  Ends e;
  if (s.kind == Stream::kPipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) e.ok = false;
    else e = {fds[0], fds[1], true};
  } else if (s.kind == Stream::kTerminal) {
    e.ours = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (e.ours < 0 || grantpt(e.ours) != 0 || unlockpt(e.ours) != 0) {
      e.ok = false;
      return e;
    }
    e.theirs = ::open(ptsname(e.ours), O_RDWR | O_NOCTTY | O_CLOEXEC);
    e.ok = e.theirs >= 0;
  } else if (s.kind == Stream::kPath) {
    e.theirs = ::open(s.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    e.ok = e.theirs >= 0;
  }
  return e;
}

}  // namespace run_program_detail

/// Runs program; a stream that could not be set up gives status -1.
inline Ran run_program(const std::string& program, const Launch& l) {
  using namespace run_program_detail;
  Ran r;
  Ends out = open_stream(l.out), err = open_stream(l.err);
  int in = -1, feed = -1;
  if (l.input) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      in = fds[0];
      feed = fds[1];
    }
    // A program that stops reading fails our write, not the test.
    signal(SIGPIPE, SIG_IGN);
  } else {
    in = ::open(l.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (!out.ok || !err.ok || in < 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    // Descriptors 0 to 2 may be where the ends were put: move them first.
    int fds[3] = {fcntl(in, F_DUPFD, 10),
                  out.theirs < 0 ? -1 : fcntl(out.theirs, F_DUPFD, 10),
                  err.theirs < 0 ? -1 : fcntl(err.theirs, F_DUPFD, 10)};
    for (int fd = 0; fd < 3; ++fd) {
      if (fds[fd] < 0) close(fd);
      else dup2(fds[fd], fd);
    }
    if (chdir(l.dir.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    std::vector<std::string> copies = l.args;
    copies.insert(copies.begin(), program);
    for (std::string& a : copies) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(in);
  if (out.theirs >= 0) close(out.theirs);
  if (err.theirs >= 0) close(err.theirs);
  std::thread feeder;
  if (feed >= 0) {
    const std::string bytes = *l.input;
    feeder = std::thread([feed, bytes] {
      for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(feed, bytes.data() + done, bytes.size() - done);
        if (n > 0) done += static_cast<std::size_t>(n);
        else if (errno != EINTR) break;
      }
      close(feed);
    });
  }
  std::string* text[2] = {&r.out, &r.err};
  int ours[2] = {out.ours, err.ours};
  // Both are read as they fill, so that neither can hold the program up;
  // a terminal's reading end reports EIO once the program has gone.
  for (;;) {
    struct pollfd p[2];
    int n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i)
      if (ours[i] >= 0) {
        p[n] = {ours[i], POLLIN, 0};
        which[n++] = i;
      }
    if (n == 0) break;
    if (poll(p, static_cast<nfds_t>(n), 60000) <= 0) break;
    for (int k = 0; k < n; ++k) {
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      ssize_t got = read(p[k].fd, buffer, sizeof buffer);
      if (got > 0) {
        text[which[k]]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(p[k].fd);
        ours[which[k]] = -1;
      }
    }
  }
  for (int fd : ours)
    if (fd >= 0) close(fd);
  if (feeder.joinable()) feeder.join();
  int wstatus = 0;
  if (waitpid(pid, &wstatus, 0) == pid)
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus)
                                  : 128 + WTERMSIG(wstatus);
  return r;
}

#endif  // _WIN32

#endif  // TOPOCONV_RUN_PROGRAM_H
