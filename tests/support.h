// Shared pieces of the tests: a temporary folder, file helpers and a whole
// dialogue run in process.
#ifndef TOPOCONV_TESTS_SUPPORT_H
#define TOPOCONV_TESTS_SUPPORT_H

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "elevxfer.h"
#include "fixtures.h"

using Bytes = std::vector<unsigned char>;

/// A folder that exists for one test, under the system's folder for
/// temporary files; path() is empty if it could not be made. Its path is
/// UTF-8, as the program takes names.
class TempDir {
 public:
  TempDir() {
    namespace fs = std::filesystem;
    std::error_code e;
    fs::path base = fs::temp_directory_path(e);
    if (e) return;
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      fs::path p = base / ("topoconv-test-" + std::to_string(random() % 1000000000));
      if (fs::create_directory(p, e)) {
        // Only its owner's, as mkdtemp makes it.
        fs::permissions(p, fs::perms::owner_all, e);
        path_ = p.u8string();
      }
    }
  }
  ~TempDir() {
    // Never throws from a destructor; a folder left behind is harmless.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(std::filesystem::u8path(path_), ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

/// False if the file could not be written whole.
inline bool write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(std::filesystem::u8path(path), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.close();  // a write error may show only when the buffer is flushed
  return !out.fail();
}

/// The bytes of a text.
inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

/// The names in the folder other than the ones given.
inline std::vector<std::string> others(const TempDir& dir,
                                       const std::vector<std::string>& known) {
  std::vector<std::string> found;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::u8path(dir.path()))) {
    std::string name = entry.path().filename().u8string();
    if (std::find(known.begin(), known.end(), name) == known.end())
      found.push_back(name);
  }
  return found;
}

inline Bytes read_file(const std::string& path) {
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline bool exists(const std::string& path) {
  std::error_code e;
  return std::filesystem::exists(std::filesystem::u8path(path), e);
}

/// Cuts a file to size bytes, or extends it; false if that failed.
inline bool resize(const std::string& path, std::uintmax_t size) {
  std::error_code e;
  std::filesystem::resize_file(std::filesystem::u8path(path), size, e);
  return !e;
}

/// A second name for the file at existing; false if it could not be made.
inline bool hard_link(const std::string& existing, const std::string& name) {
  std::error_code e;
  std::filesystem::create_hard_link(std::filesystem::u8path(existing),
                                    std::filesystem::u8path(name), e);
  return !e;
}

/// Sets an environment variable of the process; an empty value removes it
/// on Windows, where a variable cannot be empty.
inline void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

inline void unset_env(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}

/// A pipe that is opened by its name, as the program opens its input: a
/// FIFO in the folder, or on Windows a named pipe. feed() writes the bytes
/// on a thread of its own once a reader has the pipe open, then closes it;
/// the thread is the caller's to join.
class Fifo {
 public:
  Fifo(const TempDir& dir, const std::string& name) {
#ifdef _WIN32
    (void)dir;
    std::random_device seed;
    name_ = "\\\\.\\pipe\\topoconv-test-" + name + "-" + std::to_string(seed());
    made_ = true;
#else
    name_ = dir.file(name);
    made_ = mkfifo(name_.c_str(), 0600) == 0;
#endif
  }
  ~Fifo() {
#ifndef _WIN32
    if (made_) unlink(name_.c_str());
#endif
  }
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;
  bool made() const { return made_; }
  const std::string& name() const { return name_; }

  std::thread feed(const Bytes& bytes) const {
#ifdef _WIN32
    // The pipe is there before the reader looks for it.
    std::wstring wide(name_.begin(), name_.end());
    HANDLE pipe = CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_OUTBOUND,
                                   PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 0, 0, nullptr);
    return std::thread([pipe, bytes] {
      if (pipe == INVALID_HANDLE_VALUE) return;
      if (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
        std::size_t done = 0;
        DWORD n = 0;
        while (done < bytes.size() &&
               WriteFile(pipe, bytes.data() + done,
                         static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 65536)),
                         &n, nullptr))
          done += n;
        FlushFileBuffers(pipe);
      }
      CloseHandle(pipe);
    });
#else
    std::string path = name_;
    return std::thread([path, bytes] { write_file(path, bytes); });
#endif
  }

 private:
  std::string name_;
  bool made_ = false;
};

/// TOPOCONV_THREADS for as long as it lives.
class Threads {
 public:
  explicit Threads(int n) { set_env("TOPOCONV_THREADS", std::to_string(n)); }
  ~Threads() { unset_env("TOPOCONV_THREADS"); }
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;
};

/// The eight bytes that end every output file.
inline Bytes trailer() { return {'6', '9', '7', '9', '7', '0', '3', '2'}; }

/// One whole run of the converter on a scripted console.
struct Dialogue {
  std::string out;
  std::string err;
  int status = -1;
};

inline Dialogue run_dialogue(const std::string& answers) {
  std::istringstream in(answers);
  std::ostringstream out, err;
  Dialogue d;
  {
    Console console(in, out, err);
    elevxfer run(console);
    d.status = run.exit_status();
  }
  d.out = out.str();
  d.err = err.str();
  return d;
}

/// A converter whose run has stopped at once for want of answers, so that
/// its steps can be called one by one.
struct IdleConverter {
  std::istringstream in;
  std::ostringstream out, err;
  Console console{in, out, err};
  elevxfer x{console};
  /// Console text written since the run stopped.
  std::string text() {
    std::string s = out.str().substr(start_);
    start_ = out.str().size();
    return s;
  }
  IdleConverter() { start_ = out.str().size(); }

 private:
  std::size_t start_ = 0;
};

#endif  // TOPOCONV_TESTS_SUPPORT_H
