#include "vantorel_bridge/ruida/codec.hpp"

#include "support.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace vb;
using namespace vb::testing;
using namespace vb::ruida;

TEST(RuidaCodec, SwizzleTable) {
  const std::pair<int, int> table[] = {
      {0x00, 0x89}, {0x01, 0x09}, {0x02, 0x8B}, {0x06, 0x8F}, {0x09, 0x01}, {0x10, 0x99}, {0x50, 0xD9}, {0x51, 0x59},
      {0x7F, 0x77}, {0x80, 0x8A}, {0x88, 0x82}, {0xA5, 0x2E}, {0xCC, 0xC6}, {0xDA, 0xD4}, {0xFE, 0xF8}, {0xFF, 0x78}};
  for (auto [plain, wire] : table) {
    EXPECT_EQ(swizzle_byte(static_cast<std::uint8_t>(plain)), wire) << plain;
    EXPECT_EQ(unswizzle_byte(static_cast<std::uint8_t>(wire)), plain) << wire;
  }
  // The answer codes as they arrive on the wire.
  EXPECT_EQ(unswizzle_byte(0x46), 0xCD);
  EXPECT_EQ(unswizzle_byte(0xC8), 0xCE);
}

TEST(RuidaCodec, SwizzleIsABijectionUndoneByUnswizzle) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  Bytes sw = swizzle(all);
  EXPECT_EQ(std::set<std::uint8_t>(sw.begin(), sw.end()).size(), 256u);
  EXPECT_EQ(unswizzle(sw), all);
  EXPECT_EQ(swizzle(unswizzle(all)), all);
  // The vectorised loops agree with the byte formula at every position.
  Bytes big(4099);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + 3);
  Bytes copy = big;
  unswizzle_in_place(copy);
  for (std::size_t i = 0; i < big.size(); ++i) ASSERT_EQ(copy[i], unswizzle_byte(big[i])) << i;
  EXPECT_TRUE(swizzle(Bytes{}).empty());
  EXPECT_TRUE(unswizzle(Bytes{}).empty());
}

TEST(RuidaCodec, Frame) {
  EXPECT_EQ(frame(B({0xA5, 0x50, 0x06})), B({0x01, 0x96, 0x2E, 0xD9, 0x8F}));
  EXPECT_EQ(frame(B({0xDA, 0x00, 0x04, 0x21})), B({0x02, 0x13, 0xD4, 0x89, 0x8D, 0x29}));
  EXPECT_EQ(frame(Bytes{}), B({0x00, 0x00}));
  Bytes f = frame(Bytes(1000, 0xFF));
  ASSERT_EQ(f.size(), 1002u);
  EXPECT_EQ(f[0], 0xD4);
  EXPECT_EQ(f[1], 0xC0);
  EXPECT_EQ(f[2], 0x78);
  // Reusing the buffer for a shorter payload leaves nothing behind.
  frame_into(B({0xA5, 0x50, 0x06}), f);
  EXPECT_EQ(f, B({0x01, 0x96, 0x2E, 0xD9, 0x8F}));
}

TEST(RuidaCodec, ThirtyFiveBitNumbers) {
  const std::pair<std::int64_t, Bytes> table[] = {
      {0, B({0, 0, 0, 0, 0})},
      {1000, B({0x00, 0x00, 0x00, 0x07, 0x68})},
      {123456, B({0x00, 0x00, 0x07, 0x44, 0x40})},
      {-1, B({0x7F, 0x7F, 0x7F, 0x7F, 0x7F})},
      {-1000, B({0x7F, 0x7F, 0x7F, 0x78, 0x18})},
      {17179869183, B({0x3F, 0x7F, 0x7F, 0x7F, 0x7F})},
      {-17179869184, B({0x40, 0x00, 0x00, 0x00, 0x00})},
  };
  for (const auto& [value, bytes] : table) {
    EXPECT_EQ(B(encode_coord(value)), bytes) << value;
    EXPECT_EQ(_decode_35bit(std::span<const std::uint8_t, 5>(bytes.data(), 5)), value) << value;
  }
  // Out of range wraps modulo 2^35; bit 7 of each byte is ignored.
  EXPECT_EQ(B(encode_coord(17179869184)), B({0x40, 0, 0, 0, 0}));
  EXPECT_EQ(B(encode_coord(34359738368)), B({0, 0, 0, 0, 0}));
  Bytes ff(5, 0xFF);
  EXPECT_EQ(_decode_35bit(std::span<const std::uint8_t, 5>(ff.data(), 5)), -1);
}
