// Emulated galvo boards for end-to-end tests. Prints the testbed directory,
// then one line per command and per USB event the boards see, until its
// standard input closes; a line "out_delay MS" there makes every board's OUT
// transfers take that many milliseconds from then on (an event says when):
//
//   UMOCKDEV_DIR /tmp/umockdev.XXXXXX
//   event <time> <board> claim 0
//   cmd <time> <board> <opcode> <p1> <p2> <p3> <p4> <p5>
//   event <time> <board> out delay 100 ms
//
// Run the bridge with LD_PRELOAD=libumockdev-preload.so.0 and that
// UMOCKDEV_DIR. Times are CLOCK_MONOTONIC seconds.
// Usage: jcz_board_sim [number of boards, default 1]
#include "jcz_emulated_board.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  using namespace vb::testing;
  int count = argc > 1 ? std::atoi(argv[1]) : 1;
  auto seconds = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
  };
  auto print_command = [&](const BoardCommand& c) {
    std::printf("cmd %.6f %d", seconds(c.time), c.board);
    for (auto w : c.words) std::printf(" %u", w);
    std::printf("\n");
    std::fflush(stdout);
  };
  auto print_event = [&](const BoardEvent& e) {
    std::printf("event %.6f %d %s\n", seconds(e.time), e.board, e.what.c_str());
    std::fflush(stdout);
  };
  EmulatedBoards boards(count, print_command, print_event);
  std::printf("UMOCKDEV_DIR %s\n", boards.dir().c_str());
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    if (line.rfind("out_delay ", 0) != 0) {
      std::fprintf(stderr, "jcz_board_sim: unknown command: %s\n", line.c_str());
      continue;
    }
    std::chrono::milliseconds delay(std::atoi(line.c_str() + 10));
    for (int board = 0; board < count; ++board) boards.set_out_delay(board, delay);
  }
  return 0;
}
