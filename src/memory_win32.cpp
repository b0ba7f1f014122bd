#include "memory.h"

#include <malloc.h>

#include <new>

void* allocate_block(std::size_t bytes) {
  // A large block on a 2 MiB boundary, as elsewhere.
  std::size_t align = bytes >= (std::size_t{8} << 20) ? std::size_t{2} << 20 : 64;
  void* block = _aligned_malloc(bytes > 0 ? bytes : 1, align);
  if (!block) throw std::bad_alloc();
  return block;
}

void free_block(void* block) { _aligned_free(block); }

void drop_pages(const void*, std::size_t) {}

// Here the samples are always copied: a mapped file cut short under the
// run would end it with no word.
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
