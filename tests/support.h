// Shared pieces of the tests: a temporary folder, file helpers and a whole
// dialogue run in process.
#ifndef TOPOCONV_TESTS_SUPPORT_H
#define TOPOCONV_TESTS_SUPPORT_H

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "elevxfer.h"
#include "fixtures.h"

using Bytes = std::vector<unsigned char>;

/// A folder that exists for one test; path() is empty if it could not be
/// made.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/topoconv-test-XXXXXX";
    if (const char* made = mkdtemp(pattern)) path_ = made;
  }
  ~TempDir() {
    // Never throws from a destructor; a folder left behind is harmless.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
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
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.close();  // a write error may show only when the buffer is flushed
  return !out.fail();
}

inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

/// TOPOCONV_THREADS for as long as it lives.
class Threads {
 public:
  explicit Threads(int n) { setenv("TOPOCONV_THREADS", std::to_string(n).c_str(), 1); }
  ~Threads() { unsetenv("TOPOCONV_THREADS"); }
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
