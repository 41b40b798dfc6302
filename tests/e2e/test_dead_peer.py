"""A paired tab that is gone without a TCP close (a machine asleep, a tab
killed): the bridge's pings go unanswered, and within a minute of silence the
connection is closed with its full cleanup, the red pointer going off. An
idle tab that answers the pings stays connected all the while."""
import json
import time

from bridgelib import Bridge, recv, run, send
from busy import BOX
from jczboards import LIGHT_OFF, LIGHT_ON, Boards
from rawclient import TEXT, RawClient


async def silent_peer_is_dropped():
    async with Boards(1) as boards, Bridge(env=boards.env()) as bridge:
        idle = await bridge.paired()
        gone = RawClient()
        gone.upgrade(first=RawClient.frame(json.dumps({"type": "hello", "token": bridge.token}).encode()))
        assert gone.recv_frame()[0] == TEXT
        for request in ({"type": "open", "backend": "jcz"}, {"type": "jcz_frame", "bounds": BOX}):
            gone.send(json.dumps(request).encode())
        assert gone.recv_frame() == (TEXT, b'{"type": "opened"}')
        await boards.until(lambda: LIGHT_ON in boards.sent(), "the pointer switched on")
        silent_since = time.monotonic()  # from here on it reads and answers nothing

        await boards.until(lambda: LIGHT_OFF in boards.sent(), "the pointer switched off", timeout=90)
        took = time.monotonic() - silent_since
        assert 25 <= took <= 65, took
        await boards.until(lambda: [e for _, _, e in boards.events][-1] == "release 0", "the board released")
        # The idle tab answered every ping: it is still there.
        await send(idle, {"type": "close"})
        assert await recv(idle) == {"type": "closed", "reason": "closed by request"}
        print(f"silent peer dropped after {took:.1f} s")
        gone.close()
        await bridge.stop()


run(silent_peer_is_dropped, not_under_wine="the red pointer needs the board that umockdev emulates, which cannot reach into Wine")
