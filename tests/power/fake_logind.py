"""A fake login manager on a private system bus, for the sleep lock tests.

Starts its own dbus-daemon and, unless --no-login-manager is given, python3-dbusmock's logind
template on it. Prints "ADDRESS <bus address>" once the login manager answers, or
"SKIP <reason>" when it cannot run here ("FAIL <reason>" when it should but does not), then runs until its standard input closes.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile

CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def log_text(log):
    log.flush()
    log.seek(0)
    return log.read().strip()


def main():
    # Killed rather than told to stop: still take the bus and the mock down.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    if shutil.which("dbus-daemon") is None:
        print("SKIP dbus-daemon is not installed (Debian package dbus)", flush=True)
        return
    try:
        import dbusmock
    except ImportError:
        print("SKIP python3-dbusmock is not installed", flush=True)
        return

    with tempfile.TemporaryDirectory(prefix="fake-logind-") as tmp:
        config = os.path.join(tmp, "bus.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write(CONFIG.format(dir=tmp))
        log = open(os.path.join(tmp, "bus.log"), "w+", encoding="utf-8")
        bus = subprocess.Popen(["dbus-daemon", "--nofork", "--print-address=1",
                                "--config-file=" + config],
                               stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                               stderr=log, text=True)
        server = None
        try:
            address = bus.stdout.readline().strip()
            if not address:
                print("FAIL dbus-daemon did not start: " + log_text(log), flush=True)
                return
            os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = address
            if "--no-login-manager" not in sys.argv:
                # Returns once the mock answers on the bus.
                server, _ = dbusmock.DBusTestCase.spawn_server_template(
                    "logind", {}, stdout=subprocess.DEVNULL, system_bus=True)
            print("ADDRESS " + address, flush=True)
            sys.stdin.read()
        finally:
            if server is not None:
                server.terminate()
                server.wait()
            bus.terminate()
            bus.wait()
            log.close()


main()
