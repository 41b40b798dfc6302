// USB transport of the galvo board and board detection. Every operation
// blocks its caller; the controller runs them on the worker pool.
#pragma once
#include "vantorel_bridge/jcz/codec.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vb {

namespace jcz {

inline constexpr std::uint16_t USB_VID = 0x9588;
inline constexpr std::uint16_t USB_PID = 0x9899;
inline constexpr std::uint8_t WRITE_ENDPOINT = 0x02;
inline constexpr std::uint8_t READ_ENDPOINT = 0x88;
inline constexpr auto USB_TIMEOUT_MS = std::chrono::milliseconds(1000);

inline constexpr const char* BOARD_DESCRIPTION = "BJJCZ galvo controller (EzCad/LMC)";
inline constexpr const char* NO_BOARD =
    "No BJJCZ board found. Is the marker plugged in and powered? On Windows the EZCad driver "
    "must be swapped to WinUSB (Zadig).";
// The same on the console, where a hint for the platform at hand says the rest.
inline constexpr std::string_view NO_BOARD_ON_CONSOLE = "No BJJCZ board found. Is the marker plugged in and powered?";
static_assert(std::string_view(NO_BOARD).starts_with(NO_BOARD_ON_CONSOLE));
// libusb's codes (LIBUSB_ERROR_ACCESS, LIBUSB_ERROR_NOT_SUPPORTED) that say
// the system would not give the board to the bridge.
inline constexpr int USB_ACCESS_DENIED = -3;
inline constexpr int USB_NOT_SUPPORTED = -12;
// What `open` says in a build without libusb.
inline constexpr const char* NO_USB_SUPPORT =
    "Galvo support needs the optional jcz dependencies: install libusb-1.0 (Debian: apt install "
    "libusb-1.0-0-dev) and rebuild with cmake -DVB_WITH_JCZ=ON";

}  // namespace jcz

struct BoardEntry {
  std::string id;
  std::string description;
};

// The attached boards, one alike entry each, in enumeration order; opens
// none of them. Empty without USB support or when listing fails.
std::vector<BoardEntry> detect_boards();

// A failure reported by the USB library, with the library's own text.
struct UsbError : std::runtime_error {
  explicit UsbError(const std::string& text, int code = 0) : std::runtime_error(text), code(code) {}
  int code;  // libusb's, 0 when the failure is not the library's
};

// What the controller needs from a board link: four blocking operations.
class JczTransport {
 public:
  virtual ~JczTransport() = default;
  virtual void open() = 0;
  // Releases the board; never fails, does nothing when nothing is open.
  virtual void close() = 0;
  virtual void write(const Bytes& packet) = 0;
  // At most `size` bytes, possibly fewer.
  virtual Bytes read(std::size_t size) = 0;
};

// The first attached board over libusb: bulk OUT to WRITE_ENDPOINT, bulk IN
// from READ_ENDPOINT, USB_TIMEOUT_MS each. Not thread-safe: one call at a time.
class JczUsb final : public JczTransport {
 public:
  JczUsb();
  ~JczUsb() override;
  JczUsb(const JczUsb&) = delete;
  JczUsb& operator=(const JczUsb&) = delete;

  void open() override;
  void close() override;
  void write(const Bytes& packet) override;
  Bytes read(std::size_t size = jcz::REPLY_LEN) override;
  bool is_open() const { return device != nullptr; }

 private:
  // The opened board with its claimed interface (and the library context
  // it lives in); absent while closed.
  struct Device;
  std::unique_ptr<Device> device;
};

}  // namespace vb
