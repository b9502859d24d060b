"""Loading the operator module: the names it binds and the environment it sets."""
import textwrap


def test_load_binds_its_names_and_hides_cuda_devices(python):
    script = textwrap.dedent("""
        import os
        os.environ["CUDA_VISIBLE_DEVICES"] = "0"
        import npu_compiler.d100.ops as ops
        import npu_compiler.d100.native_cmdlib as nc
        import npu_compiler.d100.numeric_support as ns
        import npu_compiler.d100.optype_table as ot
        import npu_compiler.d100.firmware_loader as fl
        import npu_compiler.d100.memory_planner as mp
        import tensorflow.compat.v1 as tf1
        from distutils.version import LooseVersion
        assert os.environ["CUDA_VISIBLE_DEVICES"] == "-1"
        assert ops.tf is tf1 and ops.np.__name__ == "numpy" and ops.LooseVersion is LooseVersion
        assert ops.CmdContent is nc.CmdContent and ops.tessel_writeop is nc.tessel_writeop
        assert ops.get_shape_num is ns.get_shape_num and ops.float32_to_floattype is ns.float32_to_floattype
        assert ops.OptypeTable is ot.OptypeTable and ops.FirmwareLoader is fl.FirmwareLoader
        assert ops.MemoryPlanner is mp.MemoryPlanner and ops.AddrPara is mp.AddrPara
        print("loaded")
    """)
    done = python(script)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip().endswith("loaded")


def test_second_import_keeps_class_state(ops):
    import importlib
    ops.OpsBase("x", {})
    uid = ops.OpsBase.UID
    assert importlib.import_module("npu_compiler.d100.ops").OpsBase.UID == uid
