// What the output's life (files.cpp) asks of the system, one call each;
// files_posix.cpp and files_win32.cpp define them. A call that can fail
// returns 0 or the error, as an errno value.
#ifndef TOPOCONV_FILES_SYSTEM_H
#define TOPOCONV_FILES_SYSTEM_H

#include <cstdint>
#include <string>

#include "files.h"

namespace files_system {

// Opening an output: the rules and their words are files.cpp's, the
// calls these.

/// Whether the name is a device's whatever the folder (Windows' CON,
/// COM1, NUL.bsq...), NUL alone aside.
bool names_a_device(const std::string& name);

/// What a name leads to, looked at without opening it.
struct Looked {
  bool exists = false;     ///< something is there, a device too
  bool directory = false;
  bool identity_known = false;
  FileIdentity identity;
};
/// 0, or the error; nothing there is no error.
int look(const std::string& name, Looked& found);

/// The file at a name, opened for writing without changing it.
struct Existing {
  int fd = -1;
  /// A regular file is replaced; a stream (a pipe, a terminal, /dev/null,
  /// NUL) written as it is; a device that is neither, refused.
  enum class Kind { kRegular, kStream, kDevice } kind = Kind::kRegular;
  bool identity_known = false;
  FileIdentity identity;
};
int open_existing(const std::string& name, Existing& file);

/// Where an output is put in place: its folder, open as folder where the
/// system has such handles (-1 otherwise), the final name in it, the
/// whole path and the folder's identity. A link is followed to the file
/// it ends at.
struct Place {
  int folder = -1;
  std::string name;
  std::string path;
  FileIdentity folder_identity;
};
/// 0 or the error. moved, where another file took the name since older
/// (when given) was opened.
int find_place(const std::string& name, const Existing* older, Place& place, bool& moved);
/// Why older cannot be renamed over in its place (its folder is sticky
/// and the file another user's, it is a mount point), or empty.
std::string replace_problem(const Place& place, const Existing& older);
/// A new temporary file in the place's folder (temporary_name_for), held
/// as this run's from its making and removed by the system where it can
/// be until it is finished; private where it is to replace an older
/// file. 0 or the error; name is what remove and the signal guard take.
int make_temporary(const Place& place, bool replacing, int& fd, std::string& name);
/// Gives the new file the older one's owner, permissions, attributes and
/// ACL, where this run may: 0, or the error of an ACL that it may give
/// and could not.
int take_over(int fd, const Existing& older);
/// The folder handle of a Place, closed.
void close_folder(int folder);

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
