#include "memory.h"

#include <new>

namespace {
constexpr std::align_val_t kAlignment{64};
}  // namespace

// A failed allocation is how a grid too large for the browser is found:
// memory that cannot grow any further gives none.
void* allocate_block(std::size_t bytes) {
  void* block = ::operator new(bytes > 0 ? bytes : 1, kAlignment, std::nothrow);
  if (!block) throw std::bad_alloc();
  return block;
}

void free_block(void* block) { ::operator delete(block, kAlignment); }

// WebAssembly's memory never shrinks; what is freed serves the next DEM.
void drop_pages(const void*, std::size_t) {}
