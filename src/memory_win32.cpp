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
