"""A d180 compile that need not keep the graph (`keep_graph=False`, as npuc compiles) takes
the loaded graph's GraphDef over and, once the operators are built, holds it without the
constants' contents; what it packs is what a compile keeping the whole graph packs."""
import numpy as np
import pytest


def conv_model(tf):
    x = tf.placeholder(tf.float32, [1, 6, 6, 3], name="x")
    w = tf.constant(np.linspace(-1, 1, 3 * 3 * 3 * 4, dtype=np.float32).reshape(3, 3, 3, 4), name="w")
    b = tf.constant(np.arange(4, dtype=np.float32) / 8, name="b")
    tf.nn.relu(tf.nn.bias_add(tf.nn.conv2d(x, w, [1, 1, 1, 1], "SAME"), b), name="out")


def packed(node):
    return node.op == "Const" and len(node.attr["value"].tensor.tensor_content) > 0


@pytest.fixture
def load(cd, write_graph, config, tmp_path, monkeypatch):
    """The model loaded as npuc loads it, Config set for a d180 compile of it."""
    from npu_compiler.v120.graphdef_driver import load_frozen_graph
    monkeypatch.chdir(tmp_path)
    path = write_graph(conv_model)
    config.CONFIG_DIR, config.MODEL_FILE = str(path.parent), path.name
    config.INPUT_OPS, config.OUTPUT_OPS, config.FP16_OUT_OPS = {"x": [1, 6, 6, 3]}, ["out"], []
    return lambda: load_frozen_graph(str(path), config)


def test_compile_holds_the_graph_without_its_constants_contents(cd, load):
    whole = cd.CompileDriver()
    kept = load()
    whole.process_ops(kept.graph_def.node, graph=kept)
    assert kept.graph_def is not None and any(packed(n) for n in kept.graph_def.node)

    loaded = load()
    full = type(loaded.graph_def)()
    full.CopyFrom(loaded.graph_def)
    driver = cd.CompileDriver()
    driver.process_ops(graph=loaded, keep_graph=False)
    assert loaded.graph_def is None  # handed over to the compile
    held = driver._loaded_graph.graph_def
    assert [(n.name, n.op, list(n.input)) for n in held.node] == [(n.name, n.op, list(n.input)) for n in full.node]
    assert any(packed(n) for n in full.node) and not any(packed(n) for n in held.node)
    # the operators' attribute maps are the held copy's (a converter named as the output
    # it follows has none of the graph's)
    by_name = {n.name: n for n in held.node}
    with_attrs = [op for op in driver._ops
                  if op.attrs is not None and op.name in by_name and op.type == by_name[op.name].op]
    assert with_attrs and all(op.attrs == by_name[op.name].attr for op in with_attrs)
    # the values before the layout are gone from the command requests, and the parcel is
    # the one of the compile that kept everything
    assert all("weight_value" not in op._cmd_attrs for op in driver._ops)
    assert any("weight_value" in op._cmd_attrs for op in whole._ops)
    ours, theirs = driver.pack_into_parcel().head, whole.pack_into_parcel().head
    for key in ("weight_content", "cmd_content", "pb_md5", "data_content_len", "total_size"):
        assert ours[key] == theirs[key], key
    assert len(ours["weight_content"]) >= 2 * 3 * 3 * 3 * 4


@pytest.mark.parametrize("given, message", [
    ("none", "keep_graph=False compiles a loaded graph"),
    ("taken", "took its graph_def"),
])
def test_a_compile_that_releases_the_graph_needs_one_of_its_own(cd, load, given, message):
    graph = None
    if given == "taken":
        graph = load()
        cd.CompileDriver().process_ops(graph=graph, keep_graph=False)
    with pytest.raises(ValueError, match=message):
        cd.CompileDriver().process_ops(graph=graph, keep_graph=False)



def reachable(ops):
    """Every operator the list reaches: through what they absorbed and through the links."""
    seen, pending = {}, list(ops)
    while pending:
        op = pending.pop()
        if isinstance(op, str) or id(op) in seen:
            continue
        seen[id(op)] = op
        pending += list(op.inner_ops or []) + list(op.input_ops) + list(op.output_ops)
    return list(seen.values())


def test_no_operator_holds_the_full_graph(cd, load):
    """A parsed GraphDef is one block of memory: an attribute map of it that any operator
    still holds keeps every weight of the file, even when the folds took that operator out
    of the list and only an absorbed operator's link reaches it (the BiasAdd here)."""
    loaded = load()
    full = loaded.graph_def
    driver = cd.CompileDriver()
    driver.process_ops(graph=loaded, keep_graph=False)
    operators = reachable(driver._ops)
    assert len(operators) > len(driver._ops)
    full_maps = [node.attr for node in full.node]
    assert [op.name for op in operators if any(op.attrs is m for m in full_maps)] == []
