// The command line's progress line on a Windows console, as its user sees
// it: what the console's screen holds while the line is shown, once the
// run has ended and once Ctrl-C has ended it.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "demfile.h"
#include "run_program.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

const std::string kProgram = TOPOCONV_BINARY;

std::wstring wide(const std::string& s) { return fs::u8path(s).wstring(); }

/// A DEM of side x side samples of 7, large enough for a progress line.
bool write_dem(const std::string& path, int side) {
  DemHeader h;
  h.columns = side;
  h.rows = side;
  Bytes dem = dem_file_bytes(h, {});
  dem.resize(dem.size() + 2u * side * side, 7);
  return write_file(path, dem);
}

/// The program on a console of its own without a window, whose standard
/// error, left unset, is that console. Standard output is a pipe that the
/// test reads when it will, so that a run can be held while it writes.
/// This process joins the console to read its screen and type into it.
struct OnConsole {
  PROCESS_INFORMATION process = {};
  HANDLE out = nullptr;  // our end of standard output
  HANDLE screen = INVALID_HANDLE_VALUE, keys = INVALID_HANDLE_VALUE;
  bool started = false, attached = false;

  OnConsole(const std::vector<std::string>& args, const std::string& dir) {
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    HANDLE theirs[2] = {nullptr, nullptr};
    theirs[0] = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            &inherited, OPEN_EXISTING, 0, nullptr);
    if (!CreatePipe(&out, &theirs[1], &inherited, 0)) return;
    SetHandleInformation(out, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW start = {};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = theirs[0];
    start.hStdOutput = theirs[1];
    start.hStdError = nullptr;
    std::wstring line = run_program_detail::command_line(kProgram, args);
    started = CreateProcessW(wide(kProgram).c_str(), &line[0], nullptr, nullptr, TRUE,
                             CREATE_NO_WINDOW, nullptr, wide(dir).c_str(), &start, &process);
    for (HANDLE h : theirs) CloseHandle(h);
    if (!started) return;
    FreeConsole();
    // The console may still be in the making.
    for (int i = 0; i < 100 && !attached; ++i) {
      attached = AttachConsole(process.dwProcessId) != 0;
      if (!attached) Sleep(50);
    }
    if (!attached) return;
    // Ctrl-C typed into the console is not for this process.
    SetConsoleCtrlHandler(nullptr, TRUE);
    screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    keys = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    attached = screen != INVALID_HANDLE_VALUE && keys != INVALID_HANDLE_VALUE;
  }

  /// Takes n bytes of standard output; false when it ended first.
  bool take(std::uintmax_t n) {
    char buffer[65536];
    while (n > 0) {
      DWORD got = 0;
      DWORD want = n < sizeof buffer ? static_cast<DWORD>(n) : DWORD{sizeof buffer};
      if (!ReadFile(out, buffer, want, &got, nullptr) || got == 0) return false;
      n -= got;
    }
    return true;
  }

  /// The screen's text, row after row, each as wide as the screen, so that
  /// a line that wraps reads whole; the blanks at its end left out.
  std::string text() const {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(screen, &info)) return "(no screen)";
    std::wstring all;
    std::vector<wchar_t> row(static_cast<std::size_t>(info.dwSize.X));
    for (SHORT y = 0; y <= info.dwCursorPosition.Y + 1 && y < info.dwSize.Y; ++y) {
      DWORD got = 0;
      if (!ReadConsoleOutputCharacterW(screen, row.data(), info.dwSize.X, {0, y}, &got))
        return "(unreadable)";
      all.append(row.data(), got);
    }
    all.erase(all.find_last_not_of(L' ') + 1);
    std::string s;
    for (wchar_t c : all)
      s += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    return s;
  }

  /// The screen's text once pred holds of it (and, with still, it has held
  /// still for a moment), or as it is after 10 s.
  template <typename Pred>
  std::string text_once(Pred pred, bool still) const {
    const ULONGLONG end = GetTickCount64() + 10000;
    std::string before = text();
    while (GetTickCount64() < end) {
      if (!still && pred(before)) break;
      Sleep(still ? 20 : 5);
      std::string now = text();
      if (now == before && pred(now)) break;
      before = now;
    }
    return before;
  }

  void type_ctrl_c() const {
    INPUT_RECORD keys_down_up[2] = {};
    for (int k = 0; k < 2; ++k) {
      KEY_EVENT_RECORD& e = keys_down_up[k].Event.KeyEvent;
      keys_down_up[k].EventType = KEY_EVENT;
      e.bKeyDown = k == 0;
      e.wRepeatCount = 1;
      e.wVirtualKeyCode = 'C';
      e.wVirtualScanCode = static_cast<WORD>(MapVirtualKeyW('C', MAPVK_VK_TO_VSC));
      e.uChar.UnicodeChar = L'\x03';
      e.dwControlKeyState = LEFT_CTRL_PRESSED;
    }
    DWORD written = 0;
    WriteConsoleInputW(keys, keys_down_up, 2, &written);
  }

  /// The exit status, or -1 when the program did not end in time.
  int wait(DWORD ms = 60000) {
    DWORD status = static_cast<DWORD>(-1);
    if (WaitForSingleObject(process.hProcess, ms) != WAIT_OBJECT_0) {
      TerminateProcess(process.hProcess, 99);
      WaitForSingleObject(process.hProcess, 5000);
    } else {
      GetExitCodeProcess(process.hProcess, &status);
    }
    return static_cast<int>(status);
  }

  ~OnConsole() {
    if (started) {
      wait(0);
      CloseHandle(process.hProcess);
      CloseHandle(process.hThread);
    }
    if (out) CloseHandle(out);
    for (HANDLE h : {screen, keys})
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (attached) {
      SetConsoleCtrlHandler(nullptr, FALSE);
      FreeConsole();
    }
  }
};

bool is_percent_line(const std::string& s, const std::string& name) {
  const std::string head = "topoconv: " + name + ": ", tail = "% written";
  if (s.size() <= head.size() + tail.size() || s.compare(0, head.size(), head) != 0 ||
      s.compare(s.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  std::string digits = s.substr(head.size(), s.size() - head.size() - tail.size());
  return digits.find_first_not_of("0123456789") == std::string::npos;
}

// Held while it writes, the console shows the line and nothing else; at
// the end of the run nothing is left of it.
TEST(WindowsConsole, TheProgressLineIsDrawnAndErasedWithBlanks) {
  TempDir dir;
  const int side = 2048;
  ASSERT_TRUE(write_dem(dir.file("big.dem"), side));
  OnConsole program({"big.dem", "-"}, dir.path());
  ASSERT_TRUE(program.started);
  if (!program.attached) GTEST_SKIP() << "Wine gave no console to attach to";
  const std::uintmax_t raster = 2u * side * side + 8;
  // Half read, the program waits for the pipe with the line shown.
  ASSERT_TRUE(program.take(raster / 2));
  auto shown = [](const std::string& s) { return is_percent_line(s, "standard output"); };
  std::string held = program.text_once(shown, true);
  EXPECT_TRUE(shown(held)) << "the screen: '" << held << "'";
  ASSERT_TRUE(program.take(raster - raster / 2));
  ASSERT_EQ(program.wait(), 0);
  EXPECT_EQ(program.text(), "");
}

// Ctrl-C's message takes the progress line's place, from its first column.
TEST(WindowsConsole, CtrlCErasesTheProgressLineBeforeItsMessage) {
  TempDir dir;
  const int side = 10000;
  ASSERT_TRUE(write_dem(dir.file("big.dem"), side));
  const Bytes old = {'o', 'l', 'd'};
  const std::string prefix = "topoconv: out.bsq: a signal ended the run ";
  const std::string left = "; the older file is unchanged";
  // The key takes a while to reach the program, which now and then has
  // finished first: the run is made again, up to three times.
  for (int attempt = 0; attempt < 3; ++attempt) {
    ASSERT_TRUE(write_file(dir.file("out.bsq"), old));
    set_env("TOPOCONV_THREADS", "1");
    OnConsole program({"big.dem", "out.bsq"}, dir.path());
    unset_env("TOPOCONV_THREADS");
    ASSERT_TRUE(program.started);
    if (!program.attached) GTEST_SKIP() << "Wine gave no console to attach to";
    std::string shown = program.text_once(
        [](const std::string& s) { return s.rfind("topoconv: ", 0) == 0; }, false);
    ASSERT_EQ(shown.rfind("topoconv: ", 0), 0u) << "no progress line: '" << shown << "'";
    program.type_ctrl_c();
    int status = program.wait();
    if (status == 0) continue;
    ASSERT_EQ(status, 130);
    const std::string screen = program.text();
    EXPECT_TRUE(screen == prefix + "before it was written" + left ||
                screen == prefix + "while it was written" + left)
        << "the screen: '" << screen << "'";
    EXPECT_EQ(read_file(dir.file("out.bsq")), old);
    return;
  }
  // A program that let Ctrl-C pass would end so every time.
  FAIL() << "each run ended with its output complete";
}

}  // namespace
