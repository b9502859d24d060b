"""The README's table of what compiles is the one the compiler's own tables give."""
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import what_compiles  # noqa: E402

REGENERATE = "PYTHONPATH=$PWD python tools/what_compiles.py --write"


def readme_table():
    table = what_compiles.readme_section()
    assert table is not None, "README.md has lost the markers of its table of what compiles"
    return table


def test_the_readme_table_equals_the_compilers_tables():
    assert readme_table() == what_compiles.table(), (
        "README.md's table of what compiles differs from the compiler's tables (a node kind or operation type was "
        "added or built): run `%s` in the source root and commit README.md" % REGENERATE)


def cells(row):
    return [cell.strip() for cell in row.strip("|").split(" | ")]


def test_a_pending_type_or_kind_is_never_listed_as_compiling():
    import npu_compiler.v150.torch_layers as tl
    from npu_compiler.d100 import ops
    tensorflow, first_generation, torch = [cells(row) for row in what_compiles.table()[2:]]
    # types only the compiler creates (the output copy, the fused forms) are no model's
    assert "`Conv2D`" in tensorflow[2] and "`Copy`" not in tensorflow[2] and "`Conv2DBiasAdd`" not in tensorflow[2]
    for kind in tl._UNBUILT_NODE_KINDS:
        assert "`%s`" % kind in torch[3] and "`%s`" % kind not in torch[2]
    assert "`prim::Constant`" in torch[2]  # read by the driver itself, in no table
    built = set(ops.BUILT_OP_TYPES)
    for name in first_generation[3].split(", "):
        assert name.strip("`") not in built


def test_write_puts_the_table_between_the_markers(tmp_path):
    text = "# t\n\n%s\nstale\n%s\nafter\n" % (what_compiles.BEGIN, what_compiles.END)
    assert what_compiles.replaced(text, ["| a |", "| b |"]) == (
        "# t\n\n%s\n| a |\n| b |\n%s\nafter\n" % (what_compiles.BEGIN, what_compiles.END))
    # the package this test imports: the source tree built in place, or an installed one
    import npu_compiler
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(npu_compiler.__file__)))
    printed = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "what_compiles.py")], capture_output=True,
                             text=True, env=dict(os.environ, PYTHONPATH=package_root), cwd=tmp_path, timeout=120,
                             check=True)
    assert printed.stdout.splitlines() == what_compiles.table()
