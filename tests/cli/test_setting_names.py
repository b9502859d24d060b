"""Every setting of node names in the settings table (kinds "names" and "table"), on every
compile that reads or refuses it, given one name the model has not: the compile ends in
one "[ERROR] " line naming the setting and the name, listing what the setting may name
(the graph's nodes, inputs or outputs, or the weights and operators the compile made),
and writes no image. The rows that choose the model and its interface (INPUT_OPS,
OUTPUT_OPS) have tests of their own (tests/cli/test_input_shapes.py, test_compile.py)."""
import pytest

from npu_compiler.platform.settings_table import COMPILES, SETTINGS, reads
from tests.cli.settings_matrix import PROBES, MODEL_ROWS, Runner, model_of, models, settings_file  # noqa: F401

MISTYPED = "no_such_name"
CELLS = [(row, kind) for row in SETTINGS if row.kind in ("names", "table") and row.name not in MODEL_ROWS
         for kind in COMPILES if reads(row, kind) or kind in row.refused]


def mistyped(row, kind):
    """The probe's value of `row` with MISTYPED among its names."""
    probe = PROBES[row.name]
    value = probe.torch_value if kind == "torch" else probe.value
    if callable(value):  # a value of the weights' names the compile drew
        return value([MISTYPED])
    if row.kind == "table":
        return dict(value, **{MISTYPED: next(iter(value.values()))})
    return list(value) + [MISTYPED]


def test_the_cells_cover_every_setting_of_node_names():
    named = {row.name for row in SETTINGS if row.entries and row.name not in MODEL_ROWS}
    assert {row.name for row, _ in CELLS} == named


@pytest.mark.parametrize("row, kind", CELLS, ids=["%s-%s" % (row.name, kind) for row, kind in CELLS])
def test_a_name_the_model_has_not_is_refused_listing_the_names_it_has(row, kind, models, npuc, tmp_path,  # noqa: F811
                                                                     monkeypatch):
    probe = PROBES[row.name]
    model = model_of(probe, kind)
    settings = dict(probe.base, **{row.name: mistyped(row, kind)})
    folder = tmp_path / "run"
    folder.mkdir()
    (folder / "s.yaml").write_text(settings_file(settings))
    status, lines = npuc(*Runner(kind, models, npuc, tmp_path).args(model, probe.form), cwd=folder)
    errors = [line for line in lines if line.startswith(("[ERROR] ", "[BUG] "))]
    assert status == 1 and errors == lines[-1:], lines[-3:]
    assert row.name in errors[0], errors
    if reads(row, kind):
        head, _, listed = errors[0].partition("; ")
        assert " names no " in head and '"%s"' % MISTYPED in head, errors
        # what it may name, none of them the mistyped name
        assert " are " in listed and MISTYPED not in listed and listed.split(" are ", 1)[1] != "none", errors
    # no image (the histograms SAVE_HIST asks for are drawn as the weights are laid out)
    assert not [p.name for p in folder.iterdir() if p.name.startswith("m.")]
