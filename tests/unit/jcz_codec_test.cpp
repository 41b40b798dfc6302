// Galvo short commands, replies and the millimetre-to-tick mapping.
#include "vantorel_bridge/jcz/codec.hpp"

#include "support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace vb;
using namespace vb::testing;
using namespace vb::jcz;

TEST(JczCodec, EncodesOpcodeAndParametersAsLittleEndianWordsPaddedWithZeros) {
  struct Case {
    std::int64_t opcode;
    std::vector<std::int64_t> params;
    Bytes bytes;
  };
  const Case cases[] = {
      {GET_SERIAL_NO, {}, {0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {GET_VERSION, {}, {0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {GOTO_XY, {26810, 29789}, {0x0d, 0x00, 0xba, 0x68, 0x5d, 0x74, 0, 0, 0, 0, 0, 0}},
      {WRITE_PORT, {256}, {0x21, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}},
      {WRITE_PORT, {0}, {0x21, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0xFFFF, {1, 2, 3, 4, 0xFFFF}, {0xff, 0xff, 1, 0, 2, 0, 3, 0, 4, 0, 0xff, 0xff}},
  };
  for (auto& c : cases) EXPECT_EQ(encode_short_command(c.opcode, c.params), c.bytes) << c.opcode;
}

// x, y, an angle of 0, then the distance, as galvoplotter and meerk40t send
// it. The first case is the first corner of the box from (-10, -5) to
// (10, 5) mm in a 110 mm field, reached from the centre.
TEST(JczCodec, GotoXyCarriesXYAnAngleOfZeroThenTheDistance) {
  const struct {
    const char* name;
    Ticks to;
    std::uint16_t distance;
    Bytes bytes;
  } cases[] = {
      // A table laid out by hand, a case to a line.
      // clang-format off
      {"first corner of a box", {26810, 29789}, 6661,  {0x0d, 0, 0xba, 0x68, 0x5d, 0x74, 0, 0, 0x05, 0x1a, 0, 0}},
      {"no move",               {32768, 32768}, 0,     {0x0d, 0, 0x00, 0x80, 0x00, 0x80, 0, 0, 0, 0, 0, 0}},
      {"the capped distance",   {65535, 0},     65535, {0x0d, 0, 0xff, 0xff, 0, 0, 0, 0, 0xff, 0xff, 0, 0}},
      // clang-format on
  };
  for (const auto& c : cases) EXPECT_EQ(encode_goto_xy(c.to, c.distance), c.bytes) << c.name;
}

TEST(JczCodec, RefusesTooManyParametersBeforeLookingAtValuesAndWordsOutOfRange) {
  expect_failure<Error>(
      [] {
        encode_short_command(GOTO_XY, {1, 2, 3, 4, 5, 6});
      },
      "short command takes at most 5 params");
  expect_failure<Error>(
      [] {
        encode_short_command(GOTO_XY, {1, 2, 3, 4, 5, 65536});
      },
      "short command takes at most 5 params");
  for (std::int64_t bad : {65536, -1}) {
    SCOPED_TRACE(bad);
    const auto text = "short command word out of range: " + std::to_string(bad);
    expect_failure<Error>([&] { encode_short_command(GOTO_XY, {bad}); }, text);
    expect_failure<Error>([&] { encode_short_command(bad); }, text);
  }
}

TEST(JczCodec, DecodesTheFirstEightBytesAndRefusesShortReplies) {
  EXPECT_EQ(decode_reply({0x09, 0x00, 0x34, 0x12, 0x01, 0x00, 0x00, 0x00}), (ReplyWords{9, 4660, 1, 0}));
  EXPECT_EQ(decode_reply({1, 0, 2, 0, 3, 0, 4, 0, 9, 9, 9, 9}), (ReplyWords{1, 2, 3, 4}));
  expect_failure<Error>([] { decode_reply(Bytes(7, 0)); }, "short reply: 7 bytes");
  expect_failure<Error>([] { decode_reply({}); }, "short reply: 0 bytes");
}

TEST(JczCodec, MapsMillimetresRoundingHalfToEvenAndClamping) {
  struct Case {
    double mm, field_mm;
    std::uint16_t tick;
  };
  // A table laid out by hand, a case or a row of cases to a line.
  // clang-format off
  const Case cases[] = {
      {0, 110, 32768},     {10, 110, 38726},     {-10, 110, 26810}, {5, 110, 35747},   {-5, 110, 29789},
      {33, 110, 52428},    {-11, 110, 26214},    {-33, 110, 13108}, {55, 110, 65535},  {-55, 110, 0},
      {100, 110, 65535},   {-100, 110, 0},       {1, 131070, 32768}, {3, 131070, 32770},
      {1e300, 110, 65535}, {-1e300, 110, 0},     {5, std::numeric_limits<double>::infinity(), 32768},
  };
  // clang-format on
  for (auto& c : cases) EXPECT_EQ(mm_to_galvo(c.mm, c.field_mm), c.tick) << c.mm << " mm in " << c.field_mm;
}

TEST(JczCodec, RefusesFieldSizesAndOffsetsThatMapToNoTick) {
  for (double field : {0.0, -0.0, -110.0}) {
    SCOPED_TRACE(field);
    expect_failure<Error>([&] { mm_to_galvo(1, field); }, "field_mm must be positive");
  }
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  const struct {
    double mm, field;
    const char* text;
  } unmappable[] = {
      {inf, 110.0, "cannot map inf mm in a field of 110 mm to a galvo tick"},
      {-inf, 110.0, "cannot map -inf mm in a field of 110 mm to a galvo tick"},
      {nan, 110.0, "cannot map nan mm in a field of 110 mm to a galvo tick"},
      {1.0, nan, "cannot map 1 mm in a field of nan mm to a galvo tick"},
  };
  for (const auto& c : unmappable) expect_failure<Error>([&] { mm_to_galvo(c.mm, c.field); }, c.text);
}

TEST(JczCodec, CornersGoMinMinThenMaxMinMaxMaxMinMax) {
  using Corners = std::array<Ticks, 4>;
  EXPECT_EQ(frame_corners_ticks({-10, -5, 10, 5}, 110),
            (Corners{Ticks{26810, 29789}, {38726, 29789}, {38726, 35747}, {26810, 35747}}));
  // Reversed bounds trace the same rectangle from another corner.
  EXPECT_EQ(frame_corners_ticks({10, 5, -10, -5}, 110),
            (Corners{Ticks{38726, 35747}, {26810, 35747}, {26810, 29789}, {38726, 29789}}));
  EXPECT_EQ(frame_corners_ticks({-500, -500, 500, 500}, 110),
            (Corners{Ticks{0, 0}, {65535, 0}, {65535, 65535}, {0, 65535}}));
  expect_failure<Error>([] { frame_corners_ticks({-10, -5, 10, 5}, 0); }, "field_mm must be positive");
}

TEST(JczCodec, MoveDistanceIsTheLineLengthsIntegerPartCappedAtTheWord) {
  const struct {
    const char* name;
    Ticks from, to;
    std::uint16_t distance;
  } cases[] = {
      {"no move", {32768, 32768}, {32768, 32768}, 0},
      {"along x, backwards", {38726, 29789}, {26810, 29789}, 11916},
      {"3-4-5, either way", {100, 100}, {103, 104}, 5},
      {"3-4-5 reversed", {103, 104}, {100, 100}, 5},
      {"cut, not rounded (1.414)", {0, 0}, {1, 1}, 1},
      {"edge of the whole field", {0, 0}, {65535, 0}, 65535},
      {"diagonal of the whole field (92680)", {0, 65535}, {65535, 0}, 65535},
      {"exactly the cap (5 x 13107)", {0, 0}, {39321, 52428}, 65535},
      {"a hair under the cap (65534.9998)", {0, 0}, {65534, 362}, 65534},
  };
  for (const auto& c : cases) EXPECT_EQ(move_distance(c.from, c.to), c.distance) << c.name;
}
