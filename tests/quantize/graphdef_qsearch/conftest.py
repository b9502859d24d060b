import pytest

from ..conftest import model_op


@pytest.fixture(scope="session")
def qs():
    import npu_compiler.v120.graphdef_qsearch as module
    return module


def op(name="op", uid=0, type="Placeholder", inputs=(), **fields):
    """An operator of the model with the members the calibration reads."""
    return model_op(name, uid, type, inputs, **fields)


def record(uid, q, name=None):
    return {"name": name or "t%d" % uid, "Q": q, "max": 1.0, "bits": 16, "id": uid}


def sample_lines(rows):
    """Feature-file lines: every value followed by ",", one sample per line."""
    return ["".join("%r," % float(v) for v in row) + "\n" for row in rows]
