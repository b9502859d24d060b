"""A recorder of the command generator's requests and a model of the memory that runs
the recorded Copy, FILL, Transpose and ReLU requests, for tests that check where data lands."""
import numpy as np

SPACE_MASK = 0xF0000000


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
