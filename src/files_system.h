// What the output's life (files.cpp) asks of the system, one call each;
// files_posix.cpp and files_win32.cpp define them. A call that can fail
// returns 0 or the error, as an errno value.
#ifndef TOPOCONV_FILES_SYSTEM_H
#define TOPOCONV_FILES_SYSTEM_H

#include <cstdint>
#include <string>

#include "files.h"

namespace files_system {

/// Empties an open file.
int empty(int fd);
/// Tells the file system an open file's length, so that its space is
/// found now: ENOSPC for a disk too small, 0 otherwise (also where the
/// system cannot be told).
int reserve(int fd, std::int64_t bytes);
/// Closes a descriptor.
int close(int fd);
/// A complete temporary file stays once it is closed: where the system
/// removes an unfinished one by itself, that ends now.
int keep_when_closed(int fd);
/// Another descriptor on the open temporary file fd, which keeps it this
/// run's once fd is closed, until it is in place or removed: other runs
/// leave such a file alone (remove_leftovers). -1 where none can be had.
int claim(int fd);
/// Closes a claim; -1 is none.
void release(int claim);
/// Puts the temporary file at the final name, over what was there (which
/// existed says), as one step; claim is the temporary file's.
int put_in_place(int folder, const std::string& temporary,
                 const std::string& final_name, const std::string& final_path,
                 bool existed, int claim);
/// Removes the temporary file; claim is the temporary file's.
void remove(int folder, const std::string& temporary, int claim);
/// Removes the temporary files that runs which have ended (killed, or on
/// a system that went down) left beside final_name in the folder open as
/// folder (where the system has no such handle, the folder of final_path):
/// those in the slots of temporary_name_for(final_name, slot) that no
/// running run holds. This run's own is held, and stays.
void remove_leftovers(int folder, const std::string& final_path,
                      const std::string& final_name);
/// Waits until this run alone may put files in place in the folder open
/// as folder, whose identity is id. A handle for unlock_folder, or -1
/// where no lock can be had (then the files are put in place all the
/// same).
int lock_folder(int folder, const FileIdentity& id);
void unlock_folder(int lock);
/// What an error says to a user.
std::string reason(int error);

}  // namespace files_system

#endif  // TOPOCONV_FILES_SYSTEM_H
