#include "vantorel_bridge/ruida/commands.hpp"

#include "vantorel_bridge/ruida/codec.hpp"

#include <algorithm>

namespace vb::ruida {

std::array<std::uint8_t, 3> key_press(std::uint8_t key, bool down) {
  return {KEY_OPCODE, down ? KEY_DOWN : KEY_UP, key};
}

std::array<std::uint8_t, 13> rapid_move_xy(std::int64_t x_um, std::int64_t y_um) {
  std::array<std::uint8_t, 13> out{RAPID_MOVE_XY[0], RAPID_MOVE_XY[1], RAPID_OPTION_NONE};
  auto x = encode_coord(x_um), y = encode_coord(y_um);
  std::copy(x.begin(), x.end(), out.begin() + 3);
  std::copy(y.begin(), y.end(), out.begin() + 8);
  return out;
}

std::array<std::uint8_t, 8> rapid_move_z(std::int64_t z_um) {
  std::array<std::uint8_t, 8> out{RAPID_MOVE_Z[0], RAPID_MOVE_Z[1], RAPID_OPTION_NONE};
  auto z = encode_coord(z_um);
  std::copy(z.begin(), z.end(), out.begin() + 3);
  return out;
}

std::size_t count_mem_reads(std::span<const std::uint8_t> raw) {
  std::size_t n = 0;
  // DA is an opcode byte, never an argument: no false match inside a command.
  for (std::size_t i = 0; i + 1 < raw.size(); ++i)
    if (raw[i] == CMD_MEM_READ[0] && raw[i + 1] == CMD_MEM_READ[1]) ++n;
  return n;
}

std::array<std::uint8_t, 4> mem_reply_header(std::uint16_t addr) {
  return {MEM_READ_REPLY[0], MEM_READ_REPLY[1], static_cast<std::uint8_t>(addr >> 8), static_cast<std::uint8_t>(addr)};
}

std::optional<std::array<std::uint8_t, 4>> reply_header_for(std::span<const std::uint8_t> question) {
  if (question.size() != 4 || question[0] != CMD_MEM_READ[0] || question[1] != CMD_MEM_READ[1]) return std::nullopt;
  return mem_reply_header(static_cast<std::uint16_t>(question[2] << 8 | question[3]));
}

std::optional<std::int64_t> _extract_mem_value(std::span<const std::uint8_t> reply, std::uint16_t addr) {
  const auto header = mem_reply_header(addr);
  // std::search, not std::ranges: clang 14 (the fuzz build) cannot use libstdc++ 12's ranges.
  auto found = std::search(reply.begin(), reply.end(), header.begin(), header.end());
  if (found == reply.end()) return std::nullopt;
  auto p = static_cast<std::size_t>(found - reply.begin());
  if (reply.size() < p + MEM_READ_REPLY_LEN) return std::nullopt;
  return _decode_35bit(reply.subspan(p + 4).first<5>());
}

}  // namespace vb::ruida
