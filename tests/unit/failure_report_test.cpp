// What the console says of a failure: the hint for each failure a user can
// meet, per platform, and the shape of a failure's record.
#include "vantorel_bridge/server/failure_report.hpp"
#include "vantorel_bridge/core/errors.hpp"
#include "vantorel_bridge/core/log.hpp"
#include "vantorel_bridge/jcz/usb.hpp"
#include "vantorel_bridge/serial/backend.hpp"
#include "vantorel_bridge/serial/open.hpp"
#include "vantorel_bridge/server/session.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

using namespace vb;
using namespace vb::server;

namespace {

template <class E>
std::exception_ptr failure(E e) {
  return std::make_exception_ptr(std::move(e));
}

std::exception_ptr system_failure(boost::system::error_code ec) { return failure(boost::system::system_error(ec)); }

#if defined(_WIN32)
constexpr std::string_view DIALOUT = "";
constexpr std::string_view UDEV = "";
constexpr std::string_view ZADIG =
    "give the board the WinUSB driver with Zadig (Options, List All Devices, USB ID 9588 9899)";
constexpr std::string_view NO_PORT =
    "is the device plugged in? pick its port from the web app's list, or find its COM number in "
    "Device Manager \u2192 Ports (COM & LPT)";
#elif defined(__linux__)
constexpr std::string_view DIALOUT = "add your user to the dialout group and log in again";
constexpr std::string_view UDEV =
    "install the package's udev rule (60-vantorel-bridge.rules in /etc/udev/rules.d/), then plug the board in again";
constexpr std::string_view ZADIG = "";
#else
constexpr std::string_view DIALOUT = "";
constexpr std::string_view UDEV = "";
constexpr std::string_view ZADIG = "";
#endif
#if !defined(_WIN32)
constexpr std::string_view NO_PORT = "is the device plugged in? pick its port from the web app's list of serial ports";
#endif
constexpr std::string_view ANOTHER_BRIDGE = "is another Vantorel Bridge already running? open http://127.0.0.1:8722/";
constexpr std::string_view UDP_HELD = "another program holds UDP port 40200 (RDWorks, LightBurn, a second bridge)";
constexpr std::string_view BAD_RATE = "ask for a bit rate the port takes, such as 115200 (the rate when none is given)";
constexpr std::string_view PORT_IN_USE = "another program, or another tab of the web app, holds it: close it there";
constexpr std::string_view PORT_HELD_HERE =
    "another connection of this bridge holds it (another tab of the web app, or this tab's other backend): close it "
    "there";

}  // namespace

TEST(FailureHint, EachKnownFailureGetsItsPlatformsHintAndNoOtherDoes) {
  const auto denied = system_failure(make_error_code(boost::system::errc::permission_denied));
  const auto in_use = system_failure(boost::asio::error::address_in_use);
  const auto missing = system_failure(make_error_code(boost::system::errc::no_such_file_or_directory));
  // The system's own code: ENOENT on Linux and macOS, ERROR_FILE_NOT_FOUND
  // ("File not found" under Wine for a COM port it does not have) on Windows.
  const auto missing_here = system_failure(boost::system::error_code(2, boost::system::system_category()));
  const auto bad_rate = system_failure(boost::asio::error::invalid_argument);
  const auto rate_refused = system_failure(make_error_code(boost::system::errc::invalid_argument));
  const auto usb_denied = failure(UsbError("Access denied (insufficient permissions)", jcz::USB_ACCESS_DENIED));
  const auto usb_unsupported = failure(UsbError("Operation not supported or unimplemented on this platform",
                                                jcz::USB_NOT_SUPPORTED));
  const auto usb_timeout = failure(UsbError("Operation timed out", -7));
  // The system's text for a port in use (on Windows "Access is denied"),
  // from the system or from the bridge's own table.
  const auto port_busy = system_failure(port_in_use());
  const auto port_held_here = failure(PortHeldHere(port_in_use()));
  const auto no_board = failure(Error(jcz::NO_BOARD));
  const auto not_open = failure(Error("jcz not open"));
  struct Case {
    const char* name;
    Device device;
    std::exception_ptr failure;
    std::string_view hint;
  };
  const Case cases[] = {
      {"serial port refused", Device::serial_port, denied, DIALOUT},
      {"serial port missing", Device::serial_port, missing, NO_PORT},
      {"serial port missing, as the system says it", Device::serial_port, missing_here, NO_PORT},
      {"bit rate out of range", Device::serial_port, bad_rate, BAD_RATE},
      {"bit rate the driver refuses", Device::serial_port, rate_refused, BAD_RATE},
      {"serial port busy", Device::serial_port, in_use, ""},
      {"serial port in use", Device::serial_port, port_busy, PORT_IN_USE},
      {"serial port held by this bridge", Device::serial_port, port_held_here, PORT_HELD_HERE},
      {"Ruida host in use", Device::ruida_udp, port_busy, ""},
      {"UDP port 40200 held", Device::ruida_udp, in_use, UDP_HELD},
      {"Ruida host refused", Device::ruida_udp, denied, ""},
      {"port 8722 held", Device::listener, in_use, ANOTHER_BRIDGE},
      {"port 8722 refused", Device::listener, denied, ""},
      {"board refused", Device::galvo_board, usb_denied, UDEV.empty() ? ZADIG : UDEV},
      {"board without WinUSB", Device::galvo_board, usb_unsupported, ZADIG},
      {"no board", Device::galvo_board, no_board, ZADIG},
      {"board times out", Device::galvo_board, usb_timeout, ""},
      {"board not open", Device::galvo_board, not_open, ""},
      {"no device", Device::none, denied, ""},
      {"no failure", Device::serial_port, nullptr, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_hint(c.device, c.failure), c.hint) << c.name;
}

// The line under "dispatch failed" that says what was asked for: a value the
// request left out is said to be missing, never shown as "None".
TEST(RequestNamed, NamesTheRequestAndItsDeviceAndSaysWhatIsMissing) {
  boost::asio::io_context loop;
  struct Case {
    const char* request;
    std::string named;
    const char* slot_port = nullptr;  // the port of the serial session the slot holds
  };
  const Case cases[] = {
      {R"({"type": "open", "backend": "serial", "path": "/dev/ttyUSB0"})",
       "request 'open' backend 'serial' for serial port '/dev/ttyUSB0'"},
      {R"({"type": "open", "backend": "serial", "path": "/dev/ttyUSB0", "baud": 0})",
       "request 'open' backend 'serial' for serial port '/dev/ttyUSB0' at 0 baud"},
      {R"({"type": "open", "backend": "serial", "path": "COM3", "baud": "fast"})",
       "request 'open' backend 'serial' for serial port 'COM3' at 'fast' baud"},
      {R"({"type": "open", "backend": "serial"})", "request 'open' backend 'serial' for serial port (none given)"},
      {R"({"type": "open", "backend": "serial", "path": null, "baud": 9600})",
       "request 'open' backend 'serial' for serial port (none given) at 9600 baud"},
      {R"({"type": "open", "backend": "serial", "path": ""})",
       "request 'open' backend 'serial' for serial port (none given)"},
      {R"({"type": "open", "backend": "ruida", "host": "192.168.1.100"})",
       "request 'open' backend 'ruida' for Ruida controller at '192.168.1.100'"},
      {R"({"type": "open", "backend": "ruida", "port": "/dev/ttyUSB1"})",
       "request 'open' backend 'ruida' for Ruida controller on serial port '/dev/ttyUSB1'"},
      {R"({"type": "open", "backend": "ruida"})",
       "request 'open' backend 'ruida' for Ruida controller (no host given)"},
      {R"({"type": "open", "backend": "ruida", "host": null, "port": ""})",
       "request 'open' backend 'ruida' for Ruida controller (no host given)"},
      {R"({"type": "open", "backend": "ruida", "host": ""})",
       "request 'open' backend 'ruida' for Ruida controller (no host given)"},
      {R"({"type": "open", "backend": "jcz"})", "request 'open' backend 'jcz' for galvo board"},
      {R"({"type": "open"})", "request 'open' (no backend given)"},
      {R"({"type": "open", "backend": null})", "request 'open' (no backend given)"},
      {R"({"backend": "serial"})", "request (no type given)"},
      {R"({"type": null})", "request (no type given)"},
      {R"({"type": "data"})", "request 'data'"},
      {R"({"type": "data"})", "request 'data' for serial port '/dev/ttyACM0'", "/dev/ttyACM0"},
      {R"({"type": "data"})", "request 'data' for serial port (none given)", ""},
  };
  for (const auto& c : cases) {
    Session session{WebSocket(boost::asio::ip::tcp::socket(loop))};
    if (c.slot_port)
      session.serial = std::make_shared<SerialSession>(
          c.slot_port, 115200, [](std::span<const std::uint8_t>) -> awaitable<void> { co_return; },
          [](const std::string&) {});
    IncomingMessage message{std::string(c.request)};
    auto msg = message.parse().value().object().value();
    EXPECT_EQ(request_named(session, msg.member("type"), msg).text, c.named) << c.request;
  }
}

TEST(FailureRecord, NamesWhatFailedInTheUsersTermsOnly) {
  ::testing::internal::CaptureStderr();
  log::SERVER.exception("dispatch failed", failure(Error(jcz::NO_BOARD).on_console("No board.")),
                        {"request 'open' backend 'jcz' for galvo board", "try this"});
  log::SERVER.exception("dispatch failed", system_failure(make_error_code(boost::system::errc::permission_denied)));
  log::flush();
  auto log = ::testing::internal::GetCapturedStderr();
  // Raised outside the program's sources (here, in the test): no "at" line.
  EXPECT_EQ(log, "ERROR vantorel_bridge.server: dispatch failed\n"
                 "  request 'open' backend 'jcz' for galvo board\n"
                 "  No board.\n"
                 "  hint: try this\n"
                 "ERROR vantorel_bridge.server: dispatch failed\n"
                 "  Permission denied\n");
  // The browser's wording is kept whole for the browser.
  EXPECT_EQ(failure_text(failure(Error(jcz::NO_BOARD).on_console("No board."))), jcz::NO_BOARD);
}
