/*
 * Checks the big-endian loads, stores and appends against one eight-byte pattern: loads read the
 * most significant byte first at any offset, stores overwrite only their own bytes, and appends
 * add bytes after the existing ones.
 */
#include "marlet/src/byte_order.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace marlet {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ByteOrder, MostSignificantByteFirst) {
  const Bytes bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  EXPECT_EQ(load_be16(bytes.data() + 1), 0x2345u);
  EXPECT_EQ(load_be32(bytes.data()), 0x01234567u);
  EXPECT_EQ(load_be64(bytes.data()), 0x0123456789ABCDEFull);

  Bytes out(8, 0);
  store_be64(out.data(), 0x0123456789ABCDEFull);
  EXPECT_EQ(out, bytes);
  store_be32(out.data() + 4, 0xFF110010u);
  // This store overwrites only bytes 0–1, so bytes 2–3 keep 0x45 0x67 from the 64-bit store.
  store_be16(out.data(), 0xFF12);
  EXPECT_EQ(out, (Bytes{0xFF, 0x12, 0x45, 0x67, 0xFF, 0x11, 0x00, 0x10}));

  Bytes appended{0xAA};
  append_be32(appended, 0x00004000u);
  append_be16(appended, 0x0010);
  EXPECT_EQ(appended, (Bytes{0xAA, 0x00, 0x00, 0x40, 0x00, 0x00, 0x10}));
}

}  // namespace
}  // namespace marlet
