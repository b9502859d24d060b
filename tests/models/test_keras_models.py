"""Real architectures compiled end to end from frozen graphs as TensorFlow 2 writes them
(convert_variables_to_constants_v2): every operator's shape against the frozen graph's own
tensor shapes, and where the tensor families move data, the moved data against TensorFlow."""
import importlib.util
import pathlib

import numpy as np
import pytest

HERE = pathlib.Path(__file__).parent
MEMORY_MODEL = HERE.parent / "tensorflow" / "graphdef_layers" / "memory_model.py"


def command_emulator():
    """The command emulator of tools/emulator, which runs a v120 or d180 image."""
    import sys
    tools = str(HERE.parent.parent / "tools")
    if tools not in sys.path:
        sys.path.insert(0, tools)
    import emulator
    return emulator


def memory_model():
    module_spec = importlib.util.spec_from_file_location("models_memory_model", MEMORY_MODEL)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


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
    for kind, request in model.in_command_order(recorder.requests, driver._ops):
        if mem.runs(kind):
            mem.run(kind, request)
    joined = next(op for op in driver._ops if op.name == "joined")
    with tf.Session(graph=graph) as sess:
        expected = sess.run(graph.get_tensor_by_name("joined:0"), {graph.get_tensor_by_name(info["input"] + ":0"): x})
    got = mem.read(model.relative(joined), expected.size).reshape(expected.shape)
    np.testing.assert_array_equal(got, expected)


def frozen_graph(tf, path):
    graph_def = tf.GraphDef()
    graph_def.ParseFromString(path.read_bytes())
    return graph_def


def filter_elements(graph_def):
    """Elements of every convolution's and matrix multiply's constant weights (read
    through the Identity of each variable)."""
    by_name = {n.name: n for n in graph_def.node}

    def source(name):
        node = by_name[name.split(":")[0]]
        while node.op == "Identity":
            node = by_name[node.input[0].split(":")[0]]
        return node
    total = 0
    for node in graph_def.node:
        if node.op in ("Conv2D", "DepthwiseConv2dNative", "MatMul"):
            total += int(np.prod([d.size for d in source(node.input[1]).attr["value"].tensor.tensor_shape.dim]))
    return total


def compile_from_command_line(tf, npuc, read_header, tmp_path, path, info, *more):
    """Compiles a frozen model with npuc (and the flags `more`); the image's header, checked
    against the file and the model's input sizes (fp16) and output sizes (float32)."""
    shape = info["shape"]
    status, lines = npuc("--model", path, "--input", "%s=%s" % (info["input"], ",".join(map(str, shape))),
                         "--output", info["outputs"][0], "-o", "model.bin", "--quiet", *more)
    assert status == 0, lines[-5:]
    h, data = read_header(tmp_path / "model.bin")
    assert h["total_bin_size"] == len(data) == h["weight_offset"] + h["weight_size"]
    _, shapes = graph_shapes(tf, path)
    assert h["input_size"] == 2 * int(np.prod(shape))
    assert h["output_size"] == 4 * int(np.prod(shapes[info["outputs"][0]]))
    assert h["cmd_size"] > 0 and h["cmd_size"] % 4 == 0
    return h


@pytest.mark.parametrize("name", ["keras_mix", "raw_ops"])
def test_small_models_compile_from_the_command_line(tf, frozen, npuc, read_header, tmp_path, name):
    path, info = frozen(name)
    compile_from_command_line(tf, npuc, read_header, tmp_path, path, info)


@pytest.mark.parametrize("name, classes", [("mobilenet_v2", 1000), ("mobilenet_v1", 1000)])
def test_mobilenets_compile_from_the_command_line(tf, frozen, npuc, read_header, compile_frozen, tmp_path, name,
                                                  classes):
    path, info = frozen(name)
    h = compile_from_command_line(tf, npuc, read_header, tmp_path, path, info)
    assert h["output_size"] == 4 * classes
    # every filter is in the image, in fp16, with little beside it (biases, batch-norm
    # factors, activation tables)
    graph_def = frozen_graph(tf, path)
    filters = filter_elements(graph_def)
    assert 2 * filters <= h["weight_size"] <= 2 * filters * 1.02

    # the same compile through the driver: operator shapes against TensorFlow's, the
    # image's command words are the operators' words
    driver, _ = compile_frozen(path, info)
    graph, checked = check_shapes(tf, path, driver)
    assert checked > 50
    assert 4 * sum(len(op.cmd) for op in driver._ops) == h["cmd_size"] > 0
    # every depthwise convolution runs unpadded; each SAME one reads a Pad of its own
    same = [n for n in graph_def.node if n.op == "DepthwiseConv2dNative" and n.attr["padding"].s == b"SAME"]
    depthwise = [op for op in driver._ops if op.type.startswith("Depthwise")]
    assert same and len(depthwise) == sum(n.op == "DepthwiseConv2dNative" for n in graph_def.node)
    assert all((op._pad_top, op._pad_bottom, op._pad_left, op._pad_right) == (0, 0, 0, 0) for op in depthwise)
    pads = sum(n.op == "Pad" for n in graph_def.node)
    assert sum(op.type == "Pad" for op in driver._ops) == pads + len(same)


@pytest.mark.parametrize("name", ["mobilenet_v2", "mobilenet_v1"])
def test_mobilenets_compile_for_the_d180_target(tf, frozen, npuc, read_header, tmp_path, name):
    path, info = frozen(name)
    h = compile_from_command_line(tf, npuc, read_header, tmp_path, path, info, "--target", "d180")
    filters = filter_elements(frozen_graph(tf, path))
    assert h["output_size"] == 4 * 1000 and 2 * filters <= h["weight_size"] <= 2 * filters * 1.02


def test_default_mobilenet_is_refused_for_its_softmax(frozen, npuc, tmp_path):
    """The Keras default ends in a Softmax, a type the operator factory does not list:
    the compile names it and writes nothing."""
    path, info = frozen("mobilenet_v2_softmax")
    status, lines = npuc("--model", path, "--input", "%s=%s" % (info["input"], ",".join(map(str, info["shape"]))),
                         "--output", info["outputs"][0], "-o", "model.bin")
    assert status == 1
    assert [line for line in lines if line.startswith("[ERROR]")][0] == "[ERROR] Softmax is not supported!"
    assert not (tmp_path / "model.bin").exists()


def test_efficientnet_compiles_through_its_pass_throughs_and_constant_normalization(tf, frozen, npuc, read_header,
                                                                                   compile_frozen, tmp_path):
    """EfficientNetB0 (logits): its 49 IdentityN nodes are dropped at load and its
    normalization's Maximum of constants folds, so no type of it is refused on v120."""
    path, info = frozen("efficientnet_b0")
    graph_def = frozen_graph(tf, path)
    assert sum(n.op == "IdentityN" for n in graph_def.node) == 49
    assert sum(n.op == "Maximum" for n in graph_def.node) == 1
    h = compile_from_command_line(tf, npuc, read_header, tmp_path, path, info)
    assert h["output_size"] == 4 * 1000
    driver, _ = compile_frozen(path, info)
    _, checked = check_shapes(tf, path, driver)
    assert checked > 100


def test_unet_cast_of_a_constant_folds_leaving_the_tile_refused(frozen, npuc, tmp_path):
    """The Tile is its UpSampling2D's: the line names the ConcatV2 and Reshape way round."""
    path, info = frozen("unet")
    status, lines = npuc("--model", path, "--input", "x:0=1,16,16,3", "--output", info["outputs"][0], "-o", "m.bin")
    assert status == 1 and not (tmp_path / "m.bin").exists()
    assert lines == ["[ERROR] Tile is not supported!",
                     "[ERROR] Tile (2 nodes): functional/up_sampling2d/Repeat/Tile (of the Keras UpSampling2D layer "
                     "functional/up_sampling2d), functional/up_sampling2d/Repeat_1/Tile (of the Keras UpSampling2D "
                     "layer functional/up_sampling2d)"
                     ": write the repeats as ConcatV2 and Reshape, which compile: tf.tile(x, m) as tf.concat of m[k] "
                     "copies of x along each axis k; Keras' UpSampling2D(2) (a Tile of each axis) on x of [N, H, W, C] "
                     "as y = tf.reshape(tf.concat([x, x], 3), [N, H, 2 * W, C]), then "
                     "tf.reshape(tf.concat([y, y], 2), [N, 2 * H, 2 * W, C])",
                     "[ERROR] Some op types are not supported!"]


@pytest.mark.parametrize("target", ["v120", "d180"])
def test_keras_dilated_convolutions_compile_for_both_targets(tf, frozen, npuc, read_header, compile_frozen, tmp_path,
                                                            target):
    """TensorFlow 2 writes a dilated Keras Conv2D as SpaceToBatchND -> Conv2D ->
    BatchToSpaceND; each target compiles it as one dilated convolution."""
    path, info = frozen("keras_dilated")
    graph_def = frozen_graph(tf, path)
    assert sum(n.op == "SpaceToBatchND" for n in graph_def.node) == 2
    assert all(list(n.attr["dilations"].list.i) in ([], [1, 1, 1, 1]) for n in graph_def.node if n.op == "Conv2D")
    h = compile_from_command_line(tf, npuc, read_header, tmp_path, path, info, "--target", target)
    filters = filter_elements(graph_def)
    assert 2 * filters <= h["weight_size"]
    if target == "v120":
        driver, _ = compile_frozen(path, info)
        convolutions = [op for op in driver._ops if op.type.startswith("Conv2D")]
        assert [list(op._dilations) for op in convolutions] == [[1, 2, 2, 1], [1, 2, 3, 1]]
        assert [op.shape for op in convolutions] == [[1, 15, 13, 8], [1, 11, 7, 4]]
        assert not {"SpaceToBatchND", "BatchToSpaceND"} & {op.type for op in driver._ops}


@pytest.mark.parametrize("target", ["v120", "d180"])
def test_keras_dilated_depthwise_is_refused_naming_the_layer(frozen, npuc, tmp_path, target):
    """The depthwise command has no dilation: either target refuses the model with one
    "[ERROR] " line naming the layer's depthwise convolution (not the space-to-batch chain's
    end, nor the bias add it would join), and writes nothing."""
    path, info = frozen("keras_dilated_depthwise")
    status, lines = npuc("--model", path, "--input", "%s=%s" % (info["input"], ",".join(map(str, info["shape"]))),
                         "--output", info["outputs"][0], "-o", "model.bin", "--target", target)
    assert status == 1
    assert [line for line in lines if line.startswith("[ERROR]")] == [
        "[ERROR] sequential/depthwise_conv2d/depthwise DepthwiseConv2d dilation is not supported"]
    assert not (tmp_path / "model.bin").exists()


CONVOLUTIONS = ("Conv2D", "DepthwiseConv2dNative")


@pytest.mark.parametrize("name", ["mobilenet_v1", "mobilenet_v2"])
def test_mobilenet_batch_norms_fold_with_fuse_bn(tf, frozen, npuc, read_header, compile_frozen, config, tmp_path,
                                                name):
    """A frozen Keras model carries each batch norm as a constant Mul and AddV2 behind its
    convolution. With FUSE_BN from a settings file they fold into the filter and a bias
    add that joins the convolution: far fewer command words, no Mul or AddV2 behind a
    convolution, and the rewritten graph computes what the frozen one does."""
    path, info = frozen(name)
    plain = compile_from_command_line(tf, npuc, read_header, tmp_path, path, info)
    (tmp_path / "fuse_bn.yaml").write_text("FUSE_BN: true\n")
    fused = compile_from_command_line(tf, npuc, read_header, tmp_path, path, info, "--settings",
                                      tmp_path / "fuse_bn.yaml")
    assert fused["cmd_size"] < plain["cmd_size"] // 2
    assert fused["weight_size"] <= plain["weight_size"]

    config.FUSE_BN = True
    driver, _ = compile_frozen(path, info)
    assert 4 * sum(len(op.cmd) for op in driver._ops) == fused["cmd_size"]
    graph_def = frozen_graph(tf, path)
    for op in driver._ops:
        assert not (op.type in ("Mul", "AddV2") and any(i.type in CONVOLUTIONS for i in op.input_ops)), op.name
    # every convolution took its batch norm's shift as a bias
    fused_convolutions = [op for op in driver._ops if op.type.startswith(("Conv2D", "DepthwiseConv2d")) and
                          "BiasAdd" in op.type]
    assert len(fused_convolutions) == sum(n.op in CONVOLUTIONS for n in graph_def.node)

    from npu_compiler.platform.graph_transforms import TransformGraph
    from npu_compiler.platform.graphdef_rewrite import fold_batch_norms, remove_training_nodes
    outputs = info["outputs"]
    loaded = TransformGraph(graph_def, [info["input"]], outputs, ["strip_unused_nodes", "fold_constants"])
    loaded = remove_training_nodes(loaded, outputs)
    folded = fold_batch_norms(loaded, [])
    assert not any(n.op == "Mul" for n in folded.node) and sum(n.op == "Mul" for n in loaded.node) > 10
    x = np.random.default_rng(3).standard_normal(info["shape"]).astype(np.float32)
    want, got = (run_graph(tf, g, info["input"], outputs[0], x) for g in (loaded, folded))
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-4 * np.abs(want).max())


@pytest.mark.parametrize("name", ["keras_dense_bn", "keras_dense_bn_no_bias"])
def test_dense_batch_norm_folds_with_fuse_bn_on_every_target(tf, frozen, npuc, config, tmp_path, name):
    """Dense -> BatchNormalization -> ReLU -> Dense on one row, with and without the Dense's
    bias: v120 and d180 write the Dense as a 1x1 convolution between Reshapes, and FUSE_BN
    folds the batch norm's Mul and AddV2 through the Reshape into the filter and one bias
    add, as d100 folds them behind its MatMul: fewer operators with FUSE_BN on every target,
    and the graph the compile loads computes what the frozen one does; the v120 and d180
    images, run on the command emulator, give TensorFlow's values."""
    import re
    emulator = command_emulator()
    path, info = frozen(name)
    x = np.random.default_rng(11).standard_normal(info["shape"]).astype(np.float32)
    want = run_graph(tf, frozen_graph(tf, path), info["input"], info["outputs"][0], x)
    (tmp_path / "fuse_bn.yaml").write_text("FUSE_BN: true\n")
    operators = {}
    for target in ("v120", "d180", "d100"):
        for fused in (False, True):
            more = ["--settings", tmp_path / "fuse_bn.yaml"] if fused else []
            image = tmp_path / ("%s_%s" % (target, fused)) / "model.c"
            image.parent.mkdir()
            status, lines = npuc(*more, "--model", path, "--target", target, "--format", "c_code", "-o", image,
                                 "--quiet")
            assert status == 0, lines[-5:]
            operators[target, fused] = int(re.search(r", (\d+) operators, ", lines[-1]).group(1))
            if target != "d100":  # the first generation's images run on tests/firstgen's emulator
                got = emulator.run(image, {info["input"]: x})[info["outputs"][0]]
                assert np.abs(got - want).max() < 1e-2 * np.abs(want).max(), (target, fused)
    for target in ("v120", "d180", "d100"):
        assert operators[target, True] < operators[target, False], operators

    from npu_compiler.v120.graphdef_driver import load_frozen_graph
    config.INPUT_OPS, config.OUTPUT_OPS, config.FUSE_BN = {info["input"]: info["shape"]}, info["outputs"], True
    from npu_compiler.platform.graphdef_proto import tensorflow_graph_def
    loaded = tensorflow_graph_def(load_frozen_graph(str(path), config).graph_def)
    kinds = [n.op for n in loaded.node]
    assert "MatMul" not in kinds and kinds.count("Conv2D") == 2
    assert "Mul" not in kinds and "AddV2" not in kinds and kinds.count("BiasAdd") == 2
    got = run_graph(tf, loaded, info["input"], info["outputs"][0], x)
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5 * np.abs(want).max())


@pytest.mark.parametrize("target", ["v120", "d180", "d100"])
def test_a_second_input_is_a_state_on_v120_and_an_input_elsewhere(tf, frozen, npuc, read_header, tmp_path, target):
    """Two inputs, x [1, 8] and y [1, 4], and two outputs [1, 3] and [1, 5]: v120 takes y for
    a recurrent state paired with the first output, whose shape differs, and says so and
    where the model compiles; d180 and d100 compile it as a model of two inputs."""
    path, info = frozen("keras_two_inputs")
    status, lines = npuc("--model", path, "--target", target, "-o", "model.bin", "--quiet")
    if target == "v120":
        assert status == 1 and [line for line in lines if line.startswith("[ERROR]")] == [
            "[ERROR] state y([1, 4]) and Identity([1, 3]) not match: the v120 target takes every input after the "
            "first (x, in the order the graph holds the inputs) as a recurrent state, paired in order with the "
            "outputs from the first on, each of its state's shape; --target d180 compiles a model of several "
            "inputs"], lines
        assert not (tmp_path / "model.bin").exists()
        return
    assert status == 0, lines[-5:]
    h, data = read_header(tmp_path / "model.bin")
    assert info["inputs"] == {"x": [1, 8], "y": [1, 4]}
    assert h["total_bin_size"] == len(data) and h["input_size"] == 2 * (8 + 4) and h["output_size"] == 4 * (3 + 5)


def run_graph(tf, graph_def, input_name, output, x):
    with tf.Graph().as_default() as graph:
        tf.import_graph_def(graph_def, name="")
    with tf.Session(graph=graph) as sess:
        return sess.run(output + ":0", {input_name + ":0": x})


@pytest.mark.parametrize("target", ["v120", "d180"])
@pytest.mark.parametrize("name", ["mobilenet_v1", "keras_dilated", "keras_mix"])
def test_a_compile_lets_the_parsed_graph_go_without_a_cycle_collection(frozen, config, tmp_path, monkeypatch,
                                                                       uncollected, target, name):
    """As npuc compiles (`keep_graph=False`, the collector paused): no collection runs, and
    no garbage the folds left in cycles (operators they absorbed, which still link to one
    another) holds an attribute map of the parsed file, which would keep its every weight."""
    import npu_compiler.v120.graphdef_driver as gd
    from npu_compiler.v150.graphdef_layers import OpsBase
    path, info = frozen(name)
    monkeypatch.chdir(tmp_path)
    config.CONFIG_DIR, config.MODEL_FILE = str(path.parent), path.name
    config.INPUT_OPS, config.OUTPUT_OPS = {info["input"]: info["shape"]}, info["outputs"]
    config.OUTPUT_FILE, config.FP16_OUT_OPS = str(tmp_path / "model.out"), []
    loaded = gd.load_frozen_graph(str(path), config)
    parsed_maps = [node.attr for node in loaded.graph_def.node]
    if target == "v120":
        driver, run = gd.CompileDriver(), lambda: driver.process_ops(graph=loaded, keep_graph=False)
    else:
        import npu_compiler.d180.compile_driver as cd
        driver, run = cd.CompileDriver(), lambda: driver.process_ops(graph=loaded, keep_graph=False)
    collections, garbage = uncollected(run)
    assert collections == [] and loaded.graph_def is None
    left = [op for op in garbage if isinstance(op, OpsBase)]
    assert [op.name for op in left if any(op.attrs is m for m in parsed_maps)] == []


@pytest.mark.parametrize("nre", [True, False])
@pytest.mark.parametrize("name", ["keras_mix", "raw_ops", "unet", "keras_gru"])
def test_a_d100_compile_leaves_nothing_to_collect(frozen, config, tmp_path, monkeypatch, uncollected, name, nre):
    """As npuc compiles on d100 (`keep_graph=False`, the collector paused): no collection runs,
    and the compile leaves no garbage in reference cycles, so what it lets go (the parsed
    graph once the operators are built, each value once written) is freed there and then;
    the parcel is the one a compile that keeps everything makes. The driver let go takes
    its operators with it: they link to one another, yet nothing of them is left for the
    collector either."""
    from npu_compiler.platform.d100_driver import CompileDriver, operation_types
    from npu_compiler.v120.graphdef_driver import load_frozen_graph
    path, info = frozen(name)
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "0")
    config.NRE = nre
    config.INPUT_OPS, config.OUTPUT_OPS = {info["input"]: info["shape"]}, info["outputs"]
    heads = {}
    for keep in (True, False):
        loaded = load_frozen_graph(str(path), config, factory=operation_types(), target="d100", hold_contents=True)
        driver = CompileDriver()
        compiled = lambda: heads.setdefault(keep, driver.process_ops(graph=loaded, keep_graph=keep)
                                            or dict(driver.pack_into_parcel().head))
        collections, garbage = uncollected(compiled)
        driver.close()
        if not keep:
            assert collections == [] and loaded.graph_def is None
            assert garbage == []
    assert heads[True] == heads[False]
    names = {op.name for op in driver._ops}
    assert names

    def let_go():
        nonlocal driver, compiled, loaded
        del driver, compiled, loaded
    collections, garbage = uncollected(let_go)
    assert collections == []
    assert [type(o).__name__ for o in garbage] == []


def test_a_d100_compile_through_the_command_line_leaves_nothing_to_collect(frozen, npuc, uncollected, monkeypatch):
    """A program that compiles several models in one process calls the command line's main:
    its d100 compile of a recurrent model (a GRU over 20 steps) lets the operators go with
    the driver when main returns (npuc's own process leaves them to its exit), as the
    driver's own API does, none of them left in reference cycles for a collection during
    the next compile."""
    import weakref
    from npu_compiler import cli
    drivers, make_driver = [], cli._driver

    def watched_driver(target):
        driver = make_driver(target)
        drivers.append(weakref.ref(driver))
        return driver
    monkeypatch.setattr(cli, "_driver", watched_driver)
    path, info = frozen("keras_gru")
    args = ("--model", path, "--target", "d100", "--input", "%s=%s" % (info["input"], ",".join(map(str, info["shape"]))),
            "--output", info["outputs"][0], "-o", "m.bin", "--quiet")
    statuses = [npuc(*args)[0]]  # the first compile of the process imports the compiler, and collects once

    def compile_again():
        statuses.append(npuc(*args)[0])
        # gone as main returned, by their references alone (no collection ran)
        assert len(drivers) == 2 and [d() for d in drivers] == [None, None]
    collections, garbage = uncollected(compile_again)
    assert statuses == [0, 0] and collections == []
    # (the command line's argument parser, made anew by each call, leaves its own cycles)
    assert [type(o).__name__ for o in garbage if type(o).__module__.startswith("npu_compiler")] == []
