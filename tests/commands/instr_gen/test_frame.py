"""The module's frame: what it binds at import, its constants and its thirty classes."""

import textwrap

import pytest

import npu_compiler.d180.instr_gen as ig
import npu_compiler.d180.memory_planner as mp
import npu_compiler.d180.numeric_support as ns
from npu_compiler.d180.config import Config



def test_bound_names():
    for name in ("get_shape_num", "float32_to_float16", "F16_SIZE", "INT16_SIZE", "INT8_SIZE", "F32_SIZE",
                 "float16_add", "UINT_SIZE", "convert_from_float32", "get_op_unit_channel", "float_to_uint"):
        assert getattr(ig, name) is getattr(ns, name)
    assert ig.scalar_32_to_16 is ns.scalar_float32_to_float16
    assert ig.scalar_16_to_32 is ns.scalar_float16_to_float32
    assert (ig.BASE_FE_ADDR, ig.BASE_CMD_ADDR, ig.BASE_IDLE_ADDR) == (mp.BASE_FE_ADDR, 0x20000000, mp.BASE_IDLE_ADDR)
    assert ig.BASE_FE_ADDR == 0xFFFFFFFE
    assert ig.Config is Config


def test_geometry_constants():
    assert ig.UNIT == Config.MAC_UNIT
    assert ig.ROW_UNIT == Config.MAC_ROW_UNIT
    assert ig.COL_UNIT_16BIT == Config.MAC_COL_UNIT_16BIT
    assert ig.COL_UNIT_8BIT == Config.MAC_COL_UNIT_8BIT
    assert ig.TRANS_ROW_UNIT_16BIT == Config.TRANS_ROW_UNIT_16BIT
    assert ig.TRANS_ROW_UNIT_8BIT == Config.TRANS_ROW_UNIT_8BIT
    assert ig.TRANS_COL_UNIT == Config.TRANS_COL_UNIT
    assert ig.MAC_NUM == 8


def run_fresh(python, setup):
    """Imports the generator in a new process after `setup` changed Config."""
    code = textwrap.dedent("""
        from npu_compiler.d180.config import Config
        %s
        import npu_compiler.d180.instr_gen as ig
        print(ig.ROW_UNIT, ig.MAC_NUM)
    """) % setup
    return python(code)


def test_constants_are_read_at_import(python):
    done = run_fresh(python, "Config.MAC_ROW_UNIT = 16\nConfig.MAC_NUM = 3")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["16", "8"]


@pytest.mark.parametrize("setup, error", [
    ("del Config.MAC_UNIT", "AttributeError"),
    ("del Config.TRANS_COL_UNIT", "AttributeError"),
    ("Config.MAC_ROW_UNIT = 0", "[ERROR] Config.MAC_ROW_UNIT must be a positive integer, not 0"),
])
def test_import_fails_without_geometry(python, setup, error):
    done = run_fresh(python, setup)
    assert done.returncode != 0 and error in done.stderr


CLASS_ORDER = ["CmdAssist", "BaseCmd", "MatMulCmd", "Conv2DCmd", "DepthwiseConv2dCmd", "DeConvCmd", "TransposeCmd",
               "OPCmd", "ElementWiseCmd", "TensorScalarCmd", "TensorVectorCmd", "TensorRScalarCmd", "ActiveCmd",
               "CopyCmd", "FillCmd", "ReduceCmd", "PoolCmd", "Fp16ToFp32Cmd", "Fp32ToInt16Cmd", "Fp16ToInt16Cmd",
               "Int16ToFp16Cmd", "Int8ToFp16Cmd", "Fp32ToInt8Cmd", "Fp16ToInt8Cmd", "Int16ToFp32Cmd",
               "Int8ToFp32Cmd", "BNCmd", "SquaredDifferenceCmd", "MCUCmd", "TimeCmd"]
FUNCTIONS = ["get_tmp_size", "gen_op_cmd", "update_weights", "remove_next_addr", "set_last_cmd"]


def test_classes_and_functions_in_order():
    names = list(vars(ig))
    classes = [n for n in names if isinstance(getattr(ig, n), type) and getattr(ig, n).__module__ == ig.__name__]
    assert classes == CLASS_ORDER
    assert [n for n in names if n in FUNCTIONS] == FUNCTIONS
    assert names.index("TimeCmd") < names.index("get_tmp_size")


def test_bases():
    assert ig.CmdAssist.__bases__ == (object,) and ig.OPCmd.__bases__ == (object,)
    assert ig.BaseCmd.__bases__ == (object,) and set(vars(ig.BaseCmd)) <= {"__module__", "__doc__", "__dict__",
                                                                         "__weakref__"}
    assert ig.ReduceCmd.__bases__ == (ig.OPCmd,)
    for name in CLASS_ORDER[2:]:
        if name not in ("OPCmd", "ReduceCmd"):
            assert getattr(ig, name).__bases__ == (ig.BaseCmd,), name


def test_instances():
    assert ig.MatMulCmd().cmd == [0] * 9
    assert ig.DepthwiseConv2dCmd().cmd == [0] * 14
    assert ig.TransposeCmd().cmd == [0] * 7
    assert ig.ElementWiseCmd().cmd == [] and ig.ReduceCmd().cmd == []
    a, b = ig.Conv2DCmd(), ig.Conv2DCmd()
    a._set_cmd_domain("op_type", 65)
    assert b.cmd == [0] * 12


def test_squared_difference_has_only_gen_cmd():
    cls = ig.SquaredDifferenceCmd
    own = {k for k in vars(cls) if not k.startswith("__")}
    assert own == {"gen_cmd"}
    assert not hasattr(cls(), "cmd")


def test_method_surfaces():
    assert [m for m in vars(ig.MatMulCmd) if not m.startswith("__") or m == "__init__"] == [
        "MATMUL_INS_NUM", "MATMUL_CMD_LIST", "__init__", "_set_cmd_domain", "update_weights", "get_tmp_size",
        "_gen_matmul_cmd", "gen_cmd"]
    reduce_methods = [m for m in vars(ig.ReduceCmd) if m.startswith(("_get", "get", "_gen", "gen"))]
    assert reduce_methods == ["_get_reduce_all_tmp_size", "_get_reduce_channel_tmp_size",
                              "_get_reduce_width_tmp_size", "_get_reduce_dim_type", "_get_reduce_mode",
                              "get_tmp_size", "_gen_reduce_all_cmd", "_gen_reduce_channel_cmd",
                              "_gen_reduce_width_cmd", "gen_cmd"]
    assert [m for m in vars(ig.CmdAssist) if not m.startswith("__")] == [
        "CMD_INFO", "set_cmd_domain", "ceil_div", "get_cmd_name_by_id", "get_cmd_length_by_name",
        "get_cmd_length_by_id", "prune"]
    assert [m for m in vars(ig.OPCmd) if not m.startswith("__")] == [
        "OP_INS_NUM", "UNIT_CHANNEL", "UNIT_WIDTH", "UNIT_HEIGHT", "F32_UNIT_CHANNEL", "_gen_flat_cmd",
        "gen_op_f32_flat_cmd", "gen_op_flat_cmd", "gen_op_bias_cmd", "get_bias_height_width"]


@pytest.mark.parametrize("call", [
    lambda: ig.gen_op_cmd("TIME"),
    lambda: ig.set_last_cmd(["time"], [3, 12, 5]),
    lambda: ig.CmdAssist.set_cmd_domain(ig.TimeCmd.TIME_CMD_LIST, "op_type", 3),
    lambda: ig.MCUCmd()._set_cmd_domain("op_type", 2),
    lambda: ig.OPCmd.gen_op_bias_cmd(1, 1, 8, lambda *a: []),
    lambda: ig.ReduceCmd()._get_reduce_width_tmp_size(1, 2),
])
def test_no_argument_has_a_default(call):
    with pytest.raises(TypeError):
        call()
