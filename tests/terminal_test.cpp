// The built program on a real (pseudo-)terminal: the key waits take one key
// without Enter or echo, typed answers are echoed and can be corrected, and
// whatever way the run ends, the terminal keeps the settings it had before.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "pty_session.h"

namespace {

const std::string kProgram = TOPOCONV_BINARY;
const std::string kExampleDem = EXAMPLE_DIR "/jacksboro.dem";
const std::string kExampleRaw = EXAMPLE_DIR "/jacksboro.i16";

const char kErase = 0x7F;  // what Backspace sends
const char kInterrupt = 0x03;
const char kEndOfFile = 0x04;
const char kSuspend = 0x1A;  // Ctrl-Z

// A user's terminal, set a little away from the defaults so that settings
// put back from memory of the defaults would show.
termios user_settings() {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  grantpt(master);
  unlockpt(master);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  termios t;
  tcgetattr(slave, &t);
  close(slave);
  close(master);
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  t.c_iflag |= IXANY;
  t.c_cc[VMIN] = 5;
  t.c_cc[VTIME] = 7;
  t.c_cc[VERASE] = kErase;
  t.c_cc[VINTR] = kInterrupt;
  t.c_cc[VEOF] = kEndOfFile;
  return t;
}

std::string describe(const termios& t) {
  std::string s = "iflag " + std::to_string(t.c_iflag) + " oflag " +
                  std::to_string(t.c_oflag) + " cflag " +
                  std::to_string(t.c_cflag) + " lflag " +
                  std::to_string(t.c_lflag) + " ispeed " +
                  std::to_string(cfgetispeed(&t)) + " ospeed " +
                  std::to_string(cfgetospeed(&t)) + " cc";
  for (cc_t c : t.c_cc) s += " " + std::to_string(c);
  return s;
}

bool in_key_wait(const termios& t) {
  return !(t.c_lflag & ICANON) && !(t.c_lflag & ECHO);
}

#ifdef TOPOCONV_LINE_EDITOR
constexpr bool kLineEditor = true;
#else
constexpr bool kLineEditor = false;
#endif

// Once a file prompt shows, the line editor takes the terminal in a mode
// like the key wait's; keys typed before it would be edited by the
// terminal instead.
bool reach_editor(PtySession& s) {
  return !kLineEditor || s.wait_for_settings(in_key_wait);
}

class Terminal : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "terminal_XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    dir_ = name.data();
    output_ = dir_ + "/out.bsq";
    settings_ = user_settings();
  }
  void TearDown() override {
    unlink(output_.c_str());
    for (auto made = made_.rbegin(); made != made_.rend(); ++made)
      std::remove(made->c_str());
    rmdir(dir_.c_str());
  }

  // Files and folders made for a test, removed after it.
  void make_folder(const std::string& path) {
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
    made_.push_back(path);
  }
  void copy_example_to(const std::string& path) {
    std::ifstream from(kExampleDem, std::ios::binary);
    std::ofstream to(path, std::ios::binary);
    to << from.rdbuf();
    made_.push_back(path);
    ASSERT_TRUE(to.flush()) << path;
  }

  bool output_exists() const {
    struct stat st;
    return stat(output_.c_str(), &st) == 0;
  }

  // The example's output at scale 1: its raw grid, then the trailer.
  static std::string example_output() {
    std::ifstream raw(kExampleRaw, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(raw), {}) + "69797032";
  }

  // The example's output at the scale numerator / denominator: each
  // elevation (all are positive) times the factor, truncated.
  static std::string example_output(long numerator, long denominator) {
    std::string raw = example_output();
    raw.resize(raw.size() - 8);
    std::string out;
    for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
      long elevation = static_cast<std::int16_t>(
          static_cast<unsigned char>(raw[i]) | static_cast<unsigned char>(raw[i + 1]) << 8);
      long sample = elevation * numerator / denominator;
      out += static_cast<char>(sample & 0xFF);
      out += static_cast<char>(sample >> 8 & 0xFF);
    }
    return out + "69797032";
  }

  std::string output() const {
    std::ifstream f(output_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // Runs up to the first key wait, with the terminal in key-wait mode.
  void reach_first_key_wait(PtySession& s) {
    ASSERT_NE(s.wait_for("  Press any key to continue\r\n"), std::string::npos)
        << s.screen();
    ASSERT_TRUE(s.wait_for_settings(in_key_wait)) << describe(s.settings());
  }

  // Answers everything and runs up to the last key wait.
  void reach_last_key_wait(PtySession& s) {
    reach_first_key_wait(s);
    s.type("k");
    ASSERT_NE(s.wait_for("scale factor"), std::string::npos) << s.screen();
    s.type("1\n" + kExampleDem + "\n" + output_ + "\n");
    ASSERT_NE(s.wait_for("\nPress any key to continue\r\n"), std::string::npos)
        << s.screen();
    ASSERT_TRUE(s.wait_for_settings(in_key_wait)) << describe(s.settings());
  }

  // Answers the scale and runs up to the input prompt's line editor.
  void reach_input_prompt(PtySession& s) {
    reach_first_key_wait(s);
    if (HasFatalFailure()) return;
    s.type("k");
    ASSERT_NE(s.wait_for("meters)....  "), std::string::npos) << s.screen();
    s.type("1\n");
    ASSERT_NE(s.wait_for("c:\\inputfile.dem\r\n\r\n"), std::string::npos) << s.screen();
    ASSERT_TRUE(reach_editor(s)) << describe(s.settings());
  }

  std::string dir_, output_;
  std::vector<std::string> made_;
  termios settings_;
};

// HOME for the programs started while it lives, which inherit it.
class HomeSetTo {
 public:
  explicit HomeSetTo(const std::string& home) {
    const char* old = getenv("HOME");
    had_ = old != nullptr;
    if (old) old_ = old;
    setenv("HOME", home.c_str(), 1);
  }
  ~HomeSetTo() {
    if (had_) setenv("HOME", old_.c_str(), 1); else unsetenv("HOME");
  }

 private:
  bool had_;
  std::string old_;
};

#define EXPECT_SETTINGS_BACK(session) \
  EXPECT_EQ(describe((session).settings()), describe(settings_))

TEST_F(Terminal, KeysAnswersAndSettingsOfAWholeRun) {
  PtySession s(kProgram, dir_, settings_);
  reach_first_key_wait(s);
  std::size_t after_wait = s.screen().size();

  // One key, no Enter: the prompt comes and the key is neither shown nor
  // left for the answer.
  s.type("k");
  std::size_t prompt = s.wait_for(
      "Input the elevation scale factor (use 1.0 for elevation in "
      "meters)....  ", after_wait);
  ASSERT_NE(prompt, std::string::npos) << s.screen();
  EXPECT_EQ(s.screen().substr(after_wait, 2), "\r\n");
  EXPECT_EQ(s.screen().find('k', after_wait), std::string::npos);
  ASSERT_TRUE(s.wait_for_settings([](const termios& t) { return t.c_lflag & ICANON; }));
  EXPECT_SETTINGS_BACK(s);

  // Answers are echoed and Backspace corrects them before Enter.
  s.type(std::string("7") + kErase + "1\n");
  ASSERT_NE(s.wait_for("scale is:  1\r\n", prompt), std::string::npos)
      << s.screen();
  EXPECT_NE(s.screen().find("7\b \b1\r\n", prompt), std::string::npos);
  // Typed once the prompt is out, so that the echo does not mix with it.
  ASSERT_NE(s.wait_for("for example: c:\\inputfile.dem\r\n\r\n", prompt),
            std::string::npos) << s.screen();
  ASSERT_TRUE(reach_editor(s)) << describe(s.settings());
  std::size_t typed = s.screen().size();
  s.type(kExampleDem + "XY" + kErase + kErase + "\n");
  ASSERT_NE(s.wait_for("number_columns is:  403"), std::string::npos)
      << s.screen();
  // The editor redraws the line its own way; either shows what was typed.
  if (kLineEditor)
    EXPECT_NE(s.screen().find(kExampleDem + "XY", typed), std::string::npos);
  else
    EXPECT_NE(s.screen().find(kExampleDem + "XY\b \b\b \b\r\n"), std::string::npos);
  s.type(output_ + "\n");

  std::size_t last_wait = s.wait_for("\nPress any key to continue\r\n");
  ASSERT_NE(last_wait, std::string::npos) << s.screen();
  ASSERT_TRUE(s.wait_for_settings(in_key_wait)) << describe(s.settings());
  s.type("q");
  int status = s.wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(s.screen().substr(last_wait), "Done\r\n");
  EXPECT_EQ(s.screen().find("**Cannot open"), std::string::npos);
  EXPECT_EQ(output(), example_output());
  EXPECT_SETTINGS_BACK(s);
}

TEST_F(Terminal, EndOfInputPutsTheSettingsBack) {
  struct Case {
    const char* answers;  // typed before the end of input
    const char* message;
  };
  const std::string input = kExampleDem + "\n";
  const Case cases[] = {
      {"", "the scale factor"},
      {"1\n", "the input file name"},
      {"1\nno such file\n", "the input file name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("answers '") + c.answers + "'");
    PtySession s(kProgram, dir_, settings_);
    reach_first_key_wait(s);
    s.type("k");
    ASSERT_NE(s.wait_for("meters)....  "), std::string::npos) << s.screen();
    s.type(std::string(c.answers) + kEndOfFile);
    int status = s.wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << s.screen();
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(s.screen().find(std::string("topoconv: the input ended before ") +
                              c.message + " was given\r\n"),
              std::string::npos)
        << s.screen();
    EXPECT_SETTINGS_BACK(s);
  }
  // At the output prompt, after the whole input was read.
  PtySession s(kProgram, dir_, settings_);
  reach_first_key_wait(s);
  s.type("k1\n" + input);
  ASSERT_NE(s.wait_for("c:\\outfile.bsq\r\n\r\n"), std::string::npos) << s.screen();
  ASSERT_TRUE(reach_editor(s)) << describe(s.settings());
  s.type(std::string(1, kEndOfFile));
  int status = s.wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(s.screen().find("the output file name was given"), std::string::npos);
  EXPECT_FALSE(output_exists());
  EXPECT_SETTINGS_BACK(s);
}

TEST_F(Terminal, SignalsDuringAKeyWaitOrTheLineEditorPutTheSettingsBack) {
  enum Where { kFirstWait, kInputPrompt, kLastWait };
  for (Where where : {kFirstWait, kInputPrompt, kLastWait}) {
    if (where == kInputPrompt && !kLineEditor) continue;
    bool last_wait = where == kLastWait;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(where == kFirstWait    ? "first key wait, "
                               : where == kLastWait   ? "last key wait, "
                                                      : "input prompt, ") +
                   strsignal(sig));
      unlink(output_.c_str());
      PtySession s(kProgram, dir_, settings_);
      if (last_wait) {
        reach_last_key_wait(s);
      } else {
        reach_first_key_wait(s);
        if (where == kInputPrompt) {
          s.type("k");
          ASSERT_NE(s.wait_for("meters)....  "), std::string::npos) << s.screen();
          s.type("1\n");
          ASSERT_NE(s.wait_for("c:\\inputfile.dem\r\n\r\n"), std::string::npos);
          ASSERT_TRUE(reach_editor(s)) << describe(s.settings());
          s.type("half a na");  // left in the editor's line
        }
      }
      if (HasFatalFailure()) return;
      // Ctrl-C as the user types it; the others as another process sends
      // them.
      if (sig == SIGINT)
        s.type(std::string(1, kInterrupt));
      else
        s.send_signal(sig);
      int status = s.wait_exit();
      ASSERT_TRUE(WIFSIGNALED(status)) << status << "\n" << s.screen();
      EXPECT_EQ(WTERMSIG(status), sig);
      EXPECT_SETTINGS_BACK(s);
      // The output was complete before the last wait began.
      if (last_wait) {
        EXPECT_EQ(output(), example_output());
      }
    }
  }
}

TEST_F(Terminal, AKeyWaitTakesEveryByteOfTheKey) {
  const struct {
    const char* what;
    const char* bytes;
  } keys[] = {
      {"Up", "\x1b[A"},        {"F1, as xterm sends it", "\x1bOP"},
      {"F5", "\x1b[15~"},      {"Ctrl-Right", "\x1b[1;5C"},
      {"F1, as the Linux console sends it", "\x1b[[A"},
      {"e acute", "\xc3\xa9"}, {"the euro sign", "\xe2\x82\xac"},
      {"an emoji", "\xf0\x9f\x98\x80"},
  };
  for (const auto& key : keys) {
    // The answer typed after the prompt shows, or at once with the key.
    for (bool together : {false, true}) {
      SCOPED_TRACE(std::string(key.what) + (together ? ", answer typed with it" : ""));
      PtySession s(kProgram, dir_, settings_);
      reach_first_key_wait(s);
      if (HasFatalFailure()) return;
      if (together) {
        s.type(std::string(key.bytes) + "2\n");
      } else {
        s.type(key.bytes);
        ASSERT_NE(s.wait_for("meters)....  "), std::string::npos) << s.screen();
        s.type("2\n");
      }
      ASSERT_NE(s.wait_for("scale is:  "), std::string::npos) << s.screen();
      EXPECT_NE(s.wait_for("scale is:  2\r\n"), std::string::npos) << s.screen();
      EXPECT_EQ(s.screen().find("A number is needed"), std::string::npos)
          << s.screen();
      s.send_signal(SIGTERM);
      s.wait_exit();
      EXPECT_SETTINGS_BACK(s);
    }
  }
}

TEST_F(Terminal, AnswersPastedAtAKeyWaitKeepTheirFirstCharacter) {
  // The three answers at once, as a paste gives them: the first digit
  // could be the key, but it is the scale factor's.
  {
    PtySession s(kProgram, dir_, settings_);
    reach_first_key_wait(s);
    if (HasFatalFailure()) return;
    s.type("3.28084\n" + kExampleDem + "\n" + output_ + "\n");
    std::size_t scale = s.wait_for("scale is:  ");
    ASSERT_NE(scale, std::string::npos) << s.screen();
    ASSERT_NE(s.wait_for("\r\n", scale), std::string::npos) << s.screen();
    EXPECT_EQ(s.screen().substr(scale, s.screen().find("\r\n", scale) - scale), "3.28084");
    ASSERT_NE(s.wait_for("\nPress any key to continue\r\n", scale), std::string::npos)
        << s.screen();
    ASSERT_TRUE(s.wait_for_settings(in_key_wait)) << describe(s.settings());
    s.type("q");
    int status = s.wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(s.screen().find("**Cannot open"), std::string::npos) << s.screen();
    std::string expected = example_output(328084, 100000);
    EXPECT_EQ(output().size(), expected.size());
    EXPECT_TRUE(output() == expected) << "the samples are not the factor's";
    EXPECT_SETTINGS_BACK(s);
  }
  // A digit pressed alone is the key, and the answer typed after it is
  // all of the factor.
  PtySession s(kProgram, dir_, settings_);
  reach_first_key_wait(s);
  std::size_t after_wait = s.screen().size();
  s.type("7");
  ASSERT_NE(s.wait_for("meters)....  ", after_wait), std::string::npos) << s.screen();
  EXPECT_EQ(s.screen().find('7', after_wait), std::string::npos) << s.screen();
  s.type("2\n");
  EXPECT_NE(s.wait_for("scale is:  2\r\n", after_wait), std::string::npos) << s.screen();
  s.send_signal(SIGTERM);
  s.wait_exit();
  EXPECT_SETTINGS_BACK(s);
}

TEST_F(Terminal, AKeyWaitStoppedAndContinuedTakesOneKeyAgain) {
  enum Stop { kCtrlZ, kStopSignal, kCtrlZWithNoShell };
  for (Stop stop : {kCtrlZ, kStopSignal, kCtrlZWithNoShell}) {
    SCOPED_TRACE(stop == kCtrlZ        ? "Ctrl-Z"
                 : stop == kStopSignal ? "SIGSTOP"
                                       : "Ctrl-Z with no shell to continue");
    PtySession s(kProgram, dir_, settings_, false,
                 stop == kCtrlZWithNoShell ? PtySession::Run::kSessionLeader
                                           : PtySession::Run::kJob);
    reach_first_key_wait(s);
    if (HasFatalFailure()) return;
    if (stop == kStopSignal)
      s.send_signal(SIGSTOP);
    else
      s.type(std::string(1, kSuspend));
    if (stop == kCtrlZWithNoShell) {
      // The kernel does not stop it: the wait goes on as it was. Nothing
      // shows when the program has taken the signal; it has by then.
      usleep(300 * 1000);
      ASSERT_TRUE(in_key_wait(s.settings())) << describe(s.settings());
    } else {
      ASSERT_TRUE(s.wait_stopped());
      // Stopped by Ctrl-Z, the program has put the terminal back as it
      // found it. Then the shell sets the terminal as it wants it, gives
      // it back and continues the job, as fg does.
      if (stop == kCtrlZ) {
        EXPECT_SETTINGS_BACK(s);
      }
      s.set_settings(settings_);
      s.send_signal(SIGCONT);
      ASSERT_TRUE(s.wait_for_settings(in_key_wait)) << describe(s.settings());
    }
    std::size_t continued = s.screen().size();
    s.type("k");
    ASSERT_NE(s.wait_for("meters)....  ", continued), std::string::npos) << s.screen();
    EXPECT_EQ(s.screen().find('k', continued), std::string::npos) << s.screen();
    s.type("2\n");
    EXPECT_NE(s.wait_for("scale is:  2\r\n", continued), std::string::npos) << s.screen();
    s.send_signal(SIGTERM);
    int status = s.wait_exit();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_SETTINGS_BACK(s);
  }
}

TEST_F(Terminal, FilePromptsCompleteNamesRecallAnswersAndTakeTheHomeDirectory) {
  if (!kLineEditor) GTEST_SKIP() << "built without the line editor (libedit)";
  const std::string home = dir_ + "/home";
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(symlink(kExampleDem.c_str(), (dir_ + "/jacksboro-example.dem").c_str()), 0);
  const char* old_home = getenv("HOME");
  std::string saved_home = old_home ? old_home : "";
  setenv("HOME", home.c_str(), 1);  // the program's, inherited
  PtySession s(kProgram, dir_, settings_);
  if (old_home) setenv("HOME", saved_home.c_str(), 1); else unsetenv("HOME");
  const std::string up = "\x1b[A", down = "\x1b[B";

  reach_first_key_wait(s);
  s.type("k");
  ASSERT_NE(s.wait_for("meters)....  "), std::string::npos) << s.screen();
  s.type("1\n");
  ASSERT_NE(s.wait_for("c:\\inputfile.dem\r\n\r\n"), std::string::npos);
  ASSERT_TRUE(reach_editor(s)) << describe(s.settings());
  s.type("nosuch.dem\n");
  std::size_t again = s.wait_for("**Cannot opennosuch.dem**");
  ASSERT_NE(again, std::string::npos) << s.screen();
  ASSERT_NE(s.wait_for("c:\\inputfile.dem\r\n\r\n", again), std::string::npos);
  ASSERT_TRUE(reach_editor(s)) << describe(s.settings());
  // Tab completes the one name that starts so; the editor redraws the
  // line, so the screen need not show the name in one piece.
  s.type("jacks\t\n");
  std::size_t read = s.wait_for("number_columns is:  403");
  ASSERT_NE(read, std::string::npos) << s.screen();

  // Up twice and Down once is the last answer but one before: the input
  // file, which the output may not be.
  ASSERT_NE(s.wait_for("c:\\outfile.bsq\r\n\r\n", read), std::string::npos);
  ASSERT_TRUE(reach_editor(s)) << describe(s.settings());
  s.type(up + up + down + "\n");
  std::size_t refused = s.wait_for("**Cannot openjacksboro-example.dem**\r\n"
                                   "That is the input file");
  ASSERT_NE(refused, std::string::npos) << s.screen();
  ASSERT_NE(s.wait_for("c:\\outfile.bsq\r\n\r\n", refused), std::string::npos);
  ASSERT_TRUE(reach_editor(s)) << describe(s.settings());
  s.type("~/out.bsq\n");
  ASSERT_NE(s.wait_for("\nPress any key to continue\r\n", refused), std::string::npos)
      << s.screen();
  ASSERT_TRUE(s.wait_for_settings(in_key_wait)) << describe(s.settings());
  s.type("q");
  int status = s.wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream written(home + "/out.bsq", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), example_output());
  EXPECT_FALSE(output_exists()) << "the name was taken as it was typed";
  EXPECT_SETTINGS_BACK(s);
  unlink((home + "/out.bsq").c_str());
  rmdir(home.c_str());
  unlink((dir_ + "/jacksboro-example.dem").c_str());
}

TEST_F(Terminal, TabCompletesTheWholeLineAsTheNameItOpens) {
  if (!kLineEditor) GTEST_SKIP() << "built without the line editor (libedit)";
  const std::string home = dir_ + "/home", dems = dir_ + "/dems";
  const std::string name = "with space (1).dem";
  make_folder(home);
  make_folder(dems);
  copy_example_to(dems + "/" + name);
  copy_example_to(home + "/" + name);
  if (HasFatalFailure()) return;
  // Typed before Tab, a blank or a parenthesis included: only the whole
  // name opens.
  std::vector<std::string> cases = {"dems/with", "dems/with space (", "~/with"};
  // "~user/" opens in that user's home: the test's own user, and from
  // there up to the root and down into the test's folder.
  const passwd* user = getpwuid(getuid());
  char user_home[PATH_MAX];
  if (user && realpath(user->pw_dir, user_home) && dir_[0] == '/') {
    std::string up;
    for (const char* c = user_home; *c; ++c)
      if (*c == '/' && c[1]) up += "../";
    cases.push_back("~" + std::string(user->pw_name) + "/" + up + dems.substr(1) + "/with");
  }
  for (const std::string& typed_name : cases) {
    SCOPED_TRACE(typed_name);
    unlink(output_.c_str());
    HomeSetTo home_set(home);
    PtySession s(kProgram, dir_, settings_);
    reach_input_prompt(s);
    if (HasFatalFailure()) return;
    std::size_t typed = s.screen().size();
    s.type(typed_name + "\t\n");
    std::size_t read = s.wait_for("number_columns is:  403", typed);
    ASSERT_NE(read, std::string::npos) << s.screen();
    EXPECT_EQ(s.screen().substr(typed, read - typed).find('\\'), std::string::npos)
        << s.screen();
    ASSERT_NE(s.wait_for("c:\\outfile.bsq\r\n\r\n", read), std::string::npos);
    ASSERT_TRUE(reach_editor(s)) << describe(s.settings());
    s.type(output_ + "\n");
    ASSERT_NE(s.wait_for("\nPress any key to continue\r\n", read), std::string::npos)
        << s.screen();
    ASSERT_TRUE(s.wait_for_settings(in_key_wait)) << describe(s.settings());
    s.type("q");
    int status = s.wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(output(), example_output());
    EXPECT_SETTINGS_BACK(s);
  }
}

TEST_F(Terminal, TheListOfCompletionsShowsControlCharactersEscaped) {
  if (!kLineEditor) GTEST_SKIP() << "built without the line editor (libedit)";
  // Sent raw, the second name would retitle the terminal window and clear
  // it, once more with CSI as one character (U+009B, C2 9B in UTF-8). The
  // first one's "\u00e9" (C3 A9) is printable and shows as it is.
  copy_example_to(dir_ + "/list \xc3\xa9t\xc3\xa9.dem");
  copy_example_to(dir_ + "/list \x1b]0;title\x07\x1b[2J\xc2\x9b" "2J.dem");
  if (HasFatalFailure()) return;
  PtySession s(kProgram, dir_, settings_);
  reach_input_prompt(s);
  if (HasFatalFailure()) return;
  std::size_t typed = s.screen().size();
  // The first Tab completes what both share, the second lists them.
  s.type("list\t\t");
  EXPECT_NE(s.wait_for("list \\x1B]0;title\\x07\\x1B[2J\\xC2\\x9B2J.dem", typed),
            std::string::npos) << s.screen();
  EXPECT_NE(s.wait_for("list \xc3\xa9t\xc3\xa9.dem", typed), std::string::npos) << s.screen();
  EXPECT_EQ(s.screen().find("\x1b]0;", typed), std::string::npos) << s.screen();
  EXPECT_EQ(s.screen().find("\x1b[2J", typed), std::string::npos) << s.screen();
  EXPECT_EQ(s.screen().find("\xc2\x9b", typed), std::string::npos) << s.screen();
  s.type(std::string(1, kInterrupt));
  int status = s.wait_exit();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_SETTINGS_BACK(s);
}

TEST_F(Terminal, HangupInTheMiddleOfTheDialogue) {
  for (bool ignored : {false, true}) {
    for (bool in_key_wait : {false, true}) {
      SCOPED_TRACE(std::string(in_key_wait ? "in the first key wait" : "at the input prompt") +
                   (ignored ? ", SIGHUP ignored" : ""));
      PtySession s(kProgram, dir_, settings_, ignored);
      reach_first_key_wait(s);
      if (!in_key_wait) {
        s.type("k1\n");
        ASSERT_NE(s.wait_for("for example: c:\\inputfile.dem\r\n\r\n"),
                  std::string::npos) << s.screen();
      }
      s.hang_up();
      int status = s.wait_exit();
      if (ignored) {
        // Without a terminal the input has ended.
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 1);
      } else {
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), SIGHUP);
      }
      EXPECT_FALSE(output_exists());
    }
  }
}

}  // namespace
