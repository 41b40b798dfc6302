"""Plain HTTP on the bridge's port, with an independent HTTP client: the
status for web pages, the page for a person, the refusals, and the Host
check for plain requests and WebSocket upgrades alike."""
import asyncio
import http.client
import json

from bridgelib import VERSION, Bridge, recv, run, send

OK_HOST = "127.0.0.1:8722"
UPGRADE = ("Connection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n")


def fetch(method, path, headers=None, body=None, host="127.0.0.1"):
    """One request with http.client; (status, headers as a dict, body)."""
    conn = http.client.HTTPConnection(host, 8722, timeout=5)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        res = conn.getresponse()
        return res.status, {k.lower(): v for k, v in res.getheaders()}, res.read()
    finally:
        conn.close()


async def raw(data, read_timeout=5):
    """Writes `data` as it is and reads until the bridge closes; the bytes read."""
    r, w = await asyncio.open_connection("127.0.0.1", 8722)
    w.write(data)
    await w.drain()
    out = await asyncio.wait_for(r.read(), read_timeout)
    w.close()
    return out


def status_line(answer):
    return answer.split(b"\r\n", 1)[0].decode()


async def served(bridge):
    status, headers, body = await asyncio.to_thread(fetch, "GET", "/status")
    assert status == 200 and body == b'{"name": "Vantorel Bridge", "version": "%s"}' % VERSION.encode(), (status, body)
    assert json.loads(body) == {"name": "Vantorel Bridge", "version": VERSION}
    for k, v in {"content-type": "application/json", "access-control-allow-origin": "*",
                 "connection": "close", "cache-control": "no-store"}.items():
        assert headers.get(k) == v, (k, headers)

    status, headers, body = await asyncio.to_thread(fetch, "HEAD", "/status")
    assert (status, body, headers["content-length"]) == (200, b"", "47"), (status, headers)

    status, headers, page = await asyncio.to_thread(fetch, "GET", "/", host="localhost")
    text = page.decode("utf-8")
    assert status == 200 and headers["content-type"] == "text/html; charset=utf-8"
    assert "Vantorel Bridge" in text and f"Version {VERSION}" in text and "running on this computer" in text
    # Neither answer carries the pairing token.
    assert bridge.token not in text and bridge.token not in body.decode()

    # The CORS preflight of a status fetch that sends its own header, from a
    # Chromium that still asks the private-network question.
    status, headers, body = await asyncio.to_thread(fetch, "OPTIONS", "/status", {
        "Origin": "https://app.example", "Access-Control-Request-Method": "GET",
        "Access-Control-Request-Headers": "x-probe", "Access-Control-Request-Private-Network": "true"})
    assert status == 204 and body == b"", status
    for k, v in {"access-control-allow-origin": "*", "access-control-allow-methods": "GET, HEAD, OPTIONS",
                 "access-control-allow-headers": "*", "access-control-allow-private-network": "true"}.items():
        assert headers.get(k) == v, (k, headers)


async def refused(bridge):
    cases = [  # method, path, body, status, text
        ("GET", "/favicon.ico", None, 404, b"not found\n"),
        ("GET", "/status/devices", None, 404, b"not found\n"),
        ("POST", "/status", b'{"type": "hello"}', 405, b"method not allowed\n"),
        ("DELETE", "/", None, 405, b"method not allowed\n"),
    ]
    for method, path, body, want, text in cases:
        status, headers, got = await asyncio.to_thread(fetch, method, path, None, body)
        assert (status, got) == (want, text), (method, path, status, got)
        assert headers["content-type"] == "text/plain; charset=utf-8"
        assert want != 405 or headers["allow"] == "GET, HEAD, OPTIONS", headers

    # One answer per connection: a second request on it gets nothing.
    two = f"GET /status HTTP/1.1\r\nHost: {OK_HOST}\r\n\r\n".encode() * 2
    answer = await raw(two)
    assert answer.count(b"HTTP/1.1") == 1 and answer.endswith(b'%s"}' % VERSION.encode()), answer

    # Over the 64 KiB bound before pairing: the header, and a declared body.
    big = f"GET /status HTTP/1.1\r\nHost: {OK_HOST}\r\nX-Pad: {'a' * 70000}\r\n\r\n".encode()
    assert status_line(await raw(big)) == "HTTP/1.1 431 Request Header Fields Too Large"
    body = b"x" * 70000
    big = f"POST /status HTTP/1.1\r\nHost: {OK_HOST}\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body
    assert status_line(await raw(big)) == "HTTP/1.1 413 Payload Too Large"
    # A client that goes on sending a header without end still reads its 431.
    r, w = await asyncio.open_connection("127.0.0.1", 8722)
    w.write(f"GET / HTTP/1.1\r\nHost: {OK_HOST}\r\nX-Pad: ".encode())
    for _ in range(16):
        w.write(b"a" * 16384)
    answer = await asyncio.wait_for(r.read(), 5)
    w.close()
    assert status_line(answer) == "HTTP/1.1 431 Request Header Fields Too Large", answer[:80]

    # A client that leaves most of its body unsent and keeps its side open
    # gets the whole answer and the end of the stream all the same.
    r, w = await asyncio.open_connection("127.0.0.1", 8722)
    w.write(f"POST /status HTTP/1.1\r\nHost: {OK_HOST}\r\nContent-Length: 1000\r\n\r\nabc".encode())
    answer = await asyncio.wait_for(r.read(), 5)
    assert status_line(answer) == "HTTP/1.1 405 Method Not Allowed" and answer.endswith(b"allowed\n"), answer
    w.close()

    # Neither HTTP for the bridge nor an upgrade: as much as the WebSocket
    # layer gives, which is a close for bytes that are not HTTP and Beast's
    # 400 for a broken upgrade.
    assert await raw(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\0" * 64 + b"\r\n\r\n") == b""
    broken = f"GET / HTTP/1.1\r\nHost: {OK_HOST}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"
    assert status_line(await raw(broken.encode())) == "HTTP/1.1 400 Bad Request"


async def host_check(bridge):
    evil = "https://rebind.example"
    for host in ["rebind.example:8722", "127.0.0.1", "localhost:80", "[::1]:8722", "localhost.:8722", None]:
        host_line = f"Host: {host}\r\n" if host is not None else ""
        for extra in ("", UPGRADE):
            req = f"GET /status HTTP/1.1\r\n{host_line}Origin: {evil}\r\n{extra}\r\n".encode()
            answer = await raw(req)
            assert status_line(answer) == "HTTP/1.1 421 Misdirected Request", (host, extra, answer)
            assert b"access-control-allow-origin" not in answer.lower()
            assert answer.endswith(b"\r\n\r\nmisdirected request\n")
    # The same upgrade under our own name is accepted, in any case of the name...
    for host in ["127.0.0.1:8722", "LOCALHOST:8722"]:
        r, w = await asyncio.open_connection("127.0.0.1", 8722)
        w.write(f"GET / HTTP/1.1\r\nHost: {host}\r\n{UPGRADE}\r\n".encode())
        line = await asyncio.wait_for(r.readline(), 5)
        w.close()
        assert line == b"HTTP/1.1 101 Switching Protocols\r\n", (host, line)
    # ...and the refused upgrades above never counted as failed pairings of
    # their origin: it pairs at once.
    ws = await bridge.paired(origin=evil)
    await ws.close()


async def clients_still_pair(bridge):
    # The clients of the other tests send Host 127.0.0.1:8722; by name too.
    ws = await bridge.paired()
    await send(ws, {"type": "close"})
    assert await recv(ws) == {"type": "closed", "reason": "closed by request"}
    await ws.close()
    ws = await bridge.paired("ws://localhost:8722")
    await ws.close()


async def main():
    async with Bridge() as bridge:
        await served(bridge)
        await refused(bridge)
        await host_check(bridge)
        await clients_still_pair(bridge)
        # Stopping while an answered client still holds its connection open.
        r, w = await asyncio.open_connection("127.0.0.1", 8722)
        w.write(f"POST / HTTP/1.1\r\nHost: {OK_HOST}\r\nContent-Length: 1000\r\n\r\n".encode())
        assert status_line(await asyncio.wait_for(r.readline(), 5) + b"\r\n") == "HTTP/1.1 405 Method Not Allowed"
        await bridge.stop()
        assert "ERROR" not in bridge.log_text(), bridge.log_text()


run(main)
