"""A compiled model's command words run on the memory model, in float64: the copies and
transposes as the memory model runs them, and the computing kinds a linear layer, a product,
a batch norm and a decomposed GRU compile to (fc, 1x1 or larger conv2d, the tensor-vector and
tensor-tensor element-wise commands, ReLU, sigmoid and tanh, the batch-norm command), each read through its field table. The
weights of an fc or conv2d command are the stream its weight input lays out at the weight
address the command names (the weights input-major, [K, N] or [kh, kw, K, N], the bias
row, where the command adds one, behind the first kernel position's rows); every other
constant, and every value computed while compiling, is written where it lies."""
import numpy as np

from tests.tensorflow.graphdef_layers import memory_model

ACTIVE_PROC, BN_PROC, COPY_PROC, VECTOR_PROC, TENSOR_PROC = 0, 8, 2, 4, 5
ACTIVE = {1: lambda x: np.maximum(x, 0), 2: lambda x: 1 / (1 + np.exp(-x)), 3: np.tanh}  # ReLU, sigmoid, tanh
BINARY = {0: np.add, 1: np.subtract, 2: np.multiply}


def _tables():
    import npu_compiler.d180.instr_gen as ig
    return {"fc": ig.MatMulCmd.MATMUL_CMD_LIST, "conv2d": ig.Conv2DCmd.CONV2D_CMD_LIST,
            "op": ig.ElementWiseCmd.ELEMENT_WISE_CMD_LIST, "copy": ig.CopyCmd.COPY_CMD_LIST,
            "transpose": ig.TransposeCmd.TRANSPOSE_CMD_LIST, "bn": ig.BNCmd.BN_CMD_LIST,
            "vector": ig.TensorVectorCmd.TENSOR_VECTOR_CMD_LIST,
            "active": ig.ActiveCmd.ACTIVE_CMD_LIST, "tensor": ig.TensorRScalarCmd.TENSOR_TENSOR_CMD_LIST}


def _value(op):
    return np.asarray(op.value, np.float64)


COLUMNS = 64  # a stream holds its weights in tiles of this many output columns, one tile after another


def _untiled(stream, rows, n):
    """The [rows, n] weights of a stream laid out in column tiles of COLUMNS."""
    out, at = np.empty((rows, n)), 0
    for j in range(0, n, COLUMNS):
        w = min(COLUMNS, n - j)
        out[:, j:j + w] = stream[at:at + rows * w].reshape(rows, w)
        at += rows * w
    return out.ravel()


def _weights(op, f, count, first, n):
    """The weights and bias (None without) of the stream of `op`'s weight input, which the
    command must address; `first` is the count of the first kernel position's weights, `n`
    the output columns."""
    weight = op.input_ops[1]
    assert memory_model.relative(weight) == f["weight_addr"], (op.name, hex(f["weight_addr"]))
    stream = _value(weight).ravel()
    if not f["add_bias"]:
        assert stream.size == count, (op.name, stream.size, count)
        return _untiled(stream, count // n, n), None
    assert n <= COLUMNS, (op.name, "a bias laid into a stream of several column tiles")
    outputs = stream.size - count
    return np.concatenate([stream[:first], stream[first + outputs:]]), stream[first:first + outputs]


def _pixels(f, stride_wc, stride_c):
    h, w, c = np.meshgrid(np.arange(f["height"]), np.arange(f["width"]), np.arange(f["channel"]), indexing="ij")
    return (h * f[stride_wc] + w * f[stride_c] + c).ravel(), c.ravel()


class Words:
    def __init__(self):
        self.memory = memory_model.Memory()
        self.tables = _tables()

    def fc(self, op, f):
        rows, k, n = f["batch"], f["w_total_row"], f["w_total_col"]
        w, bias = _weights(op, f, k * n, k * n, n)
        out = self.memory.read(f["data_addr"], rows * k).reshape(rows, k) @ w.reshape(k, n)
        self.memory.write(f["out_addr"], out + (0 if bias is None else bias))

    def conv2d(self, op, f):
        assert f["batch"] == 1, f
        h, w, k, n = f["data_height"], f["data_width"], f["in_channel"], f["out_channel"]
        kh, kw, sh, sw = f["filter_height"], f["filter_width"], f["stride_height"], f["stride_width"]
        weight, bias = _weights(op, f, n * k * kh * kw, n * k, n)
        x = np.zeros((h + f["padding_top"] + f["padding_bottom"], w + f["padding_left"] + f["padding_right"], k))
        x[f["padding_top"]:f["padding_top"] + h, f["padding_left"]:f["padding_left"] + w] = \
            self.memory.read(f["data_addr"], h * w * k).reshape(h, w, k)
        weight = weight.reshape(kh, kw, k, n)
        out = np.zeros((f["out_height"], f["out_width"], n))
        for i in range(f["out_height"]):
            for j in range(f["out_width"]):
                patch = x[i * sh:i * sh + (kh - 1) * f["dilation_height"] + 1:f["dilation_height"],
                          j * sw:j * sw + (kw - 1) * f["dilation_width"] + 1:f["dilation_width"]]
                out[i, j] = np.einsum("hwk,hwkn->n", patch, weight)
        self.memory.write(f["out_addr"], out + (0 if bias is None else bias))

    def op(self, words):
        proc = memory_model.fields(self.tables["op"], words)["proc_type"]
        if proc == COPY_PROC:
            return self.memory.run("copy_command", memory_model.fields(self.tables["copy"], words))
        table = {ACTIVE_PROC: "active", BN_PROC: "bn", VECTOR_PROC: "vector", TENSOR_PROC: "tensor"}[proc]
        f = memory_model.fields(self.tables[table], words)
        src, c = _pixels(f, "in_wc_stride", "in_c_stride")
        dst, _ = _pixels(f, "out_wc_stride", "out_c_stride")
        x = self.memory.read(f["data0_addr"], int(src.max()) + 1)[src]
        if proc == ACTIVE_PROC:
            assert f["active_mode"] in ACTIVE and not f["relu_max_value"], f
            y = ACTIVE[f["active_mode"]](x)
        elif proc == BN_PROC:
            scale = self.memory.read(f["data1_addr"], f["channel"])
            shift = self.memory.read(f["data2_addr"], f["channel"])
            y = x * scale[c] + shift[c]
        elif proc == VECTOR_PROC:
            y = BINARY[f["tensor_vector_proc_mode"]](x, self.memory.read(f["data1_addr"], f["channel"])[c])
        else:
            y = BINARY[f["tensor_tensor_proc_mode"]](x, self.memory.read(f["data1_addr"], int(src.max()) + 1)[src])
        buf, start = self.memory._at(f["out_addr"], int(dst.max()) + 1)
        buf[start + dst] = y

    def run(self, driver, x):
        """The model's output (one input, one output) for the input `x`."""
        (placeholder,) = driver._input_ops
        self.memory.write(memory_model.relative(placeholder), np.asarray(x, np.float64).ravel())
        for op in driver._ops:
            # the constants, and the values computed while compiling that a command reads
            # (a folded product of constants, a piece of one)
            if op.op_type == "Const" or (not op.cmd_type and op.is_content_prepared and op.data_addr >= 0):
                self.memory.write(memory_model.relative(op), _value(op).ravel())
        steps = [(addr, op, kind, words) for op in driver._ops if op.cmd_type
                 for kind, words, addr in memory_model.commands(op)]
        for _, op, kind, words in sorted(steps, key=lambda s: s[0]):
            if kind == "transpose":
                self.memory.run("transpose_command", memory_model.fields(self.tables["transpose"], words))
            elif kind == "op":
                self.op(words)
            else:
                getattr(self, kind)(op, memory_model.fields(self.tables[kind], words))
        (copy,) = driver._output_ops
        return self.memory.read(memory_model.relative(copy), int(np.prod(copy.shape)))
