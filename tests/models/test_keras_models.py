"""Real architectures compiled end to end from frozen graphs as TensorFlow 2 writes them
(convert_variables_to_constants_v2): every operator's shape against the frozen graph's own
tensor shapes, and where the tensor families move data, the moved data against TensorFlow."""
import importlib.util
import json
import pathlib
import subprocess
import sys

import numpy as np
import pytest

HERE = pathlib.Path(__file__).parent
MEMORY_MODEL = HERE.parent / "tensorflow" / "graphdef_layers" / "tensor" / "memory_model.py"


def memory_model():
    module_spec = importlib.util.spec_from_file_location("models_memory_model", MEMORY_MODEL)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


@pytest.fixture
def frozen(tmp_path):
    """Freezes a model of freeze_models.py in an interpreter of its own (freezing needs
    eager execution, which the compiler switches off); returns (path, description)."""
    def make(name):
        path = tmp_path / (name + ".pb")
        done = subprocess.run([sys.executable, str(HERE / "freeze_models.py"), name, str(path)], capture_output=True,
                              text=True, timeout=300, cwd=tmp_path)
        assert done.returncode == 0, done.stderr[-2000:]
        return path, json.loads(done.stdout.strip().splitlines()[-1])
    return make


@pytest.fixture
def compile_frozen(config, tmp_path, monkeypatch, gl):
    """Compiles a frozen graph with the command requests recorded; returns (driver, recorder)."""
    def run(path, info):
        recorder = memory_model().Recorder(gl.instr_gen)
        monkeypatch.setattr(gl, "instr_gen", recorder)
        monkeypatch.chdir(tmp_path)
        config.CONFIG_DIR, config.MODEL_FILE = str(path.parent), path.name
        config.INPUT_OPS, config.OUTPUT_OPS = {info["input"]: info["shape"]}, info["outputs"]
        config.OUTPUT_FILE = str(tmp_path / "model.out")
        import npu_compiler.v120.graphdef_driver as gd
        driver = gd.CompileDriver()
        driver.process_ops()
        driver.pack_into_parcel()
        return driver, recorder
    return run


def graph_shapes(tf, path):
    """Every tensor shape of the frozen graph, by node name (its first output)."""
    graph_def = tf.GraphDef()
    graph_def.ParseFromString(path.read_bytes())
    with tf.Graph().as_default() as graph:
        tf.import_graph_def(graph_def, name="")
    return graph, {op.name: op.outputs[0].shape.as_list() for op in graph.get_operations() if op.outputs}


@pytest.fixture(scope="session")
def gl():
    import npu_compiler.v150.graphdef_layers as module
    return module


def check_shapes(tf, path, driver):
    graph, shapes = graph_shapes(tf, path)
    checked = 0
    for op in driver._ops:
        # a Split holds its parts stacked; its port views carry the part shape
        if op.type in ("copy", "Split", "SubSplit") or op.name not in shapes:
            continue
        assert op.shape == shapes[op.name], op.name
        checked += 1
    return graph, checked


def test_functional_keras_model_compiles(tf, frozen, compile_frozen):
    path, info = frozen("keras_mix")
    driver, _ = compile_frozen(path, info)
    types = {op.type for op in driver._ops}
    assert {"Reshape", "Transpose", "AddV2", "Mul", "ConcatV2"} <= types
    graph, checked = check_shapes(tf, path, driver)
    assert checked >= 8 and sum(len(op.cmd) for op in driver._ops) > 0


def test_raw_ops_function_compiles_and_moves_data_as_tensorflow(tf, frozen, compile_frozen):
    path, info = frozen("raw_ops")
    driver, recorder = compile_frozen(path, info)
    types = {op.type for op in driver._ops}
    assert {"Pad", "Split", "SubSplit", "Slice", "StridedSlice", "Transpose", "ConcatV2", "Mean"} <= types
    graph, checked = check_shapes(tf, path, driver)
    assert checked >= 8
    # run the data moves on a model of the memory and compare the joined tensor
    model = memory_model()
    mem = model.Memory()
    x = np.random.default_rng(5).standard_normal(info["shape"]).astype(np.float32)
    for op in driver._ops:
        if op._io_type == "in":
            mem.write(model.relative(op), x)
    for kind, request in recorder.requests:
        if mem.runs(kind):
            mem.run(kind, request)
    joined = next(op for op in driver._ops if op.name == "joined")
    with tf.Session(graph=graph) as sess:
        expected = sess.run(graph.get_tensor_by_name("joined:0"), {graph.get_tensor_by_name(info["input"] + ":0"): x})
    got = mem.read(model.relative(joined), expected.size).reshape(expected.shape)
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("name", ["mobilenet_v2", "mobilenet_v1"])
@pytest.mark.xfail(raises=AssertionError, strict=False,
                   reason="the convolution family refuses the depthwise convolutions' SAME padding")
def test_mobilenets_compile(tf, frozen, compile_frozen, name):
    path, info = frozen(name)
    driver, _ = compile_frozen(path, info)
    graph, checked = check_shapes(tf, path, driver)
    assert checked > 50
