"""What the release tests share: where the downloads lie, the version their
names carry, and the settings the build pinned them to."""
import contextlib
import os
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "windows"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "packaging"))

import release  # noqa: E402
from wine import URL_PATTERN  # noqa: E402

BUILD = os.environ.get("QUORVEL_BUILD_DIR", "")
RELEASE_DIR = os.path.join(BUILD, "release")
QEMU = "qemu-aarch64-static"


def settings():
    return release.read_settings(os.path.join(BUILD, "release-settings.cmake"))


def development_build():
    return bool(release.build_reasons(settings(), os.environ["QUORVEL_DEVELOPMENT_HOSTKEY"]))


def version():
    """The version in the download names: -dev for a development build."""
    return release.version_name(os.environ["QUORVEL_VERSION"], development_build())


def sha256_checks(test, name):
    done = subprocess.run(["sha256sum", "-c", name + ".sha256"], cwd=RELEASE_DIR, capture_output=True, text=True)
    test.assertEqual((done.returncode, done.stdout), (0, name + ": OK\n"))


@contextlib.contextmanager
def started_headless(test, command, config, cwd=None):
    """Runs command -headless with its profile under config, checks that its
    first line is the page's address, and at the end interrupts it: it must
    end with status 0 within 60 s."""
    process = subprocess.Popen([*command, "-headless"], cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=dict(os.environ, XDG_CONFIG_HOME=config))
    try:
        test.assertRegex(process.stdout.readline().decode().rstrip("\n"), URL_PATTERN)
        yield process
    finally:
        process.send_signal(signal.SIGINT)
        test.assertEqual(process.wait(60), 0)
        process.stdout.close()
        process.stderr.close()
