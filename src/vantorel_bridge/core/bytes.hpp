// Byte strings: Bytes, and Buffer, a block from malloc handed on without a
// copy (a job decoded where its message lay).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

namespace vb {

using Bytes = std::vector<std::uint8_t>;

// Bytes in a block of their own from malloc, handed on without a copy.
class Buffer {
 public:
  Buffer() = default;
  // Takes over `data`, a block from malloc holding at least `size` bytes.
  Buffer(void* data, std::size_t size) noexcept : _data(static_cast<std::uint8_t*>(data)), _size(size) {}
  std::uint8_t* data() const { return _data.get(); }
  std::size_t size() const { return _size; }
  std::span<std::uint8_t> span() const { return {_data.get(), _size}; }

 private:
  struct Free {
    void operator()(void* p) const noexcept { std::free(p); }
  };
  std::unique_ptr<std::uint8_t, Free> _data;
  std::size_t _size = 0;
};

}  // namespace vb
