// Windows only: the console event handler that Console registers, for tests
// that play the system's part.
#pragma once

namespace vb::detail {

// Handles one console event as the handler the system calls on a thread of
// its own: true when the event is the bridge's to handle.
bool on_console_event(unsigned long event);

}  // namespace vb::detail
