// Shared by the unit tests: a fresh event loop per test, waiting on the loop
// for something a worker thread does, failures with their types and texts,
// and byte strings.
#pragma once
#include "vantorel_bridge/core/aio.hpp"
#include "vantorel_bridge/core/bytes.hpp"
#include "vantorel_bridge/core/errors.hpp"

#include <gtest/gtest.h>

#include <boost/core/demangle.hpp>

#include <array>
#include <chrono>
#include <concepts>
#include <exception>
#include <functional>
#include <initializer_list>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace vb::testing {

// The system's own text for a failure: "Address already in use" on Linux,
// FormatMessage's on Windows.
template <class Code>
std::string system_text(Code code) {
  return error_code(code).message();
}

// True when this Windows program runs under Wine, which differs from
// Windows where a test says so.
inline bool under_wine() {
#ifdef _WIN32
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// Runs `body(executor)` as a task on a fresh loop until everything on it has
// ended; a failure of the body fails the test with its text.
template <class F>
void run_loop(F body) {
  asio::io_context ctx(1);
  auto task = spawn(ctx.get_executor(), body(ctx.get_executor()));
  ctx.run();
  if (auto e = task.failure()) ADD_FAILURE() << "task failed: " << failure_text(e);
}

// Waits on the loop until `done()` holds, looking every millisecond; after
// `timeout` it fails the test, naming `what` it waited for, and gives false.
// Name the predicate before the co_await (GCC 12 destroys a lambda temporary
// in a co_await expression twice); `what` is a literal for the same reason.
inline awaitable<bool> wait_until(std::function<bool()> done, std::chrono::milliseconds timeout, const char* what,
                                  boost::source_location at = BOOST_CURRENT_LOCATION) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE_AT(at.file_name(), static_cast<int>(at.line()))
          << "timed out after " << timeout.count() << " ms waiting for " << what;
      co_return false;
    }
    tick.expires_after(std::chrono::milliseconds(1));
    co_await tick.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// What `f` throws, or nothing when it does not.
template <class F>
std::exception_ptr failure_of(F&& f) {
  try {
    f();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// What the awaited operation fails with, or nothing when it succeeds.
template <class T>
awaitable<std::exception_ptr> failure_in(awaitable<T> op) {
  std::exception_ptr failure;
  try {
    co_await std::move(op);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failure;
}

// Checks that `failure` is an `E` whose text, as the browser gets it, is
// `text`: the type tells our own failures from the platform's, which share
// no texts but may share a wording by chance.
//   expect_failure<Error>(co_await failure_in(s->write(one)), "port not open");
//   expect_failure<boost::system::system_error>([&] { usb.open(); }, system_text(...));
template <class E>
void expect_failure(const std::exception_ptr& failure, const std::string& text,
                    boost::source_location at = BOOST_CURRENT_LOCATION) {
  auto expected = [&] { return boost::core::demangle(typeid(E).name()) + " \"" + text + "\""; };
  const auto file = at.file_name();
  const auto line = static_cast<int>(at.line());
  if (!failure) {
    ADD_FAILURE_AT(file, line) << "did not fail; expected " << expected();
    return;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const E&) {
    if (failure_text(failure) == text) return;
  } catch (...) {
  }
  ADD_FAILURE_AT(file, line) << "failed with " << failure_kind(failure) << " \"" << failure_text(failure)
                             << "\"; expected " << expected();
}

template <class E, std::invocable F>
void expect_failure(F&& f, const std::string& text, boost::source_location at = BOOST_CURRENT_LOCATION) {
  expect_failure<E>(failure_of(std::forward<F>(f)), text, at);
}

// A Ruida link (RuidaUdp, RuidaSerial) whose transport steps, protected in
// the bridge, a test calls itself, to drive an exchange one step at a time.
template <class Link>
struct ExposedLink : Link {
  using Link::_recv_reply;
  using Link::_send_payload;
  using Link::Link;
};

// A byte string written as a list: B({0xA5, 0x50, 0x06}).
inline Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// A command built as a fixed-size array, as a byte string.
template <std::size_t N>
Bytes B(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

}  // namespace vb::testing
