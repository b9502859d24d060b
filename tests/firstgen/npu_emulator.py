"""A numpy emulator of the native library's commands, run over decoded commands.

Memory is one fp16 array per address type, addressed by byte offset (2 bytes an
element). Each command computes in float32 and stores its result as fp16, as the
NPU's 16-bit data path does.
"""

import math

import numpy as np

ELEMENT = 2
NPU_ADDR = 2


# The operator types whose MCU steps the emulator does not model: an MCU command of one of
# these stops the run with NotImplementedError, a gap (the image is left unchecked). An MCU
# command of any other type the emulator has no step for names no step of the firmware's:
# the image is wrong (ValueError).
UNMODELLED_MCU_STEPS = frozenset((
    "AddN", "All", "Any", "Assert", "BatchMatMul", "BatchToSpaceND", "BiasAdd", "Cast", "Concat",
    "ConcatV2", "Const", "Conv2DAdd", "Conv2D_1x1_Transpose", "DilatedConv2D", "DumpInput", "Enter", "Exit",
    "ExpandDims", "Fill", "Identity", "ListDiff", "LogSoftmax", "LoopCond", "MatMul", "Max", "Mean", "Merge",
    "Merge_1", "Min", "Moments", "MomentsMean", "MomentsVariance", "NextIteration", "Pad", "Placeholder",
    "Prelu", "Print", "Prod", "Range", "Rank", "Relu", "Relu6", "Reshape", "Selu", "Shape", "Softmax_1",
    "Softmax_3", "SpaceToBatchND", "Split_1", "Squeeze", "StopGradient", "Sum", "TensorArrayScatterV3",
    "TensorArraySizeV3", "TensorArrayV3", "TensorArrayV3_1", "Tile", "Unpack_1",
))


def _count(dims):
    """The elements of a shape (the product of its dimensions; 1 for a scalar's): in plain
    integers, as a loop's steps read their operands by it again and again."""
    return math.prod(int(d) for d in dims)


def _c_pow(a, b):
    """C's pow: 1 where the exponent is 0 or the base 1, whatever the other holds (a NaN of
    any pattern too), as the MCU's library gives it; numpy's vector power gives NaN there
    for a signaling NaN's pattern on some CPUs (and in half precision on every one)."""
    with np.errstate(all="ignore"):
        return np.where((np.asarray(b) == 0) | (np.asarray(a) == 1), np.float32(1), np.power(a, b))


class Emulator:
    def __init__(self, sizes, fill=0.0):
        """`sizes`: address type -> element count of that area; every element starts as
        `fill` (NaN: a read of what no command wrote shows in the result). Each read that
        meets elements nothing loaded or wrote is noted in `unwritten_reads`, as (address
        type, byte offset, elements read, elements not written, command kind)."""
        self.memory = {t: np.full(n, fill, np.float16) for t, n in sizes.items()}
        self.written = {t: np.zeros(n, bool) for t, n in sizes.items()}
        self.unwritten_reads = []

    # --- memory -------------------------------------------------------------------
    def _span(self, addr_type, offset, count):
        if offset % ELEMENT:
            raise ValueError("offset %d is not element-aligned" % offset)
        start = offset // ELEMENT
        area = self.memory[addr_type]
        if start + count > len(area):
            raise IndexError("%d elements at %d leave area %d" % (count, offset, addr_type))
        return start, start + count

    def read(self, addr_type, offset, count):
        lo, hi = self._span(addr_type, offset, count)
        missing = int(count - np.count_nonzero(self.written[addr_type][lo:hi]))
        if missing:
            kind = getattr(self, "_command", None)
            self.unwritten_reads.append((addr_type, offset, count, missing, kind and kind["kind"]))
        return self.memory[addr_type][lo:hi].astype(np.float32)

    def write(self, addr_type, offset, values):
        values = np.asarray(values, np.float32).ravel()
        lo, hi = self._span(addr_type, offset, len(values))
        self.memory[addr_type][lo:hi] = values.astype(np.float16)
        self.written[addr_type][lo:hi] = True

    def place(self, record, shape, index, values):
        """Writes `values` at `index` of the block `record` places (of `shape`); the block's
        other elements stay as they are, neither read nor written (a command that places its
        result inside a larger plane)."""
        lo, hi = self._span(record["addr_type"], record["offset"], _count(shape))
        self.memory[record["addr_type"]][lo:hi].reshape(shape)[index] = np.asarray(values, np.float32)
        self.written[record["addr_type"]][lo:hi].reshape(shape)[index] = True

    def load(self, addr_type, offset, values):
        self.write(addr_type, offset, values)

    def load_data(self, entries):
        """Initial data from the image's data section."""
        for e in entries:
            self.write(e["addr_type"], e["offset"], e["values"].view(np.float16))

    def vector(self, v):
        return self.read(v["addr_type"], v["offset"], v["length"])

    def matrix(self, m, inline=None):
        if m["addr_type"] == NPU_ADDR:
            return inline.view(np.float16).astype(np.float32).reshape(m["row"], m["col"])
        return self.read(m["addr_type"], m["offset"], m["row"] * m["col"]).reshape(m["row"], m["col"])

    def array(self, a, inline=None):
        if a["addr_type"] == NPU_ADDR:
            return inline.view(np.float16).astype(np.float32)
        return self.read(a["addr_type"], a["offset"], _count(a["dims"])).reshape(a["dims"])

    def tensor(self, t):
        return self.read(t["addr_type"], t["offset"], _count(t["shape"])).reshape(t["shape"])

    def store(self, record, values):
        self.write(record["addr_type"], record["offset"], values)

    # --- commands -------------------------------------------------------------------
    def run(self, commands):
        """Runs the commands in list order."""
        for c in commands:
            self.execute(c)

    def run_from(self, commands, offset, limit=100000):
        """Runs as the NPU does from `offset`: after a command, its next offset when it has
        one (not -1), else the command right behind it; it stops where no command lies, and,
        with records attached, behind an operator's last command that leads nowhere (the
        command behind begins another operator's; a firmware block goes on). An MCU step that
        branches or waits names where the stream goes on (`jump`)."""
        at = self.commands_at = {c["offset"]: c for c in commands}
        starts = {r["cmd_addr"] for r in getattr(self, "records", {}).values()}
        for _ in range(limit):
            c = at.get(offset)
            if c is None:
                return
            self.jump = None
            self.execute(c)
            if self.jump is not None:  # an MCU step that leaves a loop where its record says
                offset = self.jump
                continue
            # a command linked to itself (a step that moves an operand for the command behind
            # it) goes on behind, as does one without a link
            ahead = c["next"] in (-1, c["offset"])
            offset = c["offset"] + 4 * c["words"] if ahead else c["next"]
            if c["next"] == -1 and c["kind"] != "FIRMWARE" and offset in starts:
                return
        raise RuntimeError("more than %d commands run: a loop?" % limit)

    def execute(self, c):
        self._command = c
        getattr(self, "_" + c["kind"].lower())(c["fields"], c["data"])

    # --- the MCU's steps ------------------------------------------------------------
    def attach_records(self, records, type_names):
        """The image's operator records (decoded) and the type name of each type id: an
        MCU command runs the step of its type on the tensors of the record whose commands
        it belongs to (the record with the last command offset at or before it)."""
        self.records = {r["offset"]: r for r in records}
        self.type_names = type_names
        self.placed = {}  # record offset -> (area, byte offset) the firmware set at run time
        self.owners = {}  # command offset -> its record, found once (a loop runs its commands again and again)

    def _owner(self):
        at = self._command["offset"]
        if at not in self.owners:
            owners = [r for r in self.records.values() if r["cmd_addr"] != 0xFFFFFFFF and r["cmd_addr"] <= at]
            self.owners[at] = max(owners, key=lambda r: r["cmd_addr"])
        return self.owners[at]

    def _place(self, record):
        """(area, byte offset) of the operator's output at run time: where its record says,
        or where the firmware put it (a TensorArray read's element)."""
        return self.placed.get(record["offset"], (record["addr_type"], record["output_addr"]))

    def _input_tensor(self, record, k=0):
        """Input `k` of the operator, found through its input slot: the input's record and
        the place it gives at run time."""
        source = self.records[record["inputs"][k]]
        shape = source["shape"]
        return self.read(*self._place(source), _count(shape)), shape

    def _firmware(self, f, d):
        pass

    def _mcu(self, f, d):
        record = self._owner()
        name = self.type_names.get(f["op_type_id"])
        if name is None:
            raise ValueError("an MCU command of type id %d, which no operator type has" % f["op_type_id"])
        step = getattr(self, "_mcu_" + name.lower(), None)
        if step is None and name in UNMODELLED_MCU_STEPS:
            raise NotImplementedError("no MCU step for %s" % name)
        if step is None:
            raise ValueError("an MCU command of type %s, which the firmware runs no step for" % name)
        step(record)

    def _write_own(self, record, values):
        self.write(record["addr_type"], record["output_addr"], values)

    def _padded_nchw(self, record, border=0.0):
        """The NPU convolution's or pooling's input prepared by the MCU: the input (NHWC
        when attribute 0 says so) as NCHW, padded by attributes 1-4 (top, bottom, left,
        right) with `border`, written to the common block at attribute 5."""
        nhwc, top, bottom, left, right, at = record["attr"][:6]
        x, shape = self._input_tensor(record)
        x = x.reshape(shape)
        if nhwc:
            x = x.transpose(0, 3, 1, 2)
        self.write(1, at, np.pad(x, ((0, 0), (0, 0), (top, bottom), (left, right)), constant_values=border))

    _mcu_conv2d = _mcu_depthwiseconv2dnative = _mcu_avgpool = _padded_nchw

    def _mcu_maxpool(self, record):
        """A max pooling's border never wins: the lowest fp16 number."""
        self._padded_nchw(record, border=-65504.0)

    def _to_nhwc(self, record):
        """A layout companion: its producer's channel-first result (listed in NHWC order)
        written in NHWC order."""
        x, (n, h, w, c) = self._input_tensor(record)
        self._write_own(record, x.reshape(n, c, h, w).transpose(0, 2, 3, 1))

    _mcu_conv2d_1 = _mcu_maxpool_1 = _mcu_avgpool_1 = _to_nhwc

    def _mcu_conv2d_1x1_to_nhwc(self, record):
        """The channel-last copy of a 1x1 convolution's NCHW input, at attribute 2."""
        x, (n, c, h, w) = self._input_tensor(record)
        self.write(1, record["attr"][2], x.reshape(n, c, h * w).transpose(0, 2, 1))

    def _mcu_conv2d_1x1_to_nchw(self, record):
        """The channel-last result at attribute 5 written back channel first."""
        _, _, _, rows, cols, at, n = record["attr"][:7]
        y = self.read(1, at, n * rows * cols).reshape(n, rows, cols)
        self._write_own(record, y.transpose(0, 2, 1))

    def _mcu_conv2dbackpropinput(self, record):
        """A transposed convolution's input (input 2) spread by the strides into a zeroed
        plane at attribute 6: element (y, x) at row top + y * stride_h, column left +
        x * stride_w of a rows x columns plane (attributes 0-5)."""
        top, left, sh, sw, rows, cols, at = record["attr"][:7]
        x, (n, c, h, w) = self._input_tensor(record, 2)
        plane = np.zeros((n, c, rows, cols), np.float32)
        plane[:, :, top:top + (h - 1) * sh + 1:sh, left:left + (w - 1) * sw + 1:sw] = x.reshape(n, c, h, w)
        self.write(1, at, plane)

    # The convolution form of a broadcast Add, Sub, Mul or Div: the step before the NPU
    # command writes, for each vector element, a filter group of ten values (scale, offset,
    # then zeros) into the block its consumer's attributes place (attribute 4); the command
    # computes data * scale + offset, data element (r, a, c) of a block with group a.
    FILTER_GROUP = 10

    def _consumer(self, record):
        (consumer,) = [r for r in self.records.values() if record["offset"] in r["inputs"]]
        return consumer

    def _filter_groups(self, record, scale_offset):
        consumer = self._consumer(record)
        vector_at, _, _, count, block = consumer["attr"][:5]
        if consumer["inputs"][vector_at] != record["offset"]:
            raise ValueError("the consumer's attribute 0 does not name the moving step's place")
        v, _ = self._input_tensor(record)
        if v.size != count:
            raise ValueError("%d vector elements, the consumer's attribute 3 says %d" % (v.size, count))
        scale, offset = scale_offset(v, vector_at)
        groups = np.zeros((count, self.FILTER_GROUP), np.float32)
        groups[:, 0], groups[:, 1] = scale, offset
        self.write(1, block, groups)

    def _mcu_add_conv(self, record):
        self._filter_groups(record, lambda v, at: (np.ones_like(v), v))

    def _mcu_sub_conv(self, record):
        # data - vector, or vector - data when the vector is input 0
        self._filter_groups(record, lambda v, at: (np.ones_like(v), -v) if at == 1 else (-np.ones_like(v), v))

    def _mcu_mul_conv(self, record):
        self._filter_groups(record, lambda v, at: (v, np.zeros_like(v)))

    def _mcu_arith_2(self, record):
        """Points the moving step's link back at itself: nothing to compute."""

    def _arith_by_conv(self, f, d):
        cols, rows, arith = f["params"]
        x = self.vector(f["data"]).reshape(rows, arith, cols)
        groups = self.vector(f["constant"]).reshape(arith, self.FILTER_GROUP)
        y = x * groups[None, :, 0, None] + groups[None, :, 1, None]
        self.store(f["output"], y)

    # The MCU's two-input operators: attribute 0 flags the inputs first copied to the
    # output's shape (bit 16 input 0, bit 0 input 1), attributes 1 and 2 say where each
    # input is read: its own place, or its copy in the common area.
    TWO_INPUTS = {
        "less": np.less, "lessequal": np.less_equal, "greaterequal": np.greater_equal, "equal": np.equal,
        "logicaland": np.logical_and, "logicalor": np.logical_or, "logicalxor": np.logical_xor,
        "maximum": np.maximum, "minimum": np.minimum, "squareddifference": lambda a, b: np.square(a - b),
        "floordiv": lambda a, b: np.floor(a / b), "floormod": lambda a, b: a - np.floor(a / b) * b,
        "div": np.divide, "realdiv": np.divide, "pow": _c_pow,
        # the arithmetic, where an MCU command of its type runs it: the same parameter structure
        "add": np.add, "sub": np.subtract, "mul": np.multiply,
    }

    def _two_inputs(self, record, op):
        flags, at0, at1 = record["attr"][:3]
        shape = record["shape"]
        operands = []
        for k, (bit, at) in enumerate(((0x10000, at0), (1, at1))):
            x, x_shape = self._input_tensor(record, k)
            _, lies_at = self._place(self.records[record["inputs"][k]])
            if flags & bit:
                self.write(1, at, np.broadcast_to(x.reshape(x_shape), shape))
                x = self.read(1, at, _count(shape))
            elif at != lies_at:  # the word, fixed while compiling, is where the MCU reads
                raise ValueError("input %d is read at %d, not where it lies (%d)" % (k, at, lies_at))
            operands.append(x.reshape(x_shape if not flags & bit else shape))
        with np.errstate(all="ignore"):
            self._write_own(record, np.asarray(op(*operands), np.float32))

    # The MCU's one-input operators: the function of the type over the input, into the
    # operator's own output.
    ONE_INPUT = {
        "sigmoid": lambda x: 1 / (1 + np.exp(-x)), "tanh": np.tanh, "log": np.log, "sqrt": np.sqrt,
        "rsqrt": lambda x: 1 / np.sqrt(x), "reciprocal": lambda x: 1 / x, "neg": np.negative,
        "square": np.square, "logicalnot": np.logical_not, "exp": np.exp, "abs": np.abs,
    }

    def _one_input(self, record, op):
        x, _ = self._input_tensor(record)
        with np.errstate(all="ignore"):
            self._write_own(record, np.asarray(op(x), np.float32))

    def __getattr__(self, name):
        if name.startswith("_mcu_") and name[5:] in self.TWO_INPUTS:
            op = self.TWO_INPUTS[name[5:]]
            return lambda record: self._two_inputs(record, op)
        if name.startswith("_mcu_") and name[5:] in self.ONE_INPUT:
            op = self.ONE_INPUT[name[5:]]
            return lambda record: self._one_input(record, op)
        raise AttributeError(name)

    def _mcu_stridedslice(self, record):
        """The slice's window over its data: attributes the data shape, the extents of each
        position, then each position's begin, end and step (an end of -1 as its 32-bit
        pattern); position p reads begin + k * step for k below its extent."""
        words = [w - (1 << 32) if w >= 1 << 31 else w for w in record["attr"]]
        n = len(words) // 5
        data_shape, extents, begin, _, step = (words[i * n:(i + 1) * n] for i in range(5))
        x, _ = self._input_tensor(record)
        index = np.ix_(*[b + s * np.arange(e) for b, s, e in zip(begin, step, extents)])
        self._write_own(record, x.reshape(data_shape)[index])

    _mcu_slice = _mcu_stridedslice

    def _mcu_gatherv2(self, record):
        """The rows of the params (input 0) that the indices (input 1) name, along axis 0
        (the only axis a gather compiles with), one after the other."""
        params, shape = self._filled_input(record, 0)
        indices, _ = self._filled_input(record, 1)
        rows = params.reshape(shape[0] if shape else 1, -1)
        index = np.rint(indices).astype(np.int64)
        inside = (index >= 0) & (index < rows.shape[0])
        # an index outside the params reads what lies behind them, a value no model has
        # (a step run ahead of its loop's test may do so with a result nothing reads)
        taken = np.full((index.size, rows.shape[1]), np.nan, np.float32)
        taken[inside] = rows[index[inside]]
        self._write_own(record, taken)

    _mcu_gather = _mcu_gatherv2

    # --- branches and loops: the firmware decides where the stream goes on ---------------
    def _mcu_switch(self, record):
        """On at port 1's command when the predicate (input 1) holds, else at port 0's: the
        record's two attribute words."""
        predicate, _ = self._input_tensor(record, 1)
        self.jump = record["attr"][1 if predicate[0] != 0 else 0]

    def _mcu_switch_1(self, record):
        """A branch begins: nothing to compute."""

    def _mcu_loopwait(self, record):
        """The wait before a run-time Switch ends at once: on at its exit offset."""
        self.jump = record["attr"][0]

    # --- TensorArrays: the array's storage holds its size word, then its elements --------
    def _element_place(self, record, index_input):
        """(area, byte offset, element count) of the element of the array behind the record's
        handle (input 0) that input `index_input` names."""
        handle = self.records[record["inputs"][0]]
        (index,), _ = self._input_tensor(record, index_input)
        count = _count(record["shape"])
        return handle["addr_type"], handle["output_addr"] + ELEMENT * (1 + int(index) * count), count

    def _mcu_tensorarrayscatterv3_1(self, record):
        """Row `aux` (attribute word 0) of the value (input 2) into the element its index
        (entry `aux` of input 1) names."""
        row = record["attr"][0]
        indices, _ = self._input_tensor(record, 1)
        handle = self.records[record["inputs"][0]]
        values, _ = self._input_tensor(record, 2)
        count = _count(record["shape"])
        self.write(handle["addr_type"], handle["output_addr"] + ELEMENT * (1 + int(indices[row]) * count),
                   values[row * count:(row + 1) * count])

    def _mcu_tensorarraywritev3(self, record):
        """The value (input 2) into the element its index (input 1) names (the record's shape
        is its array's)."""
        handle = self.records[record["inputs"][0]]
        (index,), _ = self._input_tensor(record, 1)
        values, _ = self._input_tensor(record, 2)
        self.write(handle["addr_type"], handle["output_addr"] + ELEMENT * (1 + int(index) * values.size), values)

    def _mcu_tensorarraygatherv3(self, record):
        """The elements the indices (input 1) name, one after the other, into the output."""
        handle = self.records[record["inputs"][0]]
        indices, _ = self._input_tensor(record, 1)
        count = _count(record["shape"][1:])
        rows = [self.read(handle["addr_type"], handle["output_addr"] + ELEMENT * (1 + int(i) * count), count)
                for i in indices]
        self._write_own(record, np.concatenate(rows))

    def _mcu_tensorarrayreadv3(self, record):
        """The element its index (input 1) names becomes the read's output: the read holds
        no buffer, so its routine puts the element's place in its record, where the input
        slot of every MCU reader that takes it through its record leads (the value copy's
        too). A reader behind an alias of the read finds the alias's record, which names no
        place; one whose words name where it reads finds the read's compiled offset, none."""
        area, offset, _ = self._element_place(record, 1)
        self.placed[record["offset"]] = (area, offset)

    def _mcu_valuecopy(self, record):
        x, _ = self._input_tensor(record)
        self._write_own(record, x)

    def _mcu_select(self, record):
        """Input 1 where the one-element condition (input 0) holds, else input 2."""
        cond, _ = self._input_tensor(record, 0)
        chosen, _ = self._input_tensor(record, 1 if cond[0] != 0 else 2)
        self._write_own(record, chosen)

    # --- data moves the MCU runs ------------------------------------------------------
    def _filled_input(self, record, k):
        if record["inputs"][k] not in self.records:
            raise ValueError("input slot %d of operator %d holds no record (%d)" % (k, record["op_id"],
                                                                                  record["inputs"][k]))
        return self._input_tensor(record, k)

    def _mcu_pack(self, record):
        """The inputs stacked along attribute 0 (the record's shape is the result's), the axis
        as the node gives it: a 32-bit word, negative counted from the end as TensorFlow does."""
        parts = []
        for k in range(len(record["inputs"])):
            x, shape = self._filled_input(record, k)
            parts.append(x.reshape(shape))
        axis = int(np.uint32(record["attr"][0]).astype(np.int32))
        self._write_own(record, np.stack(parts, axis=axis))

    def _mcu_unpack(self, record):
        """The data (input 0) cut along attribute 0 (a 32-bit word, negative counted from
        the end) into attribute 1's parts, each without that axis, the parts one after the
        other, each flat (the ports read them in place)."""
        x, shape = self._filled_input(record, 0)
        axis, count = int(np.uint32(record["attr"][0]).astype(np.int32)), record["attr"][1]
        x = np.moveaxis(x.reshape(shape), axis, 0)
        if x.shape[0] != count:
            raise ValueError("an Unpack into %d parts of an axis of %d" % (count, x.shape[0]))
        self._write_own(record, x.ravel())

    def _mcu_split(self, record):
        """The data (input 1) cut into attribute 0's equal parts along the axis input 0
        holds, the parts one after the other, each flat (the ports read them in place)."""
        (axis,), _ = self._filled_input(record, 0)
        x, shape = self._filled_input(record, 1)
        parts = np.split(x.reshape(shape), record["attr"][0], axis=int(axis))
        self._write_own(record, np.concatenate([p.ravel() for p in parts]))

    def _mcu_transpose(self, record):
        """Attributes [1, batch, rows, columns]: each of the batch's rows x columns matrices
        of the data (input 0) transposed (a batch of 0: no axis leads, one matrix);
        [1, 0, parts, rows, at]: a join along the last axis, the parts' rows that its copies
        put one after the other in the common block at `at`, transposed; [0, 0, 0, 0]: the
        data permuted by input 1."""
        batched, batch, rows, cols = record["attr"][:4]
        if batched and len(record["attr"]) > 4:
            x = self.read(1, record["attr"][4], rows * cols)
            self._write_own(record, x.reshape(rows, cols).T)
            return
        x, shape = self._filled_input(record, 0)
        if batched:
            self._write_own(record, x.reshape(max(batch, 1), rows, cols).transpose(0, 2, 1))
            return
        perm, _ = self._filled_input(record, 1)
        self._write_own(record, x.reshape(shape).transpose([int(p) for p in perm]))

    def _mcu_reversev2(self, record):
        """The data (input 0) reversed along the axes input 1 holds."""
        x, shape = self._filled_input(record, 0)
        axes, _ = self._filled_input(record, 1)
        self._write_own(record, np.flip(x.reshape(shape), axis=tuple(int(a) % len(shape) for a in axes)))

    def _mcu_log_1(self, record):
        """The Log's post-step over the Log's result: nothing left to compute here."""

    def _mcu_div_1(self, record):
        """The reciprocal of the one-element divisor as the factor of the division's
        multiplier command (its consumer's first command)."""
        v, _ = self._input_tensor(record)
        command = self.commands_at[self._consumer(record)["cmd_addr"]]
        with np.errstate(all="ignore"):
            code = np.float16(1.0 / v[0]).view(np.uint16)
        command["fields"]["factor"] = int(code)

    def _mcu_div_conv(self, record):
        self._filter_groups(record, lambda v, at: (1.0 / v, np.zeros_like(v)))

    _mcu_div_2 = _mcu_arith_2

    # --- the softmax family's MCU steps ---------------------------------------------
    @staticmethod
    def _rows(x, shape):
        return x.reshape(-1, shape[-1]) if len(shape) else x.reshape(1, -1)

    def _mcu_softmax(self, record):
        """The whole softmax along the last axis (the MCU form)."""
        x, shape = self._input_tensor(record)
        rows = self._rows(x, shape)
        e = np.exp(rows - rows.max(axis=1, keepdims=True))
        self._write_own(record, e / e.sum(axis=1, keepdims=True))

    def _commands_from(self, offset, count):
        """The `count` commands that lie back to back from `offset`."""
        found = []
        for _ in range(count):
            c = self.commands_at[offset]
            found.append(c)
            offset = c["offset"] + 4 * c["words"]
        return found

    def _mcu_softmax_2(self, record):
        """Each row sum (the input's elements) as the divisor of its row's division command:
        the division step's commands start at its record's command address, attribute 0
        bytes apart."""
        sums, _ = self._input_tensor(record)
        division = self._consumer(record)
        step = division["attr"][0]
        for i, total in enumerate(sums):
            command = self.commands_at[division["cmd_addr"] + i * step]
            if command["kind"] != "DIVSCALAR":
                raise ValueError("row %d's division command is a %s" % (i, command["kind"]))
            command["fields"]["scalar"] = float(total)

    def _mcu_softmax_4(self, record):
        """Points the first MCU step's link back at itself: nothing to compute."""

    def _mcu_softmaxandlogbefore(self, record):
        """The bias of each row, its maximum (the row maxima lie in the operator's output), as
        the scalar of its row's shift command, the first commands of the NPU step; then the
        loop is left at the exit offset, attribute 4."""
        axis, _, _, _, exit_offset = record["attr"][:5]
        maxima = self.read(record["addr_type"], record["output_addr"], _count(record["shape"]))
        if axis != len(self._input_tensor(record)[1]) - 1:
            raise ValueError("attribute 0 names axis %d, not the last" % axis)
        step = self._consumer(record)
        if exit_offset != step["cmd_addr"]:
            raise ValueError("the exit offset %d is not the NPU step's first command" % exit_offset)
        for command, bias in zip(self._commands_from(exit_offset, maxima.size), maxima):
            if command["kind"] != "SUBSCALAR":
                raise ValueError("a shift command is a %s" % command["kind"])
            command["fields"]["scalar"] = float(bias)
        self.jump = exit_offset

    def _mcu_softmaxandlog(self, record):
        """The shifted values less log(row length x row mean), attributes 1 and 2 placing the
        shifted values and the means in the common area."""
        _, shifted_at, means_at, _ = record["attr"][:4]
        shape = record["shape"]
        n = shape[-1] if shape else 1
        shifted = self._rows(self.read(1, shifted_at, _count(shape)), shape)
        means = self.read(1, means_at, shifted.shape[0])
        with np.errstate(all="ignore"):
            self._write_own(record, shifted - np.log(n * means)[:, None])

    def _mcu_softmaxandlogmcu(self, record):
        """x - bias - log(sum(exp(x - bias))) along the last axis (the bias word is 9)."""
        if record["attr"] != [9]:
            raise ValueError("the MCU variant's words are %s, not [9]" % record["attr"])
        x, shape = self._input_tensor(record)
        rows = self._rows(x, shape)
        shifted = rows - rows.max(axis=1, keepdims=True)
        self._write_own(record, shifted - np.log(np.exp(shifted).sum(axis=1, keepdims=True)))

    def _mcu_pow_1(self, record):
        """The Pow's base broadcast to the output's shape (attribute 0 flags input 0), read
        where attribute 1 says."""
        if record["attr"][0] != 0x10000:
            raise ValueError("Pow_1 flags %#x, not the base alone" % record["attr"][0])
        _, lies_at = self._place(self.records[record["inputs"][0]])
        if record["attr"][1] != lies_at:
            raise ValueError("the base is read at %d, not where it lies (%d)" % (record["attr"][1], lies_at))
        x, shape = self._input_tensor(record)
        self._write_own(record, np.broadcast_to(x.reshape(shape), record["shape"]))

    def _matmul(self, f, d):
        if "flags" in d:
            # one flag a row of the padded frame: a row in the padding border (bit 1) is
            # zero and takes no place in memory, the others are the stored rows in order;
            # the rows read through the tap (bit 0) are multiplied
            flags, m = d["flags"], f["input"]
            stored = (flags & 2) == 0
            frame = np.zeros((m["row"], m["col"]), np.float32)
            frame[stored] = self.read(m["addr_type"], m["offset"], int(stored.sum()) * m["col"]).reshape(-1, m["col"])
            x = frame[(flags & 1) == 1]
        else:
            x = self.matrix(f["input"])
        y = x @ self.matrix(f["weight"], d.get("weight"))
        if "addend" in f:
            y = y + self.matrix(f["addend"])
        self.store(f["output"], y)

    _matmul_add = _matmul

    def _binary(self, f, op):
        self.store(f["output"], op(self.vector(f["a"]), self.vector(f["b"])))

    def _add(self, f, d):
        self._binary(f, np.add)

    def _sub(self, f, d):
        self._binary(f, np.subtract)

    def _mul(self, f, d):
        self._binary(f, np.multiply)

    def _maclaurin(self, f, d):
        """Three polynomial segments between the four breakpoints; with use_limit the
        input is held inside the outer breakpoints. Each power of x is taken in doubles and
        rounded once to a 32-bit float, each term is the 32-bit product of its coefficient
        and that power, and the terms are added in 32-bit floats in order of the power,
        constant first: IEEE operations only, so every CPU gives the same bits (a vector
        float32 power does not). A power beyond float32's range is an infinity (and times
        a zero coefficient NaN), as on the device."""
        para = f["para"]
        span = para["span"].view(np.float16).astype(np.float32)
        x = self.vector(f["input"])
        if f["use_limit"]:
            x = np.clip(x, span[0], span[3])
        segment = np.clip(np.searchsorted(span[1:3], x, side="right"), 0, 2)
        coefficients = para["p_value"].astype(np.float32).reshape(3, 12)[:, :para["rank"]]
        terms = coefficients[segment]
        x64, power = x.astype(np.float64), np.ones(len(x), np.float64)
        total = np.zeros(len(x), np.float32)
        with np.errstate(over="ignore", invalid="ignore"):
            for k in range(para["rank"]):
                total = total + terms[:, k] * power.astype(np.float32)
                power = power * x64
        self.store(f["output"], total)

    def _conv(self, f, d, depthwise):
        x = self.array(f["input"])
        n, c, h, w = f["input"]["dims"]
        o, ci, kh, kw = f["weights"]["dims"]
        weights = self.array(f["weights"], d["weights"]).reshape(o, ci, kh, kw)
        sh, sw = f["strides"][2], f["strides"][3]
        oh, ow = (h - kh) // sh + 1, (w - kw) // sw + 1
        windows = np.lib.stride_tricks.sliding_window_view(x, (kh, kw), axis=(2, 3))[:, :, ::sh, ::sw]
        if depthwise:  # output channel c * M + m
            y = np.einsum("ncxyij,mcij->ncmxy", windows, weights).reshape(n, c * o, oh, ow)
        else:
            y = np.einsum("ncxyij,ocij->noxy", windows, weights)
        if "addend" in d:
            addend = d["addend"].view(np.float16).astype(np.float32)
            y = y + (addend.reshape(1, -1, 1, 1) if addend.size == y.shape[1] else addend.reshape(y.shape))
        self.store(f["output"], y)

    def _conv2d(self, f, d):
        self._conv(f, d, False)

    _conv2d_add = _conv2d

    def _depthwise_conv2d(self, f, d):
        self._conv(f, d, True)

    _depthwise_conv2d_add = _depthwise_conv2d

    def _pool(self, f, d):
        x = self.array(f["input"])
        kh, kw, sh, sw = f["window"][2], f["window"][3], f["strides"][2], f["strides"][3]
        windows = np.lib.stride_tricks.sliding_window_view(x, (kh, kw), axis=(2, 3))[:, :, ::sh, ::sw]
        reduce = {0: np.max, 1: np.min, 2: np.sum, 3: np.mean}[f["mode"]]
        y = reduce(windows, axis=(4, 5))
        rows, cols, top, left = f["placement"]
        n, c, oh, ow = y.shape
        self.place(f["output"], (n, c, rows, cols), np.s_[:, :, top:top + oh, left:left + ow], y)

    def _sumall(self, f, d):
        self.store(f["output"], [np.sum(self.vector(f["input"])) * f["factor"]])

    def _reduce(self, f, op):
        i, o = f["input"], f["output"]
        x = self.matrix(i).reshape(o["row"], i["row"] // o["row"], o["col"], i["col"] // o["col"])
        self.store(o, op(x, axis=(1, 3)))

    def _sum(self, f, d):
        self._reduce(f, np.sum)

    def _mean(self, f, d):
        self._reduce(f, np.mean)

    def _max(self, f, d):
        self._reduce(f, np.max)

    def _min(self, f, d):
        self._reduce(f, np.min)

    def _matrix_copy(self, f, d):
        src, dst = f["source"], f["destination"]
        self.place(dst, (dst["row"], dst["col"]), np.s_[f["row"]:f["row"] + src["row"], f["col"]:f["col"] + src["col"]],
                   self.matrix(src))

    def _scalar(self, f, op):
        self.store(f["destination"], op(self.vector(f["source"]), np.float32(f["scalar"])))

    def _addscalar(self, f, d):
        self._scalar(f, np.add)

    def _subscalar(self, f, d):
        self._scalar(f, np.subtract)

    def _mulscalar(self, f, d):
        self._scalar(f, np.multiply)

    def _divscalar(self, f, d):
        self._scalar(f, np.divide)

    def _square(self, f, d):
        self.store(f["destination"], np.square(self.vector(f["source"])))

    def _vector_copy(self, f, d):
        self.store(f["destination"], self.vector(f["source"]))

    def _one_max(self, f, d):
        self.store(f["destination"], [np.max(self.vector(f["source"]))])

    def _one_min(self, f, d):
        self.store(f["destination"], [np.min(self.vector(f["source"]))])

    def _transpose(self, f, d):
        self.store(f["output"], self.matrix(f["input"]).T)

    def _onemultiplier(self, f, d):
        factor = np.array([f["factor"]], np.uint16).view(np.float16).astype(np.float32)[0]
        self.store(f["output"], self.vector(f["input"]) * factor)

    def _broadcast(self, f, d):
        self.store(f["destination"], np.broadcast_to(self.tensor(f["source"]), f["destination"]["shape"]))

    def _slice(self, f, d):
        index = np.ix_(*[np.arange(b, e, s) for b, e, s in zip(f["begin"], f["end"], f["step"])])
        self.store(f["output"], self.tensor(f["input"])[index])
