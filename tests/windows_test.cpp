// The Windows program as it runs there: outputs replaced or kept, files
// held open by another process, names under another case or drive, names
// beyond ASCII, the standard streams in binary, the key waits in a console
// of its own and Ctrl-Break while writing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "demfile.h"
#include "run_program.h"
#include "support.h"

// After windows.h, which it needs.
#include <sddl.h>

namespace fs = std::filesystem;

namespace {

const std::string kProgram = TOPOCONV_BINARY;
const Bytes kOld = {'o', 'l', 'd'};
const char kHeld[] = "cannot open: it is open in another program";

std::wstring wide(const std::string& s) { return fs::u8path(s).wstring(); }

/// Whether name is one the program gives the temporary files of output.
bool temporary_of(const std::string& name, const std::string& output) {
  const std::string prefix = "." + output + ".topoconv-";
  return name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0;
}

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

// The names Windows keeps for its devices are no file: refused before
// they are opened, as output and as input, whatever their spelling; NUL
// alone stays the null device.
TEST_F(WindowsRun, DeviceNamesAreRefusedBeforeTheyAreOpened) {
  const std::string device = ": cannot open: it is a device, not a file\n";
  const std::vector<std::vector<std::string>> refused = {
      {"in.dem", "AUX"},          {"in.dem", "com1"},        {"in.dem", "Con.bsq"},
      {"in.dem", "LPT1 .bsq"},    {"in.dem", "PRN."},        {"in.dem", "COM9 "},
      {"in.dem", "NUL.bsq"},      {"in.dem", "aux.dem.bsq"}, {"in.dem", "CONOUT$"},
      {"in.dem", ".\\COM1"},      {"--hdr", "in.dem", "lpt2.bsq"},
      {"COM1", "out.bsq"},        {"aux.dem", "out.bsq"},    {"CONIN$", "out.bsq"},
      {"nul.dem", "out.bsq"},
  };
  for (const std::vector<std::string>& args : refused) {
    const std::string& named = args[args.size() - 1] == "out.bsq" ? args[args.size() - 2]
                                                                  : args.back();
    SCOPED_TRACE(named);
    Ran r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "topoconv: " + named + device);
    EXPECT_EQ(others(), std::vector<std::string>{});
  }
  Ran r = run({"in.dem", "NUL"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // The dialogue asks again.
  Launch l;
  l.dir = dir.path();
  l.input = "1\nin.dem\nCOM1\nout.bsq\n";
  r = run_program(kProgram, l);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "topoconv: COM1" + device);
  EXPECT_NE(r.out_text().find("**Cannot openCOM1**"), std::string::npos);
  EXPECT_EQ(read_file(out), road_raster());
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

/// A handle on a file as the program holds its temporary file: writing,
/// and sharing only reading and removing.
HANDLE hold_as_the_program_does(const std::string& path) {
  return CreateFileW(wide(path).c_str(), GENERIC_WRITE | DELETE,
                     FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Temporary files that runs which have ended left beside the raster and
// the header are removed by the next run to those names; one that a live
// run holds open, and names that are not the program's, are left alone.
TEST_F(WindowsRun, TheNextRunRemovesLeftoversButNoLiveRunsTemporaryFile) {
  // The first slot, which the run takes once it is free, and a later one.
  const std::vector<std::string> leftovers = {temporary_name_for("out.bsq", 0),
                                              temporary_name_for("out.bsq", 5),
                                              temporary_name_for("out.hdr", 0)};
  const std::vector<std::string> kept = {
      temporary_name_for("out.bsq", 1),  // a live run's
      ".out.bsq.topoconv-abc",           // not a name the program gives
      ".out.bsq.topoconv-Ab3dEf",        // a random name, which no run looks for
      temporary_name_for("other.bsq", 0), "out.bsq.topoconv-00000a"};
  for (const std::string& name : leftovers) ASSERT_TRUE(write_file(dir.file(name), kOld));
  for (const std::string& name : kept) ASSERT_TRUE(write_file(dir.file(name), kOld));
  HANDLE held = hold_as_the_program_does(dir.file(kept[0]));
  ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
  Ran r = run({"--hdr", "in.dem", "out.bsq"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(out), road_raster());
  std::vector<std::string> expected = kept;
  expected.push_back("out.bsq");
  expected.push_back("out.hdr");
  std::vector<std::string> found = others();
  std::sort(found.begin(), found.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
  // Still this process's, and whole.
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(held, "x", 1, &written, nullptr));
  CloseHandle(held);
  EXPECT_EQ(read_file(dir.file(kept[0])), (Bytes{'x', 'l', 'd'}));
}

/// The file's ACL in words (SDDL), empty where it cannot be read.
std::string acl_of(const std::string& path) {
  DWORD needed = 0;
  GetFileSecurityW(wide(path).c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
  std::vector<unsigned char> sd(needed);
  wchar_t* words = nullptr;
  if (needed == 0 ||
      !GetFileSecurityW(wide(path).c_str(), DACL_SECURITY_INFORMATION, sd.data(), needed,
                        &needed) ||
      !ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd.data(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &words, nullptr))
    return "";
  std::string text = fs::path(words).u8string();
  LocalFree(words);
  return text;
}

// The older file's ACL goes to the new one: here one that lets this user
// alone at it, which a new file in the folder would not have.
TEST_F(WindowsRun, AReplacedFileKeepsItsAcl) {
  ASSERT_TRUE(write_file(out, kOld));
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  unsigned char user[256];
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof user, &size));
  CloseHandle(token);
  PSID me = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
  unsigned char acl_bytes[256];
  auto* acl = reinterpret_cast<ACL*>(acl_bytes);
  SECURITY_DESCRIPTOR sd;
  ASSERT_TRUE(InitializeAcl(acl, sizeof acl_bytes, ACL_REVISION) &&
              AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, me) &&
              InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) &&
              SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE) &&
              SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED));
  const std::string fresh = dir.file("fresh.bsq");
  ASSERT_TRUE(write_file(fresh, kOld));
  const std::string folder_gives = acl_of(fresh);
  std::filesystem::remove(fs::u8path(fresh));
  if (!SetFileSecurityW(wide(out).c_str(), DACL_SECURITY_INFORMATION, &sd))
    GTEST_SKIP() << "no ACL can be set here (error " << GetLastError() << ")";
  const std::string older = acl_of(out);
  ASSERT_NE(older, "");
  if (older == folder_gives)
    GTEST_SKIP() << "the ACL set reads back as a new file's own: " << older;
  Ran r = run({"in.dem", "out.bsq"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(out), road_raster());
  EXPECT_EQ(acl_of(out), older) << "a new file gets " << folder_gives;
}

// ---------------------------------------------------------------------------
// Killed

/// The program started with its standard streams on NUL, to be ended from
/// here at a moment of the test's choosing. Without a console: Wine's
/// host of one outlives a program killed on it, and holds ctest's pipes.
struct Started {
  PROCESS_INFORMATION process = {};
  bool ok = false;
  Started(const std::vector<std::string>& args, const std::string& dir) {
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    HANDLE null = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING,
                              0, nullptr);
    if (null == INVALID_HANDLE_VALUE) return;
    STARTUPINFOW start = {};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = start.hStdOutput = start.hStdError = null;
    std::wstring line = run_program_detail::command_line(kProgram, args);
    ok = CreateProcessW(wide(kProgram).c_str(), &line[0], nullptr, nullptr, TRUE,
                        DETACHED_PROCESS, nullptr, wide(dir).c_str(), &start, &process) != 0;
    CloseHandle(null);
  }
  /// Ends it now (TerminateProcess, as the Task Manager does) unless it
  /// has ended; its exit status.
  DWORD kill() {
    TerminateProcess(process.hProcess, 99);
    return wait();
  }
  DWORD wait() {
    DWORD status = static_cast<DWORD>(-1);
    if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0)
      GetExitCodeProcess(process.hProcess, &status);
    return status;
  }
  ~Started() {
    if (!ok) return;
    if (WaitForSingleObject(process.hProcess, 0) != WAIT_OBJECT_0) kill();
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
  }
};

std::uintmax_t size_of(const std::string& path) {
  std::error_code e;
  std::uintmax_t n = fs::file_size(fs::u8path(path), e);
  return e ? 0 : n;
}

// A --hdr run killed at any moment: while reading, while writing, between
// the two renames. Each of the raster and the header is then its older
// bytes or its complete new ones, never gone, never part written, and
// never a new header beside the older raster; nothing is left beside them
// but the killed runs' own temporary files, which the next run removes.
TEST_F(WindowsRun, AKilledHdrRunLeavesEachFileOldOrNewAndTheNextRunCleansUp) {
  DemHeader h;
  const int side = 2000;
  h.columns = side;
  h.rows = side;
  Bytes dem = dem_file_bytes(h, {});
  dem.resize(dem.size() + 2u * side * side, 7);
  ASSERT_TRUE(write_file(dir.file("big.dem"), dem));
  dem.clear();
  const std::vector<std::string> args = {"--hdr", "big.dem", "out.bsq"};
  const std::string hdr = dir.file("out.hdr");
  Threads threads(2);

  // The new pair, and how long a whole run takes here.
  const auto began = std::chrono::steady_clock::now();
  Ran whole = run(args);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - began)
                        .count();
  ASSERT_EQ(whole.status, 0) << whole.err;
  const Bytes new_raster = read_file(out), new_header = read_file(hdr);
  ASSERT_EQ(new_raster.size(), 2u * side * side + 8);
  const Bytes old_raster = text("older raster"), old_header = text("older header");

  std::mt19937 random(std::random_device{}());
  const int kKills = 60;
  int split = 0, left = 0, ended = 0;
  for (int k = 0; k < kKills; ++k) {
    SCOPED_TRACE("kill " + std::to_string(k));
    ASSERT_TRUE(write_file(out, old_raster));
    ASSERT_TRUE(write_file(hdr, old_header));
    Started program(args, dir.path());
    ASSERT_TRUE(program.ok) << GetLastError();
    if (k % 2 == 0) {
      // Anywhere in the run, its start and its end included.
      Sleep(static_cast<DWORD>(std::uniform_int_distribution<long long>(0, took)(random)));
    } else {
      // Once the raster is written: at the renames.
      for (int i = 0; i < 20000; ++i) {
        bool written = false;
        for (const std::string& name : others())
          written = written || (temporary_of(name, "out.bsq") &&
                                size_of(dir.file(name)) == new_raster.size());
        if (written || WaitForSingleObject(program.process.hProcess, 0) == WAIT_OBJECT_0)
          break;
        Sleep(1);
      }
      Sleep(std::uniform_int_distribution<DWORD>(0, 20)(random));
    }
    const DWORD status = program.kill();
    ASSERT_TRUE(status == 99 || status == 0) << status;
    if (status == 0) ++ended;
    const Bytes raster = read_file(out), header = read_file(hdr);
    EXPECT_TRUE(raster == old_raster || raster == new_raster) << raster.size() << " bytes";
    EXPECT_TRUE(header == old_header || header == new_header) << header.size() << " bytes";
    EXPECT_FALSE(raster == old_raster && header == new_header);
    if (status == 0) {
      EXPECT_TRUE(raster == new_raster && header == new_header);
    }
    if (raster == new_raster && header == old_header) ++split;
    for (const std::string& name : others()) {
      if (name == "big.dem" || name == "out.bsq" || name == "out.hdr") continue;
      EXPECT_TRUE(temporary_of(name, "out.bsq") ||
                  temporary_of(name, "out.hdr"))
          << name;
      ++left;
    }
  }
  Ran next = run(args);
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(read_file(out), new_raster);
  EXPECT_EQ(read_file(hdr), new_header);
  EXPECT_EQ(others(), (std::vector<std::string>{"big.dem", "out.bsq", "out.hdr"}));
  std::cout << "[ killed   ] " << kKills << " kills, " << ended
            << " after the run had ended; the pair split " << split
            << " times; temporary files left " << left << " times, a whole run takes "
            << took << " ms\n";
}

// Runs that write one pair of names at once each put their pair in place
// whole: the raster and the header that end there are one run's.
TEST_F(WindowsRun, RunsToOnePairAtOnceLeaveOneRunsPair) {
  const int kRuns = 6, kRounds = 20;
  std::vector<Bytes> rasters;
  for (int k = 0; k < kRuns; ++k) {
    DemHeader h;
    h.columns = static_cast<std::int16_t>(300 + k);
    h.rows = 300;
    ASSERT_TRUE(write_file(dir.file("in" + std::to_string(k) + ".dem"),
                           dem_file_bytes(h, std::vector<std::int16_t>(300u * (300 + k), 5))));
  }
  const std::string hdr = dir.file("out.hdr");
  int mixed = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<Started>> runs;
    for (int k = 0; k < kRuns; ++k)
      runs.push_back(std::make_unique<Started>(
          std::vector<std::string>{"--hdr", "in" + std::to_string(k) + ".dem", "out.bsq"},
          dir.path()));
    for (auto& r : runs) EXPECT_EQ(r->wait(), 0u);
    const std::uintmax_t raster = size_of(out);
    const Bytes header = read_file(hdr);
    const std::string samples =
        "samples = " + std::to_string((raster - 8) / 2 / 300) + "\n";
    if (std::search(header.begin(), header.end(), samples.begin(), samples.end()) ==
        header.end())
      ++mixed;
  }
  EXPECT_EQ(mixed, 0) << "of " << kRounds << " rounds";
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
