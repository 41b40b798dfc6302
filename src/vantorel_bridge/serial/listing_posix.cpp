// Serial port listing on Linux and macOS, through libserialport.
#include "vantorel_bridge/serial/listing.hpp"

#include <libserialport.h>

#include <cerrno>
#include <memory>
#include <new>
#include <stdexcept>

namespace vb {
namespace {

[[noreturn]] void throw_listing_failure(sp_return r) {
  if (r == SP_ERR_MEM) throw std::bad_alloc();
  std::string text = "serial port listing failed";
  // Only SP_ERR_FAIL comes with a message of the system's.
  if (r == SP_ERR_FAIL) {
    if (char* m = sp_last_error_message()) {
      text = m;
      sp_free_error_message(m);
    }
  }
  throw std::runtime_error(text);
}

}  // namespace

std::vector<PortEntry> list_serial_ports() {
  sp_port** ports = nullptr;
  if (auto r = sp_list_ports(&ports); r != SP_OK) {
    // libserialport 0.1.1 lists /sys/class/tty on Linux, which a system with
    // no serial port class at all (some containers) does not have: no ports.
    if (r == SP_ERR_FAIL && sp_last_error_code() == ENOENT) return {};
    throw_listing_failure(r);
  }
  std::unique_ptr<sp_port*, decltype(&sp_free_port_list)> owner(ports, &sp_free_port_list);
  std::vector<PortEntry> out;
  for (sp_port** p = ports; *p; ++p) {
    std::string name = sp_get_port_name(*p) ? sp_get_port_name(*p) : "";
    std::string description = sp_get_port_description(*p) ? sp_get_port_description(*p) : "";
    // For a port that has no description libserialport 0.1.1 (Linux) gives
    // the device's own name ("ttyS0" for /dev/ttyS0).
    if (name.ends_with("/" + description)) description.clear();
    out.push_back({std::move(name), std::move(description)});
  }
  return out;
}

}  // namespace vb
