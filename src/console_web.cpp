#include "console.h"

#include <iostream>

// The page shows a run's text itself: the console is never a terminal.
bool Console::is_terminal(int) { return false; }

bool Console::can_show_progress(int) { return false; }

std::vector<std::string> Console::arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

Console& Console::standard() {
  static Console console(std::cin, std::cout, std::cerr);
  return console;
}

int Console::terminal_line(std::string&) { return -1; }

void Console::wait_terminal_key() {}

// Never called: the page draws its own progress bar.
void Console::draw_progress(const std::string&) {}
