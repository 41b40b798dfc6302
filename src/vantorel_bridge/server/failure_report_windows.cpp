// Advice for Windows.
#include "vantorel_bridge/core/errors.hpp"
#include "vantorel_bridge/jcz/usb.hpp"
#include "vantorel_bridge/server/failure_report.hpp"

namespace vb::server {

// Windows gives a serial port to any user; "Access is denied" there means
// another program holds it, which has a hint of its own.
std::string_view serial_permission_hint() { return {}; }

// A COM number is the system's choice, and it changes with the USB socket the
// device is plugged into.
std::string_view serial_missing_hint() {
  return "is the device plugged in? pick its port from the web app's list, or find its COM number in "
         "Device Manager \u2192 Ports (COM & LPT)";
}

// A board that cannot be found, or that libusb cannot open, most often still
// has EzCad's own driver.
std::string_view galvo_hint(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const UsbError& e) {
    if (e.code != jcz::USB_ACCESS_DENIED && e.code != jcz::USB_NOT_SUPPORTED) return {};
  } catch (const Error& e) {
    if (*e.text() != jcz::NO_BOARD) return {};
  } catch (...) {
    return {};
  }
  return "give the board the WinUSB driver with Zadig (Options, List All Devices, USB ID 9588 9899)";
}

}  // namespace vb::server
