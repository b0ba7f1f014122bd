// Runs the built program with arguments and collects what it writes to
// standard output and standard error, each a pipe, a file or a terminal.
#ifndef TOPOCONV_RUN_PROGRAM_H
#define TOPOCONV_RUN_PROGRAM_H

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

struct Ran {
  int status = -1;  ///< exit status, or 128 + signal
  std::string out;  ///< what a pipe or terminal on standard output got
  std::string err;
  std::string first_err_line() const { return err.substr(0, err.find('\n')); }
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
  std::string stdin_path = "/dev/null";
  Stream out = Stream::pipe();
  Stream err = Stream::pipe();
};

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
  int in = ::open(l.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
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
  int wstatus = 0;
  if (waitpid(pid, &wstatus, 0) == pid)
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus)
                                  : 128 + WTERMSIG(wstatus);
  return r;
}

#endif  // TOPOCONV_RUN_PROGRAM_H
