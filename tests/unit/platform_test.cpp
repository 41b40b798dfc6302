// What the bridge does per operating system, where a test can reach it.
#include "vantorel_bridge/core/platform.hpp"

#include "support.hpp"

#include <gtest/gtest.h>

using namespace vb;
using namespace vb::testing;
namespace ip = asio::ip;

namespace {

#ifdef _WIN32
// Windows refuses a port that another socket owns exclusively with WSAEACCES.
const error_code TAKEN = asio::error::access_denied;
#else
const error_code TAKEN = asio::error::address_in_use;
#endif

// Binds `owner` (made the port's only owner; a listener listens) and then
// `intruder`, which asks for address reuse as other programs do, to the same
// loopback port.
template <class Owner, class Intruder>
error_code intrude(Owner& owner, Intruder& intruder) {
  using endpoint = typename Owner::endpoint_type;
  owner.open(Owner::protocol_type::v4());
  prepare_fixed_port(owner);
  owner.bind(endpoint(ip::make_address_v4("127.0.0.1"), 0));
  if constexpr (requires { owner.listen(); }) owner.listen();
  intruder.open(Owner::protocol_type::v4());
  intruder.set_option(asio::socket_base::reuse_address(true));
  error_code ec;
  intruder.bind(owner.local_endpoint(), ec);
  return ec;
}

}  // namespace

TEST(FixedPort, ASecondSocketAskingForAddressReuseCannotTakeTheListenersOrTheRuidaPort) {
  asio::io_context ctx;
  {
    ip::tcp::acceptor listener(ctx);
    ip::tcp::acceptor other(ctx);
    EXPECT_EQ(intrude(listener, other), TAKEN);
  }
  {
    ip::udp::socket link(ctx);
    ip::udp::socket other(ctx);
    EXPECT_EQ(intrude(link, other), TAKEN);
  }
}
