// Advice for Linux and macOS.
#include "vantorel_bridge/jcz/usb.hpp"
#include "vantorel_bridge/server/failure_report.hpp"

namespace vb::server {

std::string_view serial_permission_hint() {
#ifdef __linux__
  return "add your user to the dialout group and log in again";
#else
  return {};
#endif
}

// A device's port comes and goes with its cable (/dev/ttyUSB0, /dev/ttyACM0,
// on macOS /dev/cu.usbserial-...): the web app lists the ones there now.
std::string_view serial_missing_hint() {
  return "is the device plugged in? pick its port from the web app's list of serial ports";
}

// macOS lets any user open the board; only Linux needs a rule for it.
std::string_view galvo_hint(const std::exception_ptr& failure) {
#ifdef __linux__
  try {
    std::rethrow_exception(failure);
  } catch (const UsbError& e) {
    if (e.code == jcz::USB_ACCESS_DENIED)
      return "install the package's udev rule (60-vantorel-bridge.rules in /etc/udev/rules.d/), "
             "then plug the board in again";
  } catch (...) {
  }
#else
  (void)failure;
#endif
  return {};
}

}  // namespace vb::server
