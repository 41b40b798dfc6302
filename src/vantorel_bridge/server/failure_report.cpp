#include "vantorel_bridge/server/failure_report.hpp"

#include "vantorel_bridge/core/errors.hpp"
#include "vantorel_bridge/core/json/printed_form.hpp"
#include "vantorel_bridge/core/json/readings.hpp"
#include "vantorel_bridge/core/log.hpp"
#include "vantorel_bridge/ruida/udp.hpp"
#include "vantorel_bridge/serial/backend.hpp"
#include "vantorel_bridge/server/session.hpp"

#include <boost/asio/error.hpp>

namespace vb::server {
namespace {

// A request's member cut short for the log, which the user reads: a request
// may carry a value of any size.
std::string shortened(const std::optional<Value>& v) {
  constexpr std::size_t SHOWN_MAX = 64;
  std::string text;
  if (PrintedForm(v).next(text, SHOWN_MAX)) text += "...";
  return text;
}

// An error code, or a condition (errc) that several codes stand for.
template <class Wanted>
bool is_code(const std::exception_ptr& failure, Wanted wanted) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return e.code() == wanted;
  } catch (...) {
  }
  return false;
}

}  // namespace

RequestNamed request_named(const Session& s, const std::optional<Value>& mtype, const Object& msg) {
  auto type = shortened(mtype);
  RequestNamed named{"request " + type};
  auto device = [&](Device kind, const std::string& what) {
    named.device = kind;
    named.text += " for " + what;
  };
  if (type == "'open'") {
    auto backend = msg.member("backend");
    named.text += " backend " + shortened(backend);
    if (name_matches(backend, "serial")) {
      device(Device::serial_port, "serial port " + shortened(msg.member("path")));
    } else if (name_matches(backend, "ruida")) {
      auto port = shortened(msg.member("port"));
      if (port != "None" && port != "''")
        device(Device::serial_port, "Ruida controller on serial port " + port);
      else
        device(Device::ruida_udp, "Ruida controller at " + shortened(msg.member("host")));
    } else if (name_matches(backend, "jcz")) {
      device(Device::galvo_board, "galvo board");
    }
  } else if (type == "'data'" && s.serial) {
    device(Device::serial_port, "serial port " + log::quoted(*s.serial->path));
  } else if (type.starts_with("'ruida_") && s.ruida) {
    device(dynamic_cast<const RuidaUdp*>(s.ruida.get()) ? Device::ruida_udp : Device::serial_port,
           s.ruida->device_name());
  } else if (type.starts_with("'jcz_") && s.jcz) {
    device(Device::galvo_board, "galvo board");
  }
  return named;
}

std::string_view failure_hint(Device device, const std::exception_ptr& failure) {
  if (!failure) return {};
  switch (device) {
    case Device::none: return {};
    case Device::listener:
      if (is_code(failure, asio::error::address_in_use))
        return "is another Vantorel Bridge already running? open http://127.0.0.1:8722/";
      return {};
    case Device::serial_port:
      if (is_code(failure, boost::system::errc::permission_denied)) return serial_permission_hint();
      return {};
    case Device::ruida_udp:
      if (is_code(failure, asio::error::address_in_use))
        return "another program holds UDP port 40200 (RDWorks, LightBurn, a second bridge)";
      return {};
    case Device::galvo_board: return galvo_hint(failure);
  }
  return {};
}

}  // namespace vb::server
