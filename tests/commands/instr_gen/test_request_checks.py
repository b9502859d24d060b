"""Requests refused at the entry of gen_op_cmd before any word is built: command addresses,
output scales and dimensions; and the copy's run checked before it is built. The refusals
of huge requests are timed against valid ones by bench/request_refusals.py, which reads the
cases from here."""

import random

import pytest

import npu_compiler.d180.instr_gen as ig
import test_generated_words as generated
from test_copy_cmd import request as copy_request
from test_mac_commands import conv_request, fc_request, transpose_request


def one_of_each_kind():
    """A valid request of every kind, the MAC-array kinds and MCU/TIME included."""
    rng = random.Random(7)
    out = [(key, make(rng)[0]) for key, _, _, make in generated.KINDS]
    out += [("Conv2D", conv_request()), ("DeConv", conv_request(weight_shape=[3, 3, 32, 16])),
            ("MatMul", fc_request()), ("Transpose", transpose_request()), ("Copy", copy_request()),
            ("MCU", {"cmd_addr": 0, "mcu_struct_addr": 0, "mcu_type_id": 1}), ("TIME", {"cmd_addr": 0, "time_id": 1})]
    return out


KINDS = one_of_each_kind()


@pytest.mark.parametrize("key, attrs", KINDS, ids=[k for k, _ in KINDS])
@pytest.mark.parametrize("cmd_addr", [-1, -68, -(2 ** 70)])
def test_negative_command_address_is_refused(key, attrs, cmd_addr):
    with pytest.raises(AssertionError, match=r"^\[ERROR\] gen_op_cmd %s: cmd_addr %d is negative" % (key, cmd_addr)):
        ig.gen_op_cmd(key, dict(attrs, cmd_addr=cmd_addr))


# Fp16ToFp32 carries no scale: its request's out_scale is never read.
SCALED = [(k, a) for k, a in KINDS if "out_scale" in a and k != "Fp16ToFp32"]


@pytest.mark.parametrize("key, attrs", SCALED, ids=[k for k, _ in SCALED])
@pytest.mark.parametrize("scale", [float("nan"), float("inf"), float("-inf"), -1.0, -1e-30])
def test_output_scale_not_finite_or_negative_is_refused(key, attrs, scale):
    with pytest.raises(AssertionError, match=r"^\[ERROR\] gen_op_cmd %s: out_scale" % key):
        ig.gen_op_cmd(key, dict(attrs, out_scale=scale))


def test_valid_requests_still_pass():
    # The checks hold back nothing a valid request carries, at the edges of their ranges.
    for key, attrs in KINDS:
        assert ig.gen_op_cmd(key, attrs)[1]
    assert ig.gen_op_cmd("TIME", {"cmd_addr": 0, "time_id": 1})[1][1] == 12
    ig.gen_op_cmd("ElementWise", dict(dict(KINDS)["ElementWise"], out_scale=0.0))


SHAPED = [(k, a, key) for k, a in KINDS
          for key in ("shape", "data_shape", "weight_shape", "out_shape") if key in a]


def with_first_dimension(attrs, shape_key, dim):
    """The request `attrs` with the first dimension of its `shape_key` set to `dim`."""
    shape = list(attrs[shape_key])
    shape[0] = dim
    return dict(attrs, **{shape_key: shape})


@pytest.mark.parametrize("key, attrs, shape_key", SHAPED, ids=["%s-%s" % (k, s) for k, _, s in SHAPED])
@pytest.mark.parametrize("dim, what", [(-1, "a negative dimension"), (2 ** 32, "a dimension of 2\\^32 or more"),
                                       (2 ** 62, "a dimension of 2\\^32 or more"),
                                       (2 ** 80, "a dimension of 2\\^32 or more")])
def test_dimensions_out_of_range_are_refused(key, attrs, shape_key, dim, what):
    # Refused by the entry's check, naming the dimension, before any tiling of it is built.
    with pytest.raises(AssertionError, match=r"^\[ERROR\] gen_op_cmd %s: %s .* has %s$" % (key, shape_key, what)):
        ig.gen_op_cmd(key, with_first_dimension(attrs, shape_key, dim))


@pytest.mark.parametrize("field", ["batch", "total_row", "total_col"])
def test_transpose_dimensions_are_checked(field):
    with pytest.raises(AssertionError, match=r"^\[ERROR\] gen_op_cmd Transpose: %s -1 has a negative" % field):
        ig.gen_op_cmd("Transpose", transpose_request(**{field: -1}))


# (channels of a [2, 3, C] copy, the stride field its run overflows), at 64 int8 channels a command
COPY_OVERFLOWS = [(2 ** 31, "in_wc_stride"), (2 ** 26, "in_wc_stride"), (2 ** 20, "in_c_stride")]


def wide_copy_request(channel):
    """A [2, 3, channel] int8 copy with channel-wide strides."""
    return copy_request(shape=[2, 3, channel], data_channel_bias_width=channel, out_channel_bias_width=channel)


@pytest.mark.parametrize("channel, field", COPY_OVERFLOWS)
def test_copy_run_is_checked_before_it_is_built(config, channel, field):
    # 2^31 channels in groups of 64 would be 2^25 commands built before the last one overflowed.
    config.OP_INT8_UNIT_CHANNEL = 64
    with pytest.raises(AssertionError, match=r"^\[BUG\] %s cmd set overflow!" % field):
        ig.gen_op_cmd("Copy", wide_copy_request(channel))


def test_copy_last_command_address_is_checked_first(config):
    # Strides that fit, but the last group's input address leaves 32 bits.
    config.OP_INT8_UNIT_CHANNEL = 64
    with pytest.raises(AssertionError, match=r"^\[BUG\] data_addr cmd set overflow!"):
        ig.gen_op_cmd("Copy", copy_request(shape=[1, 1, 64 * 1000], data_addr=2 ** 32 - 64 * 500,
                                           data_channel_bias_width=1, out_channel_bias_width=1,
                                           data_width_bias_width=2, out_width_bias_width=2))


def test_channel_tiling_refuses_runs_too_long_to_chain():
    calls = []
    with pytest.raises(AssertionError, match=r"^\[ERROR\] op tiling of \d+ channels in groups of 1 needs"):
        ig.OPCmd.gen_op_bias_cmd(1, 1, 2 ** 40, lambda *a: calls.append(a) or [0] * 17, 1)
    assert calls == []


def test_pool_height_product_does_not_wrap():
    # 2^62 x 4 rows wrapped to 0 and built a command; the class itself now refuses it.
    attrs, _ = generated.pool(random.Random(3))
    with pytest.raises(OverflowError):
        ig.PoolCmd().gen_cmd(dict(attrs, shape=[2 ** 62, 4, 4, 4]))


def run_time_weights_request(rows):
    """A MatMul of [4, rows] by run-time int16 weights of [rows, 32]."""
    return fc_request(frozen_weight=False, data_shape=[4, rows], weight_shape=[rows, 32], data_format="int16",
                      weight_format="int16", out_format="int16")


def test_matmul_weight_copies_are_checked_before_they_are_built(config):
    # 2^27 rows of run-time weights: millions of tile copies whose last addresses leave 32 bits.
    config.OP_INT16_UNIT_CHANNEL = 64
    with pytest.raises(AssertionError, match=r"^\[BUG\] data_addr cmd set overflow!"):
        ig.gen_op_cmd("MatMul", run_time_weights_request(2 ** 27))
