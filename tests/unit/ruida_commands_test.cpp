#include "vantorel_bridge/ruida/codec.hpp"
#include "vantorel_bridge/ruida/commands.hpp"

#include "support.hpp"

#include <gtest/gtest.h>

#include <optional>

using namespace vb;
using namespace vb::testing;
using namespace vb::ruida;

TEST(RuidaCommands, Builders) {
  EXPECT_EQ(B(key_press(KEY_PAUSE)), B({0xA5, 0x50, 0x06}));
  EXPECT_EQ(B(key_press(KEY_PAUSE, false)), B({0xA5, 0x51, 0x06}));
  EXPECT_EQ(B(key_press(KEY_STOP)), B({0xA5, 0x50, 0x09}));
  EXPECT_EQ(KEY_RESET, 0x5A);
  EXPECT_EQ(B(rapid_move_xy(100000, 50000)),
            B({0xD9, 0x10, 0x02, 0x00, 0x00, 0x06, 0x0D, 0x20, 0x00, 0x00, 0x03, 0x06, 0x50}));
  EXPECT_EQ(B(rapid_move_z(-2500)), B({0xD9, 0x02, 0x02, 0x7F, 0x7F, 0x7F, 0x6C, 0x3C}));
}

TEST(RuidaCommands, MemoryReadReply) {
  const Bytes reply = B({0xDA, 0x01, 0x04, 0x21, 0x00, 0x00, 0x07, 0x44, 0x40});
  // As it comes over the serial port.
  EXPECT_EQ(swizzle(reply), B({0xD4, 0x09, 0x8D, 0x29, 0x89, 0x89, 0x0F, 0xCD, 0xC9}));
  Bytes prefixed = B({0xCC});
  prefixed.insert(prefixed.end(), reply.begin(), reply.end());
  Bytes two = B({0xDA, 0x01, 0x04, 0x21, 0x7F, 0x7F, 0x7F, 0x58, 0x78, 0xDA, 0x01, 0x04, 0x21, 0, 0, 0, 0, 7});

  const struct {
    Bytes reply;
    std::uint16_t addr;
    std::optional<std::int64_t> value;
  } cases[] = {
      {reply, MEM_X_POS, 123456},
      {prefixed, MEM_X_POS, 123456},
      {Bytes(reply.begin(), reply.begin() + 8), MEM_X_POS, std::nullopt},
      {Bytes{}, MEM_X_POS, std::nullopt},
      {reply, MEM_Y_POS, std::nullopt},
      {two, MEM_X_POS, -5000},
      {B({0xDA, 0x01, 0x04, 0x21, 0, 0, 0, 0, 0}), MEM_X_POS, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_extract_mem_value(c.reply, c.addr), c.value) << ::testing::PrintToString(c.reply);
}
