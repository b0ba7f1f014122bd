#include "signals.h"

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace exit_guard {
namespace {

// Every signal whose default action ends the process, that can be caught
// and that is not a fault of the program's own. PIPE and XFSZ are ignored
// for the whole run instead.
std::vector<int> ending_signals() {
  std::vector<int> s = {SIGHUP,  SIGINT,    SIGQUIT, SIGABRT, SIGUSR1,
                        SIGUSR2, SIGALRM,   SIGTERM, SIGVTALRM, SIGPROF,
                        SIGXCPU, SIGTRAP,   SIGSYS};
#ifdef SIGPOLL
  s.push_back(SIGPOLL);
#endif
#ifdef SIGPWR
  s.push_back(SIGPWR);
#endif
#ifdef SIGSTKFLT
  s.push_back(SIGSTKFLT);
#endif
#ifdef SIGRTMIN
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) s.push_back(sig);
#endif
  return s;
}

const std::vector<int>& signals() {
  static const std::vector<int> s = ending_signals();
  return s;
}

// Faults, real or sent, end the process too, but are never held back: a
// fault that is blocked kills the process on the spot.
constexpr int kFaults[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr int kFaultCount = sizeof kFaults / sizeof kFaults[0];

sigset_t signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals()) sigaddset(&set, sig);
  return set;
}

// Read by the handlers; written only while the signals are held back.
volatile sig_atomic_t terminal_held = 0;
int terminal_fd = -1;
struct termios terminal_settings;

// The unfinished output files: the raster and its header.
constexpr int kFiles = 4;
struct HeldFile {
  volatile sig_atomic_t held = 0;
  int dir_fd = -1;     // with name: remove name there
  char name[256] = {};
  int fd_to_empty = -1;  // or cut this open file
};
HeldFile held_files[kFiles];

// A fixed buffer, so that the handler never reads a string being changed.
char message_text[1024];
volatile sig_atomic_t message_length = 0;
char erase_text[64];
volatile sig_atomic_t erase_length = 0;

std::vector<struct sigaction> old_actions;
std::vector<bool> taken_over;
bool installed = false;

struct FaultHandler {
  bool installed = false;
  bool undoes = false;  // the action it replaced ended the process
  struct sigaction old = {};
};
FaultHandler fault_handlers[kFaultCount];

// Serialises the bookkeeping of threads that hold or release (the mapped
// bytes are released by whichever thread turns the last band).
std::mutex bookkeeping;

// Steps under way (the outermost Deferreds, on any thread), and a fault
// sent meanwhile, which waits for the last of them to end: a step is done
// whole or not at all, whichever signal ends the run.
std::atomic<int> steps_under_way{0};
std::atomic<int> waiting_fault{0};
static_assert(std::atomic<int>::is_always_lock_free, "used by the handlers");

void undo() {
  if (terminal_held) {
    tcsetattr(terminal_fd, TCSANOW, &terminal_settings);
    terminal_held = 0;
  }
  for (HeldFile& f : held_files) {
    if (!f.held) continue;
    if (f.dir_fd >= 0) {
      if (f.name[0] != '\0') unlinkat(f.dir_fd, f.name, 0);
    }
    else if (f.fd_to_empty >= 0 && ftruncate(f.fd_to_empty, 0) != 0) {
      // Nothing more can be done on the way out.
    }
    f.held = 0;
  }
  if (message_length > 0) {
    if ((erase_length > 0 &&
         write(STDERR_FILENO, erase_text, static_cast<std::size_t>(erase_length)) < 0) ||
        write(STDERR_FILENO, message_text, static_cast<std::size_t>(message_length)) < 0) {
      // Standard error is gone; the files are dealt with all the same.
    }
    message_length = 0;
  }
}

extern "C" void on_ending_signal(int sig) {
  undo();
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(sig, &fallback, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
}

void restore_at_exit() {
  if (terminal_held) tcsetattr(terminal_fd, TCSANOW, &terminal_settings);
  terminal_held = 0;
}

// The mapped bytes: set before the threads that touch them start, and
// cleared once none touches them any more.
const char* volatile mapped_begin = nullptr;
const char* volatile mapped_end = nullptr;
// Where the thread's run_past_bus_errors goes on after a bus error.
thread_local sigjmp_buf* bus_resume = nullptr;

extern "C" void on_fault(int sig, siginfo_t* info, void*) {
  const char* at = static_cast<const char*>(info->si_addr);
  sigjmp_buf* resume = bus_resume;
  if (sig == SIGBUS && resume && info->si_code > 0 && at >= mapped_begin &&
      at < mapped_end)
    siglongjmp(*resume, 1);
  int i = 0;
  while (i < kFaultCount && kFaults[i] != sig) ++i;
  if (i == kFaultCount) return;
  if (info->si_code <= 0) {
    // Sent, not a fault of this program's: it can wait for the step
    // under way, which delivers it again as it ends.
    waiting_fault.store(sig);
    if (steps_under_way.load() > 0 || waiting_fault.exchange(0) == 0) return;
  }
  if (fault_handlers[i].undoes) undo();
  // Then as before this handler: on the faulting instruction again, or at
  // once for a sent signal.
  sigaction(sig, &fault_handlers[i].old, nullptr);
  if (info->si_code <= 0) raise(sig);
}

bool ends_process(const struct sigaction& action) {
  return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_DFL;
}

// Called with the signals held back and the bookkeeping locked.
void update_handlers() {
  bool files = false;
  for (const HeldFile& f : held_files) files = files || f.held;
  bool wanted = terminal_held || files || message_length > 0;
  const std::vector<int>& sigs = signals();
  if (wanted != installed) {
    if (wanted) {
      old_actions.assign(sigs.size(), {});
      taken_over.assign(sigs.size(), false);
      struct sigaction action = {};
      action.sa_handler = on_ending_signal;
      action.sa_mask = signal_set();
      for (std::size_t i = 0; i < sigs.size(); ++i) {
        sigaction(sigs[i], nullptr, &old_actions[i]);
        // Only a signal that would end the process is taken over: nohup, a
        // background job or a parent's trap '' stays in force, and so does
        // a handler of the process's own (a test harness's timer, say).
        if (ends_process(old_actions[i]))
          taken_over[i] = sigaction(sigs[i], &action, nullptr) == 0;
      }
    } else {
      for (std::size_t i = 0; i < sigs.size(); ++i)
        if (taken_over[i]) sigaction(sigs[i], &old_actions[i], nullptr);
    }
    installed = wanted;
  }
  // A fault is taken over to undo what is held only from the default
  // action: the sanitizers report faults through handlers of their own.
  // A bus error is always taken while mapped bytes are held.
  for (int i = 0; i < kFaultCount; ++i) {
    FaultHandler& h = fault_handlers[i];
    bool mapped = kFaults[i] == SIGBUS && mapped_begin != nullptr;
    if (!h.installed) {
      struct sigaction now;
      if (sigaction(kFaults[i], nullptr, &now) != 0) continue;
      if (!(wanted && ends_process(now)) && !mapped) continue;
      struct sigaction action = {};
      action.sa_sigaction = on_fault;
      action.sa_flags = SA_SIGINFO;
      sigemptyset(&action.sa_mask);
      h.undoes = false;
      if (sigaction(kFaults[i], &action, &h.old) != 0) continue;
      h.installed = true;
    }
    h.undoes = wanted && ends_process(h.old);
    if (!h.undoes && !mapped) {
      sigaction(kFaults[i], &h.old, nullptr);
      h.installed = false;
    }
  }
}

// Holds the signals back and locks the bookkeeping.
struct Bookkeeping {
  Deferred deferred;
  std::lock_guard<std::mutex> lock{bookkeeping};
};

}  // namespace

void hold_mapped_bytes(const void* begin, std::size_t n) {
  Bookkeeping b;
  mapped_end = static_cast<const char*>(begin) + n;
  mapped_begin = static_cast<const char*>(begin);
  update_handlers();
}

void release_mapped_bytes() {
  Bookkeeping b;
  mapped_begin = mapped_end = nullptr;
  update_handlers();
}

bool run_past_bus_errors(void (*work)(void*), void* arg) {
  sigjmp_buf resume;
  if (sigsetjmp(resume, 1) != 0) {
    bus_resume = nullptr;
    return false;
  }
  bus_resume = &resume;
  work(arg);
  bus_resume = nullptr;
  return true;
}

void ignore_write_signals() {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

namespace {
// The mask the outermost Deferred of the thread found, put back when it
// ends; the ones within it change nothing.
thread_local int deferred_depth = 0;
thread_local sigset_t mask_before;
}  // namespace

void hold_until_exit() {
  sigset_t set = signal_set();
  for (int sig : kFaults) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Deferred::Deferred() {
  if (deferred_depth++ > 0) return;
  sigset_t set = signal_set();
  pthread_sigmask(SIG_BLOCK, &set, &mask_before);
  steps_under_way.fetch_add(1);
}

Deferred::~Deferred() {
  if (--deferred_depth > 0) return;
  pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
  if (steps_under_way.fetch_sub(1) == 1) {
    const int fault = waiting_fault.exchange(0);
    if (fault != 0) raise(fault);
  }
}

namespace {

void hold_saved_terminal(int fd, const struct termios& saved) {
  static bool exit_hook = false;
  if (!exit_hook) {
    std::atexit(restore_at_exit);
    exit_hook = true;
  }
  Bookkeeping b;
  terminal_fd = fd;
  terminal_settings = saved;
  terminal_held = 1;
  update_handlers();
}

void keep_terminal_mode(const struct termios& mode);

}  // namespace

bool hold_terminal(int fd, bool one_key) {
  struct termios saved;
  if (tcgetattr(fd, &saved) != 0) return false;
  hold_saved_terminal(fd, saved);
  if (!one_key) return true;
  struct termios raw = saved;
  // One byte at a time, as soon as it is typed, not shown; Ctrl-C and the
  // other signal keys keep working.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  keep_terminal_mode(raw);
  if (tcsetattr(fd, TCSANOW, &raw) == 0) return true;
  release_terminal();
  return false;
}

namespace {

// The mode a key wait holds the terminal in, and the job control signals
// taken over for it; a job stopped and brought back finds the terminal as
// the shell left it.
volatile sig_atomic_t mode_kept = 0;
struct termios kept_mode;
const int kJobControlSignals[] = {SIGTSTP, SIGCONT};
struct sigaction job_control_old_actions[2];
bool job_control_taken_over[2] = {false, false};

// Not in the background, where setting the terminal stops the job again
// (SIGTTOU); brought to the foreground, it gets SIGCONT once more.
void set_kept_mode() {
  if (mode_kept && tcgetpgrp(terminal_fd) == getpgrp())
    tcsetattr(terminal_fd, TCSANOW, &kept_mode);
}

extern "C" void on_stop(int sig) {
  int saved_errno = errno;
  if (terminal_held) tcsetattr(terminal_fd, TCSANOW, &terminal_settings);
  // Stopped by the default action, this goes on once continued; in a
  // group that no shell could continue, which the kernel does not stop,
  // at once.
  struct sigaction stop = {}, mine;
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  sigaction(sig, &stop, &mine);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
  sigprocmask(SIG_BLOCK, &only, nullptr);
  sigaction(sig, &mine, nullptr);
  set_kept_mode();
  errno = saved_errno;
}

// After any stop, SIGSTOP's or SIGTTIN's too.
extern "C" void on_continue(int) {
  int saved_errno = errno;
  set_kept_mode();
  errno = saved_errno;
}

sigset_t job_control_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kJobControlSignals) sigaddset(&set, sig);
  return set;
}

void forget_terminal_mode() {
  sigset_t set = job_control_set(), saved;
  pthread_sigmask(SIG_BLOCK, &set, &saved);
  mode_kept = 0;
  for (int i = 0; i < 2; ++i) {
    if (job_control_taken_over[i])
      sigaction(kJobControlSignals[i], &job_control_old_actions[i], nullptr);
    job_control_taken_over[i] = false;
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

void keep_terminal_mode(const struct termios& mode) {
  sigset_t set = job_control_set(), saved;
  pthread_sigmask(SIG_BLOCK, &set, &saved);
  kept_mode = mode;
  mode_kept = 1;
  void (*const handlers[])(int) = {on_stop, on_continue};
  for (int i = 0; i < 2; ++i) {
    if (job_control_taken_over[i]) continue;
    struct sigaction action = {};
    action.sa_handler = handlers[i];
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    // Ignored (by a shell without job control, say) or handled by someone
    // else, the signal stays so.
    struct sigaction& old = job_control_old_actions[i];
    if (sigaction(kJobControlSignals[i], nullptr, &old) == 0 &&
        !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL)
      job_control_taken_over[i] =
          sigaction(kJobControlSignals[i], &action, nullptr) == 0;
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace

void release_terminal() {
  forget_terminal_mode();
  Bookkeeping b;
  if (terminal_held) tcsetattr(terminal_fd, TCSANOW, &terminal_settings);
  terminal_held = 0;
  update_handlers();
}

namespace {

int hold_file(int dir_fd, const char* name, int fd_to_empty) {
  Bookkeeping b;
  for (int k = 0; k < kFiles; ++k) {
    HeldFile& f = held_files[k];
    if (f.held) continue;
    f.dir_fd = dir_fd;
    f.name[0] = '\0';
    if (name) {
      std::size_t n = std::strlen(name);
      if (n >= sizeof f.name) return -1;
      std::memcpy(f.name, name, n + 1);
    }
    f.fd_to_empty = fd_to_empty;
    f.held = 1;
    update_handlers();
    return k;
  }
  return -1;
}

}  // namespace

int hold_file_to_remove(int dir_fd, const char* name) {
  return hold_file(dir_fd, name ? name : "", -1);
}

bool name_file_to_remove(int handle, const char* name) {
  if (handle < 0 || handle >= kFiles) return false;
  std::size_t n = std::strlen(name);
  HeldFile& f = held_files[handle];
  if (n >= sizeof f.name) return false;
  Bookkeeping b;
  std::memcpy(f.name, name, n + 1);
  return true;
}

int hold_file_to_empty(int fd) { return hold_file(-1, nullptr, fd); }

void release_file(int handle) {
  if (handle < 0 || handle >= kFiles) return;
  Bookkeeping b;
  held_files[handle].held = 0;
  held_files[handle].dir_fd = held_files[handle].fd_to_empty = -1;
  update_handlers();
}

namespace {

// Text the handler writes, into its fixed buffer: emptied first, so that a
// handler never writes a text being changed.
template <std::size_t N>
void store(char (&buffer)[N], volatile sig_atomic_t& length, const std::string& text) {
  length = 0;
  const std::size_t n = std::min(text.size(), N);
  std::memcpy(buffer, text.data(), n);
  length = static_cast<sig_atomic_t>(n);
}

}  // namespace

void set_progress_erase(const std::string& bytes) {
  Bookkeeping b;
  store(erase_text, erase_length, bytes);
}

void set_ending_message(const std::string& line) {
  Bookkeeping b;
  store(message_text, message_length, line);
  update_handlers();
}

}  // namespace exit_guard
