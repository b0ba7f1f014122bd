#include "signals.h"

#include <fcntl.h>
#include <setjmp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace exit_guard {
namespace {

// Every signal whose default action ends the process and that can be
// caught, except the faults the program would raise on itself (SEGV, BUS,
// FPE, ILL): the sanitizers report those through handlers of their own,
// and a crash leaves at most a temporary file behind, as SIGKILL does.
// PIPE and XFSZ are ignored for the whole run instead.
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

sigset_t signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals()) sigaddset(&set, sig);
  return set;
}

// Read by the handler; written only while the signals are held back.
volatile sig_atomic_t terminal_held = 0;
int terminal_fd = -1;
struct termios terminal_settings;
volatile sig_atomic_t file_held = 0;
std::string file_to_remove;  // empty: cut file_to_empty instead
int file_to_empty = -1;
std::string file_message;
volatile sig_atomic_t progress_shown = 0;

std::vector<struct sigaction> old_actions;
std::vector<bool> taken_over;
bool installed = false;

void undo() {
  if (terminal_held) {
    tcsetattr(terminal_fd, TCSANOW, &terminal_settings);
    terminal_held = 0;
  }
  if (file_held) {
    if (!file_to_remove.empty())
      unlink(file_to_remove.c_str());
    else if (file_to_empty >= 0 && ftruncate(file_to_empty, 0) != 0) {
      // Nothing more can be done on the way out.
    }
    file_held = 0;
    static const char kErase[] = "\r\033[K";
    if (!file_message.empty() &&
        ((progress_shown && write(STDERR_FILENO, kErase, sizeof kErase - 1) < 0) ||
         write(STDERR_FILENO, file_message.data(), file_message.size()) < 0)) {
      // Standard error is gone; the file is dealt with all the same.
    }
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

// Called with the signals held back.
void update_handlers() {
  bool wanted = terminal_held || file_held;
  if (wanted == installed) return;
  const std::vector<int>& sigs = signals();
  if (wanted) {
    old_actions.assign(sigs.size(), {});
    taken_over.assign(sigs.size(), false);
    struct sigaction action = {};
    action.sa_handler = on_ending_signal;
    action.sa_mask = signal_set();
    for (std::size_t i = 0; i < sigs.size(); ++i) {
      sigaction(sigs[i], nullptr, &old_actions[i]);
      // Only a signal that would end the process is taken over: nohup, a
      // background job or a parent's trap '' stays in force, and so does a
      // handler of the process's own (a test harness's timer, say).
      bool ends_process = !(old_actions[i].sa_flags & SA_SIGINFO) &&
                          old_actions[i].sa_handler == SIG_DFL;
      if (ends_process) taken_over[i] = sigaction(sigs[i], &action, nullptr) == 0;
    }
  } else {
    for (std::size_t i = 0; i < sigs.size(); ++i)
      if (taken_over[i]) sigaction(sigs[i], &old_actions[i], nullptr);
  }
  installed = wanted;
}

// The mapped bytes: set before the threads that touch them start, and
// cleared once none touches them any more.
const char* volatile mapped_begin = nullptr;
const char* volatile mapped_end = nullptr;
struct sigaction bus_old_action;
bool bus_taken_over = false;
// Where the thread's run_past_bus_errors goes on after a bus error.
thread_local sigjmp_buf* bus_resume = nullptr;

extern "C" void on_bus_error(int sig, siginfo_t* info, void*) {
  const char* at = static_cast<const char*>(info->si_addr);
  sigjmp_buf* resume = bus_resume;
  if (resume && info->si_code > 0 && at >= mapped_begin && at < mapped_end)
    siglongjmp(*resume, 1);
  // Not the mapping's: as before this handler, on the faulting
  // instruction again or at once for a sent signal.
  sigaction(sig, &bus_old_action, nullptr);
  if (info->si_code <= 0) raise(sig);
}

}  // namespace

void hold_mapped_bytes(const void* begin, std::size_t n) {
  mapped_begin = static_cast<const char*>(begin);
  mapped_end = static_cast<const char*>(begin) + n;
  if (bus_taken_over) return;
  struct sigaction action = {};
  action.sa_sigaction = on_bus_error;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  bus_taken_over = sigaction(SIGBUS, &action, &bus_old_action) == 0;
}

void release_mapped_bytes() {
  if (bus_taken_over) sigaction(SIGBUS, &bus_old_action, nullptr);
  bus_taken_over = false;
  mapped_begin = mapped_end = nullptr;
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

Deferred::Deferred() {
  sigset_t set = signal_set();
  pthread_sigmask(SIG_BLOCK, &set, &saved_);
}

Deferred::~Deferred() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

void hold_terminal(int fd, const struct termios& saved) {
  static bool exit_hook = false;
  if (!exit_hook) {
    std::atexit(restore_at_exit);
    exit_hook = true;
  }
  Deferred deferred;
  terminal_fd = fd;
  terminal_settings = saved;
  terminal_held = 1;
  update_handlers();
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

}  // namespace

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

void release_terminal() {
  forget_terminal_mode();
  Deferred deferred;
  if (terminal_held) tcsetattr(terminal_fd, TCSANOW, &terminal_settings);
  terminal_held = 0;
  update_handlers();
}

void hold_file_to_remove(const char* path) {
  Deferred deferred;
  file_to_remove = path;
  file_to_empty = -1;
  file_held = 1;
  update_handlers();
}

void hold_file_to_empty(int fd) {
  Deferred deferred;
  file_to_remove.clear();
  file_to_empty = fd;
  file_held = 1;
  update_handlers();
}

void set_progress_shown(bool shown) { progress_shown = shown ? 1 : 0; }

void set_file_message(const std::string& line) {
  Deferred deferred;
  file_message = line;
}

void release_file() {
  Deferred deferred;
  file_held = 0;
  file_to_remove.clear();
  file_to_empty = -1;
  file_message.clear();
  update_handlers();
}

}  // namespace exit_guard
