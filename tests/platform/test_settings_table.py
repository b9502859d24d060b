"""The table of settings is the one list of settings: Config holds its rows and nothing
else, every setting the compiler's code reads has its row, and each row's kind, limits
and scope are of the forms the settings reader and the compiles read."""
import pathlib
import re

import pytest

from npu_compiler.platform.config import Config
from npu_compiler.platform.settings_table import BY_NAME, COMPILES, FRONT_ENDS, SETTINGS, TARGETS

ROOT = pathlib.Path(__file__).resolve().parents[2]
# Config's one upper-case attribute that is no setting: the ctypes type of the fp16
# buffers handed to native code (a class, which no settings file can name).
NOT_SETTINGS = {"CTYPES_FLOAT"}
# How the code reads a setting: C++ through the host's Config object (`config.attr`,
# `cfg.attr`, `config().attr`, the drivers' `setting(...)` and `config_attr(...)`
# readers, `getattr(settings, ...)`), Python through Config or a config object.
CPP_READS = re.compile(r'(?:\b(?:config|cfg|settings)(?:\(\))?\.attr|\bsetting|\bconfig_attr|\bconfig_value'
                       r'|\bwhole|\btruthy_setting|\bgetattr\(\s*(?:settings|config|cfg)\w*,)\s*\(?\s*'
                       r'"([A-Z][A-Z0-9_]+)"')
PY_READS = re.compile(r'\b(?:Config|config)\.([A-Z][A-Z0-9_]+)\b|getattr\((?:Config|config), "([A-Z][A-Z0-9_]+)"')


def code_reads():
    """{setting name: first file that reads it} over the compiler's C++ and Python sources."""
    found = {}
    for path in sorted((ROOT / "cpp").rglob("*.[ch]pp")):
        for name in CPP_READS.findall(path.read_text(errors="replace")):
            found.setdefault(name, path.relative_to(ROOT))
    for path in sorted((ROOT / "npu_compiler").rglob("*.py")):
        for match in PY_READS.findall(path.read_text(errors="replace")):
            found.setdefault(match[0] or match[1], path.relative_to(ROOT))
    return found


def test_config_holds_the_rows_of_the_table_and_nothing_else():
    names = {n for n in vars(Config) if n.isupper() and not n.startswith("_")}
    assert names - NOT_SETTINGS == set(BY_NAME)
    assert len(BY_NAME) == len(SETTINGS)


def test_every_setting_the_code_reads_has_its_row():
    found = code_reads()
    # the scan finds the readers: the settings read in each layer are among its finds
    for name in ("FP32_IN_OPS", "SPLIT_CMD", "OP_FP16_UNIT_CHANNEL", "SECURE_ENABLE", "CHANNEL_LAST_INPUTS",
                 "DUMP_OPS_TIME", "MEAN_SHRINK_OPS", "VERBOSE", "SORTED_INPUT_OPS"):
        assert name in found, name
    unknown = {name: str(path) for name, path in found.items() if name not in BY_NAME and name not in NOT_SETTINGS}
    assert unknown == {}


@pytest.mark.parametrize("row", SETTINGS, ids=[s.name for s in SETTINGS])
def test_each_row_is_of_the_forms_its_readers_read(row):
    assert set(row.targets) <= set(TARGETS) and set(row.front_ends) <= set(FRONT_ENDS)
    assert set(row.refused) <= set(COMPILES)
    assert row.effect in ("image", "report", "limit", "model", "derived")
    if row.kind == "count":
        low, high = row.limits
        assert isinstance(row.default, int) and low <= row.default <= high
    elif row.kind == "choice":
        assert row.default in row.limits
    elif row.kind == "switch":
        assert row.default in (False, True, None) and row.limits is None
    elif row.kind in ("names", "table"):
        assert row.entries in ("input", "output", "node", "weight", "operator") and not row.default
    else:
        assert row.kind in ("text", "path", "derived") and row.limits is None
    assert (row.kind == "derived") == (row.effect == "derived")
