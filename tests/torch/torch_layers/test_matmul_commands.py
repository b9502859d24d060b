"""The matrix-multiply, fully connected and batch-norm operators' weights and commands on
the lowering's plans: the request each records, the compression limit, the relative
addresses, the fc and BN words decoded through the field tables, and weight constants that
two operators read."""
import numpy as np
import pytest
import torch

from tests.tensorflow.graphdef_layers.memory_model import commands, fields

CMD, DATA, DATA_IN, DATA_OUT, WEIGHT = 0x20000000, 0x10000000, 0x30000000, 0x40000000, 0x60000000


def rand(shape, seed=0):
    return torch.randn(shape, generator=torch.Generator().manual_seed(seed)).numpy()


@pytest.fixture
def ops(tl, tracker, config):
    config.FLOAT_SIZE = 2

    class Ops:
        @staticmethod
        def const(name, value, at=0x40):
            op = tl.Const(name, [], {"value": np.asarray(value, np.float32)}, tracker)
            op.gen_shape()
            op.prepare_content()
            op.io_type, op.data_addr = "const", at
            return op

        @staticmethod
        def data(name, shape, io_type="in", at=0x200):
            op = tl.Placeholder(name, [], {"transpose_dim": None}, tracker)
            op.gen_shape(list(shape))
            op.io_type, op.data_addr = io_type, at
            return op

        @staticmethod
        def op(cls, name, inputs, **kwargs):
            attrs = {"op_torch_shape": [], "eps": 1e-5} if cls == "FusedBatchNorm" else {"op_torch_shape": []}
            made = getattr(tl, cls)(name, [i.name for i in inputs], attrs, tracker, **kwargs)
            made.input_ops = inputs
            for i in inputs:
                i.output_ops = i.output_ops + [made]
            made.gen_shape()
            made.prepare_content()
            return made

        @staticmethod
        def place(op, io_type="separate_out", at=0, cmd=0x1C0, tmp=0x800):
            op.io_type, op.data_addr, op.cmd_addr, op.tmp_addr = io_type, at, cmd, tmp
            return op
    return Ops


def test_matmul_request_and_fc_words(ops):
    import npu_compiler.d180.instr_gen as ig
    w = rand([20, 10], 1)
    op = ops.op("MatMulBiasAdd", "mm", [ops.data("x", [4, 20]), ops.const("w", w), ops.const("b", rand([10], 2), 0x400)])
    op.update_weights()
    op.acquire_tmp_size()
    a = op._cmd_attrs
    assert op._frozen_weight and op.tmp_size == 0
    assert (a["data_shape"], a["weight_shape"], a["weight_format"], a["out_shape"]) == ([4, 20], [20, 10], "IO", [4, 10])
    assert a["compress_enable"] is False and list(a["bias_value"]) == pytest.approx(list(rand([10], 2)))
    ops.place(op)
    op.write_op_cmd()
    a = op._cmd_attrs
    assert (a["data_addr"], a["weight_addr"], a["out_addr"], a["cmd_addr"]) == (0x30000200, 0x60000040, 0x40000000,
                                                                                0x200001C0)
    assert a["frozen_weight"] is True and "tmp_addr" not in a and "scale" not in a
    (fc,) = [words for kind, words, _ in commands(op) if kind == "fc"]
    f = fields(ig.MatMulCmd.MATMUL_CMD_LIST, fc)
    assert (f["data_addr"], f["weight_addr"], f["out_addr"]) == (0x30000200, 0x60000040, 0x40000000)
    assert f["add_bias"] == 1 and f["batch"] in (4, 3)  # rows, as the field counts them
    assert list(op.cmd_type) == ["fc"]


@pytest.mark.parametrize("k, n", [(40, 64), (100, 200)])
def test_a_run_time_second_operand(ops, k, n):
    """A factor of more than one tile is copied into tile order in the scratch first; one of
    one tile is read in place, with no scratch planned (it used to stop the compile, asking
    for the scratch's address)."""
    op = ops.op("MatMul", "mm", [ops.data("x", [4, k]), ops.data("y", [k, n], "", 0x40)])
    op.update_weights()
    op.acquire_tmp_size()
    assert op._frozen_weight is False and "weight_value" not in op._cmd_attrs
    ops.place(op, tmp=0x800 if op.tmp_size else -1)
    op.write_op_cmd()
    a = op._cmd_attrs
    assert a["frozen_weight"] is False and a["weight_addr"] == DATA | 0x40 and op.cmd_type
    assert a["tmp_addr"] == (DATA | 0x800 if op.tmp_size else DATA)
    assert (op.tmp_size > 0) is ((k, n) == (100, 200))


@pytest.mark.parametrize("cls", ["MatMulBiasAdd", "Linear"])
@pytest.mark.parametrize("limit", [512, 511])
def test_compression_limit_at_equality(ops, config, cls, limit):
    config.COMPRESS_ENABLE, config.MAC_UNIT, config.COMPRESS_MAX_WEIGHT_NUMS = True, 16, limit
    weight = rand([20, 10] if cls == "MatMulBiasAdd" else [10, 20], 1)
    kwargs = {"has_biasadd": True} if cls == "Linear" else {}
    op = ops.op(cls, "mm", [ops.data("x", [4, 20]), ops.const("w", weight), ops.const("b", rand([10], 2), 0x400)],
                **kwargs)
    if limit == 512:
        op.update_weights()
        assert op._cmd_attrs["compress_enable"] is True
        return
    with pytest.raises(AssertionError) as e:
        op.update_weights()
    kind = "Linear" if cls == "Linear" else "MatMul"
    assert str(e.value) == ("[ERROR] %s operator mm: weights cannot be greater than 511, weight co(10->16), "
                            "ci(21->32)" % kind)


@pytest.mark.parametrize("cls", ["Linear", "MatMul"])
def test_two_readers_of_one_weight_share_its_layout_and_compression(ops, config, cls):
    config.COMPRESS_ENABLE = True
    w = ops.const("w", rand([16, 32] if cls == "Linear" else [32, 16], 1))
    kwargs = {"has_biasadd": False} if cls == "Linear" else {}
    first = ops.op(cls, "a", [ops.data("x", [2, 32]), w], **kwargs)
    second = ops.op(cls, "b", [ops.data("y", [3, 32], at=0x600), w], **kwargs)
    first.update_weights()
    laid = np.asarray(w.hard_value).copy()
    second.update_weights()
    np.testing.assert_array_equal(np.asarray(w.hard_value), laid)  # one layout
    for op, cmd in ((first, 0x100), (second, 0x300)):
        ops.place(op, "", 0x1000 if op is first else 0x2000, cmd)
        op.write_op_cmd()
    a, b = first._cmd_attrs, second._cmd_attrs
    assert a["scale"] == b["scale"] and a["bias"] == b["bias"] and a["weight_addr"] == b["weight_addr"]


def test_batch_norm_request_and_bn_words(ops):
    import npu_compiler.d180.instr_gen as ig
    x = ops.data("x", [1, 8, 8, 16], "in", 0x100)
    x.attrs["transpose_dim"] = [0, 3, 1, 2]
    bn = ops.op("FusedBatchNorm", "bn", [x, ops.const("g", rand([16], 1), 0x40), ops.const("b", rand([16], 2), 0x80)])
    ops.place(bn, "", 0x400, 0x80)
    bn.write_op_cmd()
    a = bn._cmd_attrs
    assert (a["data0_addr"], a["data1_addr"], a["data2_addr"], a["cmd_addr"]) == (0x30000100, 0x60000040, 0x60000080,
                                                                                   0x20000080)
    assert a["out_addr"] == DATA | 0x400 and a["shape"] == [1, 8, 8, 16]
    assert list(bn.cmd_type) == ["op"]  # the BN processing of the op command
    ((_, words, _),) = commands(bn)
    f = fields(ig.BNCmd.BN_CMD_LIST, words)
    assert (f["data0_addr"], f["data1_addr"], f["data2_addr"], f["out_addr"]) == (0x30000100, 0x60000040, 0x60000080,
                                                                                  DATA | 0x400)
    # one scale and offset per channel over the 64 positions of the [1, 8, 8, 16] data
    assert (f["channel"], f["height"] * f["width"], f["in_c_stride"], f["out_c_stride"]) == (16, 64, 16, 16)


def test_batch_norm_of_known_data_writes_no_command(ops):
    x = ops.const("x", rand([1, 2, 2, 4], 1))
    x.attrs["transpose_dim"] = [0, 3, 1, 2]
    bn = ops.op("FusedBatchNorm", "bn", [x, ops.const("g", rand([4], 2)), ops.const("b", rand([4], 3))])
    ops.place(bn)
    bn.write_op_cmd()
    assert bn.is_content_prepared and not bn.cmd and "data0_addr" not in bn._cmd_attrs
