"""The emulator's own tables of the image format (tools/emulator/layouts.py) are those of the
format's document (docs/architecture/command-fields.md), and the compiler writes by the same:
its command kinds, its field tables and the first generation's operator type ids. The
emulator never reads the compiler's tables, so a field the compiler moved a bit, or two ids it
exchanged, would be read otherwise by the emulator, and found here before any image."""
import os
import re
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from emulator import d100, fields, layouts  # noqa: E402

DOCUMENT = os.path.join(ROOT, "docs", "architecture", "command-fields.md")


def documented():
    """(kinds, field tables, operator type ids) as the document's tables give them."""
    kinds, tables, ops, section, owners = {}, {}, {}, None, {}
    for line in open(DOCUMENT).read().splitlines():
        if line.startswith("#"):
            found = re.match(r"### `(\w+)` \((\w+), \d+ words\)", line)
            section = found.group(1) if found else line.lstrip("# ")
            if found:
                owners[section] = found.group(2)
            continue
        cells = [c.strip() for c in line.strip("|").split("|")] if line.startswith("| ") else None
        if not cells or not cells[-1][:1].isdigit():
            continue
        if section == "Command kinds":
            kinds[cells[0]] = (int(cells[1]), int(cells[2]))
        elif section == "First-generation operator type ids":
            ops[cells[0]] = int(cells[1])
        elif section is not None and section.endswith("_CMD_LIST"):
            hi, lo = (int(b) for b in cells[2].split(":"))
            tables.setdefault(section, {})[cells[0].strip("`")] = (int(cells[1]), hi, lo)
    return kinds, tables, ops, owners


def test_the_emulators_tables_are_the_documents():
    kinds, tables, ops, owners = documented()
    assert kinds == layouts.KINDS and owners == layouts.TABLE_KINDS
    assert tables == layouts.FIELD_TABLES and len(tables) == 26
    assert [list(t) for t in tables.values()] == [list(t) for t in layouts.FIELD_TABLES.values()]  # (field order)
    assert ops == layouts.D100_OP_TYPE_IDS and len(ops) == 130


@pytest.mark.parametrize("name", sorted(layouts.FIELD_TABLES))
def test_a_field_table_is_a_layout_of_its_words(name):
    """Every field lies in the kind's words, within bits 31 to 0, and no two share a bit;
    each table opens with its header (op_type in 7:0, next_cmd_addr the whole of word 1)."""
    table = layouts.FIELD_TABLES[name]
    words = layouts.KINDS[layouts.TABLE_KINDS[name]][1]
    taken = {}
    for field, (w, hi, lo) in table.items():
        assert 0 <= lo <= hi <= 31 and w < words, (name, field)
        for bit in range(lo, hi + 1):
            assert (w, bit) not in taken, (name, field, taken[(w, bit)])
            taken[(w, bit)] = field
    assert table["op_type"] == (0, 7, 0) and table["next_cmd_addr"] == (1, 31, 0), name


def test_the_compiler_writes_by_the_formats_tables():
    import npu_compiler.d180.instr_gen as ig
    from npu_compiler.d100.ops import OptypeTable
    assert {e["name"]: (e["type_id"], e["ins_num"]) for e in ig.CmdAssist.CMD_INFO} == layouts.KINDS
    for name, table in layouts.FIELD_TABLES.items():
        owners = [getattr(ig, c) for c in dir(ig) if isinstance(getattr(getattr(ig, c), name, None), dict)]
        assert owners, name
        written = {f: (w, hi, lo) for f, (w, (hi, lo)) in getattr(owners[0], name).items()}
        assert written == table, (name, {f: (written.get(f), table.get(f)) for f in set(written) | set(table)
                                          if written.get(f) != table.get(f)})
    assert dict(OptypeTable.OPS_MAP) == layouts.D100_OP_TYPE_IDS


def test_the_emulator_reads_no_table_of_the_compiler(monkeypatch):
    """A compiler whose fc table moved a field a bit, and whose ids of two types were
    exchanged: the emulator still reads the format's own."""
    import npu_compiler.d180.instr_gen as ig
    from npu_compiler.d100.ops import OptypeTable
    moved = dict(ig.MatMulCmd.MATMUL_CMD_LIST, out_format=[7, [1, 1]])
    monkeypatch.setattr(ig.MatMulCmd, "MATMUL_CMD_LIST", moved)
    swapped = dict(OptypeTable.OPS_MAP, Add=OptypeTable.OPS_MAP["Sub"], Sub=OptypeTable.OPS_MAP["Add"])
    monkeypatch.setattr(OptypeTable, "OPS_MAP", swapped)
    words = [0] * 9
    words[7] = 0b001  # out_format 1 where the format puts it, bit 0 of word 7
    assert fields.read("fc", words)["out_format"] == 1 and fields.read("fc", words)["weight_format"] == 0
    assert fields.lengths()[64] == 9
    import inspect
    assert "OptypeTable" not in inspect.getsource(d100) and "instr_gen" not in inspect.getsource(fields)
