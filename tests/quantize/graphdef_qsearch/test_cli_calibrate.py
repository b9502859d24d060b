import numpy as np
import pytest
import yaml

from .conftest import sample_lines


def test_calibrate_step_writes_the_records(npuc, tmp_path):
    rows = np.random.RandomState(2).uniform(-1, 1, (100, 16 * 16 * 3))
    (tmp_path / "feats.txt").write_text("".join(sample_lines(rows)))
    status, lines = npuc("--example", "--calibrate", "feats.txt", "-o", "formats.yaml")
    assert status == 0, lines
    assert lines[-1] == "[INFO] wrote %s" % (tmp_path / "formats.yaml")
    assert "Run layers: (0-8)/(8) ..." in lines
    records = yaml.safe_load((tmp_path / "formats.yaml").read_text())
    assert [list(r) for r in records] == [["name", "Q", "max", "bits", "id"]] * len(records)
    assert len({r["id"] for r in records}) == len(records) == 11
    conv = next(r for r in records if r["name"] == "conv")
    assert conv["Q"] == 14 and 1 <= conv["max"] < 2


def test_missing_feature_file(npuc, tmp_path):
    status, lines = npuc("--example", "--calibrate", "nowhere.txt", "-o", "formats.yaml")
    assert status == 1 and lines == ["[ERROR] --calibrate can't be found: %s" % (tmp_path / "nowhere.txt")]
    assert not (tmp_path / "formats.yaml").exists()
