// What differs between operating systems, in one place.
#pragma once
#include <cstddef>

namespace vb {

// Fills `out` from the operating system's cryptographically secure source.
void secure_random(unsigned char* out, std::size_t size);

// A whole job travels in one message, so the message, its parsed copy and the
// decoded job are each tens of MiB of fresh memory. In 4 KiB pages each of them
// costs a page fault per page; transparent huge pages cut that 512-fold, which
// roughly halves the time from a job's arrival to its first datagram.
// Allocations of at least this size ask for them (Linux; a no-op elsewhere).
inline constexpr std::size_t HUGE_ALLOCATION = std::size_t{16} << 20;
void advise_huge_pages(void* p, std::size_t size);

}  // namespace vb
