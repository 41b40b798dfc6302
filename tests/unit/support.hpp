// Shared by the unit tests: a fresh event loop per test, waiting on the loop
// for something a worker thread does, failure texts, and byte strings.
#pragma once
#include "vantorel_bridge/core/aio.hpp"
#include "vantorel_bridge/core/errors.hpp"
#include "vantorel_bridge/core/bytes.hpp"

#include <gtest/gtest.h>

#include <chrono>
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

// Polls `done` on the loop every millisecond; false after `timeout` seconds.
// Name the predicate before the co_await (GCC 12 destroys a lambda temporary
// in a co_await expression twice).
inline awaitable<bool> until(std::function<bool()> done, double timeout = 5.0) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await sleep_for(0.001);
  }
  co_return true;
}

// The text of what `f` throws, or "" when it does not.
template <class F>
std::string failure_of(F&& f) {
  try {
    f();
  } catch (...) {
    return failure_text(std::current_exception());
  }
  return {};
}

// The text of what the awaited operation fails with, or "" when it succeeds.
template <class T>
awaitable<std::string> failure_in(awaitable<T> op) {
  std::string text;
  try {
    co_await std::move(op);
  } catch (...) {
    text = failure_text(std::current_exception());
  }
  co_return text;
}

// A byte string written as a list: B({0xA5, 0x50, 0x06}).
inline Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

}  // namespace vb::testing
