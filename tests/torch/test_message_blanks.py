"""The PyTorch path's messages keep one blank between words: no text of its sources (string
literals, adjacent ones joined as the compiler joins them, and blank strings built by
count) carries a run of blanks inside a line."""
import os
import re

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The sources whose texts the PyTorch path prints: its front end, optimiser, drawing and
# driver, its folds, and the host helpers of the package.
SOURCES = ["cpp/torch", "cpp/fusion/torch_folds", "npu_compiler/platform/torch_utils.py"]

# Texts that are no message: the operator table's listings of the calls each operator
# stands for, and two class docstrings as the operator classes carry them.
NOT_MESSAGES = [
    ("cpp/torch/torch_layers/op_tables.cpp", re.compile(r"^1\. torch\.")),
    ("cpp/torch/torch_layers/bind_ops_batch_norm.cpp", re.compile(r"^ +NPU TempBatchNorm ")),
    ("cpp/torch/torch_layers/bind_ops_slice.cpp", re.compile(r"^ +NPU TempSlice ")),
]

C_LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
PY_LITERAL = re.compile(r'(?<![\w"\'])[rbf]?("""|\'\'\'|"|\')(.*?)(?<!\\)\1', re.S)
# a blank string built by count: std::string(20, ' ') in C++, " " * 20 in Python
BUILT_BLANKS = re.compile(r"std::string\w*\s*\(\s*([2-9]|\d\d+)\s*,\s*' '\s*\)|\w+\s*\(\s*([2-9]|\d\d+)\s*,\s*' '\s*\)|"
                          r"[\"'] [\"']\s*\*\s*([2-9]|\d\d+)")
# the indentation of the lines after the first of a restriction listing ("\n" + blanks)
BUILT_INDENTS = [("cpp/torch/torch_layers/conv_checks.cpp", "kTwelve(12, ' ')")]


def source_files():
    for entry in SOURCES:
        path = os.path.join(ROOT, entry)
        if os.path.isfile(path):
            yield entry
            continue
        for folder, _, names in os.walk(path):
            for name in sorted(names):
                if name.endswith((".cpp", ".hpp", ".py")):
                    yield os.path.relpath(os.path.join(folder, name), ROOT)


def c_texts(source):
    """(line, text) of each literal, adjacent literals joined."""
    code = re.sub(r"//[^\n]*", lambda m: " " * len(m.group(0)) if m.group(0).count('"') % 2 == 0 else m.group(0), source)
    texts, end = [], None
    for m in C_LITERAL.finditer(code):
        if end is not None and not code[end:m.start()].strip():
            texts[-1] = (texts[-1][0], texts[-1][1] + m.group(1))
        else:
            texts.append((code.count("\n", 0, m.start()) + 1, m.group(1)))
        end = m.end()
    return texts


def py_texts(source):
    return [(source.count("\n", 0, m.start()) + 1, m.group(2)) for m in PY_LITERAL.finditer(source)
            if m.group(1) in ('"', "'")]  # docstrings and long texts are no one-line message


def runs_inside_lines(text):
    """The runs of two blanks or more that stand between two characters of one line."""
    found = []
    for line in re.split(r"\\n|\n", text):
        stripped = line.lstrip(" ")
        if re.search(r"\S {2,}\S", stripped):
            found.append(line)
    return found


def findings(relative):
    with open(os.path.join(ROOT, relative), encoding="utf-8") as f:
        source = f.read()
    texts = py_texts(source) if relative.endswith(".py") else c_texts(source)
    out = []
    for line, text in texts:
        if any(relative == path and pattern.search(text) for path, pattern in NOT_MESSAGES):
            continue
        # a literal that continues an earlier one on a new source line starts with its run
        if runs_inside_lines(text) or (re.match(r" {2,}\S", text) and not relative.endswith(".py")):
            out.append("%s:%d: %r" % (relative, line, text[:100]))
    for m in BUILT_BLANKS.finditer(source):
        if (relative, m.group(0)) in BUILT_INDENTS:
            continue
        out.append("%s:%d: %s" % (relative, source.count("\n", 0, m.start()) + 1, m.group(0)))
    return out


def test_the_walk_reads_the_path_s_sources():
    files = list(source_files())
    assert len(files) > 50 and "cpp/torch/torch_layers/matmul_hooks.cpp" in files
    # the walk sees a message's text, continued literals joined
    texts = [t for _, t in c_texts(open(os.path.join(ROOT, "cpp/torch/torch_layers/permute_axes.cpp")).read())]
    assert any("LayoutRelate, the input dimensions of the layout permute operator must be 3 or 4!" in t for t in texts)


@pytest.mark.parametrize("text, runs", [
    ('"a,                    b"', True),
    ('"a," "                    b"', True),
    ('"lines\\n            indented"', False),
    ('"one blank, each"', False),
])
def test_what_counts_as_a_run(text, runs):
    ((_, joined),) = c_texts(text)
    assert bool(runs_inside_lines(joined) or re.match(r" {2,}\S", joined)) is runs


def test_built_blank_strings_are_found():
    assert BUILT_BLANKS.search("x + std::string(20, ' ') + y") and BUILT_BLANKS.search('" " * 16')
    assert not BUILT_BLANKS.search("std::string(1, ' ')")


def test_no_message_of_the_pytorch_path_holds_a_run_of_blanks():
    found = [f for relative in source_files() for f in findings(relative)]
    assert found == []
