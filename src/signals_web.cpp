#include "signals.h"

// A page has no signals, no terminal and no file left half written: an
// output becomes a download only once it is complete. Nothing is held.
namespace exit_guard {

void ignore_write_signals() {}
bool hold_terminal(int, bool) { return false; }
void release_terminal() {}
int hold_file_to_remove(int, const char*) { return -1; }
bool name_file_to_remove(int, const char*) { return true; }
int hold_file_to_empty(int) { return -1; }
void release_file(int) {}
void set_ending_message(const std::string&) {}
void set_progress_erase(const std::string&) {}
void hold_mapped_bytes(const void*, std::size_t) {}
void release_mapped_bytes() {}

bool run_past_bus_errors(void (*work)(void*), void* arg) {
  work(arg);
  return true;
}

void hold_until_exit() {}
Deferred::Deferred() {}
Deferred::~Deferred() {}

}  // namespace exit_guard
