"""The module's surface: attributes, classes and members, the exception type, argument kinds and
keyword rules, and the interpreter version check."""

import importlib
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import _vek_client_imp as m
from connector_env import BUCKET, Env, run_child_process

CLASSES = {
    "VekClientImp": {"__init__", "get_object", "put_object", "list_objects", "head_object", "delete_object",
                     "copy_object", "rename_object"},
    "GetObjectStream": {"__init__", "__iter__", "__next__", "tell"},
    "PutObjectStream": {"__init__", "write", "close"},
    "ObjectInfo": {"__init__", "key", "size"},
    "ListObjectStream": {"__init__", "from_state", "__iter__", "__next__"},
    "ListObjectResult": {"__init__", "object_info", "common_prefixes"},
}


def test_module_identity():
    assert m.__doc__ == "pybind11 vek_client_imp plugin"
    assert m.__version__ == "1.5.0"


def test_module_attributes_in_order_and_no_functions():
    names = list(vars(m))
    ours = names[names.index("__version__"):]
    assert ours == ["__version__", "VekException", *CLASSES]
    assert not [n for n, v in vars(m).items() if callable(v) and not isinstance(v, type)]


@pytest.mark.parametrize("name", list(CLASSES))
def test_class_members(name):
    cls = getattr(m, name)
    assert cls.__doc__ is None
    assert cls.__mro__[1].__name__ == "pybind11_object"
    assert set(vars(cls)) - {"__doc__", "__module__", "_pybind11_conduit_v1_"} == CLASSES[name]
    assert "_pybind11_conduit_v1_" in vars(cls)


def test_vek_exception_type_and_reimport():
    assert issubclass(m.VekException, Exception)
    assert m.VekException.__module__ == "_vek_client_imp"
    assert m.VekException.__qualname__ == "VekException"
    assert str(m.VekException("text")) == "text"
    del sys.modules["_vek_client_imp"]
    again = importlib.import_module("_vek_client_imp")
    assert again is m and again.VekException is m.VekException


def test_instances_take_no_attributes():
    info = m.ObjectInfo("k", "e", 1, 2)
    with pytest.raises(AttributeError):
        info.extra = 1


# Interpreter version check, with Py_GetVersion replaced through LD_PRELOAD in a child process. A
# preloaded library can only stand in for a symbol of another shared library, so this works where the
# interpreter links libpython dynamically; the check's logic itself has a C++ test that runs everywhere.


def links_libpython_dynamically():
    with open("/proc/self/maps") as maps:
        return any(os.path.basename(line.split()[-1]).startswith("libpython") for line in maps if "/" in line)


SHIM = r"""
#include <stdlib.h>
const char* Py_GetVersion(void) { return getenv("FAKE_PY_VERSION"); }
"""


@pytest.fixture(scope="module")
def version_shim(tmp_path_factory):
    if not links_libpython_dynamically():
        pytest.skip("the interpreter links libpython statically, so LD_PRELOAD cannot replace Py_GetVersion")
    if shutil.which("cc") is None:
        pytest.skip("no C compiler")
    folder = tmp_path_factory.mktemp("shim")
    (folder / "shim.c").write_text(SHIM)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(folder / "shim.so"), str(folder / "shim.c")], check=True)
    return str(folder / "shim.so")


@pytest.mark.parametrize("version,imports", [("3.11.4 (fake)", True), ("3.110 (fake)", False),
                                              ("3.12.1 (fake)", False), ("3.1", False)])
def test_interpreter_version_check(version_shim, version, imports):
    code = textwrap.dedent("""
        try:
            import _vek_client_imp
            print("imported")
        except ImportError as e:
            print(e)
    """)
    # After whatever is preloaded already (a sanitizer runtime must stay first).
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), version_shim]))
    env = dict(os.environ, LD_PRELOAD=preload, FAKE_PY_VERSION=version)
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stdout
    if imports:
        assert out.strip() == "imported"
    else:
        assert out.strip() == ("Python version mismatch: module was compiled for Python 3.11, but the interpreter "
                               f"version is incompatible: {version}.")


# Argument kinds and keyword rules.

NAMES = ["user_agent_prefix", "vek_client_config", "endpoint", "world_size", "rank", "num_workers", "worker_id"]

CONSTRUCTOR_CASES = [
    # (id, user_agent_prefix, the five arguments after endpoint's place, keyword arguments, accepted)
    ("positional with None", "ua", [None, None, None, None, None], {}, True),
    ("bytes prefix, bool rank", b"ua", ["ep", 2, True, 2, 0], {}, True),
    ("None prefix", None, ["ep", None, None, None, None], {}, False),
    ("one missing", "ua", ["ep", None, None, None], {}, False),
    ("one extra", "ua", ["ep", None, None, None, None, None], {}, False),
    ("float world_size", "ua", ["ep", 2.0, None, None, None], {}, False),
    ("world_size past 32 bits", "ua", ["ep", 2**31, None, None, None], {}, False),
    ("unknown keyword", "ua", ["ep", None, None, None, None], {"extra": 1}, False),
]


@pytest.fixture
def env(tmp_path, monkeypatch):
    e = Env(tmp_path, monkeypatch, None)
    e.write_credentials("ak", "sk")
    return e


@pytest.mark.parametrize("prefix,rest,kwargs,accepted", [c[1:] for c in CONSTRUCTOR_CASES],
                         ids=[c[0] for c in CONSTRUCTOR_CASES])
def test_constructor_arguments(env, prefix, rest, kwargs, accepted):
    args = [prefix, env.config(), *rest]
    if accepted:
        assert isinstance(m.VekClientImp(*args, **kwargs), m.VekClientImp)
        assert env.log_path.parent.exists()
    else:
        with pytest.raises(TypeError, match="incompatible constructor arguments"):
            m.VekClientImp(*args, **kwargs)
        assert not env.log_path.parent.exists()


def test_constructor_keywords(env):
    values = ["ua", env.config(), "ep", 1, 0, 1, 0]
    assert isinstance(m.VekClientImp(**dict(zip(NAMES, values))), m.VekClientImp)
    assert isinstance(m.VekClientImp(*values[:3], **dict(zip(NAMES[3:], values[3:]))), m.VekClientImp)
    assert "user_agent_prefix: str" in m.VekClientImp.__init__.__doc__


class BytesSub(bytes):
    pass


def member_cases():
    """(id, call on (client, stand-in), accepted)."""
    return [
        ("get_object positional", lambda c: c.get_object(BUCKET, "obj", None, 0, 1023), True),
        ("get_object 64-bit start", lambda c: c.get_object(BUCKET, "obj", 10, 4294967296, None), True),
        ("get_object keyword", lambda c: c.get_object(BUCKET, "obj", size=None, start=0, end=1), False),
        ("get_object float", lambda c: c.get_object(BUCKET, "obj", 1.5, None, None), False),
        ("head_object keyword", lambda c: c.head_object(bucket=BUCKET, key="obj"), False),
        ("head_object None", lambda c: c.head_object(BUCKET, None), False),
        ("delete_object missing", lambda c: c.delete_object(BUCKET), False),
        ("list_objects", lambda c: c.list_objects(BUCKET, "", "", 1000, 7), True),
        ("list_objects max_keys past 32 bits", lambda c: c.list_objects(BUCKET, "", "", 2**31, 0), False),
        ("list_objects fifth must convert", lambda c: c.list_objects(BUCKET, "", "", 10, 1.5), False),
        ("put_object keyword", lambda c: c.put_object(BUCKET, key="x"), False),
        ("write bytes subclass", lambda c: c.put_object(BUCKET, "w").write(BytesSub(b"x")), True),
        ("write bytearray", lambda c: c.put_object(BUCKET, "w").write(bytearray(b"x")), False),
        ("write str", lambda c: c.put_object(BUCKET, "w").write("x"), False),
        ("write memoryview", lambda c: c.put_object(BUCKET, "w").write(memoryview(b"x")), False),
        ("GetObjectStream()", lambda c: m.GetObjectStream(None, BUCKET, "obj", None, None, None), False),
        ("PutObjectStream()", lambda c: m.PutObjectStream(None, BUCKET, "obj"), False),
        ("ListObjectStream()", lambda c: m.ListObjectStream(None, BUCKET, None, True, "", "", 1), False),
        ("from_state on the class", lambda c: m.ListObjectStream.from_state(c, BUCKET, "", "", 1, None, True), False),
        ("from_state on an instance",
         lambda c: c.list_objects(BUCKET, "", "", 1, 0).from_state(BUCKET, "", "", 1, None, True), False),
    ]


@pytest.mark.parametrize("call,accepted", [c[1:] for c in member_cases()], ids=[c[0] for c in member_cases()])
def test_member_arguments(tmp_path, monkeypatch, stand_in, call, accepted):
    e = Env(tmp_path, monkeypatch, stand_in)
    stand_in.put_raw(BUCKET, "obj", b"0123456789")
    client = e.client()
    if accepted:
        call(client)
    else:
        with pytest.raises(TypeError, match="incompatible"):
            call(client)


def test_iter_returns_the_stream(tmp_path, monkeypatch, stand_in):
    client = Env(tmp_path, monkeypatch, stand_in).client()
    stand_in.put_raw(BUCKET, "obj", b"abc")
    for stream in (client.get_object(BUCKET, "obj", 3, None, None), client.list_objects(BUCKET, "", "", 10, 0)):
        assert iter(stream) is stream
        list(stream)
        with pytest.raises(StopIteration):
            next(stream)


OBJECT_INFO_CASES = [
    # (constructor arguments, size read back, or the exception)
    (("k", "e", 5, 7), 5),
    (("k", "e", 2**31, 2**40), 2**31),
    ((b"k", bytearray(b"e"), -1, 0), -1),
    (("k", "e", 2**63, 0), TypeError),
    (("k", "e", 1.0, 0), TypeError),
    (("k", None, 1, 0), TypeError),
    (("k", "e", 1), TypeError),
]


@pytest.mark.parametrize("args,expected", OBJECT_INFO_CASES)
def test_object_info(args, expected):
    if expected is TypeError:
        with pytest.raises(TypeError):
            m.ObjectInfo(*args)
        return
    info = m.ObjectInfo(*args)
    assert (info.key, info.size) == ("k", expected)
    info.key = "other"
    info.size = 2**62
    assert (info.key, info.size) == ("other", 2**62)
    for name, value in (("key", 1), ("size", "1"), ("size", 2**63)):
        with pytest.raises(TypeError):
            setattr(info, name, value)


def test_list_object_result_properties():
    page = m.ListObjectResult()
    assert page.object_info == [] and page.common_prefixes == []
    page.object_info = (m.ObjectInfo("a", "", 1, 0), m.ObjectInfo("b", "", 2, 0))
    page.common_prefixes = (p for p in ["x/", "y/"])
    # The getters hand out copies.
    got = page.object_info
    got.append(m.ObjectInfo("c", "", 3, 0))
    got[0].size = 99
    assert got is not page.object_info
    assert [(i.key, i.size) for i in page.object_info] == [("a", 1), ("b", 2)]
    assert page.common_prefixes == ["x/", "y/"]
    for value in ("ab", {"a": 1}, [1], None):
        with pytest.raises(TypeError):
            page.object_info = value
    with pytest.raises(TypeError):
        page.common_prefixes = [1]
    assert [i.key for i in page.object_info] == ["a", "b"] and page.common_prefixes == ["x/", "y/"]


# Objects whose __init__ never ran (made with cls.__new__(cls)), each case in a child process, since a
# method that ran on such an object could kill the interpreter. The object is dropped at the end.

UNINITIALISED_CHILD = """
import gc
import sys
import _vek_client_imp as m

cls = getattr(m, sys.argv[1])
o = cls.__new__(cls)
try:
    exec(sys.argv[2])
except Exception as e:
    print(type(e).__name__, e)
else:
    print("no exception")
del o
gc.collect()
print("dropped")
"""

NOT_INITIALISED = "TypeError {0} object is not initialised: call {0}(...) to make one"
STREAM_NOT_INITIALISED = "TypeError {0} object is not initialised: get one from VekClientImp.{1}(...)"
MADE_BY = {"GetObjectStream": "get_object", "PutObjectStream": "put_object", "ListObjectStream": "list_objects"}
INCOMPATIBLE = "TypeError"  # the SDK client has no Python type: any object is refused

UNINITIALISED_CASES = [
    # (class, statement on `o`, the start of the first line the child prints; None: the class's
    # not-initialised text)
    ("VekClientImp", "o.get_object('b', 'k', None, None, None)", None),
    ("VekClientImp", "o.get_object('b', 'k', 10, 0, 9)", None),
    ("VekClientImp", "o.put_object('b', 'k')", None),
    ("VekClientImp", "o.list_objects('b', '', '', 10, 0)", None),
    ("VekClientImp", "o.head_object('b', 'k')", None),
    ("VekClientImp", "o.delete_object('b', 'k')", None),
    ("VekClientImp", "o.copy_object('b', 'k', 'b', 'k2')", None),
    ("VekClientImp", "o.rename_object('b', 'k', 'k2')", None),
    ("GetObjectStream", "next(o)", None),
    ("GetObjectStream", "o.__next__()", None),
    ("GetObjectStream", "for _ in o: pass", None),
    ("GetObjectStream", "iter(o)", None),
    ("GetObjectStream", "o.tell()", None),
    ("PutObjectStream", "o.write(b'x')", None),
    ("PutObjectStream", "o.close()", None),
    ("ListObjectStream", "next(o)", None),
    ("ListObjectStream", "o.__next__()", None),
    ("ListObjectStream", "iter(o)", None),
    ("ObjectInfo", "o.key", None),
    ("ObjectInfo", "o.size", None),
    ("ObjectInfo", "o.key = 'k'", None),
    ("ObjectInfo", "o.size = 1", None),
    ("ListObjectResult", "o.object_info", None),
    ("ListObjectResult", "o.common_prefixes", None),
    ("ListObjectResult", "o.object_info = []", None),
    ("ListObjectResult", "o.common_prefixes = ['p/']", None),
    # As an argument.
    ("ObjectInfo", "m.ListObjectResult().object_info = [m.ObjectInfo('a', '', 1, 0), o]", None),
    ("VekClientImp", "m.GetObjectStream(o, 'b', 'k', None, None, None)", INCOMPATIBLE),
    ("VekClientImp", "m.PutObjectStream(o, 'b', 'k')", INCOMPATIBLE),
    ("VekClientImp", "m.ListObjectStream(o, 'b', None, True, '', '', 1)", INCOMPATIBLE),
    ("VekClientImp", "m.ListObjectStream.from_state(o, 'b', '', '', 1, None, True)", INCOMPATIBLE),
    ("ListObjectStream", "o.from_state('b', '', '', 1, None, True)", INCOMPATIBLE),
    # A subclass's instance is named by its own class; a late __init__ makes a working object.
    ("ObjectInfo", "class Sub(m.ObjectInfo): pass\nSub.__new__(Sub).key", NOT_INITIALISED.format("Sub")),
    ("ObjectInfo", "o.__init__('k', 'e', 1, 2)\nassert (o.key, o.size) == ('k', 1)", "no exception"),
]


@pytest.mark.parametrize("name,statement,expected", UNINITIALISED_CASES,
                         ids=[f"{c[0]}: {c[1]}" for c in UNINITIALISED_CASES])
def test_uninitialised_object(name, statement, expected):
    code, out, err = run_child_process([sys.executable, "-c", UNINITIALISED_CHILD, name, statement], 60)
    assert code == 0, f"the child ended with {code}\nstdout:\n{out}\nstderr:\n{err[-3000:]}"
    lines = out.splitlines()
    assert lines[-1] == "dropped", out
    if expected is None:
        expected = (STREAM_NOT_INITIALISED.format(name, MADE_BY[name]) if name in MADE_BY
                    else NOT_INITIALISED.format(name))
    assert lines[0].startswith(expected), out
