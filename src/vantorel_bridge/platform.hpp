// What differs between operating systems, in one place.
#pragma once
#include <cstddef>

namespace vb {

// Fills `out` from the operating system's cryptographically secure source.
void secure_random(unsigned char* out, std::size_t size);

}  // namespace vb
