// The galvo controller: commands under one lock, and red-pointer framing.
#pragma once
#include "vantorel_bridge/aio.hpp"

namespace vb {

class JczController {
 public:
  awaitable<void> close() { co_return; }
};

}  // namespace vb
