// What differs between operating systems, in one place.
#pragma once
#include <boost/asio/signal_set.hpp>

#include <cstddef>

namespace vb {

// Raises the process's limit of open descriptors to the most the system
// allows it, and returns the limit (SIZE_MAX where there is none). Every
// connection holds one descriptor.
std::size_t raise_descriptor_limit();

// Adds the signals that stop the bridge: Ctrl+C and a termination request
// everywhere, and on POSIX the closing of its terminal (SIGHUP).
void add_stop_signals(boost::asio::signal_set& signals);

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
