// Serial port listing and the raw passthrough session.
#pragma once
#include "vantorel_bridge/aio.hpp"

namespace vb {

class SerialSession {
 public:
  awaitable<void> close() { co_return; }
};

}  // namespace vb
