// What the output's life (files.cpp) asks of the system, one call each;
// files_posix.cpp and files_win32.cpp define them. A call that can fail
// returns 0 or the error, as an errno value.
#ifndef TOPOCONV_FILES_SYSTEM_H
#define TOPOCONV_FILES_SYSTEM_H

#include <cstdint>
#include <string>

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
/// Puts the temporary file at the final name, over what was there (which
/// existed says), as one step.
int put_in_place(int folder, const std::string& temporary,
                 const std::string& final_name, const std::string& final_path,
                 bool existed);
/// Removes the temporary file.
void remove(int folder, const std::string& temporary);
/// What an error says to a user.
std::string reason(int error);

}  // namespace files_system

#endif  // TOPOCONV_FILES_SYSTEM_H
