"""The operators' hooks read the settings of their compile (the compile context the driver
fills once per compile, lowering/compile_context.hpp; the first generation's compile
settings, firstgen/native_cmdlib/compile_settings.hpp), never Config or the command generator's
module constants: a scan of the operator families' sources."""
import pathlib
import re

import pytest

CPP = pathlib.Path(__file__).resolve().parent.parent / "cpp"
# The operator families of each front end, and the first generation's groups and native
# configuration record; the files that only register the module's host names (and install
# the reader a step called outside a compile uses) are left out.
FAMILIES = {
    "tensorflow/graphdef_layers": ("module.cpp", "bind_module_names.cpp", "bind_module_names.hpp"),
    "torch/torch_layers": ("module.cpp", "bind_module_names.cpp", "bind_module_names.hpp"),
    "firstgen/ops": ("module.cpp",),
    "firstgen/group": ("module.cpp",),
    "firstgen/native_cmdlib": ("module.cpp", "bind_cmd_para_settings.hpp", "bind_compile_settings.hpp"),
}
GENERATOR_CONSTANTS = ("UNIT", "ROW_UNIT", "COL_UNIT_16BIT", "COL_UNIT_8BIT", "TRANS_ROW_UNIT_16BIT",
                       "TRANS_ROW_UNIT_8BIT", "TRANS_COL_UNIT", "MAC_NUM")
SETTINGS_READS = [
    re.compile(r"\bConfig\b"),
    re.compile(r"\bconfig(_attr|_object)?\s*\("),
    re.compile(r'"(npu_compiler\.\w+\.)?instr_gen"'),
    re.compile(r'attr\("(%s)"\)' % "|".join(GENERATOR_CONSTANTS)),
]
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
# A string literal, read from its opening quote; one with a blank in it is a message, which
# may name a setting, where a name looked up has none.
LITERAL = re.compile(r'"(?:[^"\\\n]|\\.)*"')


def without_messages(code):
    return LITERAL.sub(lambda m: '""' if re.search(r"\s", m.group()) else m.group(), code)


def settings_reads(text):
    """The lines of C++ source `text` (comments and messages aside) that read a host setting."""
    code = without_messages(COMMENT.sub("", text))
    return [line.strip() for line in code.splitlines() if any(p.search(line) for p in SETTINGS_READS)]


def family_sources():
    for folder, skipped in FAMILIES.items():
        for source in sorted((CPP / folder).glob("*.[ch]pp")):
            if source.name not in skipped:
                yield source


@pytest.mark.parametrize("text, found", [
    ('auto c = module_name("Config").attr("FLOAT_SIZE");', True),
    ('py::bool_(config_attr("DATA_COMPRESS_ENABLE"))', True),
    ('import("npu_compiler.d180.instr_gen").attr("MAC_NUM")', True),
    ('module_name("instr_gen").attr("prune")(values, ratio);', True),
    ('to_int(g.attr("ROW_UNIT"), "ROW_UNIT")', True),
    ('#include "commands/instr_gen/weight_layout.hpp"', False),  # the generator's core, plain C++
    ('def_pending_function<7>(m, "get_arith_instr_gen", {})', False),
    ('const auto s = lower::hook_settings(*this);  // not Config: the compile\'s', False),
    ('to_int(config().attr("SPACE_OPTIMIZATION"), "SPACE_OPTIMIZATION")', True),
    ('py::str(config ().attr("NPU_UNIT"))', True),
    ('fail("[ERROR] Config.CTYPES_FLOAT must be ctypes.c_uint16 or ctypes.c_float");', False),
    ('fail("[BUG] " + node + " needs \\"Config\\" codes"); read("Config")', True),
    ('if (step_settings().npu64()) configure(op);', False),
])
def test_the_scan_tells_a_settings_read(text, found):
    assert bool(settings_reads(text)) == found


def test_no_hook_reads_config_or_the_generator_constants():
    sources = list(family_sources())
    # The scan reads the families: the hooks that write commands reach the compile's settings.
    assert any("hook_context" in s.read_text() for s in sources if s.name == "conv.cpp")
    assert any("parts_of(*this).settings()" in s.read_text() for s in sources if s.name == "slice.cpp")
    assert any("step_settings()" in s.read_text() for s in sources if s.name == "bind_group.cpp")
    assert any("running_compile()" in s.read_text() for s in sources if s.name == "bind_cmd_para.cpp")
    reads = {str(s.relative_to(CPP)): settings_reads(s.read_text()) for s in sources}
    assert {name: lines for name, lines in reads.items() if lines} == {}
