import os

import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import pytest  # noqa: E402

import npu_compiler.d180.numeric_support as ns  # noqa: E402


def test_image_label_title_and_values(tmp_path):
    values = [-2.0, -1.0, 0.5, 3.0, 4.0]
    ns.save_histgram(values, "conv1/kernel:0", [-0.5, 1.25], str(tmp_path))
    path = tmp_path / "conv1_kernel_0.jpg"
    assert path.read_bytes()[:2] == b"\xff\xd8"   # a JPEG
    ax = plt.gca()
    assert ax.get_xlabel() == "Value (min: -0.500000, max: 1.250000)"
    assert ax.get_ylabel() == "Frequency"
    assert ax.get_title() == "conv1/kernel:0"
    assert len(ax.patches) == 255
    assert values == [-2.0, -1.0, 0.5, 3.0, 4.0]   # the caller's values are not clamped
    heights = [p.get_height() for p in ax.patches]
    assert (heights[0], heights[-1], sum(heights)) == (2, 2, 5)   # values outside pile up at the bounds


def test_inverted_range_turns_every_value_into_the_upper_bound(tmp_path):
    ns.save_histgram([0.0, 5.0, 10.0], "w", [8.0, 2.0], str(tmp_path))
    heights = [p.get_height() for p in plt.gca().patches]
    assert sum(heights) == 3 and max(heights) == 3


@pytest.mark.parametrize("min_max", [[], (), None])
def test_no_range_uses_the_values_own(tmp_path, min_max):
    ns.save_histgram([0, 3], "w", min_max, str(tmp_path))
    assert plt.gca().get_xlabel() == "Value (min: 0.000000, max: 3.000000)"


def test_figure_is_cleared_between_images(tmp_path):
    ns.save_histgram([1.0, 2.0], "a", [], str(tmp_path))
    ns.save_histgram([1.0, 2.0], "b", [], str(tmp_path))
    assert len(plt.gca().patches) == 255


def test_empty_directory_writes_to_the_current_one(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    ns.save_histgram([1.0, 2.0], "héllo w", [], "")
    assert os.path.exists("h_llo_w.jpg")


def test_names_that_sanitise_alike_keep_both_images(tmp_path, capsys):
    ns.save_histgram([1.0], "clash/kernel", [0, 1], str(tmp_path))
    ns.save_histgram([1.0], "clash:kernel", [0, 1], str(tmp_path))
    ns.save_histgram([1.0], "clash/kernel", [0, 1], str(tmp_path))   # the same weight again: same file
    assert sorted(os.listdir(tmp_path)) == ["clash_kernel.jpg", "clash_kernel_1.jpg"]
    out = capsys.readouterr().out
    assert out.count("[WARN] ") == 1 and "clash:kernel" in out and "clash_kernel_1.jpg" in out


@pytest.mark.parametrize("value, min_max, error", [
    ([], [], ValueError), ([1.0], [0.0], IndexError), ([1.0], [], FileNotFoundError),
])
def test_failures(tmp_path, value, min_max, error):
    directory = str(tmp_path / "missing") if error is FileNotFoundError else str(tmp_path)
    with pytest.raises(error):
        ns.save_histgram(value, "w", min_max, directory)
