// Base64 (RFC 4648, standard alphabet, padding): encoding, decoding, and the
// decoding of a validated JSON string where it lies in its message.
#pragma once
#include "vantorel_bridge/core/bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vb {

std::string base64_encode(const std::uint8_t* data, std::size_t size);
inline std::string base64_encode(const Bytes& data) { return base64_encode(data.data(), data.size()); }
// Skips characters outside the alphabet; fails on incomplete groups and on
// characters outside ASCII.
Bytes base64_decode(std::string_view text);

// Decodes the validated JSON string whose opening quote is just before `p`
// (`end` ends its message), escapes decoded, into `out`, which has room for
// 3 bytes per 4 characters plus 11; returns the output's end. The output
// never overtakes the string, so `out` may be the message's own buffer.
std::uint8_t* base64_decode_json_string(const char* p, const char* end, std::uint8_t* out);

}  // namespace vb
