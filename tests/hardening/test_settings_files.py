"""Hostile settings files through the command line: each is refused at once with one
"[ERROR] " line naming the file and the setting, before any value is expanded,
formatted or converted, and nothing of Config changes."""
import pytest


def laughs(setting, levels=9, width=9):
    """A value of nested YAML aliases that written out holds width ** levels strings."""
    text = "%s: [&a0 [%s]" % (setting, ",".join(["lol"] * width))
    for level in range(1, levels):
        text += ", &a%d [%s]" % (level, ",".join(["*a%d" % (level - 1)] * width))
    return (text + "]\n").encode()


def nested(depth):
    return ("VERBOSE: " + "[" * depth + "]" * depth + "\n").encode()


@pytest.mark.parametrize("setting", ["VERBOSE", "INPUT_OPS", "OUTPUT_OPS", "EXCLUDE_FUSE_BN_OPS"])
def test_alias_expansion_is_bounded(npuc, tmp_path, config, setting):
    data = laughs(setting)
    assert len(data) < 420  # 387 420 489 items once written out
    (tmp_path / "s.yaml").write_bytes(data)
    before = getattr(config, setting)
    status, lines = npuc("--settings", "s.yaml", "-o", "out.bin")
    assert (status, lines) == (1, ["[ERROR] setting %s in s.yaml expands to more than 100000 items" % setting])
    assert getattr(config, setting) == before


@pytest.mark.parametrize("data, line", [
    (b"OUTPUT_OPS: &a [*a]\n", "[ERROR] setting OUTPUT_OPS in s.yaml holds itself (a recursive alias)"),
    (nested(17), "[ERROR] setting VERBOSE in s.yaml nests more than 16 levels deep"),
    (nested(16), "[ERROR] setting VERBOSE in s.yaml must be of type bool, got [[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]; "
                   "for example VERBOSE: true"),
    (nested(5000), "[ERROR] settings file s.yaml nests its values too deep to read"),
    (b"OUTPUT_OPS: [y]\nVERBOSE: \xff\xfe\n", "[ERROR] settings file s.yaml is not UTF-8 text: byte 0xff at offset 25"),
    (b"OUTPUT_OPS: [y,\nVERBOSE: true\n", "[ERROR] settings file s.yaml: line 3, column 1: expected ',' or ']', but got "
     "'<stream end>' (while parsing a flow sequence)"),
    (b"OUTPUT_OPS: y\n  VERBOSE: true\n", "[ERROR] settings file s.yaml: line 2, column 10: mapping values are not "
     "allowed here"),
    # a value of the wrong form is shown the form it takes
    (b"OUTPUT_OPS: [[y]]\n", "[ERROR] setting OUTPUT_OPS in s.yaml must list names, got ['y']; for example "
                             "OUTPUT_OPS: [Identity]"),
    (b"OUTPUT_OPS: ~\n", "[ERROR] setting OUTPUT_OPS in s.yaml must be of type list, got None; for example OUTPUT_OPS: "
                         "[Identity]"),
    (b"MEMINFO:\n", "[ERROR] setting MEMINFO in s.yaml must be of type bool, got None; for example MEMINFO: true"),
    # a boolean setting takes true or false alone, not a number or a text
    (b"FUSE_BN: 3\n", "[ERROR] setting FUSE_BN in s.yaml must be of type bool, got 3; for example FUSE_BN: true"),
    (b"COMPRESS: 0\n", "[ERROR] setting COMPRESS in s.yaml must be of type bool, got 0; for example COMPRESS: true"),
    (b"QUIET: 'false'\n", "[ERROR] setting QUIET in s.yaml must be of type bool, got 'false'; for example QUIET: "
                           "true"),
    (b"INPUT_OPS: [x]\n", "[ERROR] setting INPUT_OPS in s.yaml must be of type dict, got ['x']; for example INPUT_OPS: "
                          "{x: [1, 8, 8, 16]}"),
    (b"EXCLUDE_FUSE_BN_OPS: bn1\n", "[ERROR] setting EXCLUDE_FUSE_BN_OPS in s.yaml must be of type list, got 'bn1'; "
                                    "for example EXCLUDE_FUSE_BN_OPS: [conv1, conv2]"),
    (b"MAX_CACHE_SIZE: 64k\n", "[ERROR] setting MAX_CACHE_SIZE in s.yaml must be of type int, got '64k'; for example "
                               "MAX_CACHE_SIZE: 0"),
    (b"MODEL_FILE: [m.pb]\n", "[ERROR] setting MODEL_FILE in s.yaml must be of type str, got ['m.pb']; for example "
                              "MODEL_FILE: frozen.pb"),
    (b"VERBOSE: [" + b"1, " * 100 + b"1]\n", "[ERROR] setting VERBOSE in s.yaml must be of type bool, got [1, 1, 1, 1, 1, "
     "1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,...; for example VERBOSE: true"),
    (b"PRUNE_OPS_RATIO: {w: 150}\n", "[ERROR] setting PRUNE_OPS_RATIO in s.yaml gives 'w' the share 150, not a "
     "percentage from 0 to 100"),
    (b"PRUNE_OPS_RATIO: {w: 1180591620717411303424}\n", "[ERROR] setting PRUNE_OPS_RATIO in s.yaml gives 'w' the "
     "share 1180591620717411303424, not a percentage from 0 to 100"),
    (b"PRUNE_OPS_RATIO: {w: .inf}\n", "[ERROR] setting PRUNE_OPS_RATIO in s.yaml gives 'w' the share inf, not a "
     "percentage from 0 to 100"),
    (b"PRUNE_OPS_RATIO: {w: -1}\n", "[ERROR] setting PRUNE_OPS_RATIO in s.yaml gives 'w' the share -1, not a "
     "percentage from 0 to 100"),
    (b"PRUNE_OPS_RATIO: {1: 10}\n", "[ERROR] setting PRUNE_OPS_RATIO in s.yaml has the name 1, which is not text"),
    (b"WEIGHT_MIN_MAX: {w: [1]}\n", "[ERROR] setting WEIGHT_MIN_MAX in s.yaml gives 'w' the range [1], not [min, max]"),
    (b"MAX_CACHE_SIZE: -5\n", "[ERROR] setting MAX_CACHE_SIZE in s.yaml must be a whole number from 0, got -5; for "
     "example MAX_CACHE_SIZE: 0"),
    (b"MAX_CACHE_SIZE: 1.5\n", "[ERROR] setting MAX_CACHE_SIZE in s.yaml must be a whole number from 0, got 1.5; for "
     "example MAX_CACHE_SIZE: 0"),
], ids=["recursive alias", "nested 17 deep", "nested 16 deep", "nested past the parser", "not UTF-8", "unclosed list",
        "bad indentation", "list of lists", "list left empty", "switch left empty", "switch as a number",
        "switch as zero", "switch as text", "dict as a list",
        "name list as a name", "number as text", "file name as a list", "long value shown short", "share 150", "share 2^70", "share inf",
        "share -1", "name not text", "range of one", "cache size -5", "cache size 1.5"])
def test_hostile_settings_file_is_refused_in_one_line(npuc, tmp_path, config, data, line):
    (tmp_path / "s.yaml").write_bytes(data)
    saved = {k: v for k, v in vars(config).items() if k.isupper()}
    status, lines = npuc("--settings", "s.yaml", "-o", "out.bin")
    assert (status, lines) == (1, [line])
    assert {k: v for k, v in vars(config).items() if k.isupper()} == saved
    assert not (tmp_path / "out.bin").exists()


@pytest.mark.parametrize("target", ["v120", "d180"])
def test_a_setting_of_another_target_or_front_end_is_named_in_one_warning(npuc, tmp_path, config, monkeypatch,
                                                                         target):
    """NRE and ACT_FUNC_USE_NPU are the first generation's, DECOMPOSE_GRU the PyTorch
    path's: a v120 or d180 compile reads none of them, compiles as without them and says so."""
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1798761600")
    (tmp_path / "s.yaml").write_text("NRE: false\nACT_FUNC_USE_NPU: true\nDECOMPOSE_GRU: true\nMAX_CACHE_SIZE: 0\n")
    status, lines = npuc("--example", "--target", target, "--settings", "s.yaml", "-o", "with.bin")
    assert status == 0, lines
    warnings = [l for l in lines if l.startswith("[WARN] ")]
    assert warnings == [
        "[WARN] setting NRE in s.yaml is read by the d100 target alone: it changes nothing in this %s compile" % target,
        "[WARN] setting ACT_FUNC_USE_NPU in s.yaml is read by the d100 target alone: it changes nothing in this %s "
        "compile" % target,
        "[WARN] setting DECOMPOSE_GRU in s.yaml is read by the PyTorch path alone: it changes nothing in this %s "
        "compile" % target]
    assert npuc("--example", "--target", target, "-o", "without.bin")[0] == 0
    assert (tmp_path / "with.bin").read_bytes() == (tmp_path / "without.bin").read_bytes()


def test_each_compile_is_told_of_the_settings_it_does_not_read(config):
    from npu_compiler.platform.config import apply_settings, foreign_setting_lines
    given = apply_settings({"NRE": False, "DECOMPOSE_GRU": True, "CHANNEL_LAST_INPUTS": ["x"], "FUSE_BN": True,
                            "LEGACY_SPACE_METHOD": True, "SORTED_INPUT_OPS": ["x"]}, "s.yaml")
    assert [l.split()[2] for l in foreign_setting_lines(given, "d100")] == [
        "DECOMPOSE_GRU", "CHANNEL_LAST_INPUTS", "LEGACY_SPACE_METHOD", "SORTED_INPUT_OPS"]
    assert [l.split()[2] for l in foreign_setting_lines(given, "torch")] == ["NRE", "LEGACY_SPACE_METHOD",
                                                                            "SORTED_INPUT_OPS"]
    assert foreign_setting_lines(given, "torch")[0].endswith("changes nothing in this PyTorch compile")
    assert foreign_setting_lines(given, "v120")[-1] == ("[WARN] setting SORTED_INPUT_OPS in s.yaml is read by the "
                                                       "d180 target alone: it changes nothing in this v120 compile")
    # a setting given its default changes nothing anywhere and is not named
    assert foreign_setting_lines(apply_settings({"NRE": True}, "s.yaml"), "v120") == []


def test_a_share_within_0_to_100_is_taken(tmp_path, config):
    from npu_compiler.platform.config import load_settings
    (tmp_path / "s.yaml").write_text("PRUNE_OPS_RATIO: {w: 100, v: 0, u: 12.5}\n")
    load_settings(str(tmp_path / "s.yaml"))
    assert config.PRUNE_OPS_RATIO == {"w": 100, "v": 0, "u": 12.5}


LOADS_WITH_MAC_UNIT_0 = r"""
from npu_compiler.platform.config import Config
from npu_compiler import cli
import tempfile, os
Config.MAC_UNIT = 0
with tempfile.TemporaryDirectory() as d:
    print("status", cli.main(["--example", "-o", os.path.join(d, "m.bin")]))
"""


def test_a_setting_a_module_copies_at_load_is_refused_before_it_loads(python):
    """instr_gen copies the MAC geometry when it loads: a value a host set in Config that
    the settings table refuses (a settings file's is refused as it is read) is refused in
    the table's words before the compiler is imported, as one line."""
    result = python(LOADS_WITH_MAC_UNIT_0)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.splitlines()[-1:] == ["status 1"]
    assert result.stderr.splitlines()[-1:] == ["[ERROR] Config.MAC_UNIT must be a whole number from 1 to 255, got 0"]


@pytest.mark.parametrize("target, setting, value, line", [
    ("v120", "SPLIT_CMD", "banana", "[ERROR] Config.SPLIT_CMD must be true or false (or null), got 'banana'"),
    ("d180", "OP_FP16_UNIT_CHANNEL", 0, "[ERROR] Config.OP_FP16_UNIT_CHANNEL must be a whole number from 1 to 128, "
                                        "got 0"),
    ("d180", "NPU_UNIT", "NPU999", "[ERROR] Config.NPU_UNIT must be one of NPU16, NPU32 or NPU64, got 'NPU999'"),
])
def test_a_value_a_host_set_in_config_is_held_to_the_table_at_the_compile(npuc, tmp_path, config, target, setting,
                                                                        value, line):
    """No settings file checked it: the driver's entry does, before anything is written."""
    setattr(config, setting, value)
    status, lines = npuc("--example", "--target", target, "-o", "m.bin")
    assert (status, lines[-1:]) == (1, [line])
    assert not (tmp_path / "m.bin").exists()


@pytest.mark.parametrize("target, text, line", [
    ("v120", "NPU_UNIT: NPU16\n", "[ERROR] setting NPU_UNIT is NPU16, but the v120 commands are NPU64's: this v120 "
                                  "compile takes NPU64"),
    ("d180", "SORTED_INPUT_OPS: [inputs]\n", "[ERROR] SORTED_INPUT_OPS in s.yaml names no input of the graph: "
                                             "\"inputs\"; the graph's inputs (Placeholders) are \"input\""),
    ("v120", "EXCLUDE_FUSE_BN_OPS: [bn1]\nFUSE_BN: true\n", None),
    ("v120", "FP16_OUT_OPS: [Relu]\n", None),
])
def test_a_setting_the_compile_cannot_carry_out_or_a_name_of_no_node_is_refused(npuc, tmp_path, target, text,
                                                                               line):
    (tmp_path / "s.yaml").write_text(text)
    status, lines = npuc("--example", "--target", target, "--settings", "s.yaml", "-o", "m.bin")
    errors = [l for l in lines if l.startswith(("[ERROR] ", "[BUG] "))]
    assert status == 1 and errors == lines[-1:], lines
    if line:
        assert errors == [line]
    else:  # the setting, the name and the graph's names
        name = text.split(":")[0]
        assert errors[0].startswith("[ERROR] %s in s.yaml names no " % name) and " are " in errors[0], errors
    assert not (tmp_path / "m.bin").exists()


@pytest.mark.parametrize("target, setting, value, line", [
    ("v120", "NPU_UNIT", "NPU32", "[ERROR] setting NPU_UNIT is NPU32, but the v120 commands are NPU64's: this v120 "
                                  "compile takes NPU64"),
    ("d100", "SECURE_ENABLE", True, "[ERROR] setting SECURE_ENABLE is true, but the d100 command library writes no "
                                    "secure image: this d100 compile takes false"),
    ("d100", "FLOAT16_ENABLE", False, "[ERROR] setting FLOAT16_ENABLE is false, but the d100 target computes in fp16, "
                                      "16-bit floats of 5 exponent bits: this d100 compile takes true"),
    # outside their rows' ranges
    ("d100", "MAC_UNIT", 0, "[ERROR] Config.MAC_UNIT must be a whole number from 1 to 255, got 0"),
    ("d100", "QUANT_BLOCK_SIZE", 0, "[ERROR] Config.QUANT_BLOCK_SIZE must be a whole number from 1 to 65536, got 0"),
    ("d100", "SPACE_OPTIMIZATION", -1, "[ERROR] Config.SPACE_OPTIMIZATION must be a whole number from 0 to "
                                       "2147483647, got -1"),
    ("d100", "COMPRESS_TYPE", "CUBIC", "[ERROR] Config.COMPRESS_TYPE must be one of LINEAR, TRIANGLE or GAUSSIAN, got "
                                       "'CUBIC'"),
])
def test_a_driver_refuses_a_setting_it_cannot_carry_out_that_a_host_set(tmp_path, config, target, setting, value,
                                                                        line):
    """A program that fills Config and runs the driver itself meets the refusal npuc gives."""
    import importlib
    driver_module = {"v120": "npu_compiler.v120.graphdef_driver", "d100": "npu_compiler.platform.d100_driver"}[target]
    from npu_compiler.cli import EXAMPLE_DIR
    config.CONFIG_DIR, config.MODEL_FILE = EXAMPLE_DIR, "example_model.pb"
    config.INPUT_OPS, config.OUTPUT_OPS = {"input": [1, 16, 16, 3]}, ["output"]
    setattr(config, setting, value)
    with pytest.raises(AssertionError) as refused:
        importlib.import_module(driver_module).CompileDriver().process_ops()
    assert str(refused.value) == line


def test_a_setting_no_compile_reads_says_which_compile_refuses_it(config):
    from npu_compiler.platform.config import apply_settings, foreign_setting_lines
    given = apply_settings({"SECURE_ENABLE": True, "FIX_CACHE": True}, "s.yaml")
    assert foreign_setting_lines(given, "v120") == [
        "[WARN] setting SECURE_ENABLE in s.yaml is read by no compile (d100 refuses it): it changes nothing in this "
        "v120 compile",
        "[WARN] setting FIX_CACHE in s.yaml is read by no compile: it changes nothing in this v120 compile"]
    assert foreign_setting_lines(given, "d100") == [
        "[WARN] setting FIX_CACHE in s.yaml is read by no compile: it changes nothing in this d100 compile"]
