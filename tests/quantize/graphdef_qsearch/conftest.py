import types

import pytest


@pytest.fixture(scope="session")
def qs():
    import npu_compiler.v120.graphdef_qsearch as module
    return module


def op(name="op", uid=0, type="Placeholder", inputs=(), **fields):
    """A stand-in operator with the members the Q search reads."""
    return types.SimpleNamespace(name=name, uid=uid, type=type, input_ops=list(inputs), inner_ops=[], **fields)


def record(uid, q, name=None):
    return {"name": name or "t%d" % uid, "Q": q, "max": 1.0, "bits": 16, "id": uid}


def sample_lines(rows):
    """Feature-file lines: every value followed by ",", one sample per line."""
    return ["".join("%r," % float(v) for v in row) + "\n" for row in rows]
