#include "vantorel_bridge/server.hpp"

namespace vb::server {

std::span<const Route> ruida_routes() { return {}; }

}  // namespace vb::server
