""""list_devices" through the built bridge, on emulated hardware.

The bridge runs under umockdev's preload library, so that libserialport and
libusb see the sysfs of a testbed instead of this machine's. (Ports are
not opened here: the preload library also stands between the bridge and
every device it opens.) Under Wine, which umockdev cannot reach, a COM port
mapped to a pty is listed from where Windows lists serial ports.
"""
import json
import os

import gi

gi.require_version("UMockdev", "1.0")
from gi.repository import UMockdev  # noqa: E402

import wine  # noqa: E402
from bridgelib import WINDOWS, Bridge, expect_silence, port_name, recv, recv_text, run, send  # noqa: E402
from serial_pty import Pty  # noqa: E402

USB = "/devices/pci0000:00/0000:00:14.0/usb1"

# An FTDI adapter with a product string and serial number, a CDC-ACM port
# whose sysfs tells nothing about it, and a virtual console (not a port).
SERIAL_PORTS = f"""P: {USB}/1-1
E: SUBSYSTEM=usb
E: DEVTYPE=usb_device
A: busnum=1
A: devnum=3
A: idVendor=0403
A: idProduct=6001
A: manufacturer=FTDI
A: product=FT232R USB UART
A: serial=A123

P: {USB}/1-1/1-1:1.0
E: SUBSYSTEM=usb
E: DEVTYPE=usb_interface

P: {USB}/1-1/1-1:1.0/ttyUSB0
E: SUBSYSTEM=usb-serial

P: {USB}/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0
E: SUBSYSTEM=tty
E: DEVNAME=/dev/ttyUSB0
L: device=../../../ttyUSB0

P: {USB}/1-2/1-2:1.0/tty/ttyACM0
E: SUBSYSTEM=tty
E: DEVNAME=/dev/ttyACM0
L: device=../../../1-2:1.0
"""

# A port of the system's own (not on USB): libserialport has no description
# for it and would give its name.
NATIVE_PORT = """P: /devices/platform/soc/3f201000.serial/tty/ttyAMA0
E: SUBSYSTEM=tty
E: DEVNAME=/dev/ttyAMA0
"""

VIRTUAL_CONSOLE = """P: /devices/virtual/tty/tty0
E: SUBSYSTEM=tty
E: DEVNAME=/dev/tty0
"""

# A BJJCZ LMC board (9588:9899): device descriptor, then its configuration
# with one interface and the bulk endpoints 0x02 and 0x88.
GALVO_BOARD = f"""P: {USB}/1-3
E: SUBSYSTEM=usb
E: DEVTYPE=usb_device
E: DEVNAME=/dev/bus/usb/001/004
A: busnum=1
A: devnum=4
A: idVendor=9588
A: idProduct=9899
A: bConfigurationValue=1
A: speed=480
H: descriptors=1201000200000040889599980001010203010902200001010080320904000002FF0000000705020200020007058802000200
"""


async def devices(ws):
    await send(ws, {"type": "list_devices"})
    text = await recv_text(ws)
    msg = json.loads(text)
    assert list(msg) == ["type", "serial", "usb"], text
    assert msg["type"] == "devices", text
    assert all(list(p) == ["path", "description"] for p in msg["serial"]), text
    assert all(list(b) == ["id", "description"] for b in msg["usb"]), text
    return text, msg


def testbed(*descriptions):
    bed = UMockdev.Testbed.new()
    for d in descriptions:
        bed.add_from_string(d)
    env = {"LD_PRELOAD": "libumockdev-preload.so.0", "UMOCKDEV_DIR": bed.get_root_dir(),
           # A sanitizer build wants its runtime first; umockdev's goes first here.
           "ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                  "verify_asan_link_order=0"]))}
    return env, bed


async def ports_and_boards_in_one_reply():
    env, _bed = testbed(SERIAL_PORTS, NATIVE_PORT, VIRTUAL_CONSOLE, GALVO_BOARD)
    async with Bridge(env=env) as bridge:
        ws = await bridge.paired()
        _, msg = await devices(ws)
        assert sorted(msg["serial"], key=lambda p: p["path"]) == [
            {"path": "/dev/ttyACM0", "description": ""},
            {"path": "/dev/ttyAMA0", "description": ""},
            {"path": "/dev/ttyUSB0", "description": "FT232R USB UART - A123"},
        ], msg
        assert [b["id"] for b in msg["usb"]] == ["9588:9899"], msg
        assert msg["usb"][0]["description"], msg


async def nothing_attached():
    env, _bed = testbed(VIRTUAL_CONSOLE)
    async with Bridge(env=env) as bridge:
        ws = await bridge.paired()
        text, _ = await devices(ws)
        assert text == '{"type": "devices", "serial": [], "usb": []}', text


async def no_serial_port_class():
    """A system without /sys/class/tty at all (some containers) has no serial
    ports; the boards are listed all the same."""
    env, _bed = testbed(GALVO_BOARD)
    async with Bridge(env=env) as bridge:
        ws = await bridge.paired()
        _, msg = await devices(ws)
        assert msg["serial"] == [] and [b["id"] for b in msg["usb"]] == ["9588:9899"], msg
        await expect_silence(ws)


async def com_port_in_the_registry():
    dev = Pty()
    name = port_name(dev.path)
    async with Bridge() as bridge:
        ws = await bridge.paired()
        _, msg = await devices(ws)
        assert name not in [p["path"] for p in msg["serial"]], msg
        assert msg["usb"] == [], msg
        wine.prefix().register_port(name)
        _, msg = await devices(ws)
        assert [p for p in msg["serial"] if p["path"] == name] == [{"path": name, "description": ""}], msg


async def main():
    if WINDOWS:
        await com_port_in_the_registry()
        return
    await ports_and_boards_in_one_reply()
    await nothing_attached()
    await no_serial_port_class()


run(main)
