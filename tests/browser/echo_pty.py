"""A serial device that echoes: a pseudo-terminal whose master side sends
back every byte the bridge writes to the slave.

    echo_pty.py      prints "ready PATH", then "got HEX" for each read

A line "unplug" on standard input closes the master, as pulling the cable
would; the end of standard input ends it.
"""
import os
import select
import sys
import tty

master, slave = os.openpty()
tty.setraw(slave)
print("ready", os.ttyname(slave), flush=True)
os.close(slave)
while True:
    readable, _, _ = select.select([sys.stdin] + ([master] if master is not None else []), [], [])
    if sys.stdin in readable:
        line = sys.stdin.readline()
        if not line:
            break
        if line.strip() == "unplug" and master is not None:
            os.close(master)
            master = None
            print("unplugged", flush=True)
    if master is not None and master in readable:
        try:
            data = os.read(master, 4096)
        except OSError:  # EIO: nobody holds the slave open now
            select.select([sys.stdin], [], [], 0.05)
            continue
        print("got", data.hex(), flush=True)
        os.write(master, data)
