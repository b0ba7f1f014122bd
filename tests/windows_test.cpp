// The Windows program as it runs there: outputs replaced or kept, files
// held open by another process, names under another case or drive, names
// beyond ASCII, the standard streams in binary, the key waits in a console
// of its own and Ctrl-Break while writing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "demfile.h"
#include "run_program.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

const std::string kProgram = TOPOCONV_BINARY;
const Bytes kOld = {'o', 'l', 'd'};
const char kHeld[] = "cannot open: it is open in another program";

std::wstring wide(const std::string& s) { return fs::u8path(s).wstring(); }

// Two columns of three rows: the raster is (30, 60), (20, 50), (10, 40),
// the north row first.
DemHeader road_header() {
  DemHeader h;
  h.columns = 2;
  h.rows = 3;
  return h;
}
const std::vector<std::int16_t> kRoad = {10, 20, 30, 40, 50, 60};
Bytes road_raster() {
  Bytes b = {30, 0, 60, 0, 20, 0, 50, 0, 10, 0, 40, 0};
  Bytes t = trailer();
  b.insert(b.end(), t.begin(), t.end());
  return b;
}

struct WindowsRun : ::testing::Test {
  TempDir dir;
  std::string in = dir.file("in.dem"), out = dir.file("out.bsq");
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    ASSERT_TRUE(write_file(in, dem_file_bytes(road_header(), kRoad)));
  }
  Ran run(const std::vector<std::string>& args) {
    Launch l;
    l.args = args;
    l.dir = dir.path();
    return run_program(kProgram, l);
  }
  /// The names in the folder, but for the input.
  std::vector<std::string> others() const { return ::others(dir, {"in.dem"}); }
};

TEST_F(WindowsRun, AnExistingOutputIsReplacedAndNoTemporaryFileIsLeft) {
  ASSERT_TRUE(write_file(out, Bytes(5000, 0x55)));
  Ran r = run({"in.dem", "out.bsq"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(out), road_raster());
  EXPECT_EQ(others(), std::vector<std::string>{"out.bsq"});
}

// A run that fails leaves the older output as it was: a DEM cut short, and
// an output that another process holds open without sharing its writing.
TEST_F(WindowsRun, TheOlderOutputIsKeptWhenTheRunFails) {
  Bytes cut = dem_file_bytes(road_header(), kRoad);
  cut.pop_back();
  ASSERT_TRUE(write_file(dir.file("cut.dem"), cut));
  ASSERT_TRUE(write_file(out, kOld));
  Ran r = run({"cut.dem", "out.bsq"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "topoconv: cut.dem: " + ends_early(152, 151) + "\n");
  EXPECT_EQ(read_file(out), kOld);

  HANDLE held = CreateFileW(wide(out).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  r = run({"in.dem", "out.bsq"});
  CloseHandle(held);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string("topoconv: out.bsq: ") + kHeld + "\n");
  EXPECT_EQ(read_file(out), kOld);
  EXPECT_EQ(others(), (std::vector<std::string>{"cut.dem", "out.bsq"}));
}

// Wine's drive Z: is the root of the machine it runs on.
std::string wine_unix_path(const std::string& path) {
  using Convert = char*(CDECL*)(const wchar_t*);
  auto convert = reinterpret_cast<Convert>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!convert) return "";
  char* unix_path = convert(wide(path).c_str());
  if (!unix_path) return "";
  std::string s = unix_path;
  HeapFree(GetProcessHeap(), 0, unix_path);
  return s;
}

TEST_F(WindowsRun, TheInputIsRefusedAsOutputUnderAnotherCaseOrDrive) {
  std::vector<std::string> names = {"IN.DEM", dir.path() + "\\In.Dem"};
  std::string unix_path = wine_unix_path(in);
  if (!unix_path.empty()) {
    std::string z = "Z:" + unix_path;
    for (char& c : z)
      if (c == '/') c = '\\';
    names.push_back(z);
  }
  const Bytes before = read_file(in);
  for (const std::string& name : names) {
    Ran r = run({"in.dem", name});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.err, "topoconv: " + name +
                         ": cannot open: that is the input file, which would be destroyed\n");
    EXPECT_EQ(read_file(in), before) << name;
  }
  EXPECT_EQ(others(), std::vector<std::string>{});
  if (unix_path.empty()) GTEST_SKIP() << "not Wine: no Z: drive for / to try";
}

TEST_F(WindowsRun, NamesBeyondAsciiOnTheCommandLineAndInPipedAnswers) {
  const std::string dem = "h\xC3\xB6he \xE6\xA8\x99\xE9\xAB\x98.dem";  // höhe 標高.dem
  const std::string bsq = "h\xC3\xB6he \xE6\xA8\x99\xE9\xAB\x98.bsq";
  const std::string answered = "\xC3\xA9\xE2\x82\xAC \xF0\x9F\x97\xBA.bsq";  // é€ 🗺.bsq
  ASSERT_TRUE(write_file(dir.file(dem), dem_file_bytes(road_header(), kRoad)));
  Ran r = run({dem, bsq});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir.file(bsq)), road_raster());

  Launch l;
  l.dir = dir.path();
  l.input = "1\n" + dem + "\n" + answered + "\n";
  r = run_program(kProgram, l);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir.file(answered)), road_raster());

  // Messages name the file as it was given.
  const std::string missing = "fehlt \xE6\xA8\x99\xE9\xAB\x98.dem";
  r = run({missing, bsq});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "topoconv: " + missing + ": cannot open: No such file or directory\n");
}

// In text mode a 0x1A byte would end the input and a 0x0A byte of the
// raster would gain a 0x0D.
TEST_F(WindowsRun, StandardInputAndOutputCarryTheBytesAsTheyAre) {
  PatternDem p(300, 250, 1);
  auto holds = [](const Bytes& b, unsigned char c) {
    return std::find(b.begin(), b.end(), c) != b.end();
  };
  ASSERT_TRUE(holds(p.dem, 0x1A) && holds(p.dem, 0x0A) && holds(p.dem, 0x0D));
  ASSERT_TRUE(holds(p.output, 0x0A) && holds(p.output, 0x1A));
  for (const char* threads : {"1", "8"}) {
    set_env("TOPOCONV_THREADS", threads);
    Launch l;
    l.dir = dir.path();
    l.args = {"-q", "-", "-"};
    l.input = std::string(p.dem.begin(), p.dem.end());
    Ran r = run_program(kProgram, l);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(Bytes(r.out.begin(), r.out.end()) == p.output)
        << threads << " threads, " << r.out.size() << " bytes";
  }
  unset_env("TOPOCONV_THREADS");
}

// ---------------------------------------------------------------------------
// In a console of its own

/// The program started in a new console (one without a window, which Wine
/// can give a test without a display), in a process group of its own with
/// own_group; standard error a pipe when err_pipe, all else the console's.
struct InConsole {
  PROCESS_INFORMATION process = {};
  std::string err;
  std::thread reader;
  std::atomic<bool> ended{false};
  bool started = false;

  InConsole(const std::vector<std::string>& args, const std::string& dir, bool err_pipe,
            bool own_group = false) {
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    STARTUPINFOW start = {};
    start.cb = sizeof start;
    HANDLE ours = nullptr, theirs[3] = {nullptr, nullptr, nullptr};
    if (err_pipe) {
      if (!CreatePipe(&ours, &theirs[2], &inherited, 0)) return;
      SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0);
      theirs[0] = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inherited, OPEN_EXISTING, 0, nullptr);
      theirs[1] = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inherited, OPEN_EXISTING, 0, nullptr);
      start.dwFlags = STARTF_USESTDHANDLES;
      start.hStdInput = theirs[0];
      start.hStdOutput = theirs[1];
      start.hStdError = theirs[2];
    }
    std::wstring line = run_program_detail::command_line(kProgram, args);
    started = CreateProcessW(wide(kProgram).c_str(), &line[0], nullptr, nullptr, err_pipe,
                             CREATE_NO_WINDOW | (own_group ? CREATE_NEW_PROCESS_GROUP : 0),
                             nullptr,
                             wide(dir).c_str(), &start, &process);
    for (HANDLE h : theirs)
      if (h) CloseHandle(h);
    if (ours) {
      // The console's host may hold the pipe's writing end too: the pipe
      // is read until the program has ended and it is empty, not to its end.
      reader = std::thread([this, ours] {
        char buffer[65536];
        for (;;) {
          DWORD waiting = 0, got = 0;
          if (!PeekNamedPipe(ours, nullptr, 0, nullptr, &waiting, nullptr)) break;
          if (waiting > 0 && ReadFile(ours, buffer, sizeof buffer, &got, nullptr)) {
            err.append(buffer, got);
          } else if (ended) {
            break;
          } else {
            Sleep(5);
          }
        }
        CloseHandle(ours);
      });
    }
  }
  /// The exit status, or -1 when the program did not end in time (it is
  /// then ended).
  int wait(DWORD ms = 30000) {
    DWORD status = 0;
    if (WaitForSingleObject(process.hProcess, ms) != WAIT_OBJECT_0) {
      TerminateProcess(process.hProcess, 99);
      WaitForSingleObject(process.hProcess, 5000);
      status = static_cast<DWORD>(-1);
    } else {
      GetExitCodeProcess(process.hProcess, &status);
    }
    ended = true;
    if (reader.joinable()) reader.join();
    err = text_lines(err);
    return static_cast<int>(status);
  }
  ~InConsole() {
    if (!started) return;
    if (reader.joinable() || WaitForSingleObject(process.hProcess, 0) != WAIT_OBJECT_0) wait(0);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
  }
};

/// This process on the program's console, for as long as it lives.
struct Attached {
  bool ok = false;
  HANDLE input = INVALID_HANDLE_VALUE;
  explicit Attached(DWORD pid) {
    FreeConsole();
    // The console may still be in the making.
    for (int i = 0; i < 100 && !ok; ++i) {
      ok = AttachConsole(pid) != 0;
      if (!ok) Sleep(50);
    }
    if (ok)
      input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                          nullptr);
    ok = ok && input != INVALID_HANDLE_VALUE;
  }
  ~Attached() {
    if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
    FreeConsole();
  }
};

/// A key pressed and let go, as the console records it.
struct Key {
  WORD code;
  wchar_t c;
  DWORD state;
};
const Key kEnter = {VK_RETURN, L'\r', 0};

void press(std::vector<INPUT_RECORD>& records, const Key& k) {
  for (BOOL down : {TRUE, FALSE}) {
    INPUT_RECORD r = {};
    r.EventType = KEY_EVENT;
    r.Event.KeyEvent.bKeyDown = down;
    r.Event.KeyEvent.wRepeatCount = 1;
    r.Event.KeyEvent.wVirtualKeyCode = k.code;
    r.Event.KeyEvent.wVirtualScanCode =
        static_cast<WORD>(MapVirtualKeyW(k.code, MAPVK_VK_TO_VSC));
    r.Event.KeyEvent.uChar.UnicodeChar = k.c;
    r.Event.KeyEvent.dwControlKeyState = k.state;
    records.push_back(r);
  }
}

void type(std::vector<INPUT_RECORD>& records, const std::string& text) {
  for (char c : text) {
    SHORT vk = VkKeyScanW(static_cast<wchar_t>(c));
    press(records, {static_cast<WORD>(vk & 0xFF), static_cast<wchar_t>(c),
                    (vk & 0x100) ? static_cast<DWORD>(SHIFT_PRESSED) : 0});
  }
  press(records, kEnter);
}

// Each key wait takes one key whole, whatever key it is, and leaves what
// is typed after it to the answers; the closing one leaves the next key
// in the console.
TEST_F(WindowsRun, EachKeyWaitInAConsoleTakesOneKey) {
  const Key x = {'X', L'x', 0}, up = {VK_UP, 0, ENHANCED_KEY}, f1 = {VK_F1, 0, 0},
            e_acute = {0, L'\u00E9', 0}, z = {'Z', L'z', 0};
  const std::pair<Key, Key> waits[] = {{x, up}, {f1, e_acute}, {up, x}, {e_acute, f1}};
  for (const auto& [first, last] : waits) {
    SCOPED_TRACE("keys " + std::to_string(first.code) + "/" + std::to_string(first.c) +
                 " and " + std::to_string(last.code) + "/" + std::to_string(last.c));
    ASSERT_TRUE(write_file(out, kOld));
    InConsole program({}, dir.path(), false);
    ASSERT_TRUE(program.started);
    Attached console(program.process.dwProcessId);
    if (!console.ok) {
      program.wait(0);
      GTEST_SKIP() << "Wine gave no console to attach to (AttachConsole: "
                   << GetLastError() << ")";
    }
    std::vector<INPUT_RECORD> records;
    press(records, first);
    type(records, "1");
    type(records, "in.dem");
    type(records, "out.bsq");
    press(records, last);
    press(records, z);
    // Until the console's host has started, a write is turned away.
    DWORD written = 0;
    bool typed = false;
    for (int i = 0; i < 100 && !typed; ++i) {
      typed = WriteConsoleInputW(console.input, records.data(),
                                 static_cast<DWORD>(records.size()), &written) != 0;
      if (!typed) Sleep(50);
    }
    ASSERT_TRUE(typed) << GetLastError();
    ASSERT_EQ(written, records.size());
    EXPECT_EQ(program.wait(), 0);
    EXPECT_EQ(read_file(out), road_raster());
    // What is left: the last key's release, then z.
    INPUT_RECORD left[8];
    DWORD n = 0;
    ASSERT_TRUE(PeekConsoleInputW(console.input, left, 8, &n));
    std::vector<WORD> pressed;
    for (DWORD i = 0; i < n; ++i)
      if (left[i].EventType == KEY_EVENT && left[i].Event.KeyEvent.bKeyDown)
        pressed.push_back(left[i].Event.KeyEvent.wVirtualKeyCode);
    EXPECT_EQ(pressed, std::vector<WORD>{'Z'});
  }
}

// Ctrl-C or Ctrl-Break while a large output is written ends the run as
// Ctrl-C does on Linux: the older file as it was, no temporary file,
// status 130 and the word on standard error. send() delivers the event
// from this process, on the program's console; false when it could not,
// for the reason unsent.
void interrupted_while_writing(WindowsRun& t, bool own_group,
                               bool (*send)(const Attached& console, DWORD pid),
                               const char* unsent) {
  DemHeader h;
  // Large enough that the event mostly comes before the last band is
  // written.
  const int side = 10000;
  h.columns = side;
  h.rows = side;
  Bytes big = dem_file_bytes(h, {});
  big.resize(big.size() + 2u * side * side, 7);
  ASSERT_TRUE(write_file(t.dir.file("big.dem"), big));
  big.clear();
  // The event takes a while to reach the program, and now and then the
  // run has ended first, its new output complete: that says nothing of
  // the event, so the run is made again, up to three times. A program
  // that let the event pass would end so every time.
  const std::uintmax_t complete = 2u * side * side + 8;
  int status = 0;
  bool sent = false;
  DWORD error = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    ASSERT_TRUE(write_file(t.out, kOld));
    set_env("TOPOCONV_THREADS", "1");
    InConsole program({"big.dem", "out.bsq"}, t.dir.path(), true, own_group);
    unset_env("TOPOCONV_THREADS");
    ASSERT_TRUE(program.started);
    // Once the temporary file has bytes, the writing has begun.
    bool writing = false;
    for (int i = 0; i < 20000 && !writing; ++i) {
      for (const std::string& name : t.others())
        if (name.rfind(".out.bsq.topoconv-", 0) == 0) {
          std::error_code e;
          writing = fs::file_size(fs::u8path(t.dir.file(name)), e) > 0 && !e;
        }
      if (!writing) Sleep(1);
    }
    ASSERT_TRUE(writing) << "no temporary file filling";
    // The console is ready by now. This process joins it to send the
    // event, which is not for it.
    Attached console(program.process.dwProcessId);
    if (!console.ok) {
      program.wait(0);
      GTEST_SKIP() << "Wine gave no console to attach to (AttachConsole: " << GetLastError()
                   << ")";
    }
    SetConsoleCtrlHandler(nullptr, TRUE);
    sent = send(console, program.process.dwProcessId);
    error = GetLastError();
    status = program.wait();
    SetConsoleCtrlHandler(nullptr, FALSE);
    std::error_code e;
    if (!sent || status != 0 || fs::file_size(fs::u8path(t.out), e) != complete) {
      if (sent) {
        EXPECT_EQ(program.err,
                  "topoconv: out.bsq: a signal ended the run while it was written; the "
                  "older file is unchanged\n");
      }
      break;
    }
  }
  if (!sent) GTEST_SKIP() << "the event was not sent (error " << error << "): " << unsent;
  EXPECT_EQ(status, 130);
  EXPECT_EQ(read_file(t.out), kOld);
  EXPECT_EQ(t.others(), (std::vector<std::string>{"big.dem", "out.bsq"}));
}

TEST_F(WindowsRun, CtrlBreakWhileWritingLeavesTheOlderFile) {
  interrupted_while_writing(
      *this, true,
      [](const Attached&, DWORD pid) {
        return GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid) != 0;
      },
      "Wine's GenerateConsoleCtrlEvent fails so on a console it attached to; "
      "CtrlCWhileWriting types Ctrl-C into the console instead");
}

// Typed, as a person presses it: the console sends Ctrl-C to every process
// on it (one in a group of its own would ignore it).
TEST_F(WindowsRun, CtrlCWhileWritingLeavesTheOlderFile) {
  interrupted_while_writing(*this, false, [](const Attached& console, DWORD) {
    std::vector<INPUT_RECORD> records;
    press(records, {'C', L'\x03', LEFT_CTRL_PRESSED});
    DWORD written = 0;
    return WriteConsoleInputW(console.input, records.data(),
                              static_cast<DWORD>(records.size()), &written) != 0;
  }, "the console took no key");
}

}  // namespace
