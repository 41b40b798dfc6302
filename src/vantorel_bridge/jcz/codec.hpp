// BJJCZ LMC short commands: 12-byte commands, 8-byte replies, and the
// mapping from millimetres in the lens field to galvo ticks. Pure functions.
#pragma once
#include "vantorel_bridge/core/bytes.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vb::jcz {

inline constexpr std::size_t SHORT_COMMAND_LEN = 12;
inline constexpr std::size_t REPLY_LEN = 8;
inline constexpr std::uint16_t GALVO_CENTER = 0x8000;
inline constexpr std::uint16_t GALVO_MAX = 0xFFFF;

// The opcodes the bridge knows; none of them fires the laser source.
inline constexpr std::uint16_t GET_VERSION = 7;
inline constexpr std::uint16_t GET_SERIAL_NO = 9;
inline constexpr std::uint16_t GET_LIST_STATUS = 10;
inline constexpr std::uint16_t GET_POSITION_XY = 12;
inline constexpr std::uint16_t GOTO_XY = 13;
inline constexpr std::uint16_t WRITE_PORT = 33;

using ReplyWords = std::array<std::uint16_t, 4>;
using Ticks = std::pair<std::uint16_t, std::uint16_t>;

// Millimetres from the centre of the lens field.
struct Bounds {
  double min_x = 0.0;
  double min_y = 0.0;
  double max_x = 0.0;
  double max_y = 0.0;
};

// The opcode and up to five parameters as six little-endian words, missing
// parameters sent as 0. A word outside 0..65535 fails and nothing is built.
Bytes encode_short_command(std::int64_t opcode, const std::vector<std::int64_t>& params = {});

// The reply's four words; a reply under REPLY_LEN bytes fails, bytes beyond
// it are ignored.
ReplyWords decode_reply(const Bytes& reply);

// The tick of an offset from the field centre: rounded half to even, then
// clamped to the tick range.
std::uint16_t mm_to_galvo(double mm, double field_mm);

// The distance word of a GOTO_XY from `from` to `to`: the integer part of
// the straight line's length in ticks, capped at GALVO_MAX (a diagonal of
// the whole field is longer). The board paces the jump by it; a move sent
// with 0 pops in the head.
std::uint16_t move_distance(Ticks from, Ticks to);

// GOTO_XY to `to` as the board takes it: x, y, an angle of 0, then the
// move's distance (move_distance) as the fourth parameter.
Bytes encode_goto_xy(Ticks to, std::uint16_t distance);

// (minX, minY), (maxX, minY), (maxX, maxY), (minX, maxY) in ticks.
std::array<Ticks, 4> frame_corners_ticks(const Bounds& bounds, double field_mm);

}  // namespace vb::jcz
