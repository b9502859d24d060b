"""The d180 compile and calibration pipelines on small TensorFlow graphs."""
import pytest

PACKED = 0x20000
END_MARKER = 0x70000000


def two_layer(tf):
    x = tf.placeholder(tf.float32, [1, 4, 4, 8], name="input")
    r = tf.nn.relu(x, name="relu")
    tf.transpose(r, [0, 3, 1, 2], name="output")


def compile_graph(cd, config, tf_graph, inputs, outputs, **settings):
    config.INPUT_OPS, config.OUTPUT_OPS = inputs, outputs
    config.SORTED_INPUT_OPS = list(inputs)
    for k, v in settings.items():
        setattr(config, k, v)
    d = cd.CompileDriver()
    d.process_ops(tf_graph.node)
    return d


@pytest.fixture
def graph_of(tf):
    def make(build):
        g = tf.Graph()
        with g.as_default():
            build(tf)
        return g.as_graph_def()
    return make


def test_converters_stand_behind_inputs_and_outputs(cd, config, graph_of):
    d = compile_graph(cd, config, graph_of(two_layer), {"input": [1, 4, 4, 8]}, ["output"], FP16_OUT_OPS=[])
    names = [(o.name, o.type, o.io_type) for o in d._ops]
    assert names[:2] == [("input", "Placeholder", "in"), ("input_copy", "copy", "")]
    # the output keeps its place; its converter, named as it, ends the list
    assert names[-1] == ("output", "Fp16ToFp32", "separate_out")
    out = next(o for o in d._ops if o.name == "output" and o.io_type == "out")
    assert d._ops[-1] in out.output_ops and d._ops[-1].input_ops == [out]
    relu = next(o for o in d._ops if o.name == "relu")
    assert relu.input_ops[0].name == "input_copy"
    assert d._ops[-1].size == 4 * 128  # fp32


@pytest.mark.parametrize("fmt, fp32_in, fp16_out, in_class, out_class", [
    ("int16", [], ["output"], "OpsFp16ToInt16", "OpsInt16ToFp16"),
    ("int16", ["input"], [], "OpsFp32ToInt16", "OpsInt16ToFp32"),
    ("int8", [], [], "OpsFp16ToInt8", "OpsInt8ToFp32"),
    ("int8", ["input"], ["output"], "OpsFp32ToInt8", "OpsInt8ToFp16"),
])
def test_converter_classes_follow_format_and_lists(cd, config, graph_of, monkeypatch, fmt, fp32_in, fp16_out,
                                                   in_class, out_class):
    real = cd.VXOpsGraph

    def graph_with_format(*args):
        g = real(*args)
        for o in g.ops:
            if o.name in ("input", "output"):
                o.format = fmt
        return g
    monkeypatch.setattr(cd, "VXOpsGraph", graph_with_format)
    d = compile_graph(cd, config, graph_of(two_layer), {"input": [1, 4, 4, 8]}, ["output"],
                      FP32_IN_OPS=fp32_in, FP16_OUT_OPS=fp16_out)
    converter, separate = d._ops[1], d._ops[-1]
    assert (type(converter).__name__, type(separate).__name__) == (in_class, out_class)
    assert converter.format == separate.format == fmt  # copied from the operator they follow
    target = {"int8": 1, "int16": 2, "fp16": 2, "fp32": 4}
    assert converter.size == 128 * target[fmt]
    assert separate.size == 128 * target["fp16" if fp16_out else "fp32"]
    assert converter.cmd and separate.cmd


def test_fp32_input_of_fp16_data_is_refused(cd, config, graph_of):
    with pytest.raises(AssertionError, match=r"^\[ERROR\] input is listed in FP32_IN_OPS"):
        compile_graph(cd, config, graph_of(two_layer), {"input": [1, 4, 4, 8]}, ["output"], FP32_IN_OPS=["input"])


def test_transpose_stream_before_and_after_packing(cd, config, graph_of, instr_gen):
    d = compile_graph(cd, config, graph_of(two_layer), {"input": [1, 4, 4, 8]}, ["output"])
    transpose = next(o for o in d._ops if o.type == "Transpose")
    assert transpose.cmd_type == ["transpose"]
    packed = list(transpose.cmd)
    transpose.write_op_cmd()  # the same command in the chained form it was written in
    chained = list(transpose.cmd)
    n = len(chained)
    # chained: word 1 is the address behind the command; packed: word 1 gone, bit 17 set
    assert chained[1] == instr_gen.BASE_CMD_ADDR + transpose.cmd_addr + 4 * n and not chained[0] & PACKED
    assert packed == [chained[0] | PACKED] + chained[2:]
    # as the model's last command it would get the end marker back in place of word 1
    assert instr_gen.set_last_cmd(["transpose"], list(packed), False) == [chained[0], END_MARKER] + chained[2:]
    last = d._ops[-1]
    assert last.cmd[1] == END_MARKER and not last.cmd[0] & PACKED


@pytest.mark.parametrize("debug, dump, wrapped", [
    ([], False, 0),
    (["relu"], False, 1),
    (["relu"], True, 2),  # named and dumped: two pairs, the second outside the first
])
def test_time_cursors(cd, config, graph_of, capsys, debug, dump, wrapped):
    d = compile_graph(cd, config, graph_of(two_layer), {"input": [1, 4, 4, 8]}, ["output"],
                      DEBUG_TIME_OPS=debug, DUMP_OPS_TIME=dump)
    relu = next(o for o in d._ops if o.name == "relu")
    assert relu.cmd_type[:wrapped] == ["time"] * wrapped and relu.cmd_type[len(relu.cmd_type) - wrapped:] == ["time"] * wrapped
    times = [w for w in relu.cmd[1:2]]
    if wrapped:
        ids = d._timeline._time_ops
        assert "relu" in ids.values() and times[0] & 0xFFF == min(k for k, v in ids.items() if v == "relu") + \
            (wrapped - 1)
    out = capsys.readouterr().out
    assert ("TIME_ID: OP_NAME" in out) == dump
    if not debug and not dump:
        assert d._timeline._id == 1


def test_empty_operator_list_fails_the_shape_sweeps(cd):
    with pytest.raises(AssertionError, match=r"^\[BUG\] generate op shape and exe info error$"):
        cd.CompileDriver().preprocess([], {}, None, None)


def three_in_two_out(tf):
    a = tf.placeholder(tf.float32, [1, 8], name="a")
    b = tf.placeholder(tf.float32, [1, 8], name="b")
    c = tf.placeholder(tf.float32, [1, 8], name="c")
    tf.nn.relu(a, name="o1")
    tf.add(b, c, name="o2")


def test_quant_ops_records_and_state_pairs(cd, config, graph_of, monkeypatch):
    seen = {}

    def weight_scale(const_ops):
        seen["const"] = list(const_ops)
        return []

    def layerout_scale(feats, graph_def, input_names, output_names, input_shapes, layerout_ops):
        seen.update(inputs=input_names, outputs=output_names, shapes=input_shapes, layers=list(layerout_ops))
        return [{"name": o.name, "scale": 0.5 + i, "max": 1.0, "format": "int16", "id": o.uid}
                for i, o in enumerate(layerout_ops)]

    def tune(records, ops, state_ops):
        seen["pairs"] = [(i.name, o.name) for i, o in state_ops]
        return records
    for n, f in (("get_weight_scale", weight_scale), ("get_layerout_scale", layerout_scale), ("tune_scale", tune)):
        monkeypatch.setitem(vars(cd), n, f)  # the scale calibration, stood in by recorders
    config.INPUT_OPS = {"a": [1, 8], "b": [1, 8], "c": [1, 8]}
    config.OUTPUT_OPS, config.SORTED_INPUT_OPS = ["o1", "o2"], ["c", "a", "b"]
    d = cd.CompileDriver()
    records = d.quant_ops(graph_of(three_in_two_out).node)
    assert seen["inputs"] == ["c:0", "a:0", "b:0"] and seen["outputs"] == ["o1:0", "o2:0"]
    assert seen["shapes"] == [[1, 8]] * 3 and seen["const"] == []
    # input 1 with output copy 0 only: every input but the first is a state input
    assert seen["pairs"] == [("a", "o1")]
    # measured: the inputs and the real outputs under their own names, not the converters or copies
    layers = seen["layers"]
    assert sorted(o.name for o in layers) == ["a", "b", "c", "o1", "o2"]
    assert all(o.type == "Placeholder" or o.io_type == "out" for o in layers)
    # then one copy per converter (input order) and per output copy, with the operator's own id
    layer_records = records[:5]
    converters = [o for o in d._ops if o.type == "copy" and o.io_type == "in"]
    copies = [o for o in d._ops if o.io_type == "separate_out"]
    assert [r["name"] for r in records[5:]] == ["c", "a", "b", "o1", "o2"]
    for r, o in zip(records[5:], sorted(converters, key=lambda o: "cab".index(o.name)) + copies):
        source = next(x for x in layer_records if x["name"] == o.name)
        assert r["id"] == o.uid != source["id"] and {**r, "id": 0} == {**source, "id": 0}


def test_quant_ops_checks_the_graph_it_runs(cd, config, graph_of, monkeypatch, tmp_path, capsys):
    # The node list is clean; the graph the calibration runs carries a WriteFile.
    def with_write_file(tf):
        three_in_two_out(tf)
        tf.io.write_file(str(tmp_path / "written"), "data", name="leak")
    measured = []
    monkeypatch.setitem(vars(cd), "get_layerout_scale", lambda *args: measured.append(args) or [])
    config.INPUT_OPS = {"a": [1, 8], "b": [1, 8], "c": [1, 8]}
    config.OUTPUT_OPS, config.SORTED_INPUT_OPS = ["o1", "o2"], ["a", "b", "c"]
    config.GRAPH_DEF = graph_of(with_write_file)
    capsys.readouterr()
    with pytest.raises(TypeError, match="^Some op types are not supported!$") as refused:
        cd.CompileDriver().quant_ops(graph_of(three_in_two_out).node)
    assert capsys.readouterr().out.splitlines() == ["[ERROR] WriteFile is not supported!"]
    assert refused.value.node_lines == ["[ERROR] WriteFile (1 node): leak"]
    assert measured == [] and not (tmp_path / "written").exists()
