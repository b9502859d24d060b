"""Unpacking op-command words by a class's field table, for the command tests."""

import struct

import npu_compiler.d180.instr_gen as ig


def unpack(table, words, ins_num=17):
    """One dict {field: value} per command of `words`, read through `table`."""
    out = []
    for at in range(0, len(words), ins_num):
        cmd = words[at:at + ins_num]
        out.append({name: (cmd[word] >> begin) & ((1 << (end + 1 - begin)) - 1)
                    for name, (word, (end, begin)) in table.items()})
    return out


def uncovered_bits_zero(table, words, ins_num=17):
    """True when every bit that no field of `table` covers is 0 in every command."""
    covered = [0] * ins_num
    for word, (end, begin) in table.values():
        covered[word] |= ((1 << (end + 1 - begin)) - 1) << begin
    return all(w & ~covered[i % ins_num] & 0xFFFFFFFF == 0 for i, w in enumerate(words))


def f32(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def f16(x):
    return ig.float32_to_float16(x)


def counted(kind, attrs):
    """The traffic record gen_op_cmd counts the request's commands into."""
    record = {"read": {}, "write": {}}
    ig.gen_op_cmd(kind, attrs, traffic=record)
    return record
