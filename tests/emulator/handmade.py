"""Images written by hand: commands built from the field tables, chained in order, and
packed with their weights into an "NPUB" binary, for checking one command kind at a time."""
import struct

import numpy as np

from emulator import fields

CMD, DATA, IN, OUT, WEIGHT, MCU = 0x20000000, 0x10000000, 0x30000000, 0x40000000, 0x60000000, 0x80000000
TYPE = {"op": 1, "mcu": 2, "time": 3, "fc": 64, "conv2d": 65, "ds_conv2d": 66, "transpose": 67, "deconv": 68}
PROC = {"active": 0, "pool": 1, "copy": 2, "fill": 2, "reduce": 3, "vector": 4, "tensor": 5, "scalar_first": 5,
        "scalar": 6, "f16_f32": 7, "f32_conversion": 7, "bn": 8}
FE_ADDR = 0xFFFFFFFE


def half_code(value):
    return int(np.array([value], np.float16).view(np.uint16)[0])


def command(table, **values):
    """The chained-form words of one command of `table` (an op table or a kind)."""
    kind = table if table in TYPE else "op"
    words = [0] * fields.lengths()[TYPE[kind]]
    if kind == "op":
        values.setdefault("proc_type", PROC[table])
    fields.put(table, words, op_type=TYPE[kind], **values)
    return words


def dense(h, w, c):
    """The block fields of a dense h x w x c region, input and output alike."""
    return dict(height=h, width=w, channel=c, in_c_stride=c, out_c_stride=c, in_wc_stride=w * c, out_wc_stride=w * c)


def chain(commands, packed=False):
    """The command section: each command's next address the one behind it, the last the
    end marker; packed, every command but the last without its next-address word."""
    out, at = [], CMD
    for i, words in enumerate(commands):
        words = list(words)
        last = i == len(commands) - 1
        if packed and not last:
            words[0] |= fields.NEXT_ADDR_MODE_BIT
            words = words[:1] + words[2:]
        else:
            words[1] = fields.END_MARKER if last else at + 4 * len(words)
        at += 4 * len(words)
        out += words
    return struct.pack(f"<{len(out)}I", *out)


def pad8(b):
    return b + bytes(-len(b) % 8)


def binary(commands, weights=b"", *, mcu=b"", packed=False, input_size=0, output_size=0, data_size=1 << 16):
    """An "NPUB" image of the commands, the weight bytes and the MCU section."""
    info = pad8(b"handmade\0")
    ops, cmd, weight = pad8(mcu), pad8(chain(commands, packed)), pad8(weights)
    ops_offset = 56 + len(info)
    cmd_offset = ops_offset + len(ops)
    header = struct.pack("<4s13I", b"NPUB", cmd_offset + len(cmd) + len(weight), 9, ops_offset, len(ops), cmd_offset,
                         len(cmd), cmd_offset + len(cmd), len(weight), 0, data_size, input_size, output_size, 0)
    return header + info + ops + cmd + weight


def f16_bytes(values):
    return np.asarray(values, np.float16).tobytes()
