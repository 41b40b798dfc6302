// The Ruida controller link: command layer shared by the UDP and serial links.
#pragma once
#include "vantorel_bridge/aio.hpp"

namespace vb {

class RuidaLink {
 public:
  virtual ~RuidaLink() = default;
  virtual void close() {}
};

}  // namespace vb
