// Runs a program on a pseudo-terminal of its own, as a user at a terminal
// would: it is the session leader, the terminal is its controlling terminal
// and its standard input, output and error. The test types keys into the
// terminal, reads what the program shows and looks at the terminal's
// settings from a descriptor of its own on the terminal.
#ifndef TOPOCONV_PTY_SESSION_H
#define TOPOCONV_PTY_SESSION_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

class PtySession {
 public:
  static constexpr int kTimeoutMs = 20000;

  enum class Run {
    kSessionLeader,  // the program leads the terminal's session
    // As a job control shell runs it: in a process group of its own in
    // the foreground, under a session leader that waits for it, so that
    // SIGTSTP stops it (a group with no such parent is not stopped).
    kJob,
  };

  /// Starts `program` in `dir` on a new terminal set to `settings`. With
  /// ignore_hangup the program starts with SIGHUP ignored, as under nohup.
  PtySession(const std::string& program, const std::string& dir,
             const termios& settings, bool ignore_hangup = false,
             Run run = Run::kSessionLeader) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
      throw std::runtime_error("no pseudo-terminal");
    std::string slave_name = ptsname(master_);
    slave_ = open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0 || tcsetattr(slave_, TCSANOW, &settings) != 0)
      throw std::runtime_error("cannot set up " + slave_name);
    int reports[2] = {-1, -1};
    if (run == Run::kJob && pipe2(reports, O_CLOEXEC) != 0)
      throw std::runtime_error("cannot make a pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("cannot fork");
    if (pid_ == 0) {
      // Opening the terminal as a new session's leader makes it the
      // controlling terminal, so its keys send signals to this process.
      setsid();
      int fd = open(slave_name.c_str(), O_RDWR);
      if (fd < 0) _exit(126);
      if (run == Run::kJob) lead_job(fd, reports[1]);
      dup2(fd, 0);
      dup2(fd, 1);
      dup2(fd, 2);
      if (fd > 2) close(fd);
      if (chdir(dir.c_str()) != 0) _exit(126);
      signal(SIGHUP, ignore_hangup ? SIG_IGN : SIG_DFL);
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    program_ = pid_;
    if (run == Run::kJob) {
      close(reports[1]);
      reports_ = reports[0];
      if (!report(&program_, sizeof program_)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        throw std::runtime_error("the job did not start");
      }
    }
  }

  ~PtySession() {
    if (pid_ > 0 && !exited_) {
      kill(program_, SIGKILL);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
    if (reports_ >= 0) close(reports_);
  }

  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  /// Keys as the terminal gets them, control characters included.
  void type(const std::string& keys) {
    if (write(master_, keys.data(), keys.size()) !=
        static_cast<ssize_t>(keys.size()))
      throw std::runtime_error("cannot type into the terminal");
  }

  /// Reads the screen until `text` shows after position `from`; the
  /// position just past it, or npos when it did not show in time.
  std::size_t wait_for(const std::string& text, std::size_t from = 0) {
    auto deadline = clock::now() + std::chrono::milliseconds(kTimeoutMs);
    for (;;) {
      std::size_t at = screen_.find(text, from);
      if (at != std::string::npos) return at + text.size();
      if (clock::now() > deadline) return std::string::npos;
      read_some(100);
    }
  }

  /// Waits until the terminal's settings satisfy `ready`.
  template <typename Predicate>
  bool wait_for_settings(Predicate ready) {
    auto deadline = clock::now() + std::chrono::milliseconds(kTimeoutMs);
    while (clock::now() < deadline) {
      if (ready(settings())) return true;
      read_some(10);
    }
    return false;
  }

  termios settings() const {
    termios t;
    std::memset(&t, 0, sizeof t);
    if (tcgetattr(slave_, &t) != 0)
      throw std::runtime_error("cannot read the terminal's settings");
    return t;
  }

  /// Sets the terminal as another program on it would, a shell say.
  void set_settings(const termios& t) {
    if (tcsetattr(slave_, TCSANOW, &t) != 0)
      throw std::runtime_error("cannot set the terminal's settings");
  }

  void send_signal(int sig) { kill(program_, sig); }

  /// Run as a job: whether it stopped in time, as its shell learns it.
  bool wait_stopped() {
    char stopped;
    return report(&stopped, 1);
  }

  /// Closes the terminal's other end, as when a terminal window closes.
  void hang_up() {
    close(master_);
    master_ = -1;
  }

  /// The wait status, or -1 if the program did not end in time.
  int wait_exit() {
    auto deadline = clock::now() + std::chrono::milliseconds(kTimeoutMs);
    while (clock::now() < deadline) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        while (read_some(0)) {
        }
        return status;
      }
      if (!read_some(20)) usleep(20000);
    }
    return -1;
  }

  /// Everything the program has shown, echoes included.
  const std::string& screen() const { return screen_; }

 private:
  using clock = std::chrono::steady_clock;

  // The session leader of a job: it forks the program into a foreground
  // group of its own, where the program goes on from the return, then
  // reports its process id and each stop, and ends as the program ends.
  static void lead_job(int terminal, int reports) {
    pid_t job = fork();
    if (job < 0) _exit(126);
    if (job == 0) {
      setpgid(0, 0);
      signal(SIGTTOU, SIG_IGN);  // a group not yet in the foreground
      tcsetpgrp(terminal, getpid());
      signal(SIGTTOU, SIG_DFL);
      return;
    }
    setpgid(job, job);
    if (write(reports, &job, sizeof job) != sizeof job) _exit(126);
    for (;;) {
      int status;
      if (waitpid(job, &status, WUNTRACED) != job) _exit(126);
      if (WIFSTOPPED(status)) {
        if (write(reports, "s", 1) != 1) _exit(126);
        continue;
      }
      if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
      signal(WTERMSIG(status), SIG_DFL);
      raise(WTERMSIG(status));
      _exit(126);
    }
  }

  // Reads n bytes the job's session leader reports, in time.
  bool report(void* into, std::size_t n) {
    pollfd p = {reports_, POLLIN, 0};
    return reports_ >= 0 && poll(&p, 1, kTimeoutMs) > 0 &&
           read(reports_, into, n) == static_cast<ssize_t>(n);
  }

  bool read_some(int timeout_ms) {
    if (master_ < 0) return false;
    pollfd p = {master_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0 || !(p.revents & POLLIN)) return false;
    char buffer[4096];
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;
    screen_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;      // the child that wait_exit waits for
  pid_t program_ = -1;  // the program, which signals go to
  int reports_ = -1;
  bool exited_ = false;
  std::string screen_;
};

#endif  // TOPOCONV_PTY_SESSION_H
