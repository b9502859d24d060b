"""A recorder of the command generator's requests and a model of the memory that runs
the recorded Copy, FILL, Transpose and ReLU requests, and the copy, fill and transpose
commands read back from an operator's words, for tests that check where data lands."""
import numpy as np

SPACE_MASK = 0xF0000000
CMD_BASE, FE_ADDR = 0x20000000, 0xFFFFFFFE
# Words of one command, by the kind names an operator lists.
COMMAND_WORDS = {"op": 17, "transpose": 7, "conv2d": 12, "ds_conv2d": 14, "fc": 9, "mcu": 4, "time": 3}
COPY_PROC = 2  # the copy's processing type, which a fill shares (its input is the parameter input)
# Kinds whose requests the model runs from the command words instead.
DATA_MOVES = ("Copy", "FILL", "Transpose")


def _tables():
    import npu_compiler.d180.instr_gen as ig
    return {"op": ig.CopyCmd.COPY_CMD_LIST, "transpose": ig.TransposeCmd.TRANSPOSE_CMD_LIST}


def fields(table, words):
    """The fields of one command, read through its field table."""
    return {name: (words[w] >> lo) & ((1 << (hi - lo + 1)) - 1) for name, (w, (hi, lo)) in table.items()}


def commands(op):
    """An operator's commands as (kind, words, relative command address), split by the kinds' word counts."""
    out, at = [], 0
    for kind in op.cmd_type:
        n = COMMAND_WORDS[kind]
        out.append((kind, list(op.cmd[at:at + n]), CMD_BASE | (op.cmd_addr + 4 * at)))
        at += n
    assert at == len(op.cmd)
    return out


def copy_commands(op):
    """The fields of an operator's copy commands (op commands of the copy's processing type
    that read a tensor), in order."""
    table = _tables()["op"]
    found = [fields(table, words) for kind, words, _ in commands(op) if kind == "op"]
    return [f for f in found if f["proc_type"] == COPY_PROC and f["data_addr"] != FE_ADDR]


def transpose_commands(op):
    """The fields of an operator's transpose commands, each with its "cmd_addr", in order."""
    table = _tables()["transpose"]
    return [dict(fields(table, words), cmd_addr=addr) for kind, words, addr in commands(op) if kind == "transpose"]


def data_moves(op):
    """The copies, fills and transposes among an operator's commands as (kind, fields)
    requests of the memory model, each with its "cmd_addr"."""
    tables, moves = _tables(), []
    for kind, words, addr in commands(op):
        if kind == "transpose":
            moves.append(("transpose_command", dict(fields(tables[kind], words), cmd_addr=addr)))
        elif kind == "op":
            f = fields(tables[kind], words)
            if f["proc_type"] == COPY_PROC:
                moves.append(("copy_command", dict(f, cmd_addr=addr)))
    return moves


def in_command_order(recorded, ops):
    """The recorded requests other than data moves, and the copies, fills and transposes
    read from the operators' words, in the order of their commands."""
    moves = [m for op in ops for m in data_moves(op)]
    kept = [(kind, r) for kind, r in recorded if kind not in DATA_MOVES]
    return sorted(kept + moves, key=lambda kr: kr[1]["cmd_addr"])


def host_words(op, requests):
    """The command kinds and words the command generator's host entry gives for the
    (kind, request) pairs, chained from the operator's first command word on."""
    import npu_compiler.d180.instr_gen as ig
    kinds, words = [], []
    for kind, request in requests:
        k, w = ig.gen_op_cmd(kind, dict(request, cmd_addr=CMD_BASE | (op.cmd_addr + 4 * len(words))))
        kinds += list(k)
        words += list(w)
    return kinds, words


class Recorder:
    """Stands in for the command generator in the operator module: forwards every call
    and keeps each gen_op_cmd request (a copy) with its kind."""

    def __init__(self, real):
        self._real = real
        self.requests = []

    def gen_op_cmd(self, kind, attrs, **counting):
        self.requests.append((kind, dict(attrs)))
        return self._real.gen_op_cmd(kind, attrs, **counting)

    def __getattr__(self, name):
        return getattr(self._real, name)


class Memory:
    """The address spaces as arrays of elements (2 bytes each), written and read by
    relative address, and the effect of the Copy, FILL and Transpose requests."""

    def __init__(self):
        self.spaces = {}

    def _at(self, addr, count):
        space, offset = addr & SPACE_MASK, addr & ~SPACE_MASK
        assert offset % 2 == 0, hex(addr)
        start = offset // 2
        buf = self.spaces.setdefault(space, np.full(1 << 16, np.nan))
        if start + count > buf.size:
            buf = np.concatenate([buf, np.full(start + count - buf.size + (1 << 16), np.nan)])
            self.spaces[space] = buf
        return buf, start

    def write(self, addr, values):
        values = np.asarray(values, np.float64).ravel()
        buf, start = self._at(addr, values.size)
        buf[start:start + values.size] = values

    def read(self, addr, count):
        buf, start = self._at(addr, count)
        return buf[start:start + count].copy()

    def run(self, kind, r):
        getattr(self, "_" + kind.lower())(r)

    def runs(self, kind):
        return hasattr(self, "_" + kind.lower())

    def _copy(self, r):
        shape = list(r["shape"])
        c = shape[-1]
        dcb, dwb = r["data_channel_bias_width"], r["data_width_bias_width"]
        ocb, owb = r["out_channel_bias_width"], r["out_width_bias_width"]
        if dwb == 1 and owb == 1:
            pixels = np.arange(int(np.prod(shape[:-1])))
            src, dst = pixels * dcb, pixels * ocb
        else:
            h, w = np.meshgrid(np.arange(int(np.prod(shape[:-2]))), np.arange(shape[-2]), indexing="ij")
            src, dst = ((h * dwb + w) * dcb).ravel(), ((h * owb + w) * ocb).ravel()
        src = (src[:, None] + np.arange(c)).ravel()
        dst = (dst[:, None] + np.arange(c)).ravel()
        if src.size == 0:
            return
        data = self.read(r["data_addr"], int(src.max()) + 1)[src]
        buf, start = self._at(r["out_addr"], int(dst.max()) + 1)
        buf[start + dst] = data

    def _active(self, r):
        """An activation over a contiguous tensor; the plain ReLU alone is modelled."""
        assert r["calc_type"] == "Relu" and not r.get("relu_max_value"), r
        n = int(np.prod(r["shape"]))
        self.write(r["out_addr"], np.maximum(self.read(r["data_addr"], n), 0))

    def _copy_command(self, f):
        """One copy command as its fields say (a fill, reading the parameter input, writes
        its `para`, 0 here): height x width pixels of `channel` elements at the strides."""
        h, w = np.meshgrid(np.arange(f["height"]), np.arange(f["width"]), indexing="ij")
        c = np.arange(f["channel"])
        src = ((h * f["in_wc_stride"] + w * f["in_c_stride"]).ravel()[:, None] + c).ravel()
        dst = ((h * f["out_wc_stride"] + w * f["out_c_stride"]).ravel()[:, None] + c).ravel()
        if dst.size == 0:
            return
        buf, start = self._at(f["out_addr"], int(dst.max()) + 1)
        if f["data_addr"] == FE_ADDR:
            buf[start + dst] = 0.0
        else:
            buf[start + dst] = self.read(f["data_addr"], int(src.max()) + 1)[src]

    def _transpose_command(self, f):
        self._transpose(f)

    def _fill(self, r):
        n = int(np.prod(r["shape"])) or 1
        self.write(r["out_addr"], np.zeros(n))

    def _transpose(self, r):
        b, rows, cols = r["batch"], r["total_row"], r["total_col"]
        data = self.read(r["data_addr"], b * rows * cols).reshape(b, rows, cols)
        self.write(r["out_addr"], data.transpose(0, 2, 1))


def relative(op, io_type=None):
    from npu_compiler.v122.memory_planner import get_addr_type, get_relative_addr
    return get_relative_addr(get_addr_type(op.io_type if io_type is None else io_type), op.data_addr)
