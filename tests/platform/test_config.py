import pytest

from npu_compiler.platform.config import apply_settings, load_settings


def test_yaml_settings_are_applied(config, tmp_path):
    path = tmp_path / "settings.yaml"
    path.write_text("OP_FP16_UNIT_CHANNEL: 32\nNRE: false\nWEIGHT_MIN_MAX: {w: [0, 1]}\n")
    load_settings(str(path))
    assert (config.OP_FP16_UNIT_CHANNEL, config.NRE, config.WEIGHT_MIN_MAX) == (32, False, {"w": [0, 1]})


@pytest.mark.parametrize("settings, message", [
    ({"OP_FP16_UNIT_CHANNEL": 1, "NO_SUCH_SETTING": 1}, "unknown setting"),
    ({"OP_FP16_UNIT_CHANNEL": 1, "lower_case": 1}, "unknown setting"),
    ({"OP_FP16_UNIT_CHANNEL": 1, "CTYPES_FLOAT": 1}, "unknown setting"),
    ({"OP_FP16_UNIT_CHANNEL": "64"}, "must be of type int"),
    ([1, 2], "must be a mapping"),
])
def test_bad_settings_change_nothing(config, settings, message):
    before = config.OP_FP16_UNIT_CHANNEL
    with pytest.raises(ValueError, match=message):
        apply_settings(settings)
    assert config.OP_FP16_UNIT_CHANNEL == before


@pytest.mark.parametrize("text", ["ACT_FUNC_USE_NPU: 1\n", "ACT_FUNC_USE_NPU: 0\n", "ACT_FUNC_USE_NPU: \"yes\"\n"])
def test_act_func_use_npu_is_a_boolean(config, tmp_path, text):
    path = tmp_path / "settings.yaml"
    path.write_text("OP_FP16_UNIT_CHANNEL: 32\n" + text)
    before = config.OP_FP16_UNIT_CHANNEL
    with pytest.raises(ValueError, match=r"^\[ERROR\] Config.ACT_FUNC_USE_NPU must be true or false$"):
        load_settings(str(path))
    assert config.OP_FP16_UNIT_CHANNEL == before and config.ACT_FUNC_USE_NPU is False
    path.write_text("ACT_FUNC_USE_NPU: true\n")
    load_settings(str(path))
    assert config.ACT_FUNC_USE_NPU is True
