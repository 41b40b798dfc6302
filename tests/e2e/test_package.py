"""The Debian package: build it, install it, run the installed bridge, remove it."""
import glob
import os
import subprocess
import sys
import tempfile

import bridgelib
from bridgelib import Bridge, recv, run, send

PACKAGE = "vantorel-bridge"


def sh(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw)


async def main():
    if os.geteuid() != 0:
        print("skipped: installing a package needs root")
        sys.exit(77)
    status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", PACKAGE], capture_output=True, text=True).stdout
    if status.endswith(" installed"):
        print(f"skipped: {PACKAGE} is installed on this machine already; not touching it")
        sys.exit(77)
    with tempfile.TemporaryDirectory() as out:
        sh("cpack", "-G", "DEB", "-B", out, cwd=os.environ["VB_BUILD"])
        debs = glob.glob(os.path.join(out, "vantorel-bridge_0.2.0_*.deb"))
        assert len(debs) == 1, os.listdir(out)
        info = sh("dpkg-deb", "-f", debs[0], "Version", "Depends").stdout
        assert "Version: 0.2.0" in info, info
        assert "libc6" in info and "libserialport0" in info, info
        files = sh("dpkg-deb", "-c", debs[0]).stdout
        for path in ("./usr/bin/vantorel-bridge", "./usr/lib/udev/rules.d/60-vantorel-bridge.rules",
                     "./usr/share/man/man1/vantorel-bridge.1"):
            assert path in files, (path, files)
        sh("dpkg", "-i", debs[0])
    try:
        assert os.path.exists("/usr/share/man/man1/vantorel-bridge.1")
        bridgelib.BRIDGE = "/usr/bin/vantorel-bridge"
        async with Bridge() as bridge:
            ws = await bridge.paired()
            await send(ws, {"type": "list_devices"})
            reply = await recv(ws)
            assert reply["type"] == "devices" and "serial" in reply and "usb" in reply, reply
            status, out = await bridge.interrupt()
            assert status == 0 and out == "\nBridge stopped.\n"
    finally:
        sh("dpkg", "-r", PACKAGE)
    assert subprocess.run(["dpkg-query", "-W", "-f=${Status}", PACKAGE], capture_output=True,
                          text=True).stdout in ("", "deinstall ok config-files", "unknown ok not-installed")
    assert not os.path.exists("/usr/bin/vantorel-bridge")
    assert not os.path.exists("/usr/lib/udev/rules.d/60-vantorel-bridge.rules")


run(main)
