"""Settings a target cannot compile with are refused before any model is read: one
"[ERROR] " line, exit status 1, nothing written."""
import pytest

D26_LINE = ("[ERROR] the d100 target compiles with Config.FLOAT_SIZE 2 and Config.CTYPES_FLOAT ctypes.c_uint16, "
            "not FLOAT_SIZE 4 with CTYPES_FLOAT ctypes.c_uint16")
D30_LINE = "[ERROR] Config.ACT_FUNC_USE_NPU must be true or false"


def refused_alone(npuc, tmp_path, *args):
    """The lines of a compile that must fail before it writes anything."""
    before = set(tmp_path.iterdir())
    status, lines = npuc(*args, "-o", "m.c")
    assert status == 1, lines
    assert [line for line in lines if line.startswith(("[ERROR] ", "[BUG] "))] == [lines[-1]], lines
    assert set(tmp_path.iterdir()) == before
    return lines[-1]


@pytest.mark.parametrize("target, text, line", [
    # the example's types would be refused too: the settings are checked first (a file's
    # value against the settings table, as it is read)
    ("d100", "FLOAT_SIZE: 4\n", "[ERROR] setting FLOAT_SIZE in s.yaml must be 2, got 4; for example FLOAT_SIZE: 2"),
    ("d100", "ACT_FUNC_USE_NPU: 1\n", D30_LINE),
    ("v120", "ACT_FUNC_USE_NPU: 1\n", D30_LINE),
    ("d180", "ACT_FUNC_USE_NPU: 1\n", D30_LINE),
])
def test_a_settings_file_the_target_cannot_compile_with(npuc, tmp_path, target, text, line):
    (tmp_path / "s.yaml").write_text(text)
    assert refused_alone(npuc, tmp_path, "--target", target, "--example", "--settings", "s.yaml") == line


@pytest.mark.parametrize("target", ["d100", "v120", "d180"])
def test_a_host_set_flag_that_is_not_boolean(npuc, tmp_path, config, target):
    config.ACT_FUNC_USE_NPU = 1
    assert refused_alone(npuc, tmp_path, "--target", target, "--example") == D30_LINE


def test_the_d100_settings_check_reads_no_model(config):
    from npu_compiler.platform.d100_driver import check_settings
    config.MODEL_FILE = "no such model.pb"
    check_settings()
    config.FLOAT_SIZE = 4
    with pytest.raises(AssertionError) as refused:
        check_settings()
    assert str(refused.value) == D26_LINE
    config.FLOAT_SIZE, config.ACT_FUNC_USE_NPU = 2, 0
    with pytest.raises(AssertionError) as refused:
        check_settings()
    assert str(refused.value) == D30_LINE
