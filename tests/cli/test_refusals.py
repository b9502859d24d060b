"""Refusals a user can act on: the model file, the flags and the feature file."""

import json
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

TORCH_SAVE_LINE = ("was saved with torch.save (a state dict or a pickled module), not a TorchScript model: trace the "
                   "model with torch.jit.trace and save that with torch.jit.save (the README shows how)")
ONNX_LINE = ("is an ONNX model, not a frozen graph: an ONNX file is not compiled; export the PyTorch model with "
             "torch.jit.trace and save it (torch.jit.save), or freeze the TensorFlow model it came from into a .pb "
             "(the README shows how)")
MODEL_FILE_CASES = {
    # name: (how the file is made, the line)
    "missing": (None, "[ERROR] --model can't be found: {path}"),
    "directory": ("dir", "[ERROR] --model {path} is a directory, not a frozen graph: freeze it into a .pb first "
                         "(the README shows how)"),
    "savedmodel": ("savedmodel", "[ERROR] --model {path} is a directory holding a SavedModel, not a frozen graph: "
                                 "freeze it into a .pb first (the README shows how)"),
    "empty": (b"", "[ERROR] --model {path} is empty, not a frozen graph"),
    "hdf5": (b"\x89HDF\r\n\x1a\n\0\0\0\0", "[ERROR] --model {path} is a Keras HDF5 file, not a frozen graph: freeze "
                                          "it into a .pb first (the README shows how)"),
    "zip": ("zip", "[ERROR] --model {path} is a zip archive that holds no TorchScript model (a Keras model?), not a "
                   "frozen graph: freeze it into a .pb first (the README shows how)"),
    "state dict": ("torch.save state dict", "[ERROR] --model {path} " + TORCH_SAVE_LINE),
    "pickled module": ("torch.save module", "[ERROR] --model {path} " + TORCH_SAVE_LINE),
    "older torch.save": ("legacy torch.save", "[ERROR] --model {path} " + TORCH_SAVE_LINE),
    "damaged zip": (b"PK\x03\x04rest", "[ERROR] --model {path} is not a TorchScript model: a damaged zip archive "
                                       "(File is not a zip file)"),
    # a TorchScript archive with one of its two halves renamed away by a damaged byte
    "TorchScript without constants": (("m/code/__torch__.py", "m/data.pkl", "m/constantx.pkl"),
                                      "[ERROR] --model {path} is not a TorchScript model: a damaged zip archive (it "
                                      "holds a TorchScript model's code/ but no constants.pkl)"),
    "TorchScript without code": (("m/cod\x05/__torch__.py", "m/data.pkl", "m/constants.pkl"),
                                 "[ERROR] --model {path} is not a TorchScript model: a damaged zip archive (it holds "
                                 "a TorchScript model's constants.pkl but no code/)"),
    # a SavedModel message, as tf.saved_model.save opens it: schema version 1, then the meta graphs
    "saved_model.pb": (b"\x08\x01\x12\x04\n\x02\n\x00", "[ERROR] --model {path} is a SavedModel's saved_model.pb, "
                                                   "not a frozen graph: load the SavedModel and freeze it into a .pb "
                                                   "first (the README's \"Freezing a TensorFlow 2 / Keras model\" "
                                                   "shows how)"),
    # torch.onnx.export's file for a ReLU, under its own name and renamed .pb
    "onnx": ("onnx", "[ERROR] --model {path} " + ONNX_LINE),
    "onnx.pb": ("onnx", "[ERROR] --model {path} " + ONNX_LINE),
    # the first 24 bytes torch.onnx.export writes: IR version 9, the producer, the graph's key
    "onnx header": (b"\x08\x09\x12\x07pytorch\x1a\x062.13.0:\xf9\x05\n\x9a", "[ERROR] --model {path} " + ONNX_LINE),
    # an exporter that names no producer: the IR version, then the graph
    "onnx without producer": (b"\x08\x07\x3a\x02\n\x00", "[ERROR] --model {path} " + ONNX_LINE),
    # a flatbuffer's root offset, then TensorFlow Lite's file identifier
    "tflite": (b"\x1c\x00\x00\x00TFL3\x14\x00\x20\x00", "[ERROR] --model {path} is a TensorFlow Lite model, not a "
                                                   "frozen graph: give npuc the frozen graph (.pb) the TensorFlow Lite "
                                                   "model was converted from"),
}

CHECK_MODELS = textwrap.dedent("""
    import json, sys
    from npu_compiler.cli import main
    lines = {}
    for name, path in json.loads(sys.argv[1]).items():
        lines[name] = main(["--model", path, "--output", "y", "-o", "out.bin"])
    print(json.dumps({"tensorflow": "tensorflow" in sys.modules, "statuses": lines}))
""")


def _message(*fields):
    """A protobuf message of (field number, value) pairs: an int as a varint, bytes as a
    length-delimited field."""
    def varint(n):
        out = b""
        while n >= 0x80:
            out, n = out + bytes([n & 0x7f | 0x80]), n >> 7
        return out + bytes([n])
    return b"".join(varint(number << 3) + varint(value) if isinstance(value, int)
                    else varint(number << 3 | 2) + varint(len(value)) + value for number, value in fields)


def _onnx_relu():
    """The ModelProto torch.onnx.export writes for a ReLU on a [1, 4] input (torch 2.13, opset 20)."""
    shape = _message((1, _message((1, 1))), (1, _message((1, 4))))
    tensor = _message((1, _message((1, 1), (2, shape))))  # a float tensor of that shape
    value = lambda name: _message((1, name.encode()), (2, tensor))
    graph = _message((1, _message((1, b"x"), (2, b"y"), (3, b"/Relu"), (4, b"Relu"))), (2, b"main_graph"),
                     (11, value("x")), (12, value("y")))
    return _message((1, 9), (2, b"pytorch"), (3, b"2.13.0"), (7, graph), (8, _message((2, 20))))


def _make_model_file(path, how):
    if how in ("dir", "savedmodel"):
        path.mkdir()
        if how == "savedmodel":
            (path / "saved_model.pb").write_bytes(b"\x08\x01")
    elif how == "zip":
        import zipfile
        with zipfile.ZipFile(path, "w") as archive:
            archive.writestr("model/config.json", "{}")
    elif isinstance(how, tuple):
        import zipfile
        with zipfile.ZipFile(path, "w") as archive:
            for member in how:
                archive.writestr(member, b"")
    elif how in ("torch.save state dict", "torch.save module", "legacy torch.save"):
        import torch
        module = torch.nn.Sequential(torch.nn.Linear(3, 2))
        torch.save(module if how.endswith("module") else module.state_dict(), str(path),
                   _use_new_zipfile_serialization=not how.startswith("legacy"))
    elif how == "onnx":
        path.write_bytes(_onnx_relu())
    elif how is not None:
        path.write_bytes(how)


def test_model_file_refused_before_tensorflow_loads(tmp_path):
    paths = {}
    for name, (how, _) in MODEL_FILE_CASES.items():
        paths[name] = str(tmp_path / ("m_" + name))
        _make_model_file(tmp_path / ("m_" + name), how)
    result = subprocess.run([sys.executable, "-c", CHECK_MODELS, json.dumps(paths)], capture_output=True, text=True,
                            cwd=tmp_path, timeout=120)
    (summary,), printed = result.stdout.splitlines(), result.stderr.splitlines()
    assert json.loads(summary) == {"tensorflow": False, "statuses": {name: 1 for name in paths}}, result.stderr
    assert printed == [line.format(path=paths[name]) for name, (_, line) in MODEL_FILE_CASES.items()]
    assert not (tmp_path / "out.bin").exists()


def test_model_named_by_the_settings_file(npuc, tmp_path):
    (tmp_path / "s.yaml").write_text("MODEL_FILE: %s\n" % (tmp_path / "absent.pb"))
    status, lines = npuc("--settings", "s.yaml", "-o", "out.bin")
    assert (status, lines) == (1, ["[ERROR] MODEL_FILE in s.yaml can't be found: %s" % (tmp_path / "absent.pb")])


@pytest.mark.parametrize("folder_line, model_in", [
    ("", "models"),                      # beside the settings file
    ("CONFIG_DIR: %(root)s/weights\n", "weights"),  # the folder the file gives
    ("CONFIG_DIR: ../weights\n", "weights"),  # a relative one, read in the settings file's folder
    ("CONFIG_DIR: .\n", "models"),
    ("CONFIG_DIR: ''\n", "models"),
])
def test_a_relative_model_file_is_read_in_the_settings_files_folder(npuc, tmp_path, write_graph, folder_line,
                                                                     model_in):
    def build(tf):
        x = tf.placeholder(tf.float32, [1, 4, 4, 8], name="x")
        tf.nn.relu(x, name="y")
    for folder in ("models", "weights", "elsewhere"):
        (tmp_path / folder).mkdir()
    write_graph(tmp_path / model_in / "m.pb", build)
    (tmp_path / "models" / "s.yaml").write_text("MODEL_FILE: m.pb\nOUTPUT_OPS: [y]\n" + folder_line
                                                % {"root": tmp_path})
    status, lines = npuc("--settings", tmp_path / "models" / "s.yaml", "-o", "out.bin", cwd=tmp_path / "elsewhere")
    assert status == 0 and (tmp_path / "elsewhere" / "out.bin").exists(), lines
    # a missing one is looked for there, and named so
    (tmp_path / model_in / "m.pb").unlink()
    status, lines = npuc("--settings", "../models/s.yaml", "-o", "out.bin")
    assert (status, lines) == (1, ["[ERROR] MODEL_FILE in ../models/s.yaml can't be found: %s"
                                   % (tmp_path / model_in / "m.pb")])


def test_every_relative_path_of_a_settings_file_is_read_in_its_folder(npuc, config, tmp_path):
    """The output a settings file names lands in its folder from any working folder, and its
    other paths are read there too; an absolute path and the flags' paths stay as given."""
    (tmp_path / "cfg" / "out").mkdir(parents=True)
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "cfg" / "s.yaml").write_text("OUTPUT_FILE: out/model.bin\n")
    status, lines = npuc("--example", "--settings", "../cfg/s.yaml", cwd=tmp_path / "elsewhere")
    assert status == 0, lines
    assert (tmp_path / "cfg" / "out" / "model.bin").exists() and os.listdir(tmp_path / "elsewhere") == []
    from npu_compiler.platform.config import load_settings
    (tmp_path / "cfg" / "p.yaml").write_text("IN_FEATS_FILE: data/feats.csv\nSAVE_HIST_DIR: hist\nOUTPUT_FILE: %s\n"
                                             % (tmp_path / "abs.bin"))
    load_settings(str(tmp_path / "cfg" / "p.yaml"))
    assert (config.IN_FEATS_FILE, config.SAVE_HIST_DIR, config.OUTPUT_FILE) == (
        str(tmp_path / "cfg" / "data" / "feats.csv"), str(tmp_path / "cfg" / "hist"), str(tmp_path / "abs.bin"))


def test_the_example_is_refused_for_the_first_generation_saying_why(npuc, tmp_path):
    status, lines = npuc("--example", "--target", "d100", "-o", "out.bin")
    assert (status, lines) == (1, [
        "[ERROR] --example does not compile with --target d100: the bundled example's depthwise convolution is "
        "channels last (NHWC), and the first generation compiles depthwise convolutions channels first (NCHW) only; "
        "give a model of the d100 row of the README's \"What compiles\" with --model"])
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("text", ["INPUT_OPS: {x: [1, 16]\n", "MODEL_FILE: a\n  b: c\n", "\tMEMINFO: true\n"])
def test_a_settings_file_that_is_not_yaml_is_one_line(npuc, tmp_path, text):
    (tmp_path / "s.yaml").write_text(text)
    status, lines = npuc("--example", "--settings", "s.yaml", "-o", "out.bin")
    assert status == 1 and len(lines) == 1, lines
    assert lines[0].startswith("[ERROR] ") and "s.yaml" in lines[0] and "line" in lines[0]


@pytest.mark.parametrize("args, line", [
    (["--input", "input=1,16,16,3", "--input", "input=1,8,8,3"], "[ERROR] --input input is given twice"),
    (["--calibrate", "feats.csv", "--format", "raw"], "[ERROR] --format chooses the form of an image; --calibrate "
                                                      "writes YAML records instead of an image: give one of them"),
])
def test_flags_that_contradict_each_other(npuc, tmp_path, args, line):
    (tmp_path / "feats.csv").write_text("0," * 768 + "\n")
    status, lines = npuc("--example", *args, "-o", "out.bin")
    assert (status, lines) == (1, [line])


@pytest.mark.parametrize("rows, line", [
    ("", "[ERROR] feature file {feats} holds no sample"),
    ("0.5," * 768 + "\n" + "0.5," * 766 + "0.5\n",
     "[ERROR] feature file {feats} line 2: 767 values, but a sample of the first input has 768 (one sample a line, "
     "the values separated by \",\")"),
    ("0.5;" * 768 + "\n", "[ERROR] feature file {feats} line 1: \"" + "0.5;" * 768 + "\" is not a number (the values "
     "are separated by \",\")"),
    ("0.5," * 767 + "nan,\n", "[ERROR] feature file {feats} line 1: \"nan\" is not a finite number"),
    ("0.5," * 768 + "\n" + "inf," * 768 + "\n", "[ERROR] feature file {feats} line 2: \"inf\" is not a finite number"),
])
def test_fixed_point_calibration_checks_its_feature_file(npuc, tmp_path, rows, line):
    (tmp_path / "feats.csv").write_text(rows)
    status, lines = npuc("--example", "--calibrate", "feats.csv", "-o", "formats.yaml")
    assert (status, lines[-1]) == (1, line.format(feats=tmp_path / "feats.csv"))
    assert sorted(os.listdir(tmp_path)) == ["feats.csv"]


@pytest.mark.parametrize("flags", [[], ["--scales", "int8"]], ids=["fixed point", "scales"])
def test_a_plain_csv_row_holds_as_many_values_as_it_shows(tmp_path, flags):
    """Rows of 768 values as a CSV writer makes them (no "," after the last) are the samples
    that the same rows with a "," after every value are (each compile a process of its own:
    the records number the operators as the process made them)."""
    rng = np.random.default_rng(136)
    rows = [["%.4f" % v for v in rng.uniform(-1, 1, 768)] for _ in range(3)]
    (tmp_path / "ended.csv").write_text("".join(",".join(row) + ",\n" for row in rows))
    (tmp_path / "plain.csv").write_text("".join(",".join(row) + "\n" for row in rows))
    for name in ("ended", "plain"):
        done = subprocess.run([sys.executable, "-m", "npu_compiler", "--example", "--calibrate", name + ".csv", *flags,
                               "--quiet", "-o", name + ".yaml"], capture_output=True, text=True, cwd=tmp_path,
                              timeout=300)
        assert (done.returncode, done.stderr) == (0, ""), done.stderr[-3000:]
    assert (tmp_path / "plain.yaml").read_bytes() == (tmp_path / "ended.yaml").read_bytes()


@pytest.mark.parametrize("rows, line", [
    ("", "[ERROR] feature file {feats} holds no sample"),
    ("0.5," * 768 + "\n" + "0.5," * 767 + "\n",
     "[ERROR] feature file {feats} line 2: 767 values, where line 1 has 768 (every line holds as many, separated "
     "by \",\")"),
    ("0.5," * 767 + "nan,\n", "[ERROR] feature file {feats} line 1: \"nan\" is not a finite number"),
    ("0.5," * 768 + "\n" + "-inf," * 768 + "\n", "[ERROR] feature file {feats} line 2: \"-inf\" is not a finite number"),
])
def test_scale_calibration_checks_its_feature_file_as_the_fixed_point_one_does(npuc, tmp_path, rows, line):
    (tmp_path / "feats.csv").write_text(rows)
    status, lines = npuc("--example", "--calibrate", "feats.csv", "--scales", "int8", "-o", "scales.yaml")
    assert (status, lines[-1]) == (1, line.format(feats=tmp_path / "feats.csv"))
    assert sorted(os.listdir(tmp_path)) == ["feats.csv"]


def test_fixed_point_calibration_skips_blank_lines(npuc, tmp_path):
    (tmp_path / "feats.csv").write_text("0.5," * 768 + "\n\n" + "-0.25," * 768 + "\n\n")
    status, lines = npuc("--example", "--calibrate", "feats.csv", "-o", "formats.yaml")
    assert status == 0, lines


def test_tensorflow_start_up_lines_are_silent(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "TF_CPP_MIN_LOG_LEVEL"}
    result = subprocess.run([sys.executable, "-m", "npu_compiler", "--example", "--quiet", "-o", "example.bin"],
                            capture_output=True, text=True, env=env, cwd=tmp_path, timeout=300)
    assert result.returncode == 0 and result.stderr == "", result.stderr


def erf_and_inner_softmax(tf):
    x = tf.placeholder(tf.float32, [1, 4], name="x")
    for i in range(4):
        x = tf.math.erf(x, name="block%d/erf" % i)
    tf.nn.relu(tf.nn.softmax(x, name="attention/softmax"), name="y")


@pytest.mark.parametrize("target", ["v120", "d180"])
def test_refused_types_name_their_nodes(npuc, tmp_path, write_graph, target):
    model = write_graph(tmp_path / "m.pb", erf_and_inner_softmax)
    status, lines = npuc("--target", target, "--model", model, "--output", "y", "-o", "out.bin")
    assert status == 1
    assert lines == ["[ERROR] Erf is not supported!", "[ERROR] Softmax is not supported!",
                     "[ERROR] Erf (4 nodes): block0/erf, block1/erf, block2/erf, ...",
                     "[ERROR] Softmax (1 node): attention/softmax",  # a Relu reads it: no classifier remedy
                     "[ERROR] Some op types are not supported!"]
    assert sorted(os.listdir(tmp_path)) == ["m.pb"]


@pytest.mark.parametrize("target", ["v120", "d180"])
@pytest.mark.parametrize("ksize, strides, lines", [
    # the operator's own line names the node, the cause and the way round
    (2, 2, ["[ERROR] net/pool pool input shape [1, 5, 5, 1] ksize [1, 2, 2, 1] not supported, input h/w must be "
            "divisible by ksize: its input's 5 x 5 is no whole number of 2 x 2 windows; give the pooling an input of "
            "whole windows (in a Keras model, padding=\"same\" in the convolutions before it keeps their sizes)"]),
    # the operator's own line names it: nothing is added
    (3, 2, ["[ERROR] net/pool ksize is not equal to strides"]),
])
def test_a_per_node_refusal_names_the_node(npuc, tmp_path, write_graph, target, ksize, strides, lines):
    def pool(tf):
        x = tf.placeholder(tf.float32, [1, 5, 5, 1], name="x")
        tf.nn.max_pool2d(x, ksize, strides, "VALID", name="net/pool")
    model = write_graph(tmp_path / "m.pb", pool)
    status, printed = npuc("--target", target, "--model", model, "--output", "net/pool", "-o", "out.bin")
    assert status == 1
    assert [line for line in printed if line.startswith("[ERROR]")] == lines
    assert printed[-1] == lines[-1]


@pytest.mark.parametrize("target", ["v120", "d180"])
def test_a_dimension_past_a_command_field_is_refused_at_the_node_in_its_words(npuc, tmp_path, write_graph, target):
    """70000 channels are more than a command's channel stride holds: the one line names the
    operator, the channels and the largest that compiles, not the field."""
    def wide_mean(tf):
        tf.reduce_mean(tf.placeholder(tf.float32, [1, 1, 1, 70000], name="x"), axis=[1, 2], name="net/mean")
    model = write_graph(tmp_path / "m.pb", wide_mean)
    status, lines = npuc("--target", target, "--model", model, "--output", "net/mean", "-o", "out.bin")
    assert status == 1
    assert [line for line in lines if line.startswith(("[ERROR] ", "[BUG] "))] == [
        "[ERROR] net/mean Mean: its input has 70000 channels, where the NPU's reduction commands take 65535 at most: "
        "split the input into parts of 65535 channels or fewer and concatenate the results along the channels"]
    assert os.listdir(tmp_path) == ["m.pb"]


@pytest.mark.parametrize("target", ["v120", "d180"])
def test_a_scratch_size_refusal_names_the_node(npuc, tmp_path, write_graph, target):
    """A squeeze-and-excitation mean over 112x112 positions: the reduction's scratch sizing
    refuses the 12544 positions in a line that does not name the operator."""
    def se_mean(tf):
        x = tf.placeholder(tf.float32, [1, 112, 112, 8], name="x")
        tf.reduce_mean(x, axis=[1, 2], keepdims=True, name="se/mean")
    model = write_graph(tmp_path / "m.pb", se_mean)
    status, lines = npuc("--target", target, "--model", model, "--output", "se/mean", "-o", "out.bin")
    assert status == 1
    assert [line for line in lines if line.startswith("[ERROR]")] == [
        "[ERROR] at node se/mean (Mean):", "[ERROR] Reduce height num 1 or width num 12544 is not supported"]
    assert os.listdir(tmp_path) == ["m.pb"]


KERAS_LAYERS = """
import os, sys
os.environ["TF_CPP_MIN_LOG_LEVEL"] = "3"
import tensorflow as tf
from tensorflow.python.framework.convert_to_constants import convert_variables_to_constants_v2
os.chdir(sys.argv[1])
def freeze(model, signature, path):
    f = tf.function(lambda x: model(x)).get_concrete_function(signature)
    open(path, "wb").write(convert_variables_to_constants_v2(f).graph.as_graph_def().SerializeToString())
freeze(tf.keras.Sequential([tf.keras.Input((8,)), tf.keras.layers.Dense(8), tf.keras.layers.LayerNormalization(name="ln")]),
       tf.TensorSpec([1, 8], tf.float32), "ln.pb")
freeze(tf.keras.Sequential([tf.keras.Input((4,), dtype="int32"), tf.keras.layers.Embedding(10, 8)]),
       tf.TensorSpec([1, 4], tf.int32), "emb.pb")
"""


def test_a_refused_node_a_keras_layer_made_names_the_layer(npuc, tmp_path):
    """Keras names a layer by its class ("embedding"); a layer the user named ("ln") is found by
    the nodes it holds no further, and its refusal names the node alone. The embedding's
    integer indices are refused before its kinds are: its first node of integer data."""
    done = subprocess.run([sys.executable, "-c", KERAS_LAYERS, str(tmp_path)], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    status, lines = npuc("--model", "emb.pb", "--input", "x=1,4", "-o", "o.bin")
    errors = [line for line in lines if line.startswith(("[ERROR] ", "[BUG] "))]
    assert status == 1 and len(errors) == 1, lines
    assert re.fullmatch(r"\[ERROR\] \w+/embedding/(\w+) \1 of run-time data: its attribute T is tf.int32, where .*",
                        errors[0]), errors
    status, lines = npuc("--model", "ln.pb", "--input", "x=1,8", "-o", "o.bin")
    named = [line for line in lines if line.startswith("[ERROR] StopGradient (1 node): ")]
    assert status == 1 and len(named) == 1 and named[0].endswith("/ln/moments/StopGradient"), lines


INPUT_TYPE_LINE = ("[ERROR] image Placeholder of run-time data: its dtype is tf.%s, which Cast 'to_float' converts to "
                   "tf.float32, where the NPU computes tf.float32, tf.float16, tf.bfloat16, tf.float64 or tf.bool data "
                   "(as fp16) alone; feed the input as tf.float32 and leave the Cast out of the model")


@pytest.mark.parametrize("dtype", ["uint8", "int32"])
@pytest.mark.parametrize("target", ["v120", "d180", "d100"])
def test_an_integer_image_input_made_float_is_refused_naming_the_input_and_the_way_round(npuc, tmp_path, write_graph,
                                                                                          target, dtype):
    """An image fed as integers (`tf.cast(x, tf.float32) / 255`): the one line names the input
    and its type, not the Cast as an unsupported kind; the model without the Cast compiles."""
    def build(tf, cast=True):
        x = tf.compat.v1.placeholder(getattr(tf, dtype) if cast else tf.float32, [1, 8, 8, 3], name="image")
        y = tf.cast(x, tf.float32, name="to_float") / 255 if cast else x / 255
        w = tf.constant(np.random.default_rng(0).normal(size=(3, 3, 3, 4)).astype(np.float32))
        tf.nn.relu(tf.nn.conv2d(y, w, [1, 1, 1, 1], "SAME"), name="out")
    write_graph(tmp_path / "m.pb", build)
    status, lines = npuc("--model", "m.pb", "--target", target, "-o", "m.bin")
    assert (status, [l for l in lines if l.startswith(("[ERROR] ", "[BUG] "))]) == (1, [INPUT_TYPE_LINE % dtype])
    assert not (tmp_path / "m.bin").exists()
    write_graph(tmp_path / "f.pb", lambda tf: build(tf, cast=False))
    status, lines = npuc("--model", "f.pb", "--target", target, "-o", "f.bin")
    assert status == 0, lines[-3:]
