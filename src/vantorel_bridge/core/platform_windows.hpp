// Windows only: the console event handler that Console registers, for tests
// that play the system's part, and the name of the mutex by which the
// installer sees a running bridge.
#pragma once

namespace vb::detail {

// packaging/windows/installer.nsi opens it by this name. Global: the
// listener's port is one per machine, so a bridge in another user's session
// holds the installed program too.
inline constexpr wchar_t RUNNING_MUTEX[] = L"Global\\VantorelBridge";

// Handles one console event as the handler the system calls on a thread of
// its own: true when the event is the bridge's to handle.
bool on_console_event(unsigned long event);

}  // namespace vb::detail
