// What mapped bytes are, on any system: moved and copied out.
#include <cstring>
#include <utility>

#include "memory.h"

// Releases the bytes held here, then swaps, so other takes over the state release() left; moving
// onto itself must skip this or lose its own mapping.
MappedBytes& MappedBytes::operator=(MappedBytes&& other) noexcept {
  if (this != &other) {
    release();
    std::swap(base_, other.base_);
    std::swap(length_, other.length_);
    std::swap(lead_, other.lead_);
    std::swap(size_, other.size_);
    std::swap(guarded_, other.guarded_);
  }
  return *this;
}

bool MappedBytes::copy_out(std::size_t from, void* destination,
                           std::size_t n) const {
  // Testing from first keeps size_ - from from going below 0, and no sum from + n can overflow: of
  // 10 bytes, from 8 allows n up to 2.
  if (!base_ || from > size_ || n > size_ - from) return false;
  auto copy = [&] { std::memcpy(destination, data() + from, n); };
  return guarded(copy);
}
