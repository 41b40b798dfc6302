#include "vantorel_bridge/server/failure_report.hpp"

#include "vantorel_bridge/core/errors.hpp"
#include "vantorel_bridge/core/json/printed_form.hpp"
#include "vantorel_bridge/core/json/readings.hpp"
#include "vantorel_bridge/core/log.hpp"
#include "vantorel_bridge/ruida/udp.hpp"
#include "vantorel_bridge/serial/backend.hpp"
#include "vantorel_bridge/serial/open.hpp"
#include "vantorel_bridge/server/session.hpp"

#include <boost/asio/error.hpp>

namespace vb::server {
namespace {

constexpr std::string_view RUIDA_WITHOUT_HOST = "Ruida controller (no host given)";

// A request's member cut short for the log, which the user reads: a request
// may carry a value of any size.
std::string shortened(const std::optional<Value>& v) {
  constexpr std::size_t SHOWN_MAX = 64;
  std::string text;
  if (PrintedForm(v).next(text, SHOWN_MAX)) text += "...";
  return text;
}

// A name the request leaves out: absent, null or empty. The printed form
// would show "None" or '', which tells the user nothing.
bool is_missing(const std::optional<Value>& v) {
  return !v || v->kind() == Value::Kind::null || (v->is_string() && v->text_equals(""));
}

// The member `v` as the console shows it, or `missing` when it is left out.
std::string given(const std::optional<Value>& v, std::string_view missing) {
  return is_missing(v) ? std::string(missing) : shortened(v);
}

// A name the slot's device was opened with, or `missing` when it had none.
std::string name_or(const std::string& name, std::string_view missing) {
  return name.empty() ? std::string(missing) : log::quoted(name);
}

// The bit rate an open asks for: the integer it reads as, or the value as
// it came when it reads as none (its failure says why).
std::string bit_rate(const std::optional<Value>& baud) {
  try {
    return std::to_string(integer_reading(baud, 0));
  } catch (const Error&) {
    return shortened(baud);
  }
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

template <class Kind>
bool is_kind(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Kind&) {
    return true;
  } catch (...) {
  }
  return false;
}

}  // namespace

RequestNamed request_named(const Session& s, const std::optional<Value>& mtype, const Object& msg) {
  auto type = shortened(mtype);
  RequestNamed named{"request " + given(mtype, "(no type given)")};
  auto device = [&](Device kind, const std::string& what) {
    named.device = kind;
    named.text += " for " + what;
  };
  if (type == "'open'") {
    auto backend = msg.member("backend");
    named.text += is_missing(backend) ? " (no backend given)" : " backend " + shortened(backend);
    if (name_matches(backend, "serial")) {
      device(Device::serial_port, "serial port " + given(msg.member("path"), "(none given)"));
      if (auto baud = msg.member("baud")) named.text += " at " + bit_rate(baud) + " baud";
    } else if (name_matches(backend, "ruida")) {
      auto port = msg.member("port"), host = msg.member("host");
      if (!is_missing(port))
        device(Device::serial_port, "Ruida controller on serial port " + shortened(port));
      else if (is_missing(host))
        device(Device::ruida_udp, std::string(RUIDA_WITHOUT_HOST));
      else
        device(Device::ruida_udp, "Ruida controller at " + shortened(host));
    } else if (name_matches(backend, "jcz")) {
      device(Device::galvo_board, "galvo board");
    }
  } else if (type == "'data'" && s.serial) {
    device(Device::serial_port, "serial port " + name_or(*s.serial->path, "(none given)"));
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
      // Before the permission: Windows says "Access is denied" for a port in use.
      if (is_kind<PortHeldHere>(failure))
        return "another connection of this bridge holds it (another tab of the web app, or this tab's other "
               "backend): close it there";
      if (is_code(failure, port_in_use()))
        return "another program, or another tab of the web app, holds it: close it there";
      if (is_code(failure, boost::system::errc::permission_denied)) return serial_permission_hint();
      if (is_code(failure, boost::system::errc::no_such_file_or_directory)) return serial_missing_hint();
      // A rate of 0 or beyond 32 bits, or one the port's driver refuses.
      if (is_code(failure, boost::system::errc::invalid_argument))
        return "ask for a bit rate the port takes, such as 115200 (the rate when none is given)";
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
