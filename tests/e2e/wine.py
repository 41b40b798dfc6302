"""The Windows build of the bridge under Wine, for the end-to-end tests.

VB_WINE names Wine's loader (Debian: /usr/lib/wine/wine64). A test runs
under scripts/wine, which gives it a network namespace, a copy of the booted
Wine prefix (WINEPREFIX) and a wineserver started there with no pipe of the
test's; the bridge and Wine's own programs started here use that server.
"""
import os
import subprocess

LOADER = os.environ.get("VB_WINE", "")


class Prefix:
    """The test's Wine prefix: COM ports and the registry."""

    def __init__(self):
        self.path = os.environ["WINEPREFIX"]
        self._next_com = 5
        self._mapped = {}

    def status(self, *args):
        """Runs a Windows program with its streams on /dev/null, waits for it
        and returns its exit status."""
        return subprocess.run([LOADER, *args], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=60).returncode

    def quiet(self, *args):
        """Runs a Windows program as status() does; fails unless it succeeds."""
        status = self.status(*args)
        if status != 0:
            raise subprocess.CalledProcessError(status, args)

    def map_port(self, path):
        """Maps a Linux serial device (a pty) to the next free COM port, once
        per path; returns its name."""
        if path not in self._mapped:
            name = f"COM{self._next_com}"
            self._next_com += 1
            os.symlink(path, os.path.join(self.path, "dosdevices", name.lower()))
            self._mapped[path] = name
        return self._mapped[path]

    def register_port(self, name):
        """Lists a COM port where Windows lists serial ports (the SERIALCOMM map)."""
        self.quiet("reg", "add", r"HKLM\HARDWARE\DEVICEMAP\SERIALCOMM", "/v", f"VB{name}", "/d", name, "/f")


_prefix = None


def prefix():
    global _prefix
    if _prefix is None:
        _prefix = Prefix()
    return _prefix
