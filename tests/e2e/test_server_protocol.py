"""Pairing, the protocol's answers and the log, through the built binary."""
import asyncio
import json

import websockets

from bridgelib import VERSION, Bridge, expect_silence, recv, recv_text, run, send


# Wrong tokens come from an origin of their own, so that the throttle never
# blocks the other connections of these tests.
REFUSED = "http://refused.test"


async def expect_refused(ws, msg):
    await send(ws, msg)
    assert await recv(ws) == {"type": "error", "message": "bad token"}
    try:
        await asyncio.wait_for(ws.recv(), 5)
        raise AssertionError("connection stayed open after a bad token")
    except websockets.ConnectionClosed:
        pass
    assert (ws.close_code, ws.close_reason) == (4401, "unauthorized")


async def banner_and_pairing(bridge):
    b = bridge.banner
    assert b[0] == b[5] == "=" * 52
    assert b[1:3] == ["  Vantorel Bridge", "  Listening on ws://127.0.0.1:8722"]
    assert b[3].startswith("  Pairing token:  ") and len(bridge.token) == 6 and bridge.token.isdigit()
    assert b[4] == "  Enter this token in Vantorel \u2192 Laser \u2192 Control."

    # The token as a string pairs; as a JSON number only when it has no leading zero.
    ws = await bridge.paired()
    await ws.close()
    ws = await bridge.connect()
    if bridge.token[0] != "0":
        await ws.send('{"type": "hello", "token": %s}' % bridge.token)
        assert await recv(ws) == {"type": "hello_ok", "version": VERSION}
        await ws.close()
    else:
        await expect_refused(await bridge.connect(origin=REFUSED), {"type": "hello", "token": int(bridge.token)})
        await ws.close()

    # Not JSON before pairing leaves the connection unpaired and open.
    ws = await bridge.connect()
    await ws.send("{nope")
    assert await recv(ws) == {"type": "error", "message": "invalid JSON"}
    await send(ws, {"type": "hello", "token": bridge.token})
    assert (await recv(ws))["type"] == "hello_ok"
    await ws.close()

    for bad in ({"type": "hello"}, {"type": "hello", "token": bridge.token + "0"},
                {"type": "hello", "token": [bridge.token]}, {"type": "list_devices"}):
        await expect_refused(await bridge.connect(origin=REFUSED), bad)


async def paired_requests(bridge):
    ws = await bridge.paired()
    cases = [
        ({"type": "hello", "token": bridge.token}, {"type": "error", "message": "unknown message 'hello'"}),
        ({"no": "type"}, {"type": "error", "message": "unknown message None"}),
        ({"type": 5}, {"type": "error", "message": "unknown message 5"}),
        ({"type": None}, {"type": "error", "message": "unknown message None"}),
        ({"type": True}, {"type": "error", "message": "unknown message True"}),
        ({"type": "open"}, {"type": "error", "message": "unknown backend None"}),
        ({"type": "open", "backend": "SERIAL"}, {"type": "error", "message": "unknown backend 'SERIAL'"}),
        ({"type": "close"}, {"type": "closed", "reason": "closed by request"}),
        ({"type": "close"}, {"type": "closed", "reason": "closed by request"}),
        # An open goes by "backend" only; each request after it shows nothing was opened.
        ({"type": "open:serial", "path": "/dev/null"}, {"type": "error", "message": "unknown message 'open:serial'"}),
        ({"type": "data", "b64": "AQ=="}, {"type": "error", "message": "serial not open"}),
        ({"type": "open:ruida", "port": "/dev/null"}, {"type": "error", "message": "unknown message 'open:ruida'"}),
        ({"type": "open:ruida", "host": "127.0.0.1"}, {"type": "error", "message": "unknown message 'open:ruida'"}),
        ({"type": "ruida_command", "b64": "AQ=="}, {"type": "error", "message": "ruida not open"}),
        ({"type": "open:jcz"}, {"type": "error", "message": "unknown message 'open:jcz'"}),
        ({"type": "jcz_ping"}, {"type": "error", "message": "jcz not open"}),
        # The system would take a NUL byte as the path's end.
        ({"type": "open", "backend": "ruida", "port": "/dev/null\u0000x"},
         {"type": "error", "message": "NUL byte in port"}),
        ({"type": "ruida_command", "b64": "AQ=="}, {"type": "error", "message": "ruida not open"}),
    ]
    for request, reply in cases:
        await send(ws, request)
        assert await recv(ws) == reply, (request, reply)

    # The exact written form, "type" first.
    await send(ws, {"type": "close"})
    assert await ws.recv() == '{"type": "closed", "reason": "closed by request"}'

    # Binary messages are read as UTF-8 JSON; bytes that are not UTF-8 are invalid JSON.
    await ws.send('{"type": "caf\u00e9"}'.encode("utf-8"))
    assert await ws.recv() == '{"type": "error", "message": "unknown message \'caf\\u00e9\'"}'
    await ws.send(b'{"type": "\xff"}')
    assert await recv(ws) == {"type": "error", "message": "invalid JSON"}
    await ws.send("[1, 2")
    assert await recv(ws) == {"type": "error", "message": "invalid JSON"}

    # A failing request is logged as "dispatch failed" with the request, the
    # failure and where it arose, and answered with its text.
    await send(ws, {"type": "open", "backend": "serial", "baud": None})
    reply = await recv(ws)
    if reply["message"] != "unknown backend 'serial'":
        assert reply["type"] == "error" and reply["message"], reply
        await bridge.wait_log("ERROR vantorel_bridge.server: dispatch failed")
    await send(ws, {"type": "open", "backend": "serial", "path": "/dev/null\u0000x"})
    assert await recv(ws) == {"type": "error", "message": "NUL byte in path"}
    await bridge.wait_log("dispatch failed\n  request 'open' backend 'serial' for serial port '/dev/null\\x00x'\n"
                          "  NUL byte in path\n  at server/dispatch.cpp:")
    # A failure that shows a huge value: the reply has it whole, the log only
    # its first few hundred bytes and its length.
    baud = "it's \"9\" \u00e9\t" * 200000
    text = "invalid literal for an integer: " + repr(baud)
    await send(ws, {"type": "open", "backend": "serial", "path": "/dev/null", "baud": baud})
    assert await recv_text(ws) == json.dumps({"type": "error", "message": text})
    await bridge.wait_log("\n  invalid literal for an integer: 'it")
    shown = bridge.log_text().split("\n  invalid literal for an integer: ", 1)[1].split("\n", 1)[0]
    length = len(text.encode())
    assert shown.endswith("... (%d bytes in all)" % length) and len(shown.encode()) < 400, shown[:400]
    assert text.startswith("invalid literal for an integer: " + shown.split("... (")[0])

    # A JSON value that is not an object ends the connection without a reply.
    await ws.send("[1]")
    try:
        msg = await asyncio.wait_for(ws.recv(), 5)
        raise AssertionError(f"reply to a non-object: {msg}")
    except websockets.ConnectionClosed:
        pass


async def valid_json_beyond_machine_types(bridge):
    # Valid JSON is never "invalid JSON": integers beyond 64 bits, numbers
    # beyond the double range, lone surrogates and deep nesting, read or not.
    ws = await bridge.paired()
    deep = "[" * 100000 + "]" * 100000
    cases = [
        ('{"type": 123456789012345678901234567890}', "unknown message 123456789012345678901234567890"),
        ('{"type": -98765432109876543210, "x": 1}', "unknown message -98765432109876543210"),
        ('{"type": "x", "n": 1e400, "m": -1e-400, "i": 123456789012345678901234567890}', "unknown message 'x'"),
        ('{"type": "open", "backend": 1e999}', "unknown backend inf"),
        ('{"type": "x", "s": "\\ud800", "t": "\\udc00\\ud800"}', "unknown message 'x'"),
        ('{"type": "x", "pad": %s}' % deep, "unknown message 'x'"),
        ('{"type": [[[1e400]]]}', "unknown message [[[inf]]]"),
        ('{"type": "first", "type": "second"}', "unknown message 'first'"),
        ('{"\\u0074ype": "\\u0078"}', "unknown message 'x'"),
        # Known names escaped are the same names, a request's and a backend's.
        ('{"type": "ruida_comm\\u0061nd", "b64": "AQ=="}', "ruida not open"),
        ('{"type": "\\u006fpen", "backend": "s\\u0065rial", "path": "/dev/null\\u0000x"}', "NUL byte in path"),
    ]
    for text, message in cases:
        await ws.send(text)
        assert await recv(ws) == {"type": "error", "message": message}, text
    # Unknown names far larger than a frame are shown whole, and written as
    # ever, however many frames their answer takes.
    name = "caf\u00e9 it's \U0001f600\t" * 40000
    big = [
        (json.dumps({"type": name}), "unknown message \"%s\"" % name.replace("\t", "\\t")),
        ('{"type": [%s]}' % ",".join(["1E15"] * 100000), "unknown message [%s]" % ", ".join(["1000000000000000.0"] * 100000)),
        ('{"type": -%s}' % ("9" * 300000), "unknown message -%s" % ("9" * 300000)),
        ('{"type": "open", "backend": {"k": "%s"}}' % ("a" * 300000), "unknown backend {'k': '%s'}" % ("a" * 300000)),
    ]
    for text, message in big:
        await ws.send(text)
        assert await ws.recv() == json.dumps({"type": "error", "message": message}), text[:40]
    # A lone surrogate is written back as it came.
    await ws.send('{"type": "\\ud800"}')
    assert await ws.recv() == '{"type": "error", "message": "unknown message \'\\ud800\'"}'
    for text in ('{"type": "x", "n": 01}', '{"type": "x"} {}', '{"type": "\\ud80"}', "[" * 100000):
        await ws.send(text)
        assert await recv(ws) == {"type": "error", "message": "invalid JSON"}, text[:40]
    await ws.close()


async def large_messages(bridge):
    # Before pairing the WebSocket layer refuses anything over 64 KiB.
    ws = await bridge.connect()
    await ws.send(json.dumps({"type": "hello", "pad": "x" * (70 * 1024)}))
    try:
        await asyncio.wait_for(ws.recv(), 5)
        raise AssertionError("oversized unpaired message was read")
    except websockets.ConnectionClosed:
        assert ws.close_code == 1009
    # After pairing a message of 300 MiB is taken whole.
    ws = await bridge.paired()
    await ws.send('{"type": "nothing", "pad": "' + "x" * (300 << 20) + '"}')
    assert await recv(ws, timeout=60) == {"type": "error", "message": "unknown message 'nothing'"}
    await ws.close()


async def throttle(bridge):
    evil = "https://evil.example"
    # Five distinct wrong tokens: the same one again would be no new guess.
    for i in range(5):
        await expect_refused(await bridge.connect(origin=evil), {"type": "hello", "token": f"x{i}"})
    await bridge.wait_log("WARNING vantorel_bridge.server: pairing from origin \"https://evil.example\" refused")
    warning = '"https://evil.example" refused for 5 minutes'
    assert bridge.log_text().count(warning) == 1
    # Now even the right token from that origin is refused, and nothing more is logged.
    await expect_refused(await bridge.connect(origin=evil), {"type": "hello", "token": bridge.token})
    assert bridge.log_text().count(warning) == 1
    assert bridge.token not in bridge.log_text()
    # Another origin, and connections without one, still pair at once.
    ws = await bridge.paired(origin="http://localhost:5173")
    await ws.close()
    ws = await bridge.paired()
    await ws.close()


async def main():
    async with Bridge() as bridge:
        await banner_and_pairing(bridge)
        await paired_requests(bridge)
        await valid_json_beyond_machine_types(bridge)
        await large_messages(bridge)
        await throttle(bridge)
        ws = await bridge.paired()
        await expect_silence(ws, 0.1)
        await bridge.stop()


run(main)
