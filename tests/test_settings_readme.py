"""The README's table of settings is the one the settings table gives, and its prose says
what the table says of the settings it names."""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import settings_readme  # noqa: E402

REGENERATE = "PYTHONPATH=$PWD python tools/settings_readme.py --write"


def readme_text():
    with open(settings_readme.what_compiles.README, encoding="utf-8") as f:
        return f.read()


def readme_table():
    table = settings_readme.what_compiles.readme_section(settings_readme.BEGIN, settings_readme.END)
    assert table is not None, "README.md has lost the markers of its table of settings"
    return table


def test_the_readme_table_of_settings_is_the_settings_table():
    assert readme_table() == settings_readme.table(), (
        "README.md's table of settings differs from npu_compiler/platform/settings_table.py: run `%s` in the source "
        "root and commit README.md" % REGENERATE)


def test_the_table_names_each_compile_that_reads_or_refuses_a_setting():
    rows = {line.split(" | ")[0].strip("| `"): line.split(" | ") for line in readme_table()[2:]}
    assert rows["FP32_IN_OPS"][3:5] == ["v120", "d180, d100"]  # d180 takes no FP32_IN_OPS
    assert rows["NPU_UNIT"][3:5] == ["d100", "v120, d180, PyTorch"]
    assert rows["CHANNEL_LAST_INPUTS"][3:5] == ["PyTorch", "none"]
    assert rows["SECURE_ENABLE"][3:5] == ["none", "d100"]
    assert len(rows) == len(settings_readme.table()) - 2


def test_the_readme_says_d180_refuses_fp32_inputs():
    text = " ".join(readme_text().split())
    assert "an input listed in `FP32_IN_OPS` is refused" in text
    assert "unless an input is listed in `FP32_IN_OPS`" not in text
