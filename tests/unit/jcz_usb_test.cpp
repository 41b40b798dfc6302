// The libusb transport and board detection against boards emulated with
// umockdev, and one framing run through the real transport.
#include "vantorel_bridge/jcz/controller.hpp"
#include "vantorel_bridge/jcz/usb.hpp"

#include "support.hpp"

#include <gtest/gtest.h>

#if VB_WITH_JCZ
#include "../../tools/jcz_emulated_board.hpp"
#endif

using namespace vb;
using namespace vb::testing;

#if VB_WITH_JCZ

namespace {

std::vector<std::string> events_of(const EmulatedBoards& boards, int board) {
  std::vector<std::string> out;
  for (auto& e : boards.events())
    if (e.board == board) out.push_back(e.what);
  return out;
}

jcz::ReplyWords exchange(JczUsb& usb, std::int64_t opcode) {
  usb.write(jcz::encode_short_command(opcode));
  return jcz::decode_reply(usb.read());
}

}  // namespace

TEST(JczUsb, NoBoardIsListedNorOpened) {
  EmulatedBoards boards(0);
  EXPECT_TRUE(detect_boards().empty());
  JczUsb usb;
  expect_failure<Error>([&] { usb.open(); }, jcz::NO_BOARD);
  EXPECT_FALSE(usb.is_open());
}

TEST(JczUsb, ListsEveryBoardAndOpensTheFirst) {
  EmulatedBoards boards(2);
  auto list = detect_boards();
  ASSERT_EQ(list.size(), 2u);
  for (auto& b : list) {
    EXPECT_EQ(b.id, "9588:9899");
    EXPECT_EQ(b.description, "BJJCZ galvo controller (EzCad/LMC)");
  }
  JczUsb usb;
  usb.open();
  auto words = exchange(usb, jcz::GET_SERIAL_NO);
  EXPECT_EQ(words, (jcz::ReplyWords{9, EmulatedBoards::SERIAL, 0, 0}));
  usb.close();
  // Only the first board in libusb's order is touched.
  ASSERT_EQ(boards.commands().size(), 1u);
  int first = boards.commands()[0].board;
  // The board is in its configuration already: it is claimed, not configured.
  EXPECT_EQ(events_of(boards, first), (std::vector<std::string>{"claim 0", "release 0"}));
  EXPECT_TRUE(events_of(boards, 1 - first).empty());
}

TEST(JczUsb, BoardInUseIsListedButNotOpened) {
  EmulatedBoards boards(1);
  boards.set_busy(0, true);
  EXPECT_EQ(detect_boards().size(), 1u);
  JczUsb usb;
  expect_failure<UsbError>([&] { usb.open(); }, "Resource busy");
  EXPECT_FALSE(usb.is_open());
  expect_failure<Error>([&] { usb.write(jcz::encode_short_command(jcz::GET_VERSION)); }, "not open");
}

TEST(JczUsb, ConfiguresOnlyABoardThatIsNotInItsFirstConfiguration) {
  using Events = std::vector<std::string>;
  const struct {
    const char* name;
    unsigned configuration;  // the active one, 0 unconfigured
    bool configure_busy;
    Events events;
    const char* failure;  // nullptr: it opens
  } cases[] = {
      {"configured, setting it would fail", 1, true, {"claim 0"}, nullptr},
      {"unconfigured", 0, false, {"configure 1", "claim 0"}, nullptr},
      {"in another configuration", 2, false, {"configure 1", "claim 0"}, nullptr},
      {"unconfigured, setting it fails", 0, true, {"configure 1"}, "Resource busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmulatedBoards boards(1);
    boards.set_configuration(0, c.configuration);
    boards.set_configure_busy(0, c.configure_busy);
    JczUsb usb;
    if (c.failure) {
      expect_failure<UsbError>([&] { usb.open(); }, c.failure);
      EXPECT_FALSE(usb.is_open());
    } else {
      usb.open();
      EXPECT_EQ(exchange(usb, jcz::GET_VERSION)[1], EmulatedBoards::VERSION);
    }
    EXPECT_EQ(events_of(boards, 0), c.events);
  }
}

TEST(JczUsb, ClosedTransportRefusesTransfersAndClosesQuietly) {
  EmulatedBoards boards(1);
  JczUsb usb;
  usb.close();
  usb.open();
  usb.close();
  usb.close();
  expect_failure<Error>([&] { usb.write(jcz::encode_short_command(jcz::GET_VERSION)); }, "not open");
  expect_failure<Error>([&] { usb.read(); }, "not open");
  // It can be opened again.
  usb.open();
  EXPECT_EQ(exchange(usb, jcz::GET_VERSION)[1], EmulatedBoards::VERSION);
}

TEST(JczUsb, ShortReplyComesBackAsReceived) {
  EmulatedBoards boards(1);
  boards.set_reply_len(0, 4);
  JczUsb usb;
  usb.open();
  usb.write(jcz::encode_short_command(jcz::GET_VERSION));
  EXPECT_EQ(usb.read(), (Bytes{7, 0, EmulatedBoards::VERSION, 0}));
}

TEST(JczUsb, TransferFailuresCarryTheLibraryTextAndLeaveItOpen) {
  EmulatedBoards boards(1);
  JczUsb usb;
  usb.open();
  boards.set_silent(0, true);
  usb.write(jcz::encode_short_command(jcz::GET_VERSION));
  auto start = std::chrono::steady_clock::now();
  expect_failure<UsbError>([&] { usb.read(); }, "Operation timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  boards.set_silent(0, false);
  EXPECT_EQ(exchange(usb, jcz::GET_VERSION)[1], EmulatedBoards::VERSION);

  boards.set_unplugged(0, true);
  expect_failure<UsbError>([&] { usb.write(jcz::encode_short_command(jcz::GET_VERSION)); },
                           "No such device (it may have been disconnected)");
  EXPECT_TRUE(usb.is_open());
}

TEST(JczUsb, ControllerPingsAndFramesThroughTheRealTransport) {
  EmulatedBoards boards(1);
  run_loop([&](asio::any_io_executor) -> awaitable<void> {
    auto ctl = std::make_shared<JczController>();
    co_await ctl->open();
    auto id = co_await ctl->ping();
    EXPECT_EQ(id.serial, EmulatedBoards::SERIAL);
    EXPECT_EQ(id.version, EmulatedBoards::VERSION);
    jcz::Bounds bounds{-10, -5, 10, 5};
    co_await ctl->start_frame(bounds, 110.0);
    auto circuit_done = [&] { return boards.commands().size() >= 3 + 5; };
    co_await wait_until(circuit_done, std::chrono::seconds(5), "a whole circuit of corner moves");
    co_await ctl->stop_frame();
    // The board reports where the last corner move left the galvos.
    BoardCommand last_move;
    for (auto& c : boards.commands())
      if (c.words[0] == jcz::GOTO_XY) last_move = c;
    EXPECT_EQ(co_await ctl->read_position(), (jcz::Ticks{last_move.words[1], last_move.words[2]}));
    co_await ctl->close();
  });
  auto cmds = boards.commands();
  ASSERT_GE(cmds.size(), 10u);
  using W = std::vector<std::uint16_t>;
  auto head = [](const BoardCommand& c) { return W{c.words[0], c.words[1], c.words[2]}; };
  EXPECT_EQ(head(cmds[0]), (W{9, 0, 0}));
  EXPECT_EQ(head(cmds[1]), (W{7, 0, 0}));
  EXPECT_EQ(head(cmds[2]), (W{33, 256, 0}));
  const W corners[] = {{13, 26810, 29789}, {13, 38726, 29789}, {13, 38726, 35747}, {13, 26810, 35747}};
  for (std::size_t i = 3; i + 2 < cmds.size(); ++i) EXPECT_EQ(head(cmds[i]), corners[(i - 3) % 4]) << i;
  EXPECT_EQ(head(cmds[cmds.size() - 2]), (W{33, 0, 0}));
  EXPECT_EQ(head(cmds.back()), (W{12, 0, 0}));
  EXPECT_EQ(events_of(boards, 0).back(), "release 0");
}

// Each move carries its length in ticks from where the head was sent before,
// so that the board paces the jump (a move sent with 0 pops in the head).
// Frames of one point each make every first move's start known: the point
// before, or the centre for the controller's first move.
TEST(JczUsb, FramingMovesCarryTheirDistances) {
  EmulatedBoards boards(1);
  const struct {
    const char* name;
    jcz::Bounds bounds;
    std::uint16_t first_distance;
  } cases[] = {
      {"first move, from the centre to (0, 65535)", {-500, 500, -500, 500}, 46340},
      {"longer than the word: (0, 65535) to (65535, 0), 92680", {500, -500, 500, -500}, 65535},
      {"from a known position: (65535, 0) to (26810, 29789)", {-10, -5, -10, -5}, 48857},
  };
  run_loop([&](asio::any_io_executor) -> awaitable<void> {
    auto ctl = std::make_shared<JczController>();
    co_await ctl->open();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto start = boards.commands().size();
      co_await ctl->start_frame(c.bounds, 110.0);
      auto moved = [&] { return boards.commands().size() >= start + 1 + 3; };
      co_await wait_until(moved, std::chrono::seconds(5), "three moves of the frame");
      co_await ctl->stop_frame();
      auto cmds = boards.commands();
      // The angle, the third parameter, is 0; the distance is the fourth.
      std::vector<std::uint16_t> angles, distances;
      for (auto i = start; i < cmds.size(); ++i) {
        if (cmds[i].words[0] != jcz::GOTO_XY) continue;
        angles.push_back(cmds[i].words[3]);
        distances.push_back(cmds[i].words[4]);
      }
      EXPECT_EQ(angles, std::vector<std::uint16_t>(angles.size(), 0));
      // Staying on the point is a move of length 0.
      std::vector<std::uint16_t> expected(distances.size(), 0);
      expected.at(0) = c.first_distance;
      EXPECT_EQ(distances, expected);
    }
    co_await ctl->close();
  });
}

int main(int argc, char** argv) {
  // libusb only sees the emulated boards through umockdev's preload library.
  reexec_under_umockdev(argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

#else

TEST(JczUsb, WithoutUsbSupportListsNothingAndRefusesToOpen) {
  EXPECT_TRUE(detect_boards().empty());
  JczUsb usb;
  auto text = failure_of([&] { usb.open(); });
  EXPECT_EQ(text.rfind("Galvo support needs the optional jcz dependencies: ", 0), 0u) << text;
  expect_failure<Error>([&] { usb.read(); }, "not open");
}

#endif
