// The Ruida byte codec: the byte swizzle, datagram framing and 35-bit numbers.
//
//   Bytes wire = frame(key_press(KEY_PAUSE));   // 01 96 2E D9 8F
//   unswizzle_in_place(job);                     // a ".rd" file becomes raw commands
#pragma once
#include "vantorel_bridge/core/bytes.hpp"

#include <array>
#include <cstdint>
#include <span>

namespace vb::ruida {

inline constexpr std::uint8_t MAGIC = 0x88;

// Exchanges bits 7 and 0, XORs with magic, adds one.
constexpr std::uint8_t swizzle_byte(std::uint8_t b, std::uint8_t magic = MAGIC) {
  auto swapped = static_cast<std::uint8_t>((b & 0x7E) | (b >> 7) | ((b & 1) << 7));
  return static_cast<std::uint8_t>((swapped ^ magic) + 1);
}

constexpr std::uint8_t unswizzle_byte(std::uint8_t b, std::uint8_t magic = MAGIC) {
  auto x = static_cast<std::uint8_t>((b - 1) ^ magic);
  return static_cast<std::uint8_t>((x & 0x7E) | (x >> 7) | ((x & 1) << 7));
}

// `out` has room for in.size() bytes; it may be `in` itself.
void swizzle_into(std::span<const std::uint8_t> in, std::uint8_t* out, std::uint8_t magic = MAGIC);
void unswizzle_into(std::span<const std::uint8_t> in, std::uint8_t* out, std::uint8_t magic = MAGIC);

Bytes swizzle(std::span<const std::uint8_t> data, std::uint8_t magic = MAGIC);
Bytes unswizzle(std::span<const std::uint8_t> data, std::uint8_t magic = MAGIC);
inline void unswizzle_in_place(std::span<std::uint8_t> data) { unswizzle_into(data, data.data()); }

// The controller-bound datagram: 16-bit checksum of the swizzled bytes, high
// byte first, then the swizzled payload. frame_into reuses `out`'s storage.
void frame_into(std::span<const std::uint8_t> payload, Bytes& out);
Bytes frame(std::span<const std::uint8_t> payload);

// Five bytes of seven bits, most significant first, two's complement over 35 bits.
std::int64_t _decode_35bit(std::span<const std::uint8_t, 5> b);
std::array<std::uint8_t, 5> encode_coord(std::int64_t v);

}  // namespace vb::ruida
