"""OPCmd: flat tiling, channel tiling and the height x width split."""

import pytest

import npu_compiler.d180.instr_gen as ig


def recorder():
    calls = []

    def build(*args):
        calls.append(args)
        return [len(calls)] * 17  # one command's words
    return calls, build


@pytest.mark.parametrize("length, blocks", [
    (1000, [(0, 0, 1, 15, 64), (1, 960, 1, 1, 40)]),
    (262180, [(0, 0, 1, 4095, 64), (1, 262080, 1, 1, 64), (2, 262144, 1, 1, 36)]),
    (786567, [(0, 0, 3, 4095, 64), (1, 786240, 1, 5, 64), (2, 786560, 1, 1, 7)]),
    (0, []),
    (63, [(0, 0, 1, 1, 63)]),
    (64, [(0, 0, 1, 1, 64)]),
    (4095 * 64 * 2, [(0, 0, 2, 4095, 64)]),
    (1073217600, [(0, 0, 4095, 4095, 64)]),
])
def test_flat_tiling(length, blocks):
    calls, build = recorder()
    names, words = ig.OPCmd.gen_op_flat_cmd(length, build)
    assert calls == blocks
    assert names == ["op"] * len(blocks)
    assert words == [w for i in range(len(blocks)) for w in [i + 1] * 17]


def test_flat_tiling_of_fp32_data():
    calls, build = recorder()
    ig.OPCmd.gen_op_f32_flat_cmd(1000, build)
    assert calls == [(0, 0, 1, 31, 32), (1, 992, 1, 1, 8)]


@pytest.mark.parametrize("tiler, bound", [(ig.OPCmd.gen_op_flat_cmd, 1073217600),
                                          (ig.OPCmd.gen_op_f32_flat_cmd, 536608800)])
def test_flat_tiling_bound(tiler, bound):
    calls, build = recorder()
    with pytest.raises(AssertionError) as err:
        tiler(bound + 1, build)
    assert str(err.value) == "" and calls == []


def test_channel_tiling():
    calls, build = recorder()
    names, words = ig.OPCmd.gen_op_bias_cmd(3, 5, 130, build, 64)
    assert calls == [(0, 0, 3, 5, 130, 64), (1, 64, 3, 5, 130, 64), (2, 128, 3, 5, 130, 2)]
    assert names == ["op"] * 3 and len(words) == 51


@pytest.mark.parametrize("height, width, channel, calls_expected", [
    (1, 1, 10, [(0, 0, 1, 1, 10, 10)]),
    (1, 1, 0, []),
    (4095, 4095, 1, [(0, 0, 4095, 4095, 1, 1)]),
])
def test_channel_tiling_edges(height, width, channel, calls_expected):
    calls, build = recorder()
    ig.OPCmd.gen_op_bias_cmd(height, width, channel, build, 64)
    assert calls == calls_expected


@pytest.mark.parametrize("height, width", [(4096, 1), (1, 4096)])
def test_channel_tiling_refuses_large_planes(height, width):
    calls, build = recorder()
    with pytest.raises(AssertionError):
        ig.OPCmd.gen_op_bias_cmd(height, width, 8, build, 64)
    assert calls == []


def test_builder_errors_pass_through():
    def build(*args):
        raise KeyError("data_addr")
    with pytest.raises(KeyError):
        ig.OPCmd.gen_op_flat_cmd(100, build)


@pytest.mark.parametrize("shape, expected", [
    ([4096], [2, 2048]),
    ([8190], [2, 4095]),
    ([10 ** 6], [250, 4000]),
    ([1000, 1000], [250, 4000]),      # every dimension counts
    ([4095 * 4094], [4094, 4095]),
    ([4094], [1, 4094]),
    ([4095], [1, 4095]),
    ([], [1, 1]),
    ([0], [1, 1]),
    ([2, 0], [1, 1]),   # get_shape_num counts a zero-sized shape as 1 element
])
def test_height_width(shape, expected):
    assert ig.OPCmd.get_bias_height_width(shape) == expected


@pytest.mark.parametrize("num", [4099, 2 * 4099, 4095 * 4095])
def test_height_width_without_split_names_the_size(num):
    with pytest.raises(AssertionError, match=r"^\[ERROR\] op tensor of %d pixels can't be split" % num):
        ig.OPCmd.get_bias_height_width([num])


def test_reduce_inherits_the_tilers():
    assert ig.ReduceCmd.UNIT_CHANNEL == 64 and ig.ReduceCmd.REDUCE_INS_NUM == ig.OPCmd.OP_INS_NUM
    calls, build = recorder()
    ig.ReduceCmd.gen_op_flat_cmd(70, build)
    assert calls == [(0, 0, 1, 1, 64), (1, 64, 1, 1, 6)]
    assert not hasattr(ig.ElementWiseCmd, "UNIT_CHANNEL")
    assert not hasattr(ig.ElementWiseCmd, "gen_op_flat_cmd")
