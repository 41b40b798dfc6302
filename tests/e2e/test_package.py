"""The platform's packages. Linux: build the Debian package, install it, run
the installed bridge, remove it. Windows (under Wine): build the zip and the
installer from the cross build, run the bridge from the unpacked zip, install
and uninstall silently."""
import asyncio
import glob
import os
import re
import struct
import subprocess
import sys
import tempfile
import zipfile

import bridgelib
import wine
from bridgelib import SOURCE, VERSION, WINDOWS, Bridge, recv, run, send, wait_until

PACKAGE = "vantorel-bridge"


def sh(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw)


async def run_and_stop(path):
    """Banner, one pairing and Ctrl+C, with the bridge at `path`."""
    bridgelib.BRIDGE = path
    async with Bridge() as bridge:
        ws = await bridge.paired()
        await send(ws, {"type": "list_devices"})
        reply = await recv(ws)
        assert reply["type"] == "devices" and "serial" in reply and "usb" in reply, reply
        await bridge.stop()


async def debian_package():
    if os.geteuid() != 0:
        print("skipped: installing a package needs root")
        sys.exit(77)
    status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", PACKAGE], capture_output=True, text=True).stdout
    if status.endswith(" installed"):
        print(f"skipped: {PACKAGE} is installed on this machine already; not touching it")
        sys.exit(77)
    with tempfile.TemporaryDirectory() as out:
        sh("cpack", "-G", "DEB", "-B", out, cwd=os.environ["VB_BUILD"])
        debs = glob.glob(os.path.join(out, f"vantorel-bridge_{VERSION}_*.deb"))
        assert len(debs) == 1, os.listdir(out)
        info = sh("dpkg-deb", "-f", debs[0], "Version", "Depends").stdout
        assert f"Version: {VERSION}" in info, info
        assert "libc6" in info and "libserialport0" in info, info
        files = sh("dpkg-deb", "-c", debs[0]).stdout
        for path in ("./usr/bin/vantorel-bridge", "./usr/lib/udev/rules.d/60-vantorel-bridge.rules",
                     "./usr/share/man/man1/vantorel-bridge.1"):
            assert path in files, (path, files)
        sh("dpkg", "-i", debs[0])
    try:
        assert os.path.exists("/usr/share/man/man1/vantorel-bridge.1")
        await run_and_stop("/usr/bin/vantorel-bridge")
    finally:
        sh("dpkg", "-r", PACKAGE)
    assert subprocess.run(["dpkg-query", "-W", "-f=${Status}", PACKAGE], capture_output=True,
                          text=True).stdout in ("", "deinstall ok config-files", "unknown ok not-installed")
    assert not os.path.exists("/usr/bin/vantorel-bridge")
    assert not os.path.exists("/usr/lib/udev/rules.d/60-vantorel-bridge.rules")


def utf16_strings(data):
    return [m.decode("utf-16-le") for m in re.findall(rb"(?:[\x20-\x7e]\x00){4,}", data)]


# Resource types in a PE file (winuser.h).
RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24


def check_resources(exe):
    """The icon, the manifest and the version that Explorer shows."""
    listing = sh("x86_64-w64-mingw32-objdump", "-p", exe).stdout
    table = listing[listing.index("The .rsrc Resource Directory section"):]
    types = {int(t, 16) for t in re.findall(r"^\S+   Entry: ID: (0x[0-9a-f]+)", table, re.M)}
    assert types == {RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST}, (types, table)
    with open(exe, "rb") as f:
        data = f.read()
    # VS_FIXEDFILEINFO: its signature, its structure version, then the file's and the product's version.
    fixed = data.index(bytes.fromhex("bd04effe"))
    ms, ls, pms, pls = struct.unpack_from("<4I", data, fixed + 8)
    numbers = tuple(int(n) for n in VERSION.split(".")) + (0,)
    assert (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF) == numbers, (ms, ls)
    assert (pms, pls) == (ms, ls)
    strings = utf16_strings(data[fixed:fixed + 2048])
    for key, value in (("FileVersion", VERSION), ("ProductVersion", VERSION), ("ProductName", "Vantorel Bridge")):
        assert strings[strings.index(key) + 1] == value, (key, strings)
    for text in (b'level="asInvoker"', b"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", b">UTF-8</activeCodePage>"):
        assert text in data, text


async def windows_packages():
    name = f"vantorel-bridge-{VERSION}-windows-x64"
    with tempfile.TemporaryDirectory() as out:
        made = sh(os.path.join(SOURCE, "packaging/windows/make-packages"), os.environ["VB_BUILD"], out).stdout
        setup = os.path.join(out, f"{name}-setup.exe")
        assert made.split() == [os.path.join(out, f"{name}.zip"), setup], made

        with zipfile.ZipFile(os.path.join(out, f"{name}.zip")) as z:
            assert sorted(z.namelist()) == [f"{name}/", f"{name}/README.txt", f"{name}/vantorel-bridge.exe"]
            readme = z.read(f"{name}/README.txt").decode()
            z.extractall(out)
        assert "\r\n" in readme and "\n" not in readme.replace("\r\n", "")
        for text in ("Zadig", "WinUSB", "9588 9899", "Firewall", "40200", "SmartScreen", "CH340",
                     "Device Manager", "http://127.0.0.1:8722/", "Only one usage of each socket address"):
            assert text in readme, text
        check_resources(os.path.join(out, name, "vantorel-bridge.exe"))
        await run_and_stop(os.path.join(out, name, "vantorel-bridge.exe"))

        prefix = wine.prefix()
        prefix.quiet(setup, "/S")
        drive_c = os.path.join(prefix.path, "drive_c")
        installed = os.path.join(drive_c, "Program Files", "Vantorel Bridge")
        files = ["README.txt", "uninstall.exe", "vantorel-bridge.exe"]
        assert sorted(os.listdir(installed)) == files
        link = os.path.join(drive_c, "ProgramData", "Microsoft", "Windows", "Start Menu", "Programs",
                            "Vantorel Bridge.lnk")
        with open(link, "rb") as f:
            strings = utf16_strings(f.read())
        # The entry opens a console (cmd /k) that runs the installed bridge.
        assert "cmd.exe" in strings, strings
        args = '/k ""C:\\Program Files\\Vantorel Bridge\\vantorel-bridge.exe""'
        assert any(s.endswith(args) for s in strings), strings
        await run_and_stop(os.path.join(installed, "vantorel-bridge.exe"))

        # The uninstaller runs from a copy of itself and returns at once.
        prefix.quiet(r"C:\Program Files\Vantorel Bridge\uninstall.exe", "/S")
        await wait_until(lambda: not os.path.exists(installed), 10,
                         lambda: f"the uninstaller to remove {installed}; left: {os.listdir(installed)}",
                         interval=0.1)
        assert not os.path.exists(link)

        # While a bridge runs, installing over it and uninstalling it refuse
        # (exit status 2 in a silent run) and leave it serving. "_?=" runs the
        # uninstaller where it is and lets it be waited for; it must be
        # unquoted, and Wine quotes an argument with a space: a folder without.
        folder, windows_folder = os.path.join(drive_c, "VantorelBridge"), r"C:\VantorelBridge"
        prefix.quiet(setup, "/S", f"/D={windows_folder}")
        uninstaller = windows_folder + r"\uninstall.exe"
        bridgelib.BRIDGE = os.path.join(folder, "vantorel-bridge.exe")
        async with Bridge() as bridge:
            assert prefix.status(setup, "/S", f"/D={windows_folder}") == 2
            assert prefix.status(uninstaller, "/S", f"_?={windows_folder}") == 2
            assert sorted(os.listdir(folder)) == files
            ws = await bridge.paired()
            await ws.close()
            await bridge.stop()
        prefix.quiet(uninstaller, "/S", f"_?={windows_folder}")
        # Run in place, the uninstaller cannot remove itself.
        assert os.listdir(folder) == ["uninstall.exe"]


async def main():
    await (windows_packages() if WINDOWS else debian_package())


run(main)
