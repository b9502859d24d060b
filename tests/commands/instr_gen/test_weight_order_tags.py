"""Weight-order tags at the generator's three entries (gen_op_cmd, update_weights, get_tmp_size):
a tag naming another order than the generator's brings "weight_shape" and "weight_value" into
the generator's order on a copy of the request, then the element format is completed."""

import numpy as np
import pytest

import npu_compiler.d180.instr_gen as ig

# tag -> (source shape, the numpy axes that bring it into the generator's order)
MOVED = {
    "OIHW": ([3, 2, 1, 2], (2, 3, 1, 0)),   # [out, in, kh, kw] -> [kh, kw, in, out]
    "CMHW": ([2, 3, 2, 1], (2, 3, 0, 1)),   # [C, M, kh, kw] -> [kh, kw, C, M]
    "OI": ([3, 2], (1, 0)),                 # [out, in] -> [in, out]
}
KEPT = {"HWIO": [1, 2, 2, 3], "HWCM": [2, 1, 2, 3], "IO": [2, 3]}

ENTRIES = [
    (ig.gen_op_cmd, "Conv2D", "Conv2DCmd", "gen_cmd"),
    (ig.update_weights, "Conv2D", "Conv2DCmd", "update_weights"),
    (ig.get_tmp_size, "MatMul", "MatMulCmd", "get_tmp_size"),
]


class Recorder:
    """Stands in for a command class: records the request one entry hands it."""
    seen = []

    def _record(self, attrs):
        Recorder.seen.append(attrs)
        return (["op"], [0] * 12)

    gen_cmd = update_weights = get_tmp_size = _record


@pytest.fixture
def recorded(monkeypatch):
    def run(entry, key, cls, attrs):
        Recorder.seen = []
        monkeypatch.setattr(ig, cls, Recorder)
        entry(key, attrs)
        return Recorder.seen[0]
    return run


@pytest.mark.parametrize("entry, key, cls, _", ENTRIES)
@pytest.mark.parametrize("tag", sorted(MOVED))
@pytest.mark.parametrize("dtype", [np.float32, np.float64, list])
def test_tags_naming_another_order_are_moved(recorded, entry, key, cls, _, tag, dtype):
    shape, axes = MOVED[tag]
    source = np.arange(np.prod(shape), dtype=np.float64).reshape(shape) * 0.5 - 1.0
    value = source.tolist() if dtype is list else source.astype(dtype)
    attrs = {"weight_format": tag, "weight_shape": list(shape), "weight_value": value, "cmd_addr": 0}
    seen = recorded(entry, key, cls, attrs)
    expected = np.transpose(source, axes)
    assert seen["weight_shape"] == list(expected.shape)
    assert np.array_equal(np.asarray(seen["weight_value"]), expected)
    assert np.asarray(seen["weight_value"]).dtype == (np.float32 if dtype is np.float32 else np.float64)
    assert seen["weight_format"] == "int16"  # the tag then completes as a missing format
    # the caller's request is left as it was
    assert attrs["weight_shape"] == shape and attrs["weight_format"] == tag and attrs["weight_value"] is value


@pytest.mark.parametrize("entry, key, cls, _", ENTRIES)
@pytest.mark.parametrize("tag", sorted(KEPT))
def test_tags_naming_the_generators_order_keep_the_weights(recorded, entry, key, cls, _, tag):
    value = np.arange(np.prod(KEPT[tag]), dtype=np.float32).reshape(KEPT[tag])
    attrs = {"weight_format": tag, "weight_shape": KEPT[tag], "weight_value": value}
    seen = recorded(entry, key, cls, attrs)
    assert seen["weight_shape"] is KEPT[tag] and seen["weight_value"] is value and seen["weight_format"] == "int16"


@pytest.mark.parametrize("entry, key, cls, _", ENTRIES)
def test_a_shape_without_values_is_moved_alone(recorded, entry, key, cls, _):
    seen = recorded(entry, key, cls, {"weight_format": "OIHW", "weight_shape": [8, 4, 3, 1]})
    assert seen["weight_shape"] == [3, 1, 4, 8] and "weight_value" not in seen


@pytest.mark.parametrize("attrs, error, message", [
    ({"weight_shape": [3, 2, 2]}, IndexError, "weight_shape has no entry 3"),
    ({"weight_shape": [1, 3, 2, 2, 1]}, ValueError, r"weight_shape \[1, 3, 2, 2, 1\] has 5 dimensions"),
    ({"weight_shape": [3, 2, 1, 2], "weight_value": [0.0] * 11}, ValueError,
     r"cannot reshape array of size 11 into shape \(3, 2, 1, 2\)"),
])
def test_weights_that_do_not_fit_their_tag(attrs, error, message):
    with pytest.raises(error, match=message):
        ig.update_weights("Conv2D", dict(attrs, weight_format="OIHW"))


def conv_request(weight_format, weight_shape):
    return dict(cmd_addr=0, data_addr=0, weight_addr=0, out_addr=0, bias_value=None, data_shape=[1, 8, 8, 4],
                weight_shape=weight_shape, out_shape=[1, 6, 6, 5], dilation_height=1, dilation_width=1,
                stride_height=1, stride_width=1, padding_top=0, padding_bottom=0, padding_left=0, padding_right=0,
                weight_format=weight_format)


def test_moved_requests_give_what_the_generators_order_gives():
    rng = np.random.default_rng(0)
    oihw = rng.standard_normal((5, 4, 3, 3)).astype(np.float32)
    hwio = np.transpose(oihw, (2, 3, 1, 0))
    bias = list(rng.standard_normal(5))
    assert ig.gen_op_cmd("Conv2D", conv_request("OIHW", [5, 4, 3, 3])) == \
        ig.gen_op_cmd("Conv2D", conv_request("HWIO", [3, 3, 4, 5]))
    moved = ig.update_weights("Conv2D", {"weight_format": "OIHW", "weight_shape": [5, 4, 3, 3], "weight_value": oihw,
                                         "bias_value": bias})
    kept = ig.update_weights("Conv2D", {"weight_format": "HWIO", "weight_shape": [3, 3, 4, 5], "weight_value": hwio,
                                        "bias_value": bias})
    assert moved == kept
    oi = rng.standard_normal((40, 300))
    assert ig.update_weights("MatMul", {"weight_format": "OI", "weight_shape": [40, 300], "weight_value": oi,
                                        "bias_value": None}) == \
        ig.update_weights("MatMul", {"weight_format": "IO", "weight_shape": [300, 40], "weight_value": oi.T.copy(),
                                     "bias_value": None})
    assert ig.get_tmp_size("MatMul", {"weight_format": "OI", "weight_shape": [40, 300]}) == \
        ig.get_tmp_size("MatMul", {"weight_format": "IO", "weight_shape": [300, 40]})
    cmhw = rng.standard_normal((6, 2, 3, 3))
    assert ig.update_weights("DepthwiseConv2d", {"weight_format": "CMHW", "weight_shape": [6, 2, 3, 3],
                                                 "weight_value": cmhw, "bias_value": None}) == \
        ig.update_weights("DepthwiseConv2d", {"weight_format": "HWCM", "weight_shape": [3, 3, 6, 2],
                                              "weight_value": np.transpose(cmhw, (2, 3, 0, 1)).copy(),
                                              "bias_value": None})


def test_update_weights_completion_keeps_missing_scales_none():
    rng = np.random.default_rng(1)
    w = rng.standard_normal((2, 2, 3, 4))
    bias = [20.0, -30.0, 0.5, 1.5]  # beyond what 8 bits hold at the scale below
    bare = {"weight_shape": [2, 2, 3, 4], "weight_value": w, "bias_value": bias}
    before = dict(bare)
    explicit = dict(bare, weight_format="int16", bias_format="int16", weight_scale=None, bias_scale=None)
    assert ig.update_weights("Conv2D", bare) == ig.update_weights("Conv2D", explicit)
    assert bare == before
    # a missing bias format takes the weight's, scales and all
    int8 = dict(bare, weight_format="int8", weight_scale=0.05, bias_scale=0.05)
    assert ig.update_weights("Conv2D", int8) == ig.update_weights("Conv2D", dict(int8, bias_format="int8"))
    assert ig.update_weights("Conv2D", int8) != ig.update_weights("Conv2D", dict(int8, bias_format="int16"))
