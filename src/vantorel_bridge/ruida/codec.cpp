#include "vantorel_bridge/ruida/codec.hpp"

namespace vb::ruida {

// Plain loops over the byte formulas: the compiler vectorises them, which
// matters for whole job files.
void swizzle_into(std::span<const std::uint8_t> in, std::uint8_t* out, std::uint8_t magic) {
  const std::uint8_t* p = in.data();
  for (std::size_t i = 0, n = in.size(); i < n; ++i) out[i] = swizzle_byte(p[i], magic);
}

void unswizzle_into(std::span<const std::uint8_t> in, std::uint8_t* out, std::uint8_t magic) {
  const std::uint8_t* p = in.data();
  for (std::size_t i = 0, n = in.size(); i < n; ++i) out[i] = unswizzle_byte(p[i], magic);
}

Bytes swizzle(std::span<const std::uint8_t> data, std::uint8_t magic) {
  Bytes out(data.size());
  swizzle_into(data, out.data(), magic);
  return out;
}

Bytes unswizzle(std::span<const std::uint8_t> data, std::uint8_t magic) {
  Bytes out(data.size());
  unswizzle_into(data, out.data(), magic);
  return out;
}

void frame_into(std::span<const std::uint8_t> payload, Bytes& out) {
  out.resize(payload.size() + 2);
  swizzle_into(payload, out.data() + 2);
  std::uint32_t sum = 0;
  for (std::size_t i = 2; i < out.size(); ++i) sum += out[i];
  out[0] = static_cast<std::uint8_t>(sum >> 8);
  out[1] = static_cast<std::uint8_t>(sum);
}

Bytes frame(std::span<const std::uint8_t> payload) {
  Bytes out;
  frame_into(payload, out);
  return out;
}

std::int64_t _decode_35bit(std::span<const std::uint8_t, 5> b) {
  std::int64_t v = 0;
  for (auto byte : b) v = (v << 7) | (byte & 0x7F);
  if (v & (std::int64_t{1} << 34)) v -= std::int64_t{1} << 35;
  return v;
}

std::array<std::uint8_t, 5> encode_coord(std::int64_t v) {
  // The low 35 bits of the two's-complement form; larger values wrap.
  auto u = static_cast<std::uint64_t>(v);
  std::array<std::uint8_t, 5> out{};
  for (int i = 0; i < 5; ++i) out[i] = static_cast<std::uint8_t>((u >> (7 * (4 - i))) & 0x7F);
  return out;
}

}  // namespace vb::ruida
