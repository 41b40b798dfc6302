// The serial ports the system knows, for "list_devices": listed through
// libserialport on Linux and macOS (listing_posix.cpp), from the registry and
// SetupAPI on Windows (listing_windows.cpp).
#pragma once
#include <string>
#include <vector>

namespace vb {

// One enumerated port; `description` is "" when the port has none.
struct PortEntry {
  std::string path;
  std::string description;
};

// The ports the system knows, in libserialport's order; opens none of them.
std::vector<PortEntry> list_serial_ports();

}  // namespace vb
