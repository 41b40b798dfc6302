// Emulated BJJCZ LMC boards for tests: umockdev presents each as a USB
// device 9588:9899 with bulk endpoints 0x02 and 0x88, and answers libusb's
// usbfs calls like the board would. A process that talks to them must run
// with libumockdev-preload.so.0 in LD_PRELOAD and the testbed's UMOCKDEV_DIR
// in its environment (the testbed sets it in its own process).
//
//   EmulatedBoards boards(1);
//   JczUsb usb;  usb.open();  ...  boards.commands();
//
// Every board answers each 12-byte command with one 8-byte reply: word 0 the
// opcode, word 1 the serial number (GET_SERIAL_NO), the version
// (GET_VERSION) or the x position (GET_POSITION_XY), word 2 the y position.
// All six words of each command are recorded; a GOTO_XY carries x and y in
// words 1 and 2, the angle (0) in word 3 and the move's distance in word 4.
// A board starts in its configuration 1, as the kernel leaves a board it
// enumerated; its sysfs bConfigurationValue says which.
#pragma once
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vb::testing {

// What one board received, and when, on CLOCK_MONOTONIC (steady_clock, the
// clock of Python's time.monotonic).
struct BoardCommand {
  std::chrono::steady_clock::time_point time{};
  int board = 0;
  std::array<std::uint16_t, 6> words{};
};

struct BoardEvent {
  std::chrono::steady_clock::time_point time{};
  int board = 0;
  std::string what;  // "configure 1", "claim 0", "release 0"
};

class EmulatedBoards {
 public:
  static constexpr std::uint16_t SERIAL = 12345;
  static constexpr std::uint16_t VERSION = 7;

  // Called on umockdev's thread for every command and event, in order; set
  // before the boards exist, since that thread may start at once.
  const std::function<void(const BoardCommand&)> on_command;
  const std::function<void(const BoardEvent&)> on_event;

  explicit EmulatedBoards(int count = 1, std::function<void(const BoardCommand&)> on_command = {},
                          std::function<void(const BoardEvent&)> on_event = {})
      : on_command(std::move(on_command)), on_event(std::move(on_event)), _testbed(umockdev_testbed_new()) {
    for (int i = 0; i < count; ++i) _add(i);
  }

  ~EmulatedBoards() {
    for (auto& b : _boards) {
      if (b->handler) g_object_unref(b->handler);
      for (auto* d : b->pending_in) g_object_unref(d);
      for (auto* d : b->done) g_object_unref(d);
    }
    g_object_unref(_testbed);
  }

  EmulatedBoards(const EmulatedBoards&) = delete;
  EmulatedBoards& operator=(const EmulatedBoards&) = delete;

  std::string dir() const {
    gchar* d = umockdev_testbed_get_root_dir(_testbed);
    std::string out(d);
    g_free(d);
    return out;
  }

  std::vector<BoardCommand> commands() const {
    std::lock_guard lock(_mutex);
    return _commands;
  }
  std::vector<BoardEvent> events() const {
    std::lock_guard lock(_mutex);
    return _events;
  }

  // Faults, per board: every transfer fails as after unplugging; setting
  // the configuration and claiming fail as when another program holds the
  // board; only setting the configuration fails ("Resource busy", as on some
  // hosts for a board that is configured already); replies are cut short;
  // the board stops answering (reads time out).
  void set_unplugged(int board, bool v) { _set(board, &Board::unplugged, v); }
  void set_busy(int board, bool v) { _set(board, &Board::busy, v); }
  void set_configure_busy(int board, bool v) { _set(board, &Board::configure_busy, v); }
  // The active configuration as sysfs shows it; 0 is unconfigured.
  void set_configuration(int board, unsigned value) {
    std::lock_guard lock(_mutex);
    _configure(*_boards.at(board), value);
  }
  void set_silent(int board, bool v) { _set(board, &Board::silent, v); }
  void set_reply_len(int board, std::size_t n) {
    std::lock_guard lock(_mutex);
    _boards.at(board)->reply_len = n;
  }
  // A slow board: each OUT transfer takes this long to complete after its
  // command has been recorded (a board busy with its own work, a hub that
  // holds the bus). Recorded as an event.
  void set_out_delay(int board, std::chrono::milliseconds delay) {
    std::lock_guard lock(_mutex);
    auto& b = *_boards.at(board);
    b.out_delay = delay;
    _event(b, "out delay " + std::to_string(delay.count()) + " ms");
  }

 private:
  struct Board {
    EmulatedBoards* owner = nullptr;
    int index = 0;
    UMockdevIoctlBase* handler = nullptr;
    std::string syspath;
    std::deque<UMockdevIoctlData*> pending_in;  // IN URBs waiting for a reply
    std::deque<UMockdevIoctlData*> done;        // URBs ready to be reaped
    std::deque<std::vector<std::uint8_t>> replies;
    std::uint16_t x = 0x8000, y = 0x8000, port = 0;
    std::size_t reply_len = 8;
    bool unplugged = false, busy = false, configure_busy = false, silent = false;
    std::chrono::milliseconds out_delay{0};
  };

  // libusb reads the active configuration from sysfs; an empty value is an
  // unconfigured device.
  void _configure(Board& b, unsigned value) {
    umockdev_testbed_set_attribute(_testbed, b.syspath.c_str(), "bConfigurationValue",
                                   value ? std::to_string(value).c_str() : "");
  }

  void _set(int board, bool Board::*field, bool v) {
    std::lock_guard lock(_mutex);
    (*_boards.at(board)).*field = v;
  }

  void _add(int i) {
    auto board = std::make_unique<Board>();
    board->owner = this;
    board->index = i;
    board->handler = umockdev_ioctl_base_new();
    g_signal_connect(board->handler, "handle-ioctl", G_CALLBACK(&EmulatedBoards::_handle), board.get());
    const int devnum = 2 + i;
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", devnum);
    GError* error = nullptr;
    // The handler must be in place before the device appears.
    if (!umockdev_testbed_attach_ioctl(_testbed, node, board->handler, &error)) _fail(error);
    char desc[1024];
    std::snprintf(desc, sizeof desc,
                  "P: /devices/pci0000:00/usb1/1-%d\n"
                  "N: bus/usb/001/%03d\n"
                  "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
                  "E: DEVNAME=/dev/bus/usb/001/%03d\nE: BUSNUM=001\nE: DEVNUM=%03d\n"
                  "A: busnum=1\\n\nA: devnum=%d\\n\nA: bConfigurationValue=1\\n\nA: speed=480\\n\n"
                  // Device 9588:9899; one configuration with one vendor interface
                  // and the two bulk endpoints 0x02 (OUT) and 0x88 (IN).
                  "H: descriptors=12010002000000408895999800010000000109022000010100803209040000"
                  "02ff0000000705020200020007058802000200\n",
                  i + 1, devnum, devnum, devnum, devnum);
    if (!umockdev_testbed_add_from_string(_testbed, desc, &error)) _fail(error);
    board->syspath = "/sys/devices/pci0000:00/usb1/1-" + std::to_string(i + 1);
    _boards.push_back(std::move(board));
  }

  [[noreturn]] static void _fail(GError* error) {
    std::string text = error ? error->message : "umockdev failed";
    if (error) g_error_free(error);
    throw std::runtime_error(text);
  }

  static void _complete_ins(Board& b) {
    while (!b.pending_in.empty() && !b.replies.empty()) {
      auto* data = b.pending_in.front();
      b.pending_in.pop_front();
      auto& reply = b.replies.front();
      auto* urb = reinterpret_cast<usbdevfs_urb*>(data->data);
      auto n = std::min<std::size_t>(reply.size(), static_cast<std::size_t>(urb->buffer_length));
      std::memcpy(urb->buffer, reply.data(), n);
      urb->actual_length = static_cast<int>(n);
      urb->status = 0;
      b.replies.pop_front();
      b.done.push_back(data);
    }
  }

  // Runs a received command on the board and queues its reply.
  void _run(Board& b, const std::uint8_t* bytes, std::size_t len) {
    BoardCommand cmd;
    cmd.time = std::chrono::steady_clock::now();
    cmd.board = b.index;
    for (std::size_t i = 0; i < 6 && 2 * i + 1 < len; ++i)
      cmd.words[i] = static_cast<std::uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    std::uint16_t w1 = 0, w2 = 0;
    switch (cmd.words[0]) {
      case 9: w1 = SERIAL; break;
      case 7: w1 = VERSION; break;
      case 12:
        w1 = b.x;
        w2 = b.y;
        break;
      case 13:
        b.x = cmd.words[1];
        b.y = cmd.words[2];
        break;
      case 33: b.port = cmd.words[1]; break;
      default: break;
    }
    std::vector<std::uint8_t> reply{static_cast<std::uint8_t>(cmd.words[0]),
                                    static_cast<std::uint8_t>(cmd.words[0] >> 8),
                                    static_cast<std::uint8_t>(w1),
                                    static_cast<std::uint8_t>(w1 >> 8),
                                    static_cast<std::uint8_t>(w2),
                                    static_cast<std::uint8_t>(w2 >> 8),
                                    0,
                                    0};
    reply.resize(b.reply_len);
    if (!b.silent) b.replies.push_back(std::move(reply));
    _commands.push_back(cmd);
    if (on_command) on_command(cmd);
  }

  void _event(Board& b, std::string what) {
    BoardEvent e{std::chrono::steady_clock::now(), b.index, std::move(what)};
    _events.push_back(e);
    if (on_event) on_event(e);
  }

  static gboolean _handle(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto& b = *static_cast<Board*>(user);
    auto& self = *b.owner;
    std::unique_lock lock(self._mutex);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    auto finish = [client](long result, int err) {
      umockdev_ioctl_client_complete(client, result, err);
      return TRUE;
    };
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
        *reinterpret_cast<guint32*>(d->data) = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                               USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        g_object_unref(d);
        return finish(0, 0);
      }
      case USBDEVFS_SETCONFIGURATION: {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
        unsigned value = *reinterpret_cast<unsigned*>(d->data);
        self._event(b, "configure " + std::to_string(value));
        g_object_unref(d);
        if (b.busy || b.configure_busy) return finish(-1, EBUSY);
        self._configure(b, value);
        return finish(0, 0);
      }
      case USBDEVFS_CLAIMINTERFACE:
      case USBDEVFS_RELEASEINTERFACE: {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
        bool claim = request == USBDEVFS_CLAIMINTERFACE;
        self._event(b, (claim ? "claim " : "release ") + std::to_string(*reinterpret_cast<unsigned*>(d->data)));
        g_object_unref(d);
        return claim && b.busy ? finish(-1, EBUSY) : finish(0, 0);
      }
      case USBDEVFS_SUBMITURB: {
        if (b.unplugged) return finish(-1, ENODEV);
        UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        auto* urb = reinterpret_cast<usbdevfs_urb*>(data->data);
        UMockdevIoctlData* buf = umockdev_ioctl_data_resolve(data, G_STRUCT_OFFSET(usbdevfs_urb, buffer),
                                                             static_cast<gsize>(urb->buffer_length), nullptr);
        if (urb->endpoint & 0x80) {
          b.pending_in.push_back(data);
        } else {
          self._run(b, buf->data, static_cast<std::size_t>(urb->buffer_length));
          if (auto delay = b.out_delay; delay.count()) {
            lock.unlock();
            std::this_thread::sleep_for(delay);
            lock.lock();
          }
          urb->actual_length = urb->buffer_length;
          urb->status = 0;
          b.done.push_back(data);
        }
        g_object_unref(buf);
        _complete_ins(b);
        return finish(0, 0);
      }
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY: {
        if (b.done.empty()) return finish(-1, EAGAIN);
        UMockdevIoctlData* data = b.done.front();
        b.done.pop_front();
        UMockdevIoctlData* ptr = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
        umockdev_ioctl_data_set_ptr(ptr, 0, data);
        g_object_unref(ptr);
        g_object_unref(data);
        return finish(0, 0);
      }
      case USBDEVFS_DISCARDURB: {
        auto addr = static_cast<gulong>(reinterpret_cast<std::uintptr_t>(*reinterpret_cast<void**>(arg->data)));
        for (auto it = b.pending_in.begin(); it != b.pending_in.end(); ++it) {
          if ((*it)->client_addr != addr) continue;
          auto* data = *it;
          b.pending_in.erase(it);
          reinterpret_cast<usbdevfs_urb*>(data->data)->status = -ENOENT;
          b.done.push_back(data);
          return finish(0, 0);
        }
        return finish(-1, EINVAL);
      }
      default: return FALSE;
    }
  }

  UMockdevTestbed* _testbed;
  std::vector<std::unique_ptr<Board>> _boards;
  mutable std::mutex _mutex;
  std::vector<BoardCommand> _commands;
  std::vector<BoardEvent> _events;
};

// Makes sure this process runs under umockdev's preload library: when it
// does not yet, runs itself again with it (and with ASan's link-order check
// off, which the preload would trip). Call first thing in main.
inline void reexec_under_umockdev(char** argv) {
  const char* preload = std::getenv("LD_PRELOAD");
  std::string have = preload ? preload : "";
  if (have.find("libumockdev-preload") != std::string::npos) return;
  std::string value = have.empty() ? "libumockdev-preload.so.0" : have + ":libumockdev-preload.so.0";
  setenv("LD_PRELOAD", value.c_str(), 1);
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asan_value = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
  setenv("ASAN_OPTIONS", asan_value.c_str(), 1);
  execv("/proc/self/exe", argv);
  throw std::runtime_error(std::string("cannot run again under umockdev: ") + std::strerror(errno));
}

}  // namespace vb::testing
