"""Fixtures shared by the Python tests: the stand-in service, started once per test module."""

import os
import signal
import sys

import pytest

# Started where SIGINT is ignored (a background job of a script, nohup), Python installs no
# KeyboardInterrupt handler and every child inherits the ignoring, so the Ctrl-C tests would see no
# signal. A caught signal goes back to its default at exec, so the children then get Python's own.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "service"))

from stand_in_client import StandIn, make_certificate  # noqa: E402


@pytest.fixture(scope="module")
def stand_in_server():
    """The stand-in process of this test module (state carries over between its tests)."""
    with StandIn() as server:
        yield server


@pytest.fixture
def stand_in(stand_in_server):
    """The module's stand-in, reset to its start state (bucket "test-bucket", no records)."""
    stand_in_server.reset()
    return stand_in_server


@pytest.fixture(scope="module")
def tls_certificate(tmp_path_factory):
    """(certificate path, key path) of a self-signed certificate for 127.0.0.1."""
    return make_certificate(str(tmp_path_factory.mktemp("tls")))
