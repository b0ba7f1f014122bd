// Preloaded into the program by the fault tests: makes one call of one
// system function wait, so that a signal can be sent at that moment.
//
//   SLOW_CALL=renameat|fchown|lstat   the function
//   SLOW_CALL_NTH=N             which of its calls (default 1)
//   SLOW_CALL_MARK=PATH         made when the call begins to wait
//   SLOW_CALL_MS=MS             how long it waits (default 400)
//
// The wait goes on through the signals that interrupt it; the call itself
// then runs as it would have.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<int> calls{0};

void wait_if_chosen(const char* function) {
  const char* chosen = std::getenv("SLOW_CALL");
  if (!chosen || std::strcmp(chosen, function) != 0) return;
  const char* nth = std::getenv("SLOW_CALL_NTH");
  if (calls.fetch_add(1) + 1 != (nth ? std::atoi(nth) : 1)) return;
  const int saved = errno;
  if (const char* mark = std::getenv("SLOW_CALL_MARK")) {
    int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
  const char* ms = std::getenv("SLOW_CALL_MS");
  long wait = ms ? std::atol(ms) : 400;
  struct timespec left = {wait / 1000, (wait % 1000) * 1000000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  errno = saved;
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  wait_if_chosen("renameat");
  static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  return real(from_dir, from, to_dir, to);
}

extern "C" int fchown(int fd, uid_t owner, gid_t group) {
  wait_if_chosen("fchown");
  static auto real = next<int (*)(int, uid_t, gid_t)>("fchown");
  return real(fd, owner, group);
}

extern "C" int lstat(const char* path, struct stat* st) {
  wait_if_chosen("lstat");
  static auto real = next<int (*)(const char*, struct stat*)>("lstat");
  return real(path, st);
}
