"""Stands in for the native command library's own image tools: decodes the three
sections that the library stand-in writes (commands, operator records, initial data).

    python -m npu_compiler.platform.native_image DIR

prints the sections of the image in DIR, written there under `FILE_NAMES`. The
format is the one of `cpp/platform/native_cmdlib/image_format.hpp` (see
docs/architecture/native-cmdlib.md).
"""

import os
import sys

import numpy as np

# The files of one image, in the order tessel_cmd_init takes them.
FILE_NAMES = ("cmd.bin", "ops.bin", "data.bin")

KINDS = {
    1: "MATMUL", 2: "MATMUL_ADD", 3: "ADD", 4: "SUB", 5: "MUL", 6: "MACLAURIN", 7: "CONV2D", 8: "CONV2D_ADD",
    9: "DEPTHWISE_CONV2D", 10: "DEPTHWISE_CONV2D_ADD", 11: "POOL", 12: "SUMALL", 13: "SUM", 14: "MEAN",
    15: "MAX", 16: "MIN", 17: "MATRIX_COPY", 18: "ADDSCALAR", 19: "SUBSCALAR", 20: "SQUARE", 21: "MULSCALAR",
    22: "DIVSCALAR", 23: "VECTOR_COPY", 24: "ONE_MAX", 25: "ONE_MIN", 26: "TRANSPOSE", 27: "ONEMULTIPLIER",
    28: "ARITH_BY_CONV", 29: "BROADCAST", 30: "SLICE", 31: "MCU", 32: "FIRMWARE",
}

ADDRESS_TYPES = {0: "MCU", 1: "CPU_COMMON", 2: "NPU", 3: "CPU_IN", 4: "CPU_OUT", 9: "CPU_SEC_AXI"}

NPU_ADDR = 2
_MATMUL = [("matrix", "input"), ("matrix", "weight"), ("matrix", "output"), ("int", "flags"), ("int", "compress")]
_MATMUL_ADD = _MATMUL[:2] + [("matrix", "addend")] + _MATMUL[2:]
_BINARY = [("vector", "a"), ("vector", "b"), ("vector", "output")]
_UNARY = [("vector", "source"), ("vector", "destination")]
_SCALAR = [("vector", "source"), ("float", "scalar"), ("vector", "destination")]
_REDUCE = [("matrix", "input"), ("matrix", "output")]
_CONV = [("array4d", "input"), ("array4d", "weights"), ("ints4", "strides"), ("array4d", "output")]
_CONV_ADD = _CONV[:3] + [("array4d", "addend")] + _CONV[3:]

# The fields of each kind after its header and next words, in call order.
SCHEMAS = {
    "MATMUL": _MATMUL, "MATMUL_ADD": _MATMUL_ADD, "ADD": _BINARY, "SUB": _BINARY, "MUL": _BINARY,
    "MACLAURIN": [("vector", "input"), ("fit", "para"), ("vector", "output"), ("int", "use_limit")],
    "CONV2D": _CONV, "CONV2D_ADD": _CONV_ADD, "DEPTHWISE_CONV2D": _CONV, "DEPTHWISE_CONV2D_ADD": _CONV_ADD,
    "POOL": [("array4d", "input"), ("ints4", "window"), ("ints4", "strides"), ("array4d", "output"),
             ("word", "mode"), ("ints4", "placement")],
    "SUMALL": [("vector", "input"), ("vector", "output"), ("float", "factor")],
    "SUM": _REDUCE, "MEAN": _REDUCE, "MAX": _REDUCE, "MIN": _REDUCE,
    "MATRIX_COPY": [("matrix", "source"), ("matrix", "destination"), ("int", "row"), ("int", "col")],
    "ADDSCALAR": _SCALAR, "SUBSCALAR": _SCALAR, "MULSCALAR": _SCALAR, "DIVSCALAR": _SCALAR,
    "SQUARE": _UNARY, "VECTOR_COPY": _UNARY, "ONE_MAX": _UNARY, "ONE_MIN": _UNARY,
    "TRANSPOSE": _REDUCE,
    "ONEMULTIPLIER": [("vector", "input"), ("element", "factor"), ("vector", "output")],
    "ARITH_BY_CONV": [("vector", "data"), ("vector", "constant"), ("ints3", "params"), ("vector", "output")],
    "BROADCAST": [("tensor", "source"), ("tensor", "destination")],
    "SLICE": [("tensor", "input"), ("tensor", "output"), ("bounds", "begin"), ("bounds", "end"), ("bounds", "step")],
    "MCU": [("word", "op_type_id"), ("int", "mcu_flag")],
    "FIRMWARE": [("int", "fw_id")],
}


class ImageError(ValueError):
    """A section that does not decode."""


class _Words:
    def __init__(self, words, start, end):
        self.words, self.pos, self.end = words, start, end

    def take(self, n=1):
        if self.pos + n > self.end:
            raise ImageError("a command's fields run past its word count at word %d" % self.pos)
        out = self.words[self.pos:self.pos + n]
        self.pos += n
        return out

    def int(self):
        return int(self.take(1).view(np.int32)[0])

    def word(self):
        return int(self.take(1)[0])

    def float(self):
        return float(self.take(1).view(np.float32)[0])

    def ints(self, n):
        return [int(v) for v in self.take(n).view(np.int32)]

    def elements(self, count):
        """`count` 16-bit elements, two to a word."""
        return self.take((count + 1) // 2).view(np.uint16)[:count].copy()


def _field(kind, r, fields):
    if kind == "vector":
        addr_type, offset, length = r.word(), r.int(), r.word()
        return {"addr_type": addr_type, "offset": offset, "length": length}
    if kind == "matrix":
        addr_type, offset, row, col = r.word(), r.int(), r.int(), r.int()
        return {"addr_type": addr_type, "offset": offset, "row": row, "col": col}
    if kind == "array4d":
        addr_type, offset = r.word(), r.int()
        return {"addr_type": addr_type, "offset": offset, "dims": r.ints(4)}
    if kind == "tensor":
        addr_type, offset, dim = r.word(), r.int(), r.int()
        return {"addr_type": addr_type, "offset": offset, "shape": r.ints(dim)}
    if kind == "fit":
        type_id, index, rank = r.int(), r.float(), r.int()
        span = [v & 0xFFFF for v in r.ints(4)]
        return {"type_id": type_id, "index": index, "rank": rank, "span": np.array(span, np.uint16),
                "p_value": r.take(36).view(np.float32).copy()}
    if kind == "bounds":
        return r.ints(len(fields["input"]["shape"]))
    if kind == "ints4":
        return r.ints(4)
    if kind == "ints3":
        return r.ints(3)
    if kind == "element":
        return r.word() & 0xFFFF
    return {"int": r.int, "word": r.word, "float": r.float}[kind]()


def _addend_count(dims):
    count = 1
    for d in dims:
        count *= d if d else 1
    return count


def _inline_data(name, fields, r):
    """The values that travel after the fields: weights, addends, batch flags."""
    data = {}
    if name in ("MATMUL", "MATMUL_ADD"):
        w = fields["weight"]
        if w["addr_type"] == NPU_ADDR:
            data["weight"] = r.elements(w["row"] * w["col"])
        if fields["flags"]:
            rows = fields["input"]["row"]
            data["flags"] = r.take((rows + 3) // 4).view(np.uint8)[:rows].copy()
    elif name.startswith(("CONV2D", "DEPTHWISE_CONV2D")):
        data["weights"] = r.elements(int(np.prod(fields["weights"]["dims"])))
        if "addend" in fields:
            data["addend"] = r.elements(_addend_count(fields["addend"]["dims"]))
    return data


def decode_commands(content):
    """The commands of an NPU area, in area order, as dicts: offset, kind, append, next,
    words, fields and inline data. Zero words between commands are gaps."""
    words = np.frombuffer(bytes(content), dtype="<u4")
    commands, pos = [], 0
    while pos < len(words):
        header = int(words[pos])
        if header == 0:
            pos += 1
            continue
        count, code, append = header & 0xFFFFFF, (header >> 24) & 0x3F, header >> 31
        if code not in KINDS or count < 2 or pos + count > len(words):
            raise ImageError("no command at byte %d (header 0x%08x)" % (4 * pos, header))
        name = KINDS[code]
        r = _Words(words, pos + 2, pos + count)
        fields = {}
        for kind, field in SCHEMAS[name]:
            fields[field] = _field(kind, r, fields)
        commands.append({"offset": 4 * pos, "kind": name, "append": append, "words": count,
                         "next": int(words[pos + 1].view(np.int32)), "fields": fields,
                         "data": _inline_data(name, fields, r)})
        pos += count
    return commands


def decode_records(content):
    """The operator records, as dicts in writing order; `inputs` are the vacancy slots
    (-1 until filled with the input's record offset)."""
    words = np.frombuffer(bytes(content), dtype="<u4")
    records, pos = [], 0
    while pos < len(words):
        count = int(words[pos])
        if count < 9 or pos + count > len(words):
            raise ImageError("no operator record at byte %d" % (4 * pos))
        r = _Words(words, pos + 1, pos + count)
        record = {"offset": 4 * pos}
        for name in ("op_id", "op_type_id", "input_ops_num", "output_addr", "dim_num", "attr_size", "cmd_addr",
                     "addr_type"):
            record[name] = r.int() if name in ("op_id", "op_type_id", "input_ops_num", "dim_num") else r.word()
        n = record["input_ops_num"]
        record["input_ops_id"] = r.ints(n)
        record["inputs"] = r.ints(n)
        record["shape"] = r.ints(record["dim_num"])
        record["attr"] = [int(v) for v in r.take(record["attr_size"] // 4)]
        records.append(record)
        pos += count
    return records


def decode_data(content):
    """The initial data entries: address type, byte offset and the 16-bit values."""
    words = np.frombuffer(bytes(content), dtype="<u4")
    entries, pos = [], 0
    while pos < len(words):
        if pos + 3 > len(words):
            raise ImageError("a data entry is cut short at byte %d" % (4 * pos))
        addr_type, offset, length = int(words[pos]), int(words[pos + 1].view(np.int32)), int(words[pos + 2])
        r = _Words(words, pos + 3, len(words))
        values = r.elements(length)
        entries.append({"addr_type": addr_type, "offset": offset, "values": values})
        pos = r.pos
    return entries


def read_image(directory):
    """The three decoded sections of the image in `directory`."""
    sections = []
    for name in FILE_NAMES:
        with open(os.path.join(directory, name), "rb") as f:
            sections.append(f.read())
    return decode_commands(sections[0]), decode_records(sections[1]), decode_data(sections[2])


def _operand(value):
    if isinstance(value, dict) and "addr_type" in value:
        extents = [value[k] for k in ("length", "row", "col") if k in value] or value.get("dims") \
            or value.get("shape", [])
        return "%s@%d%s" % (ADDRESS_TYPES.get(value["addr_type"], value["addr_type"]), value["offset"],
                            list(extents))
    if isinstance(value, dict):
        return "fit(type %d, index %g, rank %d)" % (value["type_id"], value["index"], value["rank"])
    return str(value)


def format_image(commands, records, data):
    lines = ["commands: %d" % len(commands)]
    for c in commands:
        lines.append("  %6d %-20s append %d next %d  %s%s" % (
            c["offset"], c["kind"], c["append"], c["next"],
            " ".join("%s=%s" % (k, _operand(v)) for k, v in c["fields"].items()),
            "".join(" +%s[%d]" % (k, len(v)) for k, v in c["data"].items())))
    lines.append("records: %d" % len(records))
    for r in records:
        lines.append("  %6d op %d type %d inputs %s slots %s shape %s attr %s cmd_addr %d %s@%d" % (
            r["offset"], r["op_id"], r["op_type_id"], r["input_ops_id"], r["inputs"], r["shape"], r["attr"],
            r["cmd_addr"], ADDRESS_TYPES.get(r["addr_type"], r["addr_type"]), r["output_addr"]))
    lines.append("initial data: %d" % len(data))
    for d in data:
        lines.append("  %s@%d: %d values %s" % (ADDRESS_TYPES.get(d["addr_type"], d["addr_type"]), d["offset"],
                                                len(d["values"]), " ".join("%04x" % v for v in d["values"][:8])))
    return "\n".join(lines)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 1:
        print("usage: python -m npu_compiler.platform.native_image DIR", file=sys.stderr)
        return 2
    try:
        print(format_image(*read_image(argv[0])))
    except (OSError, ImageError) as e:
        print("[ERROR] %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
