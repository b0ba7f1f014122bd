// Memory from the system: large aligned blocks, and a file's bytes mapped
// for reading, with the guard a mapping needs.
#ifndef TOPOCONV_MEMORY_H
#define TOPOCONV_MEMORY_H

#include <cstddef>
#include <cstdint>

/// bytes of memory (at least one) aligned to a cache line, or to a huge
/// page for a large block, which is advised to use them; throws
/// std::bad_alloc when there is none. Freed with free_block.
void* allocate_block(std::size_t bytes);
void free_block(void* block);
/// Gives back now, from any thread, the memory of the whole pages among
/// the n bytes from begin, which are not read again: freeing or unmapping
/// a large block then takes no time of its own.
void drop_pages(const void* begin, std::size_t n);

/// Bytes of a regular file mapped for reading, shared with the page cache;
/// unmapped when released. A file cut short under the mapping (or one the
/// disk fails to give again) faults where its bytes are touched: touch them
/// only through guarded(), once guard() has been called.
class MappedBytes {
 public:
  /// n bytes of the open file fd from offset, or none (empty) where the
  /// system gives no mapping.
  static MappedBytes of_file(int fd, std::int64_t offset, std::size_t n);

  MappedBytes() = default;
  ~MappedBytes() { release(); }
  MappedBytes(MappedBytes&& other) noexcept { *this = static_cast<MappedBytes&&>(other); }
  MappedBytes& operator=(MappedBytes&& other) noexcept;
  MappedBytes(const MappedBytes&) = delete;
  MappedBytes& operator=(const MappedBytes&) = delete;

  explicit operator bool() const { return base_ != nullptr; }
  const unsigned char* data() const {
    return static_cast<const unsigned char*>(base_) + lead_;
  }
  std::size_t size() const { return size_; }
  /// Has the system bring bytes from to from + n in now, from any thread:
  /// false where the file no longer holds them, where they cannot be read,
  /// or where the system cannot do it. Touches no byte.
  bool load(std::size_t from, std::size_t n) const;
  /// Until released, a fault on these bytes inside guarded() ends that
  /// call instead of the process. One mapping at a time is guarded.
  void guard();
  /// Runs work() on this thread, false when a fault on the bytes cut it
  /// off. Where it can be cut off, work holds nothing that needs undoing:
  /// no lock, no allocation, no object with a destructor.
  template <typename F>
  bool guarded(F& work) const {
    return run_guarded([](void* w) { (*static_cast<F*>(w))(); }, &work);
  }
  /// Copies n bytes from offset from; false where the file no longer
  /// holds them (guarded).
  bool copy_out(std::size_t from, void* destination, std::size_t n) const;
  void release();

 private:
  bool run_guarded(void (*work)(void*), void* arg) const;

  void* base_ = nullptr;
  std::size_t length_ = 0;  // of the mapping, from a page's start
  std::size_t lead_ = 0;    // bytes before the first one asked for
  std::size_t size_ = 0;
  bool guarded_ = false;
};

#endif  // TOPOCONV_MEMORY_H
