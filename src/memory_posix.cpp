/*
 * Supplies aligned heap blocks and read-only file mappings on POSIX systems. A mapping starts in
 * of_file, which records the page-aligned base and the lead before the requested bytes; load turns
 * offsets within those bytes back into page-aligned ranges. guard registers the bytes with
 * exit_guard, whose fault handler lets run_guarded return false after a bus error, and release
 * undoes both registration and mapping.
 */
#include "memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "signals.h"

namespace {
// A large block starts on a huge page and is advised to use them, which
// makes its first touch cheaper.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kHugeBlock = std::size_t{8} << 20;
}  // namespace

void* allocate_block(std::size_t bytes) {
  std::size_t align = bytes >= kHugeBlock ? kHugePage : 64;
  void* block = nullptr;
  if (posix_memalign(&block, align, bytes > 0 ? bytes : 1) != 0)
    throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= kHugeBlock) madvise(block, bytes, MADV_HUGEPAGE);
#endif
  return block;
}

void free_block(void* block) { std::free(block); }

void drop_pages(const void* begin, std::size_t n) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  // The start rounds up and the end down, so a page shared with neighbouring data is kept. With
  // 4096-byte pages, begin 1000 and n 8000 give 4096 to 8192, one page.
  const auto from = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) / page * page;
  const auto to = (reinterpret_cast<std::uintptr_t>(begin) + n) / page * page;
  if (to > from)
    madvise(reinterpret_cast<void*>(from), static_cast<std::size_t>(to - from), MADV_DONTNEED);
}

MappedBytes MappedBytes::of_file(int fd, std::int64_t offset, std::size_t n) {
  MappedBytes m;
  if (fd < 0 || offset < 0 || n == 0) return m;
  const auto page = static_cast<std::int64_t>(sysconf(_SC_PAGESIZE));
  // mmap takes only page-aligned offsets: with 4096-byte pages, offset 10000 maps from 8192 with a
  // lead of 1808.
  const std::int64_t start = offset / page * page;
  const auto lead = static_cast<std::size_t>(offset - start);
  void* base = mmap(nullptr, lead + n, PROT_READ, MAP_PRIVATE, fd,
                    static_cast<off_t>(start));
  if (base == MAP_FAILED) return m;
  m.base_ = base;
  m.length_ = lead + n;
  m.lead_ = lead;
  m.size_ = n;
  return m;
}

bool MappedBytes::load(std::size_t from, std::size_t n) const {
#ifdef MADV_POPULATE_READ
  // Subtracting from only after checking it against size_ keeps the comparison from wrapping, as
  // from + n could.
  if (!base_ || from > size_ || n > size_ - from) return false;
  if (n == 0) return true;
  // madvise wants a page's start; the bytes before it are the file's too.
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::size_t at = lead_ + from, start = at / page * page;
  for (;;) {
    if (madvise(static_cast<char*>(base_) + start, at + n - start,
                MADV_POPULATE_READ) == 0)
      return true;
    if (errno != EINTR) return false;
  }
#else
  (void)from;
  (void)n;
  return false;
#endif
}

void MappedBytes::guard() {
  if (!base_ || guarded_) return;
  exit_guard::hold_mapped_bytes(data(), size_);
  guarded_ = true;
}

bool MappedBytes::run_guarded(void (*work)(void*), void* arg) const {
  // The range checked is the one guard() registered for the whole process, not this object's own.
  return exit_guard::run_past_bus_errors(work, arg);
}

void MappedBytes::release() {
  // The range is withdrawn before munmap, since a later mapping may reuse these addresses.
  if (guarded_) exit_guard::release_mapped_bytes();
  guarded_ = false;
  if (base_) munmap(base_, length_);
  base_ = nullptr;
  length_ = lead_ = size_ = 0;
}
