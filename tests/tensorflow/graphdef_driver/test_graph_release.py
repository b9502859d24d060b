"""A compile that need not keep the graph (`keep_graph=False`, as npuc compiles) holds it only
as long as it needs its constants' contents: once the operators are built, the driver's
graph_def is a copy without them (each constant
keeps its type and shape), the operators' attribute maps are that copy's, and the host's
LoadedGraph has handed its GraphDef over. (tests/models/test_image_digests.py checks that the
images stay the same.)"""
import numpy as np
import pytest


def conv_model(tf):
    x = tf.placeholder(tf.float32, [1, 6, 6, 3], name="x")
    w = tf.constant(np.linspace(-1, 1, 3 * 3 * 3 * 4, dtype=np.float32).reshape(3, 3, 3, 4), name="w")
    b = tf.constant(np.arange(4, dtype=np.float32) / 8, name="b")
    y = tf.nn.relu(tf.nn.bias_add(tf.nn.conv2d(x, w, [1, 1, 1, 1], "SAME"), b), name="y")
    m = tf.constant(np.linspace(0, 2, 6 * 6 * 4 * 5, dtype=np.float32).reshape(6 * 6 * 4, 5), name="m")
    tf.matmul(tf.reshape(y, [1, 6 * 6 * 4]), m, name="out")


def packed(node):
    return node.op == "Const" and len(node.attr["value"].tensor.tensor_content) > 0


def every_operator(ops):
    """The operators and those they absorbed (which stand beside their names)."""
    for op in ops:
        if not isinstance(op, str):
            yield op
            yield from every_operator(op.inner_ops or [])


@pytest.fixture
def conv_graph(write_graph, compile_settings):
    path = write_graph(conv_model)
    return path, compile_settings(path, {"x": [1, 6, 6, 3]}, ["out"])


def test_compile_keeps_the_graph_without_its_constants_contents(driver_module, conv_graph):
    path, config = conv_graph
    loaded = driver_module.load_frozen_graph(str(path), config)
    full = type(loaded.graph_def).FromString(loaded.graph_def.SerializeToString())
    assert any(packed(n) for n in full.node)

    driver = driver_module.CompileDriver()
    driver.process_ops(graph=loaded, keep_graph=False)
    assert loaded.graph_def is None  # handed over to the compile
    held = driver.graph_def
    assert [(n.name, n.op, list(n.input)) for n in held.node] == [(n.name, n.op, list(n.input)) for n in full.node]
    for before, after in zip(full.node, held.node):
        if packed(before):
            tensor, kept = before.attr["value"].tensor, after.attr["value"].tensor
            assert not packed(after) and kept.dtype == tensor.dtype and kept.tensor_shape == tensor.tensor_shape
            assert set(after.attr) == set(before.attr)
        else:
            assert after == before
    # the operators' attribute maps are the held copy's: a Const's value keeps its type
    # and shape, its elements live in the operator
    by_name = {n.name: n for n in held.node}
    consts = [op for op in every_operator(driver._ops) if op.type == "Const" and op.name in by_name]
    assert consts
    for op in every_operator(driver._ops):
        if op.attrs is not None and op.name in by_name and op.type == by_name[op.name].op:
            assert op.attrs == by_name[op.name].attr
    # the values the weights had before their layout are gone from the command requests
    readers = [op for op in driver._ops if op.type in ("Conv2D", "MatMul")]
    assert readers and all("weight_value" not in op._cmd_attrs for op in readers)


def test_a_loaded_graph_serves_one_compile_which_keeps_it_by_default(driver_module, conv_graph):
    path, config = conv_graph
    loaded = driver_module.load_frozen_graph(str(path), config)
    whole = loaded.graph_def
    driver = driver_module.CompileDriver()
    driver.process_ops(graph=loaded)
    assert driver.graph_def is whole and any(packed(n) for n in whole.node)
    assert any("weight_value" in op._cmd_attrs for op in driver._ops)
    with pytest.raises(ValueError, match="took its graph_def"):
        driver_module.CompileDriver().process_ops(graph=loaded)


def test_calibration_keeps_the_whole_graph(driver_module, conv_graph, monkeypatch):
    """The Q search runs the graph, so its entry keeps the constants' contents."""
    path, config = conv_graph
    seen = []
    monkeypatch.setattr(driver_module, "get_layerout_Q",
                        lambda fname, graph_def, *rest: seen.append(graph_def) or [], raising=False)
    monkeypatch.setattr(driver_module, "tune_Q", lambda q_list, ops, pairs: q_list, raising=False)
    driver = driver_module.CompileDriver()
    driver.quant_ops()
    assert seen and seen[0] is driver.graph_def and any(packed(n) for n in driver.graph_def.node)


@pytest.mark.parametrize("verbose", [False, True])
def test_weights_keep_their_laid_out_form_alone(driver_module, conv_graph, verbose):
    """Each weight's float values go as it is laid out; only its codes, which the parcel
    packs, stay, unless the operator dump (VERBOSE) is to show the laid-out values, and the
    pack lets the codes go as the weight content takes them. The parcel is the one of a
    compile that keeps everything."""
    path, config = conv_graph
    config.VERBOSE = verbose
    whole = driver_module.CompileDriver()
    whole.process_ops()
    driver = driver_module.CompileDriver()
    driver.process_ops(graph=driver_module.load_frozen_graph(str(path), config), keep_graph=False)
    readers = [op for op in driver._ops if op.cmd_op in ("Conv2D", "MatMul")]
    assert len(readers) == 2
    for op in readers:
        weight = op.input_ops[1]
        assert len(weight.hard_value) == weight.size // 2 > 0
        if verbose:
            assert len(weight.value) == len(weight.hard_value)
        else:
            assert weight.value is None
    assert whole.pack_into_parcel().head["weight_content"] == driver.pack_into_parcel().head["weight_content"]
    assert all(op.input_ops[1].hard_value is None for op in readers)
    assert all(op.input_ops[1].hard_value is not None for op in whole._ops if op.cmd_op in ("Conv2D", "MatMul"))


def test_the_loaded_graph_goes_without_a_cycle_collection(driver_module, conv_graph, uncollected):
    """The fold of Conv2D -> BiasAdd names what it absorbed, and the two absorbed operators
    still link to each other: a cycle that no list reaches. The release moves their
    attribute maps onto the lighter graph too, so the cycle holds nothing of the parsed
    file and the compile need not collect it to let the weights go."""
    path, config = conv_graph
    loaded = driver_module.load_frozen_graph(str(path), config)
    full_maps = [node.attr for node in loaded.graph_def.node]
    driver = driver_module.CompileDriver()
    collections, garbage = uncollected(lambda: driver.process_ops(graph=loaded, keep_graph=False))
    assert collections == []
    from npu_compiler.v150.graphdef_layers import OpsBase
    left = [op for op in garbage if isinstance(op, OpsBase)]
    assert sorted(op.type for op in left) == ["BiasAdd", "Conv2D"]
    assert [op.name for op in left if any(op.attrs is m for m in full_maps)] == []
