// The connection handler: one connection's conversation, from the first
// message to the session's cleanup. Messages are read one at a time; until a
// "hello" pairs the connection (pairing.hpp) nothing else is let through;
// after it every request goes to `dispatch` (dispatch.hpp), and a failed one
// is answered with its failure's text.
#pragma once
#include "vantorel_bridge/core/aio.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace vb::server {

class Session;
class Admission;

// The bridge version that "hello_ok" reports (and the status answer).
inline constexpr const char* VERSION = VB_VERSION;

// Largest message before pairing, and after it (a whole job travels in one).
inline constexpr std::size_t UNPAIRED_MESSAGE_MAX = 64 * 1024;
inline constexpr std::size_t PAIRED_MESSAGE_MAX = std::size_t{512} << 20;

// Serves one accepted connection until its conversation is over, then runs
// the session's cleanup. `origin` is the upgrade request's Origin header. The
// caller's task is to be given to the session's end_with_close() first, so
// that the start of the close handshake, from either side, cancels the
// request under way and the devices go at once.
awaitable<void> handle(std::shared_ptr<Session> session, Admission& admission, std::optional<std::string> origin);

}  // namespace vb::server
