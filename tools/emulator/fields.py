"""The command words' field tables, as the command generator publishes them, and the
reading of one command's fields through them. Nothing but the tables is taken from the
compiler."""
import functools

# The kinds by the type id in bits 7:0 of word 0, and their lengths in words (chained form).
TYPE_IDS = {0: "mc", 1: "op", 2: "mcu", 3: "time", 64: "fc", 65: "conv2d", 66: "ds_conv2d", 67: "transpose",
            68: "deconv"}
NEXT_ADDR_MODE_BIT = 1 << 17
END_MARKER = 0x70000000

# The class and table of each kind, and of each op command by its processing type.
_KIND_TABLES = {"fc": ("MatMulCmd", "MATMUL_CMD_LIST"), "conv2d": ("Conv2DCmd", "CONV2D_CMD_LIST"),
                "deconv": ("DeConvCmd", "DECONV_CMD_LIST"), "ds_conv2d": ("DepthwiseConv2dCmd", "DS_CONV2D_CMD_LIST"),
                "transpose": ("TransposeCmd", "TRANSPOSE_CMD_LIST"), "mcu": ("MCUCmd", "MCU_CMD_LIST"),
                "time": ("TimeCmd", "TIME_CMD_LIST"),
                "active": ("ActiveCmd", "ACTIVE_CMD_LIST"), "pool": ("PoolCmd", "POOL_CMD_LIST"),
                "copy": ("CopyCmd", "COPY_CMD_LIST"), "fill": ("FillCmd", "FILL_CMD_LIST"),
                "reduce": ("ReduceCmd", "REDUCE_CMD_LIST"), "vector": ("TensorVectorCmd", "TENSOR_VECTOR_CMD_LIST"),
                "tensor": ("ElementWiseCmd", "ELEMENT_WISE_CMD_LIST"),
                "scalar_first": ("TensorRScalarCmd", "TENSOR_TENSOR_CMD_LIST"),
                "scalar": ("TensorScalarCmd", "TENSOR_SCALAR_CMD_LIST"),
                "f16_f32": ("Fp16ToFp32Cmd", "FP16TOFP32_CMD_LIST"),
                "f32_conversion": ("Fp32ToInt16Cmd", "FP32TOINT16_CMD_LIST"),
                "bn": ("BNCmd", "BN_CMD_LIST")}


@functools.lru_cache(maxsize=None)
def lengths():
    """Words of each kind in the chained form."""
    import npu_compiler.d180.instr_gen as ig
    return {entry["type_id"]: entry["ins_num"] for entry in ig.CmdAssist.CMD_INFO}


@functools.lru_cache(maxsize=None)
def table(name):
    """The field table of `name` as {field: (word, high bit, low bit)}."""
    import npu_compiler.d180.instr_gen as ig
    cls, attr = _KIND_TABLES[name]
    return {field: (w, hi, lo) for field, (w, (hi, lo)) in getattr(getattr(ig, cls), attr).items()}


def read(name, words):
    """The fields of one command (chained-form words) through table `name`."""
    return {field: (words[w] >> lo) & ((1 << (hi - lo + 1)) - 1) for field, (w, hi, lo) in table(name).items()}


def put(name, words, **values):
    """Writes fields into chained-form words (for building commands by hand)."""
    t = table(name)
    for field, value in values.items():
        w, hi, lo = t[field]
        mask = (1 << (hi - lo + 1)) - 1
        if value < 0 or value > mask:
            raise ValueError(f"{name}.{field} = {value} does not fit bits {hi}..{lo}")
        words[w] = (words[w] & ~(mask << lo)) | (value << lo)
    return words
