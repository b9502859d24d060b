"""The 17-word op commands (type id 1), told apart by their processing type (word 6,
bits 3..0): activation, pooling, copy and fill, reduction, tensor with vector, tensor with
tensor (and scalar first), tensor with scalar, conversion, batch norm. Every one walks
height x width pixels of `channel` elements at the strides its fields give, in elements of
each side's own format; values are computed in float32 and stored in the output's format."""
import numpy as np

from . import fields
from .errors import ImageFault, Unsupported
from .memory import FE_ADDR, OP_FORMATS

PROC_NAMES = {0: "active", 1: "pool", 2: "copy", 3: "reduce", 4: "vector", 5: "tensor", 6: "scalar",
              7: "conversion", 8: "bn"}
SELU_MODE = 4


def half(code):
    """The fp16 value of a 16-bit pattern."""
    return float(np.array([code], np.uint16).view(np.float16)[0])


def fmt(f, key):
    code = f[key]
    if code not in OP_FORMATS:
        raise ImageFault(f"op {key} code {code}: no element format has it")
    name = OP_FORMATS[code][0]
    if name != "fp16":
        raise Unsupported("op-integer", f"{key} {name}")
    return name


def pixels(f, wc, c_stride, channel=None):
    """Element offsets of the block: [height, width, channel]."""
    h = np.arange(f["height"])[:, None, None]
    w = np.arange(f["width"])[None, :, None]
    c = np.arange(f["channel"] if channel is None else channel)[None, None, :]
    return h * f[wc] + w * f[c_stride] + c


def _in(f):
    return pixels(f, "in_wc_stride", "in_c_stride")


def _out(f):
    return pixels(f, "out_wc_stride", "out_c_stride")


def run(m, words):
    proc = words[6] & 0xF
    kind = PROC_NAMES.get(proc)
    if kind is None:
        raise ImageFault(f"op proc_type {proc}: no op command has it")
    globals()["_" + kind](m, words)


def _active(m, words):
    f = fields.read("active", words)
    mem = m.memory
    x = mem.read(f["data0_addr"], _in(f), fmt(f, "in0_format"))
    mode = f["active_mode"]
    if mode == 0:  # PRelu: the slopes element by element from input 1
        a = mem.read(f["data1_addr"], _in(f), fmt(f, "in1_format"))
        y = np.where(x > 0, x, a * x)
    elif mode == 1:
        y = np.maximum(x, 0)
        if f["relu_max_value"]:
            y = np.minimum(y, f["relu_max_value"])
    elif mode == 2:
        y = 1 / (1 + np.exp(-x))
    elif mode == 3:
        y = np.tanh(x)
    elif mode == SELU_MODE:
        y = np.where(x > 0, half(f["para"]) * x, half(f["para2"]) * np.exp(np.minimum(x, 0)) + half(f["para3"]))
    else:
        raise ImageFault(f"activation mode {mode}: no activation has it")
    mem.write(f["out_addr"], _out(f), y, fmt(f, "out_format"))


def _pool(m, words):
    f = fields.read("pool", words)
    ph, pw = f["pool_height"], f["pool_width"]
    if ph < 1 or pw < 1:
        raise ImageFault(f"pool window {ph}x{pw}")
    oh, ow = f["height"] // ph, f["width"] // pw
    x = m.memory.read(f["data_addr"], _in(f), fmt(f, "in_format"))[:oh * ph, :ow * pw]
    x = x.reshape(oh, ph, ow, pw, -1)
    if f["pool_mode"] == 0:
        y = x.max(axis=(1, 3))
    else:  # the sum over the window divided by `para`, the window's element count
        y = x.sum(axis=(1, 3), dtype=np.float32) / np.float32(half(f["para"]))
    out = dict(f, height=oh, width=ow)
    m.memory.write(f["out_addr"], _out(out), y, fmt(f, "out_format"))


def _copy(m, words):
    f = fields.read("copy", words)
    if f["data_addr"] == FE_ADDR:  # a fill: every element takes `para`
        g = fields.read("fill", words)
        m.memory.write(g["out_addr"], _out(g), half(g["para"]), fmt(g, "out_format"))
        return
    if f["in_format"] == f["out_format"] and OP_FORMATS.get(f["in_format"], ("fp16",))[0] != "fp16":
        # a copy between two equal integer formats moves the element patterns as they lie
        # (the fc's run-time weights, copied into tile order as "int16", are fp16 patterns)
        name = OP_FORMATS[f["in_format"]][0]
        m.memory.write(f["out_addr"], _out(f), m.memory.read(f["data_addr"], _in(f), name), name)
        return
    in_fmt, out_fmt = fmt(f, "in_format"), fmt(f, "out_format")
    m.memory.write(f["out_addr"], _out(f), m.memory.read(f["data_addr"], _in(f), in_fmt), out_fmt)


def _reduce(m, words):
    f = fields.read("reduce", words)
    x = m.memory.read(f["data_addr"], _in(f), fmt(f, "in_format"))
    op = {0: np.sum, 1: np.max, 2: np.min}.get(f["reduce_mode"])
    if op is None:
        raise ImageFault(f"reduce_mode {f['reduce_mode']}: no reduction has it")
    divisor = np.float32(half(f["para"]))
    h = np.arange(f["height"])
    if f["reduce_axis"] == 0:  # each pixel's channel values to one value
        y = op(x, axis=2) / divisor
        w = np.arange(f["width"])
        index = h[:, None] * f["out_wc_stride"] + w[None, :] * f["out_c_stride"]
    elif f["reduce_axis"] == 1:  # each row's pixels, channel by channel
        y = op(x, axis=1) / divisor
        c = np.arange(f["channel"])
        index = h[:, None] * f["out_wc_stride"] + c[None, :]
    else:
        raise ImageFault(f"reduce_axis {f['reduce_axis']}: no reduction has it")
    m.memory.write(f["out_addr"], index, y, fmt(f, "out_format"))


BINARY = {0: np.add, 1: np.subtract, 2: np.multiply, 3: np.divide}


def _vector(m, words):
    f = fields.read("vector", words)
    op = BINARY.get(f["tensor_vector_proc_mode"])
    if op is None:
        raise ImageFault(f"tensor_vector_proc_mode {f['tensor_vector_proc_mode']}: no tensor-vector command has it")
    x = m.memory.read(f["data0_addr"], _in(f), fmt(f, "in0_format"))
    v = m.memory.read(f["data1_addr"], np.arange(f["channel"]), fmt(f, "in1_format"))
    m.memory.write(f["out_addr"], _out(f), op(x, v), fmt(f, "out_format"))


def _tensor(m, words):
    f = fields.read("scalar_first", words)
    op = BINARY.get(f["tensor_tensor_proc_mode"])
    if op is None:
        raise ImageFault(f"tensor_tensor_proc_mode {f['tensor_tensor_proc_mode']}: no tensor-tensor command has it")
    if f["data0_addr"] == FE_ADDR:  # the scalar first: para OP tensor
        a = np.float32(half(f["para"]))
    else:
        a = m.memory.read(f["data0_addr"], _in(f), fmt(f, "in0_format"))
    b = m.memory.read(f["data1_addr"], _in(f), fmt(f, "in1_format"))
    with np.errstate(divide="ignore", invalid="ignore"):
        y = op(a, b)
    m.memory.write(f["out_addr"], _out(f), y, fmt(f, "out_format"))


def _scalar(m, words):
    f = fields.read("scalar", words)
    x = m.memory.read(f["data_addr"], _in(f), fmt(f, "in_format"))
    s = np.float32(half(f["para"]))
    mode = f["tensor_proc_mode"]
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        if mode in BINARY:
            y = BINARY[mode](x, s)
        elif mode == 4:
            y = np.power(x, s)
        elif mode == 5:
            y = np.exp(x)
        elif mode == 6:
            y = np.log(x)
        elif mode == 7:
            y = np.maximum(x, s)
        elif mode == 8:
            y = np.minimum(x, s)
        else:
            raise ImageFault(f"tensor_proc_mode {mode}: no tensor-scalar command has it")
    m.memory.write(f["out_addr"], _out(f), y, fmt(f, "out_format"))


# format_proc_mode (word 6, bits 21..19) of the conversions: input and output formats.
CONVERSIONS = {1: ("fp16", "fp32")}


def _conversion(m, words):
    f = fields.read("f32_conversion", words)
    mode = f["format_proc_mode"]
    if mode not in CONVERSIONS:
        raise Unsupported("conversion", f"format_proc_mode {mode}")
    src, dst = CONVERSIONS[mode]
    m.memory.write(f["out_addr"], _out(f), m.memory.read(f["data_addr"], _in(f), src), dst)


def _bn(m, words):
    f = fields.read("bn", words)
    x = m.memory.read(f["data0_addr"], _in(f), fmt(f, "in0_format"))
    c = np.arange(f["channel"])
    scale = m.memory.read(f["data1_addr"], c, fmt(f, "in1_format"))
    shift = m.memory.read(f["data2_addr"], c, fmt(f, "in2_format"))
    m.memory.write(f["out_addr"], _out(f), x * scale + shift, fmt(f, "out_format"))
