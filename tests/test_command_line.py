import os
import shutil
import struct
import subprocess
import sys

import pytest

import npu_compiler

def npuc(*args, cwd):
    """Runs the command line of the package under test (installed, or named by PYTHONPATH)."""
    env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3")
    result = subprocess.run([sys.executable, "-m", "npu_compiler", *map(str, args)], capture_output=True, text=True,
                            env=env, cwd=cwd, timeout=300)
    return result.returncode, result.stdout.splitlines()


def write_graph(path, build):
    import tensorflow as tf
    graph = tf.Graph()
    with graph.as_default():
        build(tf.compat.v1)
    path.write_bytes(graph.as_graph_def().SerializeToString())
    return path


def test_example_to_npub(tmp_path):
    status, lines = npuc("--example", "-o", "example.bin", cwd=tmp_path)
    assert status == 0, lines
    data = (tmp_path / "example.bin").read_bytes()
    magic, total, info_size, ops_offset, ops_size, cmd_offset, cmd_size, weight_offset, weight_size = \
        struct.unpack("<4s8I", data[:36])
    assert magic == b"NPUB" and total == len(data)
    assert cmd_offset == ops_offset + ops_size and weight_offset == cmd_offset + cmd_size == total - weight_size
    assert cmd_size == 72 and "Bandwidth Information:" in lines and lines[-1].endswith("example.bin")
    assert [p.name for p in tmp_path.iterdir()] == ["example.bin"]


def test_settings_file_and_c_source(tmp_path):
    model = write_graph(tmp_path / "m.pb", lambda tf: tf.identity(tf.placeholder(tf.float32, [1, 16], name="x"),
                                                                  name="y"))
    settings = tmp_path / "s.yaml"
    settings.write_text("MODEL_FILE: %s\nINPUT_OPS: {x: [1, 16]}\nOUTPUT_OPS: [y]\nMEMINFO: true\n"
                        "C_CODE_PREFIX: net_\n" % model)
    status, lines = npuc("--settings", settings, "--format", "c_code", "-o", "m.c", cwd=tmp_path)
    assert status == 0, lines
    assert any("= DATA =" in line for line in lines)
    text = (tmp_path / "m.c").read_text()
    assert "struct net_input {\n\tnpu_data_t x[1][16];" in text
    if shutil.which("cc"):
        subprocess.run(["cc", "-c", "m.c", "-o", "m.o"], cwd=tmp_path, check=True)


def softmax_model(tf):
    tf.nn.softmax(tf.placeholder(tf.float32, [1, 4], name="x"), name="y")


@pytest.mark.parametrize("case, lines_expected", [
    ("unsupported", ["[ERROR] Softmax is not supported!", "[ERROR] Some op types are not supported!"]),
    ("missing", ["[ERROR] PB_FILE can't be found: {missing}"]),
    ("unknown_input", ['[ERROR] config INPUT_OPS error, no input op called "nothere"']),
    ("truncated", ["[ERROR] PB_FILE is not a frozen graph: {truncated} (Error parsing message"]),
])
def test_errors_leave_no_output(tmp_path, case, lines_expected):
    paths = {"missing": tmp_path / "absent.pb", "truncated": tmp_path / "cut.pb",
             "unsupported": write_graph(tmp_path / "soft.pb", softmax_model)}
    example = os.path.join(os.path.dirname(npu_compiler.__file__), "examples", "example_model.pb")
    data = open(example, "rb").read()
    paths["truncated"].write_bytes(data[:len(data) // 2])
    args = {"unsupported": ["--model", paths["unsupported"], "--input", "x=1,4", "--output", "y"],
            "missing": ["--model", paths["missing"], "--input", "x=1,4", "--output", "y"],
            "unknown_input": ["--example", "--input", "nothere=1,4"],
            "truncated": ["--model", paths["truncated"], "--input", "input=1,8,8,16", "--output", "output"]}[case]
    before = set(os.listdir(tmp_path))
    status, lines = npuc(*args, "-o", "out.bin", cwd=tmp_path)
    assert status == 1
    expected = [line.format(missing=paths["missing"], truncated=paths["truncated"]) for line in lines_expected]
    assert [line for line in lines if line.startswith("[ERROR]")][-len(expected):][:-1] == expected[:-1]
    assert lines[-1].startswith(expected[-1])
    assert set(os.listdir(tmp_path)) == before  # no output file, no temporary left behind


def test_output_file_is_replaced_only_on_success(tmp_path):
    (tmp_path / "out.bin").write_bytes(b"previous")
    status, _ = npuc("--example", "--input", "nothere=1,4", "-o", "out.bin", cwd=tmp_path)
    assert status == 1 and (tmp_path / "out.bin").read_bytes() == b"previous"


def test_command_line_mistakes(tmp_path):
    status, lines = npuc("--example", "--input", "x", cwd=tmp_path)
    assert status == 1 and lines[-1].startswith("[ERROR] --input 'x' must be NAME=DIM,DIM")
    status, _ = npuc("--format", "elf", cwd=tmp_path)
    assert status == 2
