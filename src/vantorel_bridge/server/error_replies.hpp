// The {"type": "error"} answers. A text may be as large as a message, or
// larger (a value's printed form, a failure that shows a value): such a text
// goes out frame by frame, 64 KiB of it escaped at a time, and is never held
// whole in its escaped form.
#pragma once
#include "vantorel_bridge/core/aio.hpp"
#include "vantorel_bridge/core/json/message.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vb::server {

class Session;

awaitable<void> send_error(Session& s, std::string_view text);

// A failure's text, as it is shared with the failure: in one message when it
// fits in a frame, else frame by frame.
awaitable<void> send_error_text(Session& s, std::shared_ptr<const std::string> text);

// The two "unknown" answers: a text, then a value's printed form, made from
// the message, which the caller still holds.
awaitable<void> send_error_showing(Session& s, std::string_view text, const std::optional<Value>& v);

}  // namespace vb::server
