"""The Windows build of the bridge under Wine, for the end-to-end tests.

VB_WINE names Wine's loader (Debian: /usr/lib/wine/wine64) and
VB_WINE_PREFIX a prepared Wine prefix. Each test process copies that prefix
and starts a wineserver of its own inside the test's network namespace: a
Windows program's sockets belong to the namespace of the wineserver, not to
that of the process that starts the program.

Wine's helper processes inherit the standard streams of whatever starts
them, so none of them may start with the bridge's pipes: the wineserver
gets a log file (when a pty mapped as a COM port hangs up it writes
megabytes) and wineboot, which starts the services, gets /dev/null.
"""
import atexit
import os
import shutil
import subprocess
import tempfile

LOADER = os.environ.get("VB_WINE", "")
TEMPLATE = os.environ.get("VB_WINE_PREFIX", "")
TIMEOUT = 60


class Prefix:
    """A private copy of the prepared prefix with its wineserver running."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vb-wine-")
        self.path = os.path.join(self.dir, "prefix")
        self.server_log = os.path.join(self.dir, "wineserver.log")
        # No Mono or Gecko: nothing here needs them, and their installers would ask.
        self.env = {"WINEPREFIX": self.path, "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}
        self._next_com = 5
        subprocess.run(["cp", "-a", TEMPLATE, self.path], check=True, timeout=TIMEOUT)
        atexit.register(self.close)
        with open(self.server_log, "wb") as log:
            # The persistent server forks into the background and returns.
            subprocess.run([self._server(), "-p"], env=self._environ(), stdin=subprocess.DEVNULL,
                           stdout=log, stderr=log, check=True, timeout=TIMEOUT)
        self.quiet("wineboot")

    def _server(self):
        return os.path.join(os.path.dirname(LOADER), "wineserver")

    def _environ(self):
        return dict(os.environ, **self.env)

    def quiet(self, *args):
        """Runs a Windows program of Wine's own with its streams on /dev/null."""
        subprocess.run([LOADER, *args], env=self._environ(), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=TIMEOUT)

    def map_port(self, path):
        """Maps a Linux serial device (a pty) to the next free COM port; returns its name."""
        name = f"COM{self._next_com}"
        self._next_com += 1
        os.symlink(path, os.path.join(self.path, "dosdevices", name.lower()))
        return name

    def register_port(self, name):
        """Lists a COM port where Windows lists serial ports (the SERIALCOMM map)."""
        self.quiet("reg", "add", r"HKLM\HARDWARE\DEVICEMAP\SERIALCOMM", "/v", f"VB{name}", "/d", name, "/f")

    def close(self):
        subprocess.run([self._server(), "-k"], env=self._environ(), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=TIMEOUT)
        shutil.rmtree(self.dir, ignore_errors=True)


_prefix = None


def prefix():
    """This test process's prefix, made on first use."""
    global _prefix
    if _prefix is None:
        _prefix = Prefix()
    return _prefix
