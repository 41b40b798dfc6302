// The galvo reply decoder on arbitrary bytes: short replies fail with their
// length, longer ones give the four little-endian words of the first 8 bytes.
#include "vantorel_bridge/core/errors.hpp"
#include "vantorel_bridge/jcz/codec.hpp"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vb::Bytes reply(data, data + size);
  try {
    auto words = vb::jcz::decode_reply(reply);
    if (size < 8) std::abort();
    for (int i = 0; i < 4; ++i)
      if (words[i] != (data[2 * i] | data[2 * i + 1] << 8)) std::abort();
  } catch (const std::exception& e) {
    if (size >= 8 || std::string(e.what()) != "short reply: " + std::to_string(size) + " bytes") std::abort();
  }
  return 0;
}
