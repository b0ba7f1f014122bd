// What a signal that ends the run must undo before the process dies by it:
// a terminal left without echo by a key wait, and output files that are
// not finished. One handler serves them all, installed only while something
// is held, for every signal whose default action ends the process and that
// can be caught, the faults (SEGV, BUS, FPE, ILL) among them. A signal that
// is ignored, or handled by someone else, stays so.
#ifndef TOPOCONV_SIGNALS_H
#define TOPOCONV_SIGNALS_H

#include <cstddef>
#include <string>

namespace exit_guard {

/// A full disk, a file-size limit or a closed pipe then show as failed
/// writes, which the program reports, instead of ending it on the spot.
void ignore_write_signals();

/// Until released, an ending signal (or exit) puts the terminal on fd back
/// as it is now. With one_key it takes one key at a time, unseen, until
/// then, and again once a job stopped meanwhile is continued (a stop puts
/// the settings back first). False where fd's settings cannot be had.
bool hold_terminal(int fd, bool one_key);
/// Puts the settings back now and stops holding them.
void release_terminal();

/// Until released, an ending signal first removes the file name in the
/// folder open as dir_fd (at most 255 bytes, without a '/'). Returns the
/// handle that releases it, or -1 when too many files are held. A null
/// name holds a file not made yet: the guard is in place before it exists,
/// and name_file_to_remove names it once it does, in the same step.
int hold_file_to_remove(int dir_fd, const char* name);
bool name_file_to_remove(int handle, const char* name);
/// Until released, an ending signal first cuts the open file fd to length
/// 0 (a file written in place, whose folder may not allow removing it).
int hold_file_to_empty(int fd);
void release_file(int handle);

/// The line that an ending signal writes to standard error once it has
/// undone what is held, made beforehand; an empty line writes nothing.
void set_ending_message(const std::string& line);

/// The bytes that erase standard error's unfinished progress line, which
/// the signal's message must write first; empty while no such line is
/// shown. The console knows how its line is erased.
void set_progress_erase(const std::string& bytes);

/// Where files are mapped (memory_posix.cpp): until released, a bus error
/// on the n bytes from begin (a file mapped for reading, cut short or
/// failing under the run) that happens inside
/// run_past_bus_errors ends that call, not the process. Other bus errors
/// are left as they were.
void hold_mapped_bytes(const void* begin, std::size_t n);
void release_mapped_bytes();
/// Runs work(arg) on this thread, false when a bus error on the held bytes
/// cut it off. Where it can be cut off, work holds nothing that needs
/// undoing: no lock, no allocation, no object with a destructor.
bool run_past_bus_errors(void (*work)(void*), void* arg);

/// Holds the ending signals back for the rest of the process, on the one
/// thread left once the run is over: one that comes from now on ends
/// nothing that is not already done, and the exit status stays the run's.
void hold_until_exit();

/// Holds the ending signals back on this thread while it lives, so that a
/// step and the bookkeeping around it happen together or not at all. A
/// fault sent meanwhile (kill -SEGV), which cannot be held back, waits
/// for the step to end; a real fault of the program's does not. Nests:
/// the outermost one on a thread decides.
class Deferred {
 public:
  Deferred();
  ~Deferred();
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
};

}  // namespace exit_guard

#endif  // TOPOCONV_SIGNALS_H
