"""Input shapes checked against the graph's Placeholders before the compile starts."""

import json
import os
import subprocess
import sys
import textwrap

import pytest


def model_with_input(shape):
    def build(tf):
        tf.identity(tf.placeholder(tf.float32, shape, name="x"), name="y")
    return build


FULL, PARTIAL, UNKNOWN = [1, 16], [None, 16], None  # the graph stores an open dimension as -1


@pytest.mark.parametrize("declared, given, line", [
    (FULL, "x=1,4", "[ERROR] input \"x\": shape [1, 4] given by --input does not fit the graph's [1, 16]"),
    (FULL, "x=16", "[ERROR] input \"x\": shape [16] given by --input does not fit the graph's [1, 16]"),
    (FULL, "x=1,1,16", "[ERROR] input \"x\": shape [1, 1, 16] given by --input does not fit the graph's [1, 16]"),
    (PARTIAL, "x=2,8", "[ERROR] input \"x\": shape [2, 8] given by --input does not fit the graph's [-1, 16]"),
    (FULL, "x=1,0", "[ERROR] input \"x\": shape [1, 0] given by --input has a dimension below 1"),
    (UNKNOWN, "x=-1,16", "[ERROR] --input 'x=-1,16': dimensions are written with the digits 0-9, separated by "
                         "single commas"),
    # a dimension past what the compiler holds is the user's to change, not the compiler's fault
    (FULL, "x=1,%d" % (1 << 63), "[ERROR] --input x dimension does not fit in 64 bits"),
    (PARTIAL, None, "[ERROR] input \"x\" has no full shape in the graph ([-1, 16]): give it with --input x=DIM,DIM,..."),
    (UNKNOWN, None, "[ERROR] input \"x\" has no full shape in the graph (unknown): give it with --input x=DIM,DIM,..."),
])
def test_shapes_the_graph_refuses(npuc, tmp_path, write_graph, declared, given, line):
    model = write_graph(tmp_path / "m.pb", model_with_input(declared))
    before = set(os.listdir(tmp_path))
    status, lines = npuc("--model", model, *(["--input", given] if given else []), "--output", "y", "-o", "out.bin")
    assert (status, lines) == (1, [line])  # refused before the compile prints anything
    assert set(os.listdir(tmp_path)) == before


def test_settings_file_is_named_as_the_source(npuc, tmp_path, write_graph):
    model = write_graph(tmp_path / "m.pb", model_with_input(FULL))
    (tmp_path / "s.yaml").write_text("MODEL_FILE: %s\nINPUT_OPS: {x: [1, 8]}\nOUTPUT_OPS: [y]\n" % model)
    status, lines = npuc("--settings", "s.yaml", "-o", "out.bin")
    assert (status, lines) == (1, ["[ERROR] input \"x\": shape [1, 8] given by INPUT_OPS in s.yaml does not fit "
                                   "the graph's [1, 16]"])
    (tmp_path / "s.yaml").write_text("MODEL_FILE: %s\nINPUT_OPS: {x: [1, sixteen]}\nOUTPUT_OPS: [y]\n" % model)
    status, lines = npuc("--settings", "s.yaml", "-o", "out.bin")
    assert (status, lines) == (1, ["[ERROR] input \"x\": shape [1, 'sixteen'] given by INPUT_OPS in s.yaml must be "
                                   "a list of integers"])


@pytest.mark.parametrize("declared, given, shape", [
    (FULL, None, [1, 16]),        # the graph's own full shape serves
    (FULL, "x=1,16", [1, 16]),
    (PARTIAL, "x=3,16", [3, 16]),  # a -1 dimension takes the given size
    (UNKNOWN, "x=2,16", [2, 16]),
])
def test_shapes_that_compile(npuc, tmp_path, write_graph, read_header, declared, given, shape):
    model = write_graph(tmp_path / "m.pb", model_with_input(declared))
    status, lines = npuc("--model", model, *(["--input", given] if given else []), "--output", "y", "-o", "out.bin")
    assert status == 0, lines
    h, _ = read_header(tmp_path / "out.bin")
    assert 2 * h["input_size"] == h["output_size"] == shape[0] * shape[1] * 4


def two_heads_and_dangling_inputs(tf):
    """A model whose outputs are its sinks, beside what frozen TensorFlow graphs carry: unused
    Placeholders without a shape, a NoOp and a constant nothing reads."""
    x = tf.placeholder(tf.float32, [1, 16], name="x")
    for i in range(3):
        tf.placeholder(tf.float32, None, name="unused_control_flow_input_%d" % i)
    hidden = tf.nn.relu(x, name="hidden")
    tf.identity(hidden, name="head_a")
    tf.sigmoid(hidden, name="head_b")
    tf.no_op(name="init")
    tf.constant(1.0, name="unread")


@pytest.mark.parametrize("target", ["v120", "d180"])
def test_without_outputs_the_sinks_are_the_outputs(npuc, tmp_path, write_graph, read_header, target):
    model = write_graph(tmp_path / "m.pb", two_heads_and_dangling_inputs)
    status, lines = npuc("--target", target, "--model", model, "-o", "out.bin")
    assert status == 0, lines
    assert lines[0] == "[INFO] no --output given: the outputs are the nodes nothing reads: head_a, head_b"
    h, _ = read_header(tmp_path / "out.bin")
    # both heads are outputs: 16 elements each, at the header's 4 bytes per output element
    assert (h["input_size"], h["output_size"], h["states_size"]) == (16 * 2, 2 * 16 * 4, 0)


def test_a_graph_without_sinks_asks_for_outputs(npuc, tmp_path, write_graph):
    def constants_only(tf):
        tf.placeholder(tf.float32, [1, 4], name="x")
        tf.constant(1.0, name="c")
    model = write_graph(tmp_path / "m.pb", constants_only)
    status, lines = npuc("--model", model, "-o", "out.bin")
    assert (status, lines) == (1, ["[ERROR] the graph has no node that nothing reads: give its outputs with "
                                   "--output NAME"])


# Flags refused before TensorFlow loads: (arguments, the one line).
EARLY_REFUSALS = [
    (["--input", "x=-1,16"], "[ERROR] --input 'x=-1,16': dimensions are written with the digits 0-9, separated by "
                             "single commas"),
    (["--input", "x=+1,16"], "[ERROR] --input 'x=+1,16': dimensions are written with the digits 0-9, separated by "
                             "single commas"),
    (["--input", "x:1=1,16"], "[ERROR] --input 'x:1=1,16': an input is a node name, or its tensor NAME:0"),
    (["--input", ":0=1,16"], "[ERROR] --input ':0=1,16': an input is a node name, or its tensor NAME:0"),
    (["--input", "x=1,16", "--input", "x:0=1,16"], "[ERROR] --input x is given twice"),
    (["--calibrate", "nowhere.csv"], "[ERROR] --calibrate can't be found: {tmp}/nowhere.csv"),
    (["--calibrate", "feats"], "[ERROR] --calibrate {tmp}/feats is a directory, not a feature file"),
    (["--c-prefix", "9a-", "-o", "out.c"], '[ERROR] C_CODE_PREFIX "9a-" must be empty or a C identifier'),
]

RUN_EARLY = textwrap.dedent("""
    import json, sys
    from npu_compiler.cli import main
    statuses = [main(args) for args in json.loads(sys.argv[1])]
    print(json.dumps({"tensorflow": "tensorflow" in sys.modules, "statuses": statuses}))
""")


def test_flags_refused_before_tensorflow_loads(tmp_path, write_graph):
    """Each refusal is one line naming the flag, with exit status 1, and TensorFlow never loads."""
    model = write_graph(tmp_path / "m.pb", model_with_input(FULL))
    (tmp_path / "feats").mkdir()
    runs = [["--model", str(model), "--output", "y", "-o", "out.bin"] + args for args, _ in EARLY_REFUSALS]
    result = subprocess.run([sys.executable, "-c", RUN_EARLY, json.dumps(runs)], capture_output=True, text=True,
                            cwd=tmp_path, timeout=120)
    assert json.loads(result.stdout) == {"tensorflow": False, "statuses": [1] * len(runs)}, result.stderr
    assert result.stderr.splitlines() == [line.format(tmp=tmp_path) for _, line in EARLY_REFUSALS]
    assert not (tmp_path / "out.bin").exists() and not (tmp_path / "out.c").exists()


def test_a_bad_source_date_epoch_is_refused_before_tensorflow_loads(tmp_path, write_graph):
    model = write_graph(tmp_path / "m.pb", model_with_input(FULL))
    runs = [["--model", str(model), "--output", "y", "-o", "out.bin"],
            ["--model", str(model), "--output", "y", "--format", "c_code", "-o", "out.c"]]
    env = dict(os.environ, SOURCE_DATE_EPOCH="yesterday")
    result = subprocess.run([sys.executable, "-c", RUN_EARLY, json.dumps(runs)], capture_output=True, text=True,
                            cwd=tmp_path, timeout=120, env=env)
    assert json.loads(result.stdout) == {"tensorflow": False, "statuses": [1, 1]}, result.stderr
    assert result.stderr.splitlines() == ['[ERROR] SOURCE_DATE_EPOCH "yesterday" must be a whole number of seconds '
                                          'since 1970'] * 2
    assert os.listdir(tmp_path) == ["m.pb"]


def test_an_input_named_by_its_tensor_and_an_unknown_one(npuc, tmp_path, write_graph, read_header):
    """x:0, the name TensorFlow prints for the input, is the node x; a name of no node is refused
    with the graph's inputs listed."""
    model = write_graph(tmp_path / "m.pb", model_with_input(PARTIAL))
    status, lines = npuc("--model", model, "--input", "x:0=2,16", "--output", "y", "-o", "out.bin")
    assert status == 0, lines
    h, _ = read_header(tmp_path / "out.bin")
    assert h["input_size"] == 2 * 16 * 2
    for flags, source in ((["--input", "nothere=1,16"], "--input"), (["--settings", "s.yaml"], "INPUT_OPS in s.yaml")):
        (tmp_path / "s.yaml").write_text("INPUT_OPS: {nothere: [1, 16]}\n")
        status, lines = npuc("--model", model, *flags, "--output", "y", "-o", "bad.bin")
        assert (status, lines) == (1, ['[ERROR] %s names no node of the graph: "nothere"; the graph\'s inputs '
                                       '(Placeholders) are "x"' % source])
    assert not (tmp_path / "bad.bin").exists()


def test_an_unknown_output_is_refused_with_the_graphs_outputs(npuc, tmp_path, write_graph):
    def two_heads(tf):
        x = tf.placeholder(tf.float32, [1, 16], name="x")
        tf.identity(tf.nn.relu(x, name="r"), name="a")
        tf.identity(x, name="b")
    model = write_graph(tmp_path / "m.pb", two_heads)
    (tmp_path / "s.yaml").write_text("MODEL_FILE: %s\nOUTPUT_OPS: [a, nosuchnode]\n" % model)
    for flags, source in ((["--model", model, "--output", "nosuchnode"], "--output"),
                          (["--settings", "s.yaml"], "OUTPUT_OPS in s.yaml")):
        status, lines = npuc(*flags, "-o", "bad.bin")
        assert (status, lines) == (1, ['[ERROR] %s names no node of the graph: "nosuchnode"; the graph\'s outputs '
                                       '(the nodes nothing reads) are "a", "b"' % source])
    assert not (tmp_path / "bad.bin").exists()


def test_names_with_control_characters_stay_in_one_quoted_line(npuc, tmp_path, tf):
    """A Placeholder named with a newline (TensorFlow's builder refuses one, a GraphDef
    holds it) is shown escaped: every refusal is one line."""
    graph = tf.compat.v1.GraphDef()
    placeholder = graph.node.add(name="in\nput", op="Placeholder")
    placeholder.attr["dtype"].type = tf.float32.as_datatype_enum
    identity = graph.node.add(name="y", op="Identity", input=["in\nput"])
    identity.attr["T"].type = tf.float32.as_datatype_enum
    model = tmp_path / "m.pb"
    model.write_bytes(graph.SerializeToString())
    status, lines = npuc("--model", model, "--output", "y", "-o", "out.bin")
    assert (status, lines) == (1, ['[ERROR] input "in\\x0aput" has no full shape in the graph (unknown): give it '
                                   'with --input "in\\x0aput"=DIM,DIM,...'])
    status, lines = npuc("--model", model, "--input", "x=1,4", "--output", "y", "-o", "out.bin")
    assert (status, lines) == (1, ['[ERROR] --input names no node of the graph: "x"; the graph\'s inputs '
                                   '(Placeholders) are "in\\x0aput"'])
    assert not (tmp_path / "out.bin").exists()


def test_a_second_call_in_one_process_starts_from_the_defaults(npuc, tmp_path, write_graph, config):
    """The bundled example's settings (its INPUT_OPS and OUTPUT_OPS) end with its compile."""
    from npu_compiler.platform.config import Config
    before = {name: repr(value) for name, value in vars(Config).items() if name.isupper()}
    status, lines = npuc("--example", "-o", "example.bin")
    assert status == 0, lines
    assert {name: repr(value) for name, value in vars(Config).items() if name.isupper()} == before
    model = write_graph(tmp_path / "m.pb", model_with_input(FULL))
    status, lines = npuc("--model", model, "--output", "y", "-o", "out.bin")
    assert status == 0, lines
    assert (tmp_path / "example.bin").exists() and (tmp_path / "out.bin").exists()

