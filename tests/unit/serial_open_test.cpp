// The one serial port set-up through both of its users, the passthrough's
// SerialSession and the Ruida link's RuidaSerial, on pseudo-terminals: the
// rate the kernel then reports for the slave, the line format, and that a
// port has one owner at a time.
#include "vantorel_bridge/core/errors.hpp"
#include "vantorel_bridge/ruida/serial.hpp"
#include "vantorel_bridge/serial/backend.hpp"
#include "vantorel_bridge/serial/termios2.hpp"

#include "support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>

using namespace vb;
using namespace vb::testing;

namespace {

// A pseudo-terminal whose slave the test keeps open, to read its settings.
struct Pty {
  Pty() {
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) < 0) throw std::runtime_error("openpty failed");
    path = ::ttyname(slave);
  }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // Whether the kernel refuses further opens of the slave (TIOCEXCL).
  bool exclusive() const {
    int on = -1;
    if (::ioctl(slave, TIOCGEXCL, &on) < 0) ADD_FAILURE() << "TIOCGEXCL failed";
    return on != 0;
  }

  termios2 settings() const {
    termios2 t{};
    if (!get_termios2(slave, t)) ADD_FAILURE() << "TCGETS2 failed";
    return t;
  }

  int master = -1, slave = -1;
  std::string path;
};

// What opening at a rate gave: the failure, or none and the settings the
// slave had while the port was open.
struct Outcome {
  std::exception_ptr failure;
  termios2 settings{};
};

awaitable<Outcome> through_passthrough(const Pty& pty, std::int64_t baud) {
  auto ignore = [](std::span<const std::uint8_t>) -> awaitable<void> { co_return; };
  auto session = std::make_shared<SerialSession>(pty.path, baud, ignore, [](const std::string&) {});
  // Filled after its declaration: GCC 12 frees an aggregate initialised with
  // a co_await inside its braces twice.
  Outcome out;
  out.failure = co_await failure_in(session->open());
  EXPECT_EQ(session->is_open(), !out.failure);
  if (!out.failure) out.settings = pty.settings();
  co_await session->close();
  co_return out;
}

awaitable<Outcome> through_ruida_link(const Pty& pty, std::int64_t baud) {
  RuidaSerial link(pty.path, baud);
  Outcome out;
  out.failure = co_await failure_in(link.open());
  EXPECT_EQ(link.is_open(), !out.failure);
  if (!out.failure) out.settings = pty.settings();
  link.close();
  co_return out;
}

struct User {
  const char* name;
  std::function<awaitable<Outcome>(const Pty&, std::int64_t)> open;
};
const User USERS[] = {{"passthrough", through_passthrough}, {"ruida link", through_ruida_link}};

// Someone holding a port until told to let go.
struct Owner {
  std::function<awaitable<void>()> open;
  std::function<awaitable<void>()> close;
};

awaitable<void> close_link(std::shared_ptr<RuidaSerial> link) {
  link->close();
  co_return;
}

// Another program holding the port on a descriptor of its own, by one of the
// two locks that serial programs take: the flock, or TIOCEXCL alone (which
// the kernel does not hold against root, who runs these tests).
enum class Lock { flock, tiocexcl };

awaitable<void> lock_as_another_program(std::shared_ptr<int> fd, std::string path, Lock lock) {
  *fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  if (*fd < 0) throw SystemError(error_code(errno, boost::system::system_category()));
  if (lock == Lock::flock ? ::flock(*fd, LOCK_EX | LOCK_NB) != 0 : ::ioctl(*fd, TIOCEXCL) != 0)
    throw SystemError(make_error_code(boost::system::errc::device_or_resource_busy));
  co_return;
}

awaitable<void> unlock_as_another_program(std::shared_ptr<int> fd) {
  ::ioctl(*fd, TIOCNXCL);
  ::close(std::exchange(*fd, -1));
  co_return;
}

Owner another_program(const std::string& path, Lock lock) {
  auto fd = std::make_shared<int>(-1);
  return Owner{[fd, path, lock] { return lock_as_another_program(fd, path, lock); },
               [fd] { return unlock_as_another_program(fd); }};
}

struct OwnerKind {
  const char* name;
  bool bridge;     // one of the bridge's own paths
  bool exclusive;  // sets TIOCEXCL on the tty
  std::function<Owner(const std::string& path, std::int64_t baud)> make;
};

// A line as its owner set it: what a refused open must leave alone.
void expect_same_line(const termios2& got, const termios2& want) {
  EXPECT_EQ(got.c_iflag, want.c_iflag);
  EXPECT_EQ(got.c_oflag, want.c_oflag);
  EXPECT_EQ(got.c_cflag, want.c_cflag);
  EXPECT_EQ(got.c_lflag, want.c_lflag);
  EXPECT_EQ(got.c_ospeed, want.c_ospeed);
  EXPECT_EQ(got.c_ispeed, want.c_ispeed);
  EXPECT_TRUE(std::equal(std::begin(got.c_cc), std::end(got.c_cc), std::begin(want.c_cc)));
}

const OwnerKind OWNERS[] = {
    {"passthrough", true, true,
     [](const std::string& path, std::int64_t baud) {
       auto ignore = [](std::span<const std::uint8_t>) -> awaitable<void> { co_return; };
       auto s = std::make_shared<SerialSession>(path, baud, ignore, [](const std::string&) {});
       return Owner{[s] { return s->open(); }, [s] { return s->close(); }};
     }},
    {"ruida link", true, true,
     [](const std::string& path, std::int64_t baud) {
       auto link = std::make_shared<RuidaSerial>(path, baud);
       return Owner{[link] { return link->open(); }, [link] { return close_link(link); }};
     }},
    {"another program's flock", false, false,
     [](const std::string& path, std::int64_t) { return another_program(path, Lock::flock); }},
    {"another program's TIOCEXCL", false, true,
     [](const std::string& path, std::int64_t) { return another_program(path, Lock::tiocexcl); }},
};

}  // namespace

// A second open of a held port fails, whoever holds it and whichever path
// asks, and leaves the holder's line as it was, a program's cooked line with
// its echo included; once the holder lets go the port opens again, and
// nothing of the hold is left on the tty. (Tests run as root, whom TIOCEXCL
// lets through: the flock, and the bridge's own look at TIOCEXCL, are what
// refuse here.)
TEST(SerialPort, APortHasOneOwnerOnEveryPath) {
  const std::string busy = system_text(make_error_code(boost::system::errc::device_or_resource_busy));
  for (const auto& first : OWNERS) {
    for (const auto& second : OWNERS) {
      // Between two other programs the bridge has no say; TIOCEXCL alone
      // does not stop root's open.
      if (!first.bridge && !second.bridge) continue;
      if (!second.bridge && second.exclusive) continue;
      SCOPED_TRACE(std::string(first.name) + " holds, " + second.name + " opens");
      run_loop([&](asio::any_io_executor) -> awaitable<void> {
        Pty pty;
        auto holder = first.make(pty.path, 9600);
        co_await holder.open();
        EXPECT_EQ(pty.exclusive(), first.exclusive);
        const auto line = pty.settings();
        if (first.bridge) {
          EXPECT_EQ(line.c_ospeed, 9600u);
        } else {
          EXPECT_EQ(line.c_lflag & (ICANON | ECHO), tcflag_t(ICANON | ECHO));
        }
        auto other = second.make(pty.path, 115200);
        expect_failure<boost::system::system_error>(co_await failure_in(other.open()), busy);
        expect_same_line(pty.settings(), line);
        EXPECT_EQ(pty.exclusive(), first.exclusive);
        co_await holder.close();
        EXPECT_FALSE(pty.exclusive());
        co_await other.open();
        co_await other.close();
        EXPECT_FALSE(pty.exclusive());
      });
    }
  }
}

TEST(SerialPort, BothUsersOpenAtAnyRateEightNOneWithoutFlowControl) {
  const std::string invalid = system_text(asio::error::invalid_argument);
  struct Case {
    const char* name;
    std::int64_t baud;
    tcflag_t speed_code;  // the CBAUD bits the kernel reports
    std::string failure;
  };
  const Case cases[] = {
      // The table's rates keep their B* code, for readers of the classic termios.
      {"standard 9600", 9600, B9600, ""},
      {"standard 115200", 115200, B115200, ""},
      {"arbitrary 250000", 250000, BOTHER, ""},
      {"arbitrary 31250", 31250, BOTHER, ""},
      {"largest 32-bit", std::numeric_limits<unsigned>::max(), BOTHER, ""},
      {"zero", 0, 0, invalid},
      {"negative", -9600, 0, invalid},
      {"beyond 32 bits", std::int64_t{1} << 32 | 9600, 0, invalid},
      {"largest 64-bit", std::numeric_limits<std::int64_t>::max(), 0, invalid},
  };
  for (const auto& user : USERS) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(user.name) + ", " + c.name);
      Outcome got;
      run_loop([&](asio::any_io_executor) -> awaitable<void> {
        Pty pty;
        got = co_await user.open(pty, c.baud);
      });
      if (!c.failure.empty()) {
        expect_failure<boost::system::system_error>(got.failure, c.failure);
        continue;
      }
      if (got.failure) ADD_FAILURE() << "failed: " << failure_text(got.failure);
      const auto& t = got.settings;
      EXPECT_EQ(t.c_cflag & CBAUD, c.speed_code);
      EXPECT_EQ(t.c_ospeed, c.baud);
      EXPECT_EQ(t.c_ispeed, c.baud);
      EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
      EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
      EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
    }
  }
}

namespace {

// Whether the bridge's table has the device that `name` names.
bool held_here(const std::string& name) {
  try {
    PortClaim::take(name);
  } catch (const PortHeldHere&) {
    return true;
  }
  return false;
}

}  // namespace

// The bridge refuses a port of its own by its table, at once and under any
// name of the device, with the system's text; a refusal leaves the holder's
// entry, and every ending of the holder (its close, its end without one, a
// failed open) lets go of it.
TEST(SerialPort, TheBridgeKnowsItsOwnPortsByTheirDevice) {
  const std::string busy = system_text(make_error_code(boost::system::errc::device_or_resource_busy));
  run_loop([&](asio::any_io_executor) -> awaitable<void> {
    Pty pty;
    auto dir = std::filesystem::temp_directory_path() / ("vb-serial-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink(pty.path, dir / "port");
    const std::string names[] = {pty.path, dir / "port", "/dev/pts/../pts/" + pty.path.substr(9)};
    for (const auto& holder : {OWNERS[0], OWNERS[1]}) {
      SCOPED_TRACE(holder.name);
      auto held = holder.make(pty.path, 9600);
      co_await held.open();
      for (const auto& name : names) {
        for (const auto& second : {OWNERS[0], OWNERS[1]}) {
          auto other = second.make(name, 115200);
          expect_failure<PortHeldHere>(co_await failure_in(other.open()), busy);
          EXPECT_TRUE(held_here(name)) << name;
        }
      }
      co_await held.close();
      for (const auto& name : names) EXPECT_FALSE(held_here(name)) << name;
    }
    {
      // Dropped while open: its end lets go of the port.
      RuidaSerial dropped(names[1]);
      co_await dropped.open();
      EXPECT_TRUE(held_here(pty.path));
    }
    EXPECT_FALSE(held_here(pty.path));
    // Opens that fail, on the device or on another program's lock, hold nothing.
    auto locked = OWNERS[2].make(pty.path, 0);
    co_await locked.open();
    auto refused = OWNERS[0].make(pty.path, 9600);
    EXPECT_TRUE(co_await failure_in(refused.open()));
    EXPECT_FALSE(held_here(pty.path));
    co_await locked.close();
    const std::string missing_text = system_text(make_error_code(boost::system::errc::no_such_file_or_directory));
    for (const std::string missing : {"/dev/no-such-port", "/dev/no-such-port", "", ""}) {
      auto opener = OWNERS[1].make(missing, 9600);
      expect_failure<boost::system::system_error>(co_await failure_in(opener.open()), missing_text);
      EXPECT_FALSE(held_here(missing));
    }
    std::filesystem::remove_all(dir);
  });
}
