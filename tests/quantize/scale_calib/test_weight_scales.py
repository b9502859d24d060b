import numpy as np
import pytest
import yaml

from .conftest import op


@pytest.mark.parametrize("fn, abs_max, scale", [
    ("get_int8_scale", 127, 1.0),
    ("get_int16_scale", 32767, 1.0),
    ("get_int8_scale", np.float32(0.5), 0.5 / 127),
    ("get_int16_scale", 4.0, 4.0 / 32767),
    # an all-zero tensor gets the step of the range [-1, 1], never 0
    ("get_int8_scale", 0, 1 / 127),
    ("get_int16_scale", 0.0, 1 / 32767),
])
def test_scale_rule(sc, fn, abs_max, scale):
    got = getattr(sc, fn)(abs_max)
    assert type(got) is float and got == pytest.approx(scale, rel=1e-15)


@pytest.mark.parametrize("values, format, max_, scale", [
    (np.array([-0.5, 0.1, 0.25], np.float32), "int8", 0.5, 0.5 / 127),
    (np.array([[-3.0, 1.0], [4.0, 0.0]]), "int16", 4.0, 4.0 / 32767),
    (np.array([-2.0, -0.5, -1.0]), "int8", 2.0, 2.0 / 127),            # all negative: from the minimum
    (np.zeros((2, 3), np.float32), "int8", 0.0, 1 / 127),                # defined, non-zero
    (np.array([3, -7, 1], np.int32), "int16", 7, 7 / 32767),            # integer data: an integer max
])
def test_weight_records(sc, capsys, values, format, max_, scale):
    records = sc.get_weight_scale([op("w", 7, "Const", value=values, format=format)])
    assert capsys.readouterr().out == "w: %s\n" % format
    [r] = records
    assert list(r) == ["name", "scale", "max", "format", "id"]
    assert (r["name"], r["format"], r["id"]) == ("w", format, 7)
    assert r["max"] == max_ and type(r["max"]) is type(max_)
    assert type(r["scale"]) is float and r["scale"] == pytest.approx(scale, rel=1e-7)


def test_weight_lines_and_order(sc, capsys):
    a = op("conv1/weights", 1, value=np.ones(3), format="int8")
    b = op("conv1/weights", 2, value=-np.ones(3), format="int16")
    records = sc.get_weight_scale([a, b])
    assert capsys.readouterr().out == "conv1/weights: int8\nconv1/weights: int16\n"
    assert [r["id"] for r in records] == [1, 2]
    assert sc.get_weight_scale([]) == [] and capsys.readouterr().out == ""


def test_weight_of_another_format_stops_after_its_line(sc, capsys):
    ops = [op("a", 1, value=np.ones(2), format="int8"), op("b", 2, value=np.ones(2), format="fp16"),
           op("c", 3, value=np.ones(2), format="int16")]
    with pytest.raises(AssertionError, match=r"^\[BUG\] weight b has format fp16"):
        sc.get_weight_scale(ops)
    assert capsys.readouterr().out == "a: int8\nb: fp16\n"


@pytest.mark.parametrize("value, message", [
    (np.array([1.0, np.nan]), r"\[ERROR\] weight w is not a number"),
    (np.array([], np.float32), r"\[ERROR\] weight w has no value"),
    (None, r"\[ERROR\] weight w has no compile-time value"),
])
def test_weight_faults_name_the_weight(sc, value, message):
    with pytest.raises(ValueError, match=message):
        sc.get_weight_scale([op("w", 1, value=value, format="int8")])


def test_scale_file_holds_the_records(sc, tmp_path):
    from npu_compiler.d180.pack import pack_scale
    records = sc.get_weight_scale([op("w", 3, value=np.array([-0.5, 0.25], np.float32), format="int8"),
                                   op("z", 4, value=np.zeros(2), format="int16")])
    path = tmp_path / "scales.yaml"
    pack_scale(records, str(path))
    assert yaml.safe_load(path.read_text()) == records
    assert records[1]["scale"] == 1 / 32767 and records[1]["max"] == 0.0


def test_module_constants_are_copied_at_load(python):
    out = python(
        "from npu_compiler.d180.config import Config\n"
        "Config.MAC_ROW_UNIT, Config.MAC_COL_UNIT_16BIT, Config.MAC_COL_UNIT_8BIT = 16, 32, 48\n"
        "import npu_compiler.d180.scale_calib as sc\n"
        "import npu_compiler.v120.scale_calib as other\n"
        "Config.MAC_ROW_UNIT = 99\n"
        "print(sc.ROW_UNIT, sc.COL_UNIT_16BIT, sc.COL_UNIT_8BIT, sc.MAC_NUM, other is sc)\n")
    assert out.returncode == 0, out.stderr
    assert out.stdout.split()[-5:] == ["16", "32", "48", "8", "True"]
