#include "vantorel_bridge/jcz/codec.hpp"

#include "vantorel_bridge/core/errors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace vb::jcz {

namespace {

constexpr std::size_t MAX_PARAMS = 5;

void put_word(Bytes& out, std::int64_t word) {
  if (word < 0 || word > 0xFFFF) throw Error(fmt::format("short command word out of range: {}", word));
  out.push_back(static_cast<std::uint8_t>(word & 0xFF));
  out.push_back(static_cast<std::uint8_t>(word >> 8));
}

}  // namespace

Bytes encode_short_command(std::int64_t opcode, const std::vector<std::int64_t>& params) {
  if (params.size() > MAX_PARAMS) throw Error("short command takes at most 5 params");
  Bytes out;
  out.reserve(SHORT_COMMAND_LEN);
  put_word(out, opcode);
  for (auto p : params) put_word(out, p);
  out.resize(SHORT_COMMAND_LEN, 0);
  return out;
}

ReplyWords decode_reply(const Bytes& reply) {
  if (reply.size() < REPLY_LEN) throw Error(fmt::format("short reply: {} bytes", reply.size()));
  ReplyWords words{};
  for (std::size_t i = 0; i < words.size(); ++i)
    words[i] = static_cast<std::uint16_t>(reply[2 * i] | reply[2 * i + 1] << 8);
  return words;
}

std::uint16_t mm_to_galvo(double mm, double field_mm) {
  if (field_mm <= 0.0) throw Error("field_mm must be positive");
  double sum = GALVO_CENTER + mm / field_mm * GALVO_MAX;
  if (!std::isfinite(sum))
    throw Error(fmt::format("cannot map {} mm in a field of {} mm to a galvo tick", mm, field_mm));
  // nearbyint rounds in the current mode, which nothing here changes from
  // round-to-nearest-even.
  double tick = std::nearbyint(sum);
  return static_cast<std::uint16_t>(std::clamp(tick, 0.0, static_cast<double>(GALVO_MAX)));
}

std::uint16_t move_distance(Ticks from, Ticks to) {
  std::int64_t dx = std::int64_t{to.first} - from.first;
  std::int64_t dy = std::int64_t{to.second} - from.second;
  // The sum is below 2^33, exact as a double, and a correctly rounded square
  // root is never pushed up to the next integer at this size: the floor is
  // the integer part of the exact length.
  auto length = std::floor(std::sqrt(static_cast<double>(dx * dx + dy * dy)));
  return static_cast<std::uint16_t>(std::min(length, static_cast<double>(GALVO_MAX)));
}

Bytes encode_goto_xy(Ticks to, std::uint16_t distance) {
  constexpr std::int64_t ANGLE = 0;
  return encode_short_command(GOTO_XY, {to.first, to.second, ANGLE, distance});
}

std::array<Ticks, 4> frame_corners_ticks(const Bounds& bounds, double field_mm) {
  auto x0 = mm_to_galvo(bounds.min_x, field_mm);
  auto x1 = mm_to_galvo(bounds.max_x, field_mm);
  auto y0 = mm_to_galvo(bounds.min_y, field_mm);
  auto y1 = mm_to_galvo(bounds.max_y, field_mm);
  return {Ticks{x0, y0}, Ticks{x1, y0}, Ticks{x1, y1}, Ticks{x0, y1}};
}

}  // namespace vb::jcz
