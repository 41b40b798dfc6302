// The server loop: draws the pairing token, prints the banner, listens on
// HOST:PORT and gives each accepted connection a task of its own: a plain
// HTTP answer (http_answers.hpp) or, after the upgrade, its conversation
// (conversation.hpp). It bounds the connections (the descriptor limit, the
// unpaired ones, their deadlines) and at shutdown closes every one of them.
#pragma once
#include "vantorel_bridge/core/aio.hpp"

#include <chrono>
#include <cstddef>

namespace vb::server {

inline constexpr const char* HOST = "127.0.0.1";
inline constexpr unsigned short PORT = 8722;

// The upgrade request, and the response to it, within this time of the accept.
inline constexpr auto UPGRADE_TIMEOUT = std::chrono::seconds(10);
// An upgraded connection that has not paired by then is closed; and at most
// MAX_UNPAIRED of them are held at once, the oldest being closed for a new one,
// so that idle connections never keep the web app out.
inline constexpr auto UNPAIRED_TIMEOUT = std::chrono::minutes(5);
inline constexpr std::size_t MAX_UNPAIRED = 32;
// At shutdown, the time every connection gets to finish closing.
inline constexpr auto SHUTDOWN_GRACE = std::chrono::seconds(1);

// Draws the token, prints the banner, serves until cancelled.
awaitable<void> run_server();

}  // namespace vb::server
