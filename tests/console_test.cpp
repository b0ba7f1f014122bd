#include "console.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

struct Scripted {
  explicit Scripted(const std::string& input) : in(input) {}
  std::istringstream in;
  std::ostringstream out, err;
  Console con{in, out, err};
  std::string rest() {
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST(ConsoleNumber, SkipsBlanksAndEmptyLinesAndDropsTheRestOfTheLine) {
  struct Case {
    const char* input;
    float value;
    const char* left;
  } cases[] = {
      {"1.0\nnext\n", 1.0f, "next\n"},
      {"\n\n  \t 0.3048\nnext", 0.3048f, "next"},
      {"2.5 meters please\nnext\n", 2.5f, "next\n"},
      {"-2\n", -2.0f, ""},
      {"123456789\n", 123456792.0f, ""},
      {"1e-7", 1e-7f, ""},
  };
  for (const Case& c : cases) {
    Scripted s(c.input);
    float v = 0;
    EXPECT_EQ(s.con.number(v), Console::Read::kOk) << c.input;
    EXPECT_EQ(v, c.value) << c.input;
    EXPECT_EQ(s.rest(), c.left) << c.input;
  }
}

TEST(ConsoleNumber, TellsAnAnswerWithoutANumberFromTheEndOfInput) {
  Scripted words("metres\n3\n");
  float v = 7;
  EXPECT_EQ(words.con.number(v), Console::Read::kNoNumber);
  EXPECT_EQ(v, 7) << "nothing is stored";
  EXPECT_EQ(words.rest(), "3\n") << "the rejected line is dropped whole";

  Scripted empty("\n   \n");
  EXPECT_EQ(empty.con.number(v), Console::Read::kEnd);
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

TEST(ConsoleKeyWait, OnAScriptTakesACharacterOnlyIfItCannotStartANumber) {
  struct Case {
    const char* input;
    const char* left;
  } cases[] = {
      {"1.0\n", "1.0\n"}, {"+3\n", "+3\n"}, {"-3\n", "-3\n"},
      {".5\n", ".5\n"},   {"x1.0\n", "1.0\n"}, {"\n1.0\n", "1.0\n"},
      {" 2\n", "2\n"},    {"", ""},
  };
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
