// Emulated galvo boards for end-to-end tests. Prints the testbed directory,
// then one line per command and per USB event the boards see, until its
// standard input closes:
//
//   UMOCKDEV_DIR /tmp/umockdev.XXXXXX
//   event <time> <board> claim 0
//   cmd <time> <board> <opcode> <p1> <p2> <p3> <p4> <p5>
//   event <time> <board> out delay 100 ms
//
// A line on standard input turns a fault of a board on (1) or off (0), and
// is answered once the fault is in place; "out_delay MS" makes every board's
// OUT transfers take that many milliseconds from then on (the event above
// says when):
//
//   unplugged <board> <0|1>      every transfer fails, as after unplugging
//   silent <board> <0|1>         the board takes commands but answers none
//   ok unplugged <board> <0|1>
//   out_delay 100
//
// Run the bridge with LD_PRELOAD=libumockdev-preload.so.0 and that
// UMOCKDEV_DIR. Times are CLOCK_MONOTONIC seconds.
// Usage: jcz_board_sim [number of boards, default 1]
#include "jcz_emulated_board.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  using namespace vb::testing;
  int count = argc > 1 ? std::atoi(argv[1]) : 1;
  auto seconds = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
  };
  // A line at a time: the boards' thread and this one both print.
  auto print_command = [&](const BoardCommand& c) {
    flockfile(stdout);
    std::printf("cmd %.6f %d", seconds(c.time), c.board);
    for (auto w : c.words) std::printf(" %u", w);
    std::printf("\n");
    std::fflush(stdout);
    funlockfile(stdout);
  };
  auto print_event = [&](const BoardEvent& e) {
    std::printf("event %.6f %d %s\n", seconds(e.time), e.board, e.what.c_str());
    std::fflush(stdout);
  };
  EmulatedBoards boards(count, print_command, print_event);
  std::printf("UMOCKDEV_DIR %s\n", boards.dir().c_str());
  std::fflush(stdout);
  char line[128];
  while (std::fgets(line, sizeof line, stdin)) {
    char what[32];
    int delay_ms = 0, board = 0, on = 0;
    if (std::sscanf(line, "out_delay %d", &delay_ms) == 1) {
      for (int b = 0; b < count; ++b) boards.set_out_delay(b, std::chrono::milliseconds(delay_ms));
      continue;
    }
    const bool fault = std::sscanf(line, "%31s %d %d", what, &board, &on) == 3;
    const std::string name = fault ? what : "";
    if (name == "unplugged")
      boards.set_unplugged(board, on != 0);
    else if (name == "silent")
      boards.set_silent(board, on != 0);
    else {
      std::fprintf(stderr, "jcz_board_sim: unknown command: %s", line);
      continue;
    }
    std::printf("ok %s %d %d\n", what, board, on);
    std::fflush(stdout);
  }
  return 0;
}
