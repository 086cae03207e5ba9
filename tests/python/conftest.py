"""Fixtures shared by the Python tests: the stand-in service, started once per test module."""

import os
import sys

import pytest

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
