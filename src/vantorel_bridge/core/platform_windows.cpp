// The operating-system parts for Windows.
#include "vantorel_bridge/core/platform_windows.hpp"
#include "vantorel_bridge/core/platform.hpp"

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <mutex>
#include <system_error>

namespace vb {

void secure_random(unsigned char* out, std::size_t size) {
  if (BCryptGenRandom(nullptr, out, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
    throw std::system_error(std::make_error_code(std::errc::io_error), "BCryptGenRandom");
}

// Sockets are handles, not descriptors from a small table.
std::size_t raise_descriptor_limit() { return SIZE_MAX; }

// A write to a pipe whose reader has ended just fails: nothing to change.
void ignore_broken_pipes() {}

// The console's other events come through Console below.
void add_stop_signals(boost::asio::signal_set& signals) {
  signals.add(SIGINT);
  signals.add(SIGTERM);
}

namespace {

// packaging/windows/installer.nsi looks for it by this name. Global: the
// listener's port is one per machine, so a bridge in another user's session
// holds the installed program too.
constexpr wchar_t RUNNING_MUTEX[] = L"Global\\VantorelBridge";

void exclusive_address_use(SOCKET socket) {
  BOOL on = TRUE;
  if (setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0)
    throw boost::system::system_error(WSAGetLastError(), boost::system::system_category(), "SO_EXCLUSIVEADDRUSE");
}

// Console events arrive on a thread of their own that the system starts.
struct ConsoleState {
  std::mutex mutex;
  boost::asio::any_io_executor loop;  // empty once main is done with it
  std::function<void()> stop;
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // set once main is done
  // The console's own, given back at the end: none once given back.
  UINT output_code_page = 0;
  HANDLE input = nullptr;
  DWORD input_mode = 0;
  HANDLE running = nullptr;  // RUNNING_MUTEX, closed by the system when the process ends
};

ConsoleState& console_state() {
  // Never destroyed: an event's thread may still be in the handler while
  // the process exits.
  static auto* state = new ConsoleState;
  return *state;
}

BOOL WINAPI console_handler(DWORD event) { return detail::on_console_event(event); }

void restore_modes(ConsoleState& state) {
  std::lock_guard lock(state.mutex);
  // With ENABLE_EXTENDED_FLAGS the QuickEdit bit of the saved mode counts.
  if (state.input) SetConsoleMode(state.input, state.input_mode | ENABLE_EXTENDED_FLAGS);
  if (state.output_code_page) SetConsoleOutputCP(state.output_code_page);
  state.input = nullptr;
  state.output_code_page = 0;
}

// The console back as the user had it, and its events the system's again.
void let_go(ConsoleState& state) {
  {
    std::lock_guard lock(state.mutex);
    state.loop = {};
    state.stop = {};
  }
  SetConsoleCtrlHandler(console_handler, FALSE);
  restore_modes(state);
  SetEvent(state.done);
}

}  // namespace

bool detail::on_console_event(unsigned long event) {
  switch (event) {
    case CTRL_CLOSE_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: break;
    default: return false;  // Ctrl+C: the C runtime raises SIGINT for it, which main's signal_set takes
  }
  auto& state = console_state();
  {
    std::lock_guard lock(state.mutex);
    if (state.loop) boost::asio::post(state.loop, state.stop);
  }
  // Main did not finish in time: the process ends when this returns.
  if (WaitForSingleObject(state.done, static_cast<DWORD>(CONSOLE_GRACE.count())) != WAIT_OBJECT_0) restore_modes(state);
  return true;
}

void prepare_fixed_port(boost::asio::ip::tcp::acceptor& listener) { exclusive_address_use(listener.native_handle()); }

void prepare_fixed_port(boost::asio::ip::udp::socket& socket) { exclusive_address_use(socket.native_handle()); }

Console::Console(boost::asio::any_io_executor loop, std::function<void()> stop) {
  auto& state = console_state();
  std::lock_guard lock(state.mutex);
  state.loop = std::move(loop);
  state.stop = std::move(stop);
  ResetEvent(state.done);
  if (!state.running) state.running = CreateMutexW(nullptr, FALSE, RUNNING_MUTEX);
  // The banner's arrows and every message are UTF-8.
  state.output_code_page = GetConsoleOutputCP();
  SetConsoleOutputCP(CP_UTF8);
  // QuickEdit and the insert mode change only together with ENABLE_EXTENDED_FLAGS.
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (GetConsoleMode(input, &state.input_mode) &&
      SetConsoleMode(input, (state.input_mode & ~ENABLE_QUICK_EDIT_MODE) | ENABLE_EXTENDED_FLAGS))
    state.input = input;
  SetConsoleCtrlHandler(console_handler, TRUE);
}

Console::~Console() { let_go(console_state()); }

void Console::keep_failure_readable() {
  // QuickEdit back on, so that the failure can be selected and copied; with
  // the handler gone, closing the window ends the process at once.
  let_go(console_state());
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  DWORD processes[2];
  if (!GetConsoleMode(input, &mode) || GetConsoleProcessList(processes, 2) != 1) return;
  std::fputs("Press Enter to close this window.\n", stderr);
  std::fflush(stderr);
  // From the console GetConsoleMode looked at: the C runtime's stdin
  // may be another handle.
  wchar_t typed[64];
  DWORD count = 0;
  while (ReadConsoleW(input, typed, 64, &count, nullptr) && count > 0)
    if (std::wmemchr(typed, L'\n', count) || std::wmemchr(typed, L'\r', count)) return;
}

}  // namespace vb
