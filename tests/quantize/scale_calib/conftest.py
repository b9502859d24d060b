import numpy as np
import pytest

from ..conftest import model_op


@pytest.fixture(scope="session")
def sc():
    import npu_compiler.d180.scale_calib as module
    return module


@pytest.fixture
def units(sc, monkeypatch):
    """Sets the module's MAC-array units for one test: units(rows, cols16, cols8)."""
    def set_units(rows, cols16, cols8=None):
        monkeypatch.setattr(sc, "ROW_UNIT", rows)
        monkeypatch.setattr(sc, "COL_UNIT_16BIT", cols16)
        monkeypatch.setattr(sc, "COL_UNIT_8BIT", cols8 if cols8 is not None else cols16)
    return set_units


def op(name="op", uid=0, type="Placeholder", inputs=(), **fields):
    """An operator of the model with the members the calibration reads."""
    return model_op(name, uid, type, inputs, **fields)


def conv_op(name, type, pads=(0, 0, 0, 0), strides=(1, 1), dilations=(1, 1), inputs=(), uid=0):
    return op(name, uid, type, inputs, _strides=[1, strides[0], strides[1], 1],
              _dilations=[1, dilations[0], dilations[1], 1], _pad_top=pads[0], _pad_bottom=pads[1],
              _pad_left=pads[2], _pad_right=pads[3])


def record(uid, scale, name=None):
    return {"name": name or "t%d" % uid, "scale": scale, "max": 1.0, "format": "int16", "id": uid}


def csv_text(rows):
    """Feature-file text: comma-separated values, each row ending in a comma."""
    return "".join(",".join(repr(float(v)) for v in row) + ",\n" for row in rows)
