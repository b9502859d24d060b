"""Every setting of the settings table on the d100 compile (settings_matrix.py)."""
from tests.cli.settings_matrix import column, models, run_cell, shared  # noqa: F401 (fixtures)


@column("d100")
def test_a_setting_is_honoured_refused_or_named(row, models, npuc, tmp_path, shared, monkeypatch):  # noqa: F811
    run_cell(row, "d100", models, npuc, tmp_path, shared, monkeypatch)
