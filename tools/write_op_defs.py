"""Writes npu_compiler/platform/op_defs.pb: TensorFlow's signatures (OpDefs) of every
operation type the compiler's operation factories build and of those the load reads
(op_defs.LOAD_TYPES), descriptions left out, sorted by name. Run it after a factory gains a type or TensorFlow's pinned version changes;
tests/platform/test_op_defs.py checks the file against the registry.

    python tools/write_op_defs.py
"""
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))


def factory_types():
    """The operation types of the TensorFlow operator family's factory and the first
    generation's, and those the load reads the signature of."""
    from npu_compiler.d100 import ops
    from npu_compiler.platform import op_defs
    from npu_compiler.v150 import graphdef_layers
    return sorted(set(graphdef_layers.OpsFactory.OPS_MAP) | set(ops.OpsFactory.OPS_MAP) | set(op_defs.LOAD_TYPES))


def registered_op_list(types):
    """The OpList (graphdef_proto's class) of the types TensorFlow registers among `types`."""
    from tensorflow.python.framework import op_def_registry
    from npu_compiler.platform import graphdef_proto
    out = graphdef_proto.OpList()
    for op_type in types:
        registered = op_def_registry.get(op_type)
        if registered is None:
            continue
        op = out.op.add()
        op.ParseFromString(registered.SerializeToString())
        op.ClearField("summary")
        op.ClearField("description")
        for arg in list(op.input_arg) + list(op.output_arg):
            arg.ClearField("description")
        for attr in op.attr:
            attr.ClearField("description")
    return out


def main():
    from npu_compiler.platform import op_defs
    table = registered_op_list(factory_types())
    op_defs.TABLE.write_bytes(table.SerializeToString(deterministic=True))
    print("wrote %s: %d operation types" % (op_defs.TABLE, len(table.op)))


if __name__ == "__main__":
    main()
