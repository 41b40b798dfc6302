// The port's one owner and its line on Windows.
#include "vantorel_bridge/serial/open.hpp"

#include <windows.h>

#include <cctype>
#include <optional>
#include <string>
#include <string_view>

namespace vb {

// What Windows itself says when a COM port is in use: its CreateFile fails so.
error_code port_in_use() { return error_code(ERROR_ACCESS_DENIED, boost::system::system_category()); }

// COM5, com5 and \\.\COM5 are one port: Windows' device names ignore case,
// and Asio adds the \\.\ prefix to a name without it. A name beyond
// Windows' longest path names nothing, and is not copied.
std::optional<std::string> port_device(const std::string& name) {
  constexpr std::string_view DEVICE_PREFIX = "\\\\.\\";
  constexpr std::size_t LONGEST_PATH = 32767;
  if (name.size() > LONGEST_PATH) return std::nullopt;
  std::string device = name.starts_with(DEVICE_PREFIX) ? name.substr(DEVICE_PREFIX.size()) : name;
  for (char& c : device) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return device;
}

// Asio opens the port without sharing it, so Windows refuses a second open
// before any setting; Wine does not, which the table catches for this
// bridge's own ports. DCB's BaudRate is a plain number and Asio stores any
// rate in it; the driver refuses what it cannot do, with the system's text.
void open_line(asio::serial_port& port, const std::string& path, unsigned baud) {
  port.open(path);
  try {
    port.set_option(asio::serial_port::baud_rate(baud));
    port.set_option(asio::serial_port::character_size(8));
    port.set_option(asio::serial_port::parity(asio::serial_port::parity::none));
    port.set_option(asio::serial_port::stop_bits(asio::serial_port::stop_bits::one));
    port.set_option(asio::serial_port::flow_control(asio::serial_port::flow_control::none));
  } catch (...) {
    close_line(port);
    throw;
  }
}

void close_line(asio::serial_port& port) {
  error_code ignored;
  port.close(ignored);
}

}  // namespace vb
