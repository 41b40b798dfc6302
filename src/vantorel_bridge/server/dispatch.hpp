// Where a paired connection's requests go: `dispatch` answers "close" and
// the unknown names itself and passes every other request, by its "type" (an
// "open" by its "backend"), to a handler of one routes file: device_routes.cpp
// ("list_devices"), serial_routes.cpp, ruida_routes.cpp, jcz_routes.cpp.
#pragma once
#include "vantorel_bridge/core/aio.hpp"
#include "vantorel_bridge/core/json/message.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vb::server {

class Session;

// A request handler: reads the request object, uses the slots, replies with
// send(), fails by throwing.
using Handler = awaitable<void> (*)(Session& session, Object msg);
struct Route {
  // A request "type", or "open:<backend>" for the open request of a backend.
  std::string_view type;
  Handler handler;
};

// Each routes file's request handlers.
std::span<const Route> device_routes();
std::span<const Route> serial_routes();
std::span<const Route> ruida_routes();
std::span<const Route> jcz_routes();

// Routes one paired request; replies itself, fails by throwing.
awaitable<void> dispatch(Session& session, std::optional<Value> mtype, Object msg);

// The device path a request names in `member`, for the handlers; one holding
// a NUL byte is refused, as the system would take that byte as its end
// ("/dev/pts/0\0/../../etc/passwd" would open /dev/pts/0).
std::string device_path(std::string path, std::string_view member);

// A device path or host name given as a value that is not a string is that
// value's printed form, which may be several times its message (an array of
// zeros). One that long names nothing: it fails with `refusal` before it is
// made.
void refuse_overlong_name(const std::optional<Value>& v, boost::system::error_code refusal);

}  // namespace vb::server
