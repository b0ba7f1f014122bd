#include "memory.h"

#include <cstdlib>
#include <new>

// A failed allocation is how a grid too large for the browser is found:
// malloc returns null there, where memory cannot grow any further.
void* allocate_block(std::size_t bytes) {
  void* block = nullptr;
  if (posix_memalign(&block, 64, bytes > 0 ? bytes : 1) != 0 || !block)
    throw std::bad_alloc();
  return block;
}

void free_block(void* block) { std::free(block); }

// WebAssembly's memory never shrinks; what is freed serves the next DEM.
void drop_pages(const void*, std::size_t) {}

// The browser maps no file: the samples are always read into the grid.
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
