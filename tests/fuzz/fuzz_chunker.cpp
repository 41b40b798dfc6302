// The job chunker on arbitrary streams and sizes: the chunks join to the
// input, none is empty or longer than the maximum, and each ends before the
// last opcode byte within reach (or is full when none is).
#include "vantorel_bridge/ruida/link.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes pick the chunk size, 1 to 1024.
  std::int64_t max_chunk = 1 + ((data[0] << 8 | data[1]) & 1023);
  std::span<const std::uint8_t> stream(data + 2, size - 2);
  auto chunks = vb::ruida::chunk_at_command_boundaries(stream, max_chunk);
  std::size_t start = 0;
  for (auto c : chunks) {
    if (c.data() != stream.data() + start) std::abort();  // joined in order, nothing left out
    if (c.empty() || c.size() > static_cast<std::size_t>(max_chunk)) std::abort();
    std::size_t end = start + c.size();
    if (end < stream.size()) {
      // The cut is at the last opcode byte in start+1 .. start+max_chunk, if any.
      std::size_t reach = std::min(stream.size(), start + max_chunk + 1);
      std::size_t last = start;
      for (std::size_t i = start + 1; i < reach; ++i)
        if (stream[i] >= 0x80) last = i;
      if (last > start ? end != last : c.size() != static_cast<std::size_t>(max_chunk)) std::abort();
    }
    start = end;
  }
  if (start != stream.size()) std::abort();
  return 0;
}
