// Memory from the system: aligned blocks, and a file's bytes mapped, with
// the guard against a file cut short under the mapping.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "memory.h"
#include "support.h"

namespace {

TEST(AllocateBlock, AlignsToACacheLineAndALargeBlockToAHugePage) {
  for (std::size_t bytes : {std::size_t{0}, std::size_t{1}, std::size_t{4096},
                            std::size_t{8} << 20}) {
    void* block = allocate_block(bytes);
    auto at = reinterpret_cast<std::uintptr_t>(block);
    EXPECT_EQ(at % 64, 0u) << bytes;
    if (bytes >= (std::size_t{8} << 20)) {
      EXPECT_EQ(at % (std::size_t{2} << 20), 0u);
    }
    free_block(block);
  }
}

// A file cut short under its mapping: a guarded copy of the bytes that are
// gone fails, and the process goes on.
TEST(MappedInput, ACopyOfBytesCutOffUnderTheMappingFailsWithoutAFault) {
  TempDir dir;
  std::string path = dir.file("mapped");
  const std::size_t size = 5 * 4096 + 100;
  ASSERT_TRUE(write_file(path, Bytes(size, 7)));
  InputFile in;
  ASSERT_TRUE(in.open(path));
  MappedBytes m = in.map(1, size - 1);
  if (!m) GTEST_SKIP() << "this system maps no file for reading";
  m.guard();
  unsigned char got[2] = {0, 0};
  EXPECT_TRUE(m.copy_out(m.size() - 2, got, 2));
  EXPECT_EQ(got[1], 7);
  ASSERT_TRUE(resize(path, 100));
  EXPECT_FALSE(m.copy_out(m.size() - 2, got, 2));
  EXPECT_TRUE(m.copy_out(0, got, 2));
  EXPECT_FALSE(m.copy_out(m.size() - 1, got, 2)) << "past the end";
}

// The guard gives the process back only for the guarded bytes, and a
// mapping is released with its guard.
TEST(MappedInput, IsTheFilesBytesFromAnyOffset) {
  TempDir dir;
  std::string path = dir.file("bytes");
  Bytes bytes(3 * 4096 + 11);
  for (std::size_t k = 0; k < bytes.size(); ++k)
    bytes[k] = static_cast<unsigned char>(k * 7);
  ASSERT_TRUE(write_file(path, bytes));
  InputFile in;
  ASSERT_TRUE(in.open(path));
  for (std::int64_t offset : {0, 1, 4095, 4097}) {
    MappedBytes m = in.map(offset, bytes.size() - static_cast<std::size_t>(offset));
    if (!m) GTEST_SKIP() << "this system maps no file for reading";
    m.guard();
    ASSERT_TRUE(m.load(0, m.size()));
    Bytes got(m.size());
    ASSERT_TRUE(m.copy_out(0, got.data(), got.size()));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + offset)) << offset;
    m.release();
    EXPECT_FALSE(m);
  }
}

}  // namespace
