#include "vantorel_bridge/jcz/usb.hpp"

#include "vantorel_bridge/core/errors.hpp"
#include "vantorel_bridge/core/log.hpp"

#include <fmt/format.h>

#if VB_WITH_JCZ
#include <libusb.h>
#endif

namespace vb {

#if VB_WITH_JCZ

namespace {

static_assert(jcz::USB_ACCESS_DENIED == LIBUSB_ERROR_ACCESS && jcz::USB_NOT_SUPPORTED == LIBUSB_ERROR_NOT_SUPPORTED);

[[noreturn]] void fail(int code) { throw UsbError(libusb_strerror(code), code); }

// A library context per enumeration or per opened board, so that a board
// plugged in after start-up is always seen.
struct Context {
  libusb_context* ctx = nullptr;
  Context() {
    if (int r = libusb_init(&ctx); r < 0) fail(r);
  }
  ~Context() {
    if (ctx) libusb_exit(ctx);
  }
  Context(Context&& o) noexcept : ctx(std::exchange(o.ctx, nullptr)) {}
  Context& operator=(Context&&) = delete;
};

struct DeviceList {
  libusb_device** list = nullptr;
  ssize_t size = 0;
  explicit DeviceList(libusb_context* ctx) {
    size = libusb_get_device_list(ctx, &list);
    if (size < 0) fail(static_cast<int>(size));
  }
  ~DeviceList() { libusb_free_device_list(list, 1); }
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;
  libusb_device** begin() const { return list; }
  libusb_device** end() const { return list + size; }
};

bool is_board(libusb_device* dev) {
  libusb_device_descriptor d;
  return libusb_get_device_descriptor(dev, &d) == 0 && d.idVendor == jcz::USB_VID && d.idProduct == jcz::USB_PID;
}

}  // namespace

struct JczUsb::Device {
  Context context;
  libusb_device_handle* handle = nullptr;
  int interface = -1;

  explicit Device(Context c) : context(std::move(c)) {}
  ~Device() {
    if (interface >= 0) libusb_release_interface(handle, interface);
    if (handle) libusb_close(handle);
  }
};

std::vector<BoardEntry> detect_boards() {
  std::vector<BoardEntry> boards;
  try {
    Context context;
    DeviceList devices(context.ctx);
    for (auto* dev : devices)
      if (is_board(dev))
        boards.push_back({fmt::format("{:04x}:{:04x}", jcz::USB_VID, jcz::USB_PID), jcz::BOARD_DESCRIPTION});
  } catch (const std::exception& e) {
    log::JCZ.debug("jcz detect failed: {}", e.what());
    return {};
  }
  return boards;
}

void JczUsb::open() {
  auto fresh = std::make_unique<Device>(Context());
  libusb_device* board = nullptr;
  {
    DeviceList devices(fresh->context.ctx);
    for (auto* dev : devices) {
      if (is_board(dev)) {
        board = libusb_ref_device(dev);
        break;
      }
    }
  }
  if (!board) throw Error(jcz::NO_BOARD).on_console(std::string(jcz::NO_BOARD_ON_CONSOLE));
  std::unique_ptr<libusb_device, void (*)(libusb_device*)> board_ref(board, libusb_unref_device);

  if (int r = libusb_open(board, &fresh->handle); r < 0) fail(r);
  libusb_config_descriptor* config = nullptr;
  if (int r = libusb_get_config_descriptor(board, 0, &config); r < 0) fail(r);
  int value = config->bConfigurationValue;
  libusb_free_config_descriptor(config);
  // Set only when it differs, as libusb advises: setting the configuration
  // a board is already in fails with "Resource busy" on some hosts, and is
  // then no reason to give up. A board whose configuration cannot be read
  // is set all the same.
  int active = 0;
  if (libusb_get_configuration(fresh->handle, &active) < 0 || active != value)
    if (int r = libusb_set_configuration(fresh->handle, value); r < 0) fail(r);

  if (int r = libusb_get_active_config_descriptor(board, &config); r < 0) fail(r);
  int number = config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0
                   ? config->interface[0].altsetting[0].bInterfaceNumber
                   : -1;
  libusb_free_config_descriptor(config);
  if (number < 0) fail(LIBUSB_ERROR_NOT_FOUND);
  if (int r = libusb_claim_interface(fresh->handle, number); r < 0) fail(r);
  fresh->interface = number;
  device = std::move(fresh);
}

void JczUsb::write(const Bytes& packet) {
  if (!device) throw Error("not open");
  int sent = 0;
  // libusb takes a mutable buffer for either direction (OUT data is only
  // read), and the time-out as a count of milliseconds.
  auto* data = const_cast<unsigned char*>(packet.data());
  int r = libusb_bulk_transfer(device->handle, jcz::WRITE_ENDPOINT, data, static_cast<int>(packet.size()), &sent,
                               static_cast<unsigned>(jcz::USB_TIMEOUT_MS.count()));
  if (r < 0) fail(r);
}

Bytes JczUsb::read(std::size_t size) {
  if (!device) throw Error("not open");
  Bytes buf(size);
  int got = 0;
  int r = libusb_bulk_transfer(device->handle, jcz::READ_ENDPOINT, buf.data(), static_cast<int>(size), &got,
                               static_cast<unsigned>(jcz::USB_TIMEOUT_MS.count()));
  if (r < 0) fail(r);
  buf.resize(static_cast<std::size_t>(got));
  return buf;
}

#else  // built without libusb: no boards, and opening says how to get them

struct JczUsb::Device {};

std::vector<BoardEntry> detect_boards() { return {}; }

void JczUsb::open() { throw Error(jcz::NO_USB_SUPPORT); }

void JczUsb::write(const Bytes&) { throw Error("not open"); }

Bytes JczUsb::read(std::size_t) { throw Error("not open"); }

#endif

JczUsb::JczUsb() = default;

JczUsb::~JczUsb() { close(); }

void JczUsb::close() { device.reset(); }

}  // namespace vb
