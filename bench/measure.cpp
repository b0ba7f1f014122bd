// measure: runs one command and prints its wall time, CPU time (user plus
// system) and peak resident memory, taken from the kernel's accounting of
// the child alone.
//
//   measure [--feed TEXT] [--out FILE] [--env NAME=VALUE]... [--cpus LIST]
//           -- COMMAND [ARGS...]
//
// --feed TEXT  the command's standard input is a pipe holding TEXT ("\n" in
//              TEXT stands for a newline); otherwise /dev/null
// --out FILE   the command's standard output goes to FILE, which must not
//              exist yet (a fresh file); otherwise /dev/null
// --env NAME=VALUE   set in the command's environment
// --cpus LIST  the command runs on these CPUs only (numbers separated by
//              commas)
// The last two are done here, not by env or taskset: a launcher's own start
// (close to a millisecond) would be timed with the command.
// Prints "WALL CPU PEAK_KIB STATUS" on standard output.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "measure: %s\n", message.c_str());
  std::exit(2);
}

double seconds(const timeval& t) { return t.tv_sec + t.tv_usec * 1e-6; }

std::string unescape(const char* text) {
  std::string s;
  for (const char* p = text; *p; ++p) {
    if (p[0] == '\\' && p[1] == 'n') {
      s += '\n';
      ++p;
    } else {
      s += *p;
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string feed;
  bool have_feed = false;
  const char* out = nullptr;
  std::vector<std::string> settings;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  bool pinned = false;
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) fail("missing value after " + arg);
    if (arg == "--feed") {
      feed = unescape(argv[++i]);
      have_feed = true;
    } else if (arg == "--out") {
      out = argv[++i];
    } else if (arg == "--env") {
      settings.push_back(argv[++i]);
      if (settings.back().find('=') == std::string::npos)
        fail("--env takes NAME=VALUE, not " + settings.back());
    } else if (arg == "--cpus") {
      std::string list = argv[++i];
      for (std::size_t at = 0; at <= list.size();) {
        std::size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        char* stop = nullptr;
        std::string number = list.substr(at, end - at);
        long cpu = std::strtol(number.c_str(), &stop, 10);
        if (number.empty() || *stop != '\0' || cpu < 0 || cpu >= CPU_SETSIZE)
          fail("--cpus takes CPU numbers separated by commas, not " + list);
        CPU_SET(static_cast<int>(cpu), &cpus);
        at = end + 1;
      }
      pinned = true;
    } else {
      fail("unknown option " + arg);
    }
  }
  if (i >= argc)
    fail("usage: measure [--feed TEXT] [--out FILE] -- COMMAND [ARGS...]");

  int in_fd;
  if (have_feed) {
    int p[2];
    if (pipe(p) != 0) fail(std::string("pipe: ") + std::strerror(errno));
    // The answers are short: they fit the pipe before the command starts.
    if (write(p[1], feed.data(), feed.size()) !=
        static_cast<ssize_t>(feed.size()))
      fail("cannot fill the pipe");
    close(p[1]);
    in_fd = p[0];
  } else {
    in_fd = open("/dev/null", O_RDONLY);
  }
  int out_fd = out ? open(out, O_WRONLY | O_CREAT | O_EXCL, 0666)
                   : open("/dev/null", O_WRONLY);
  if (in_fd < 0 || out_fd < 0)
    fail(std::string(out ? out : "/dev/null") + ": " + std::strerror(errno));

  timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = fork();
  if (pid < 0) fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    close(in_fd);
    close(out_fd);
    for (const std::string& setting : settings) {
      std::size_t eq = setting.find('=');
      setenv(setting.substr(0, eq).c_str(), setting.c_str() + eq + 1, 1);
    }
    if (pinned && sched_setaffinity(0, sizeof cpus, &cpus) != 0) {
      std::fprintf(stderr, "measure: --cpus: %s\n", std::strerror(errno));
      _exit(126);
    }
    execvp(argv[i], argv + i);
    std::fprintf(stderr, "measure: %s: %s\n", argv[i], std::strerror(errno));
    _exit(127);
  }
  close(in_fd);
  close(out_fd);
  int status = 0;
  rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) fail(std::string("wait4: ") + std::strerror(errno));
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  double wall =
      (end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) * 1e-9;
  double cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%.6f %.6f %ld %d\n", wall, cpu, usage.ru_maxrss, code);
  return 0;
}
