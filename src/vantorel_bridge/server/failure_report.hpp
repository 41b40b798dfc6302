// What the console says of a failed request besides the failure's text: the
// request, the device it was for, and at most one thing the user can do
// about it. The browser's answer is the failure's text alone.
#pragma once
#include "vantorel_bridge/core/json/message.hpp"

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace vb::server {

class Session;

// The kinds of thing a failure can be about, as far as a hint tells them apart.
enum class Device { none, listener, serial_port, ruida_udp, galvo_board };

struct RequestNamed {
  // "request 'open' backend 'serial' for serial port '/dev/ttyUSB0' at 9600 baud"; a
  // name left out is said so: "for serial port (none given)".
  std::string text;
  Device device = Device::none;
};

// Its "type", an open's "backend", and the device: the one the open names,
// or the one the session's slot holds for the other requests of a backend.
RequestNamed request_named(const Session& s, const std::optional<Value>& mtype, const Object& msg);

// What the user can do about `failure` on `device`; empty when nothing is known.
std::string_view failure_hint(Device device, const std::exception_ptr& failure);

// The platform's own advice (failure_report_posix.cpp, _windows.cpp): for a
// serial port the system refused to open for lack of permission, for one it
// does not have, and for a galvo board that could not be found or opened.
std::string_view serial_permission_hint();
std::string_view serial_missing_hint();
std::string_view galvo_hint(const std::exception_ptr& failure);

}  // namespace vb::server
