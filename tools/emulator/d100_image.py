"""Reads the three sections of a first-generation (d100) image, the command words, the
operator records and the initial data, as docs/architecture/native-cmdlib.md describes the
format (little-endian 32-bit words; the kinds' numbers and fields as the library's C entry
points write them): a reader of the emulator's own, so that a fault of the package's decoder
is no fault of the check too. Every word is accounted for: a command whose fields and inline
data do not fill its word count exactly, a record whose parts do not fill its own, a data
entry cut short, a kind no command has, are an `ImageFault`.

    decode_commands(bytes) -> [{"offset", "kind", "append", "next", "words", "fields", "data"}]
    decode_records(bytes)  -> [{"offset", "op_id", "op_type_id", ..., "inputs", "shape", "attr"}]
    decode_data(bytes)     -> [{"addr_type", "offset", "values"}]
"""
import numpy as np

from .errors import ImageFault

# The command kinds by their number (the header's bits 24-29), from MATMUL 1 to FIRMWARE 32.
KIND_NAMES = ("MATMUL", "MATMUL_ADD", "ADD", "SUB", "MUL", "MACLAURIN", "CONV2D", "CONV2D_ADD", "DEPTHWISE_CONV2D",
              "DEPTHWISE_CONV2D_ADD", "POOL", "SUMALL", "SUM", "MEAN", "MAX", "MIN", "MATRIX_COPY", "ADDSCALAR",
              "SUBSCALAR", "SQUARE", "MULSCALAR", "DIVSCALAR", "VECTOR_COPY", "ONE_MAX", "ONE_MIN", "TRANSPOSE",
              "ONEMULTIPLIER", "ARITH_BY_CONV", "BROADCAST", "SLICE", "MCU", "FIRMWARE")
KINDS = {k + 1: name for k, name in enumerate(KIND_NAMES)}

NPU_AREA = 2  # the address type of a constant that travels with its command
FIRMWARE_BLOCKS = {0: 64}  # words of a firmware block: the public one (id 0) 256 bytes, a private one 128
PRIVATE_FIRMWARE_WORDS = 32
POOL_MODES = (0, 1, 2, 3)  # the pooling modes: maximum, minimum, sum, average

_BINARY = (("vector", "a"), ("vector", "b"), ("vector", "output"))
_UNARY = (("vector", "source"), ("vector", "destination"))
_SCALAR = (("vector", "source"), ("float", "scalar"), ("vector", "destination"))
_MATRICES = (("matrix", "input"), ("matrix", "output"))
_CONV = (("array4d", "input"), ("array4d", "weights"), ("ints4", "strides"), ("array4d", "output"))
_CONV_ADD = _CONV[:3] + (("array4d", "addend"),) + _CONV[3:]
_MATMUL = (("matrix", "input"), ("matrix", "weight"), ("matrix", "output"), ("word", "flags"), ("int", "compress"))
_MATMUL_ADD = _MATMUL[:2] + (("matrix", "addend"),) + _MATMUL[2:]

# Each kind's fields after its header and next word, in the order its entry point writes them.
FIELDS = {
    "MATMUL": _MATMUL, "MATMUL_ADD": _MATMUL_ADD, "ADD": _BINARY, "SUB": _BINARY, "MUL": _BINARY,
    "MACLAURIN": (("vector", "input"), ("fit", "para"), ("vector", "output"), ("int", "use_limit")),
    "CONV2D": _CONV, "CONV2D_ADD": _CONV_ADD, "DEPTHWISE_CONV2D": _CONV, "DEPTHWISE_CONV2D_ADD": _CONV_ADD,
    "POOL": (("array4d", "input"), ("ints4", "window"), ("ints4", "strides"), ("array4d", "output"),
             ("word", "mode"), ("ints4", "placement")),
    "SUMALL": (("vector", "input"), ("vector", "output"), ("float", "factor")),
    "SUM": _MATRICES, "MEAN": _MATRICES, "MAX": _MATRICES, "MIN": _MATRICES, "TRANSPOSE": _MATRICES,
    "MATRIX_COPY": (("matrix", "source"), ("matrix", "destination"), ("int", "row"), ("int", "col")),
    "ADDSCALAR": _SCALAR, "SUBSCALAR": _SCALAR, "MULSCALAR": _SCALAR, "DIVSCALAR": _SCALAR,
    "SQUARE": _UNARY, "VECTOR_COPY": _UNARY, "ONE_MAX": _UNARY, "ONE_MIN": _UNARY,
    "ONEMULTIPLIER": (("vector", "input"), ("element", "factor"), ("vector", "output")),
    "ARITH_BY_CONV": (("vector", "data"), ("vector", "constant"), ("ints3", "params"), ("vector", "output")),
    "BROADCAST": (("tensor", "source"), ("tensor", "destination")),
    "SLICE": (("tensor", "input"), ("tensor", "output"), ("bounds", "begin"), ("bounds", "end"), ("bounds", "step")),
    "MCU": (("word", "op_type_id"), ("int", "mcu_flag")),
    "FIRMWARE": (("int", "fw_id"),),
}
FIT_COEFFICIENTS = 36  # three segments of twelve


class _Cursor:
    """The words of one command (or record), taken in order; taking past its end is a fault."""

    def __init__(self, words, start, end, what):
        self.words, self.at, self.end, self.what = words, start, end, what

    def take(self, n):
        if n < 0 or self.at + n > self.end:
            raise ImageFault("%s: its parts run past its %d words" % (self.what, self.end - self.at + n))
        part = self.words[self.at:self.at + n]
        self.at += n
        return part

    def word(self):
        return int(self.take(1)[0])

    def int(self):
        return int(self.take(1).view("<i4")[0])

    def float(self):
        return float(self.take(1).view("<f4")[0])

    def ints(self, n):
        return [int(v) for v in self.take(n).view("<i4")]

    def elements(self, n):
        """n 16-bit elements, two to a word (the first in the low half), the last word padded."""
        return self.take((n + 1) // 2).view("<u2")[:n].copy()


def _operand(kind, c, fields):
    if kind == "vector":
        return {"addr_type": c.word(), "offset": c.int(), "length": c.word()}
    if kind == "matrix":
        return {"addr_type": c.word(), "offset": c.int(), "row": c.int(), "col": c.int()}
    if kind == "array4d":
        return {"addr_type": c.word(), "offset": c.int(), "dims": c.ints(4)}
    if kind == "tensor":
        addr_type, offset, dim = c.word(), c.int(), c.int()
        if not 0 <= dim <= 16:
            raise ImageFault("%s: a tensor of rank %d" % (c.what, dim))
        return {"addr_type": addr_type, "offset": offset, "shape": c.ints(dim)}
    if kind == "fit":
        type_id, index, rank = c.int(), c.float(), c.int()
        span = np.array([w & 0xFFFF for w in c.take(4)], np.uint16)
        if not 0 <= rank <= FIT_COEFFICIENTS // 3:
            raise ImageFault("%s: a fit of rank %d" % (c.what, rank))
        return {"type_id": type_id, "index": index, "rank": rank, "span": span,
                "p_value": c.take(FIT_COEFFICIENTS).view("<f4").copy()}
    if kind == "bounds":  # one per dimension of the input tensor
        return c.ints(len(fields["input"]["shape"]))
    if kind == "ints4":
        return c.ints(4)
    if kind == "ints3":
        return c.ints(3)
    if kind == "element":
        return c.word() & 0xFFFF
    return {"word": c.word, "int": c.int, "float": c.float}[kind]()


def _count(dims, zero_as_one=False):
    n = 1
    for d in dims:
        if d < 0:
            raise ImageFault("a negative extent %d" % d)
        n *= (d or 1) if zero_as_one else d
    return n


def _inline(name, fields, c):
    """The data that travels behind the fields: a product's weights (where they travel) and
    batch flags (a byte per row of its input, four to a word), a convolution's weights and
    addend."""
    data = {}
    if name in ("MATMUL", "MATMUL_ADD"):
        weight = fields["weight"]
        if weight["addr_type"] == NPU_AREA:
            data["weight"] = c.elements(_count([weight["row"], weight["col"]]))
        if fields["flags"] not in (0, 1):
            raise ImageFault("%s: a batch-flags word %d" % (c.what, fields["flags"]))
        if fields["flags"]:
            rows = fields["input"]["row"]
            data["flags"] = c.take((rows + 3) // 4).view(np.uint8)[:rows].copy()
    elif name.startswith(("CONV2D", "DEPTHWISE_CONV2D")):
        data["weights"] = c.elements(_count(fields["weights"]["dims"]))
        if "addend" in fields:
            data["addend"] = c.elements(_count(fields["addend"]["dims"], zero_as_one=True))
    return data


def _words(content, what):
    content = bytes(content)
    if len(content) % 4:
        raise ImageFault("the %s hold %d bytes, not whole words" % (what, len(content)))
    return np.frombuffer(content, dtype="<u4")


def decode_commands(content):
    """The commands of the NPU area in area order. Word 0 of each is its header (bits 0-23
    the word count, header and next word included; bits 24-29 the kind; bit 31 the append
    flag; bit 30 never set), word 1 the next command's byte offset (-1 for none); zero words
    between commands are space no command took."""
    words = _words(content, "commands")
    commands, at = [], 0
    while at < len(words):
        header = int(words[at])
        if header == 0:
            at += 1
            continue
        count, code, append = header & 0xFFFFFF, (header >> 24) & 0x3F, header >> 31
        what = "the command at byte %d" % (4 * at)
        if code not in KINDS or header & 0x40000000:
            raise ImageFault("%s: header 0x%08x names no command kind" % (what, header))
        name = KINDS[code]
        if count < 2 or at + count > len(words):
            raise ImageFault("%s (%s): a word count of %d where %d words are left" % (what, name, count,
                                                                                    len(words) - at))
        c = _Cursor(words, at + 2, at + count, "%s (%s)" % (what, name))
        fields = {}
        for kind, field in FIELDS[name]:
            fields[field] = _operand(kind, c, fields)
        data = _inline(name, fields, c)
        if name == "FIRMWARE":
            block = FIRMWARE_BLOCKS.get(fields["fw_id"], PRIVATE_FIRMWARE_WORDS)
            if count != block:
                raise ImageFault("%s: a firmware block of %d words, not %d" % (what, count, block))
        elif c.at != c.end:
            raise ImageFault("%s: %d of its %d words are no part of it" % (c.what, c.end - c.at, count))
        if name == "POOL" and fields["mode"] not in POOL_MODES:
            raise ImageFault("%s: pooling mode %d" % (c.what, fields["mode"]))
        if name == "MACLAURIN" and fields["use_limit"] not in (0, 1):
            raise ImageFault("%s: use_limit %d" % (c.what, fields["use_limit"]))
        commands.append({"offset": 4 * at, "kind": name, "append": append, "words": count,
                         "next": int(words[at + 1:at + 2].view("<i4")[0]), "fields": fields, "data": data})
        at += count
    return commands


RECORD_HEAD = ("op_id", "op_type_id", "input_ops_num", "output_addr", "dim_num", "attr_size", "cmd_addr", "addr_type")
SIGNED = ("op_id", "op_type_id", "input_ops_num", "dim_num")


def decode_records(content):
    """The operator records in writing order: (word count, op_id, op_type_id, input_ops_num,
    output_addr, dim_num, attr_size in bytes, cmd_addr, addr_type, the input ids, one
    vacancy slot per input, the shape, the attribute words), filling their word count."""
    words = _words(content, "operator records")
    records, at = [], 0
    while at < len(words):
        count = int(words[at])
        what = "the operator record at byte %d" % (4 * at)
        if count < 1 + len(RECORD_HEAD) or at + count > len(words):
            raise ImageFault("%s: a word count of %d where %d words are left" % (what, count, len(words) - at))
        c = _Cursor(words, at + 1, at + count, what)
        record = {"offset": 4 * at}
        for name in RECORD_HEAD:
            record[name] = c.int() if name in SIGNED else c.word()
        n = record["input_ops_num"]
        if n < 0 or record["dim_num"] < 0 or record["attr_size"] % 4:
            raise ImageFault("%s: %d inputs, rank %d, %d attribute bytes" % (what, n, record["dim_num"],
                                                                               record["attr_size"]))
        record["input_ops_id"] = c.ints(n)
        record["inputs"] = c.ints(n)
        record["shape"] = c.ints(record["dim_num"])
        record["attr"] = [int(v) for v in c.take(record["attr_size"] // 4)]
        if c.at != c.end:
            raise ImageFault("%s: %d of its %d words are no part of it" % (what, c.end - c.at, count))
        records.append(record)
        at += count
    return records


def decode_data(content):
    """The initial data: entries of (address type, byte offset, element count, the 16-bit
    elements two to a word)."""
    words = _words(content, "initial data")
    entries, at = [], 0
    while at < len(words):
        if at + 3 > len(words):
            raise ImageFault("the initial data entry at byte %d is cut short" % (4 * at))
        addr_type, offset, length = int(words[at]), int(words[at + 1:at + 2].view("<i4")[0]), int(words[at + 2])
        c = _Cursor(words, at + 3, len(words), "the initial data entry at byte %d" % (4 * at))
        entries.append({"addr_type": addr_type, "offset": offset, "values": c.elements(length)})
        at = c.at
    return entries
