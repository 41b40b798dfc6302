// The memory-read reply parser on arbitrary replies: a value only when the
// header for the address stands somewhere with nine bytes from it, and then
// the 35-bit number after the first such header.
#include "vantorel_bridge/ruida/codec.hpp"
#include "vantorel_bridge/ruida/commands.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  auto addr = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  std::span<const std::uint8_t> reply(data + 2, size - 2);
  auto value = vb::ruida::_extract_mem_value(reply, addr);

  const std::array<std::uint8_t, 4> header{0xDA, 0x01, static_cast<std::uint8_t>(addr >> 8),
                                           static_cast<std::uint8_t>(addr)};
  auto at = std::search(reply.begin(), reply.end(), header.begin(), header.end());
  bool whole = at != reply.end() && reply.end() - at >= 9;
  if (value.has_value() != whole) std::abort();
  if (value) {
    if (*value < -(std::int64_t{1} << 34) || *value >= (std::int64_t{1} << 34)) std::abort();
    auto again = vb::ruida::encode_coord(*value);
    for (int i = 0; i < 5; ++i)
      if (again[i] != (at[4 + i] & 0x7F)) std::abort();
  }
  return 0;
}
