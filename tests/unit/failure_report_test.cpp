// What the console says of a failure: the hint for each failure a user can
// meet, per platform, and the shape of a failure's record.
#include "vantorel_bridge/server/failure_report.hpp"
#include "vantorel_bridge/core/errors.hpp"
#include "vantorel_bridge/core/log.hpp"
#include "vantorel_bridge/jcz/usb.hpp"
#include "vantorel_bridge/serial/open.hpp"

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
constexpr std::string_view ANOTHER_BRIDGE = "is another Vantorel Bridge already running? open http://127.0.0.1:8722/";
constexpr std::string_view UDP_HELD = "another program holds UDP port 40200 (RDWorks, LightBurn, a second bridge)";
constexpr std::string_view PORT_IN_USE = "another program, or another tab of the web app, holds it: close it there";
constexpr std::string_view PORT_HELD_HERE =
    "another connection of this bridge holds it (another tab of the web app, or this tab's other backend): close it "
    "there";

}  // namespace

TEST(FailureHint, EachKnownFailureGetsItsPlatformsHintAndNoOtherDoes) {
  const auto denied = system_failure(make_error_code(boost::system::errc::permission_denied));
  const auto in_use = system_failure(boost::asio::error::address_in_use);
  const auto missing = system_failure(make_error_code(boost::system::errc::no_such_file_or_directory));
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
      {"serial port missing", Device::serial_port, missing, ""},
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
