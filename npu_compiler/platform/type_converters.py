"""Stands in for the d180 operator module's data-type converter classes (OpsFp32ToInt8 ... OpsInt16ToFp32).

Each converter is an operator of the TensorFlow family's protocol, built as
class(name, attributes, reference tracker), that reads one tensor and writes it in
another element type with the command generator's conversion command of its name:
"Fp16ToInt8", "Fp32ToInt16", "Int16ToFp32", ... It takes its input's shape; its own
tensor has the element size of the type it writes.
"""

from functools import reduce

from npu_compiler.v150.graphdef_layers import OpsCopy

_ELEMENT_BYTES = {"fp32": 4, "fp16": 2, "int16": 2, "int8": 1}


def _modules():
    # Imported at first use: the command generator reads Config when it loads.
    from npu_compiler.d180 import instr_gen
    from npu_compiler.d180.memory_planner import get_addr_type, get_relative_addr
    return instr_gen, get_addr_type, get_relative_addr


class _Converter(OpsCopy):
    SOURCE = TARGET = None  # element types read and written

    @classmethod
    def kind(cls):
        return cls.__name__[len("Ops"):]

    def gen_shape(self):
        if not OpsCopy.gen_shape(self):
            return False
        count = reduce(lambda a, b: a * b, self.shape, 1)
        self._size = count * _ELEMENT_BYTES[self.TARGET]
        return True

    def write_op_cmd(self):
        instr_gen, get_addr_type, get_relative_addr = _modules()
        source = self.input_ops[0]
        shape = list(self.shape) or [1]
        attrs = {
            "cmd_addr": get_relative_addr("CMD", self.cmd_addr),
            "data_addr": get_relative_addr(get_addr_type(source.io_type), source.data_addr),
            "out_addr": get_relative_addr(get_addr_type(self.io_type), self.data_addr),
            "shape": shape,
            "data_channel_bias_width": shape[-1], "out_channel_bias_width": shape[-1],
            "data_width_bias_width": 1, "out_width_bias_width": 1,
            "data_scale": 1.0, "out_scale": 1.0,
        }
        self.cmd_type, self.cmd = instr_gen.gen_op_cmd(self.kind(), attrs)


def _converter(name, source, target):
    return type(name, (_Converter,), {"SOURCE": source, "TARGET": target,
                                      "__doc__": "Converts a %s tensor to %s." % (source, target)})


OpsFp32ToInt8 = _converter("OpsFp32ToInt8", "fp32", "int8")
OpsFp32ToInt16 = _converter("OpsFp32ToInt16", "fp32", "int16")
OpsFp16ToInt8 = _converter("OpsFp16ToInt8", "fp16", "int8")
OpsFp16ToInt16 = _converter("OpsFp16ToInt16", "fp16", "int16")
OpsInt8ToFp16 = _converter("OpsInt8ToFp16", "int8", "fp16")
OpsInt16ToFp16 = _converter("OpsInt16ToFp16", "int16", "fp16")
OpsInt8ToFp32 = _converter("OpsInt8ToFp32", "int8", "fp32")
OpsInt16ToFp32 = _converter("OpsInt16ToFp32", "int16", "fp32")
