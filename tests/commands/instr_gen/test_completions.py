"""prune, compress and get_model_bw_info (the rescale encoding is tested with the C++ core)."""

import numpy as np
import pytest

import npu_compiler.d180.instr_gen as ig
from npu_compiler.d180.numeric_support import float32_to_float16
from op_fields import counted


def test_module_prune_is_the_pruning_routine():
    weights = [0.1, -0.5, 0.2, 0.05]
    assert ig.prune(weights, 50) is weights
    assert weights == [0.0, -0.5, 0.2, 0.0]
    untouched = [0.1, 0.2]
    ig.prune(untouched, 0)
    assert untouched == [0.1, 0.2]


def decompress(mask, values, count):
    out, it = [], iter(values)
    for i in range(count):
        out.append(next(it) if mask[i // 16] >> (i % 16) & 1 else 0)
    return out


@pytest.mark.parametrize("weights, min_max", [
    ([0.0, 1.0, 0.0, -2.5] * 9 + [0.0, 3.0], []),
    (list(np.linspace(-1, 1, 40)), [-0.5, 0.5]),
    ([], []),
    ([0.0] * 20, []),
])
def test_compress_round_trip(weights, min_max):
    scale, bias, mask, values = ig.compress(weights, min_max)
    assert (scale, bias) == (0x3C00, 0)
    assert len(mask) == (len(weights) + 15) // 16
    assert all(0 <= w < 1 << 16 for w in mask + values)
    clipped = np.clip(weights, *min_max) if min_max else weights
    expected = [int(h) & 0xFFFF if int(h) & 0x7FFF else 0 for h in float32_to_float16(list(clipped))]
    assert decompress(mask, values, len(weights)) == expected
    assert len(values) == sum(1 for h in expected if h)


@pytest.mark.parametrize("weights, min_max", [
    ([0.0, 1.0, 0.0, -2.5] * 9 + [0.0, 3.0], []),
    (np.linspace(-1, 1, 40, dtype=np.float32), [-0.5, 0.5]),
    ([], []),
    ([0.0] * 20, []),
])
def test_compress_words_is_compress_in_one_buffer(weights, min_max):
    scale, bias, mask, values = ig.compress(weights, min_max)
    assert ig.compress_words(weights, min_max)[:3] == (scale, bias, len(mask))
    words = ig.compress_words(weights, min_max)[3]
    assert words.dtype == np.uint16 and words.tolist() == mask + values
    with pytest.raises(AssertionError, match=r"^\[ERROR\] weight range"):
        ig.compress_words([1.0], [2.0, 1.0])


def test_compress_one_argument_and_bad_range():
    assert ig.compress([1.0])[2:] == ([1], [0x3C00])
    with pytest.raises(AssertionError, match=r"^\[ERROR\] weight range"):
        ig.compress([1.0], [2.0, 1.0])


SPACES = ["DATA", "DATA_IN", "DATA_OUT", "CACHE", "WEIGHT"]


def test_traffic_is_counted_into_the_callers_record():
    # a time cursor moves no tensor data: the record is left as it was
    assert counted("TIME", {"cmd_addr": 0, "time_id": 1}) == {"read": {}, "write": {}}
    fill = {"cmd_addr": 0x20000000, "out_addr": 0x10000000, "shape": [128], "out_format": "fp16"}
    record = {"read": {}, "write": {"DATA": 7}}  # counts add to what the record holds
    ig.gen_op_cmd("FILL", fill, traffic=record)
    once = counted("FILL", fill)["write"]["DATA"]
    ig.gen_op_cmd("FILL", fill, traffic=record)
    assert once > 0 and record["write"]["DATA"] == 7 + 2 * once
    assert list(record["read"]) == SPACES and sum(record["read"].values()) == 0
    # without a record nothing is kept anywhere: the model's figures are the last compile's
    before = ig.get_model_bw_info()
    ig.gen_op_cmd("FILL", fill)
    assert ig.get_model_bw_info() == before


def test_model_bw_info_is_the_record_left_by_the_last_compile():
    before = ig.get_model_bw_info()
    assert list(before) == ["read", "write"]
    assert list(before["read"]) == SPACES and list(before["write"]) == SPACES
    try:
        ig.set_model_bw_info({"read": {"DATA": 5, "WEIGHT": 9}, "write": {"DATA_OUT": 3}})
        info = ig.get_model_bw_info()
        assert info["read"] == dict(dict.fromkeys(SPACES, 0), DATA=5, WEIGHT=9)
        assert info["write"] == dict(dict.fromkeys(SPACES, 0), DATA_OUT=3)
        info["read"]["DATA"] = 100  # a copy: the caller's edits stay its own
        assert ig.get_model_bw_info()["read"]["DATA"] == 5
    finally:
        ig.set_model_bw_info(before)
