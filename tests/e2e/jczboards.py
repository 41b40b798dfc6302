"""The galvo board emulated by tools/jcz_board_sim (libusb under umockdev's
preload library), and what its boards received.

    async with Boards(1) as boards, Bridge(env=boards.env()) as bridge:
        ...
        await boards.moves(4)
        boards.sent()   # [[opcode, p1, p2], ...]
        boards.goto     # [(x, y, angle, distance), ...] of every GOTO_XY
        await boards.slow_out(100)   # each OUT transfer takes 100 ms from now on
"""
import asyncio
import os

from bridgelib import tool, wait_until

GET_VERSION, GET_SERIAL_NO, GOTO_XY, WRITE_PORT = 7, 9, 13, 33
LIGHT_ON, LIGHT_OFF = [WRITE_PORT, 256, 0], [WRITE_PORT, 0, 0]


class Boards:
    """jcz_board_sim as a child process, and what its boards received."""

    def __init__(self, count=1):
        self.count = count
        self.commands = []  # (time, board, [opcode, p1, p2])
        self.events = []    # (time, board, text)
        self.goto = []      # (x, y, angle, distance) words of each GOTO_XY, in order
        self.faults = []    # the fault lines the boards have answered

    async def __aenter__(self):
        self.proc = await asyncio.create_subprocess_exec(
            tool("jcz_board_sim"), str(self.count),
            stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
        line = (await asyncio.wait_for(self.proc.stdout.readline(), 10)).decode()
        assert line.startswith("UMOCKDEV_DIR "), line
        self.dir = line.split(" ", 1)[1].strip()
        self._reader = asyncio.ensure_future(self._read())
        return self

    async def __aexit__(self, *exc):
        self.proc.stdin.close()
        await asyncio.wait_for(self.proc.wait(), 10)
        await self._reader

    async def _read(self):
        while line := (await self.proc.stdout.readline()).decode():
            if line.startswith("ok "):
                self.faults.append(line.split(" ", 1)[1].strip())
                continue
            kind, t, board, *rest = line.split()
            if kind == "cmd":
                words = [int(w) for w in rest]
                self.commands.append((float(t), int(board), words[:3]))
                if words[0] == GOTO_XY:
                    self.goto.append(tuple(words[1:5]))
            else:
                self.events.append((float(t), int(board), " ".join(rest)))

    def env(self):
        asan = os.environ.get("ASAN_OPTIONS")
        return {"LD_PRELOAD": "libumockdev-preload.so.0", "UMOCKDEV_DIR": self.dir,
                # A sanitizer build wants its runtime first; umockdev's goes first here.
                "ASAN_OPTIONS": ":".join(filter(None, [asan, "verify_asan_link_order=0"]))}

    async def fault(self, name, on, board=0):
        """Turns a fault of a board on or off ("unplugged": every transfer
        fails; "silent": commands are taken, none is answered) and returns
        once it is in place."""
        line = f"{name} {board} {int(on)}"
        self.proc.stdin.write(f"{line}\n".encode())
        await self.proc.stdin.drain()
        await wait_until(lambda: line in self.faults, 5, lambda: f"the boards to take the fault {line!r}")
        self.faults.remove(line)

    async def slow_out(self, ms):
        """Every OUT transfer takes `ms` milliseconds from now on."""
        self.proc.stdin.write(f"out_delay {ms}\n".encode())
        await self.proc.stdin.drain()
        await wait_until(lambda: any(e == f"out delay {ms} ms" for _, _, e in self.events), 5,
                         f"the boards to take {ms} ms per OUT transfer")

    def sent(self, since=0):
        return [c for _, _, c in self.commands[since:]]

    async def until(self, done, what, timeout=5):
        await wait_until(done, timeout, lambda: f"the boards to see {what}; they saw {self.sent()}",
                         interval=0.005)

    async def moves(self, n, since=0):
        await self.until(lambda: sum(c[0] == GOTO_XY for c in self.sent(since)) >= n, f"{n} corner moves")
