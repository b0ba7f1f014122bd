/*
 * Feeds Console from strings and checks what it returns, what it prints and, just as closely, what
 * it leaves unread. The unread rest matters because the answers of a script follow one another in
 * a single stream: a character too many or too few taken by number, line or wait_key would spoil
 * the next answer. Scripted bundles the streams with a Console for this.
 */
#include "console.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>

namespace {

struct Scripted {
  explicit Scripted(const std::string& input) : in(input) {}
  std::istringstream in;
  std::ostringstream out, err;
  // Declared after the three streams, since members are built in that order and the Console is
  // given all of them.
  Console con{in, out, err};
  std::string rest() {
    // Reads from the stream's buffer directly, so it works even after a read has set the
    // end-of-file flag; it also uses the rest up.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST(ConsoleNumber, SkipsBlanksAndEmptyLinesAndGivesTheNumbersText) {
  struct Case {
    const char* input;
    float value;
    const char* text;
    const char* left;
  } cases[] = {
      {"1.0\nnext\n", 1.0f, "1.0", "next\n"},
      {"\n\n  \t 0.3048\nnext", 0.3048f, "0.3048", "next"},
      {"  0.3048  \n", 0.3048f, "0.3048", ""},
      {"-2\n", -2.0f, "-2", ""},
      {"123456789\n", 123456792.0f, "123456789", ""},
      {"1e-7", 1e-7f, "1e-7", ""},
      {"0x1.8p1\t\n", 3.0f, "0x1.8p1", ""},
      {"+3\n", 3.0f, "+3", ""},
      {"5.\n.5\n", 5.0f, "5.", ".5\n"},
      {"\r\n1.0\r\nnext\r\n", 1.0f, "1.0", "next\r\n"},
      {"inf\n", std::numeric_limits<float>::infinity(), "inf", ""},
  };
  for (const Case& c : cases) {
    Scripted s(c.input);
    float v = 0;
    std::string text = "old";
    EXPECT_EQ(s.con.number(v, text), Console::Read::kOk) << c.input;
    EXPECT_EQ(v, c.value) << c.input;
    EXPECT_EQ(text, c.text) << c.input;
    EXPECT_EQ(s.rest(), c.left) << c.input;
  }
}

TEST(ConsoleNumber, TellsAnAnswerWithoutANumberFromTheEndOfInput) {
  // Anything after the number makes the answer no number at all: a comma
  // for a decimal point, a unit, an exponent without digits.
  using namespace std::string_literals;
  // The s suffix keeps the zero byte in the last answer, which a plain C string would lose.
  for (const std::string& answer :
       {"metres"s, "0,3048"s, "1.0 m"s, "3,28084"s, "2.5 meters please"s,
        "1e"s, "0x"s, "1.0\r."s, "2 3"s, "1\0"s}) {
    Scripted s(answer + "\n3\n");
    float v = 7;
    std::string text = "old";
    EXPECT_EQ(s.con.number(v, text), Console::Read::kNoNumber) << answer;
    EXPECT_EQ(v, 7) << "nothing is stored for " << answer;
    EXPECT_EQ(text, "old") << answer;
    EXPECT_EQ(s.rest(), "3\n") << "the rejected line is dropped whole";
  }

  // Blank lines are skipped, not rejected, so input made of them alone runs out.
  Scripted empty("\n   \n\r\n");
  float v = 7;
  std::string text;
  EXPECT_EQ(empty.con.number(v, text), Console::Read::kEnd);
}

TEST(ConsoleLine, IsTheWholeLineWithItsBlanks) {
  std::string long_name(300, 'n');
  Scripted s("  spaced name.dem \n\n" + long_name + "\nlast without newline");
  std::string line;
  ASSERT_TRUE(s.con.line(line));
  EXPECT_EQ(line, "  spaced name.dem ");
  ASSERT_TRUE(s.con.line(line));
  EXPECT_EQ(line, "") << "an empty line is an answer";
  ASSERT_TRUE(s.con.line(line));
  EXPECT_EQ(line, long_name) << "no cut, nothing spills into the next line";
  ASSERT_TRUE(s.con.line(line));
  EXPECT_EQ(line, "last without newline");
  EXPECT_FALSE(s.con.line(line));
}

TEST(ConsoleLine, EndsAtTheCarriageReturnOfACrLf) {
  // One carriage return is dropped per line: 'name' followed by two keeps the first. One before
  // the end of input goes too, while one inside a line stays.
  Scripted s("in.dem\r\n\r\nname\r\r\nmid\rdle\nlast\r");
  std::string line;
  for (const char* want : {"in.dem", "", "name\r", "mid\rdle", "last"}) {
    ASSERT_TRUE(s.con.line(line));
    EXPECT_EQ(line, want);
  }
  EXPECT_FALSE(s.con.line(line));
}

TEST(ConsoleKeyWait, OnAScriptTakesACharacterOnlyIfItCannotStartANumber) {
  struct Case {
    const char* input;
    const char* left;
  } cases[] = {
      {"1.0\n", "1.0\n"}, {"+3\n", "+3\n"}, {"-3\n", "-3\n"},
      {".5\n", ".5\n"},   {"x1.0\n", "1.0\n"}, {"\n1.0\n", "1.0\n"},
      {" 2\n", "2\n"},    {"", ""},
  };
  // A digit, sign or point is left for the number that follows; other characters, even a blank or
  // newline, count as the key.
  for (const Case& c : cases) {
    Scripted s(c.input);
    s.con.wait_key();
    EXPECT_EQ(s.rest(), c.left) << '"' << c.input << '"';
  }
}

TEST(ConsoleOutput, FormatsNumbersAsTheDialogueShowsThem) {
  struct Case {
    float value;
    const char* text;
  } reals[] = {
      {1.0f, "1"},          {0.5f, "0.5"},         {1234.5f, "1234.5"},
      {1234567.0f, "1.23457e+06"}, {0.3048f, "0.3048"}, {3.28084f, "3.28084"},
      {1e-7f, "1e-07"},     {123456792.0f, "1.23457e+08"}, {-2.0f, "-2"},
      {-5536.0f, "-5536"},  {0.0001f, "0.0001"},  {0.00001f, "1e-05"},
  };
  for (const Case& c : reals) {
    Scripted s("");
    // Six significant digits, so 1234567 becomes 1.23457e+06.
    s.con.real(c.value);
    EXPECT_EQ(s.out.str(), c.text);
  }
  Scripted s("");
  s.con.integer(-1);
  s.con.text(" ");
  s.con.integer(16777215);
  s.con.print(" %d %.5f", -32768, 123456792.0);
  s.con.end_line();
  EXPECT_EQ(s.out.str(), "-1 16777215 -32768 123456792.00000\n");
}

}  // namespace
