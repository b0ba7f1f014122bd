// Mapped bytes where the program maps no file: on Windows, where a file cut
// short under the run would end it without a word, and in a page, where the
// browser maps none. The samples are then always copied into the grid.
#include "memory.h"

MappedBytes MappedBytes::of_file(int, std::int64_t, std::size_t) { return {}; }

bool MappedBytes::load(std::size_t, std::size_t) const { return false; }

void MappedBytes::guard() {}

bool MappedBytes::run_guarded(void (*work)(void*), void* arg) const {
  work(arg);
  return true;
}

void MappedBytes::release() {
  base_ = nullptr;
  length_ = lead_ = size_ = 0;
  guarded_ = false;
}
