"""tools/emulator/d100.py: a d100 image (its C form) run on the first generation's command
emulator, its inputs and outputs placed as the C form declares them, against TensorFlow's
values; the moves the MCU runs (Split, Unpack, Transpose in its batched and general forms and
as a join along the last axis, ReverseV2) among them."""
import os
import re
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "tools")))
from emulator import d100  # noqa: E402

MODELS = {
    # name: the outputs of x [2, 3, 4] (and y [2, 3, 4])
    "split": lambda tf, x, y: list(tf.split(x * 2.0, 2, axis=2)) + [tf.split(x, 3, axis=1)[2]],
    "transposes": lambda tf, x, y: [tf.transpose(x + 1.0, [2, 0, 1]), tf.transpose(x * 3.0, [2, 1, 0]),
                                    tf.transpose(x - y, [1, 0, 2])],
    "reverse": lambda tf, x, y: [tf.reverse(x, [1]), tf.reverse(x - y, [2])],
    "unpack": lambda tf, x, y: tf.unstack(x * 2.0, axis=1) + [tf.unstack(x - y, axis=-1)[3]],
    # parts of one element along the last axis joined there: the parts' rows transposed
    "last_axis_join": lambda tf, x, y: [tf.concat([x[:, :, :1] * 2.0, y[:, :, 1:2] + 1.0, x[:, :, 3:] - y[:, :, 3:]],
                                                  axis=2)],
}


@pytest.mark.parametrize("name", sorted(MODELS))
def test_an_image_runs_as_tensorflow_computes_it(npuc, tf, tmp_path, config, monkeypatch, name):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    rng = np.random.RandomState(3)
    feeds = {n: rng.uniform(-2, 2, [2, 3, 4]).astype(np.float16).astype(np.float32) for n in ("x", "y")}
    graph = tf.Graph()
    with graph.as_default():
        x, y = (tf.placeholder(tf.float32, [2, 3, 4], name=n) for n in ("x", "y"))
        outputs = [tf.identity(t, name="out%d" % k) for k, t in enumerate(MODELS[name](tf, x, y))]
        with tf.Session(graph=graph) as session:
            wants = session.run(outputs, {x: feeds["x"], y: feeds["y"]})
    (tmp_path / "m.pb").write_bytes(graph.as_graph_def().SerializeToString())
    named = [a for k in range(len(outputs)) for a in ("--output", "out%d" % k)]
    status, lines = npuc("--model", tmp_path / "m.pb", "--input", "x=2,3,4", "--input", "y=2,3,4", *named,
                         "--target", "d100", "-o", "m.c")
    assert status == 0, lines
    got = d100.run(str(tmp_path / "m.c"), feeds)
    assert list(got) == ["out%d" % k for k in range(len(wants))]
    for k, want in enumerate(wants):
        np.testing.assert_allclose(got["out%d" % k], want, rtol=1e-2, atol=1e-2)  # fp16 data


def test_inputs_go_by_name_or_position(npuc, tf, tmp_path, config):
    graph = tf.Graph()
    with graph.as_default():
        a, b = (tf.placeholder(tf.float32, [1, 6], name=n) for n in ("a", "b"))
        tf.identity(a * 2.0 - b, name="out")
    (tmp_path / "m.pb").write_bytes(graph.as_graph_def().SerializeToString())
    status, lines = npuc("--model", tmp_path / "m.pb", "--input", "a=1,6", "--input", "b=1,6", "--output", "out",
                         "--target", "d100", "-o", "m.c")
    assert status == 0, lines
    first, second = np.float32([[1, 2, 3, 4, 5, 6]]), np.float32([[0.5] * 6])
    want = first * 2 - second
    for feeds in ({"a": first, "b": second}, {0: first, 1: second}, {"a": first, 1: second}):
        np.testing.assert_allclose(d100.run(str(tmp_path), feeds)["out"], want, rtol=1e-3)
    # a run that reaches its limit ends as the emulator package's runs do
    with pytest.raises(d100.CommandLimit):
        d100.run(str(tmp_path / "m.c"), {"a": first, "b": second}, limit=1)


def _compile(npuc, tf, tmp_path, build, shapes, outputs=("out",), settings=()):
    """A graph of `build(tf, *inputs)` compiled for d100 into tmp_path; the inputs' feeds and
    TensorFlow's outputs on them."""
    rng = np.random.RandomState(5)
    feeds = {n: rng.uniform(-1, 1, s).astype(np.float16).astype(np.float32) for n, s in shapes.items()}
    graph = tf.Graph()
    with graph.as_default():
        placeholders = [tf.placeholder(tf.float32, s, name=n) for n, s in shapes.items()]
        tf.identity(build(tf, *placeholders), name="out")
        with tf.Session(graph=graph) as session:
            wants = session.run([o + ":0" for o in outputs], {p: feeds[n] for p, n in zip(placeholders, shapes)})
    (tmp_path / "m.pb").write_bytes(graph.as_graph_def().SerializeToString())
    given = [a for n, s in shapes.items() for a in ("--input", "%s=%s" % (n, ",".join(map(str, s))))]
    status, lines = npuc("--model", tmp_path / "m.pb", *given, *[a for o in outputs for a in ("--output", o)],
                         "--target", "d100", "-o", "m.c", *settings)
    assert status == 0, lines
    return feeds, wants


def test_a_gather_in_a_loop_runs_as_tensorflow_computes_it(npuc, tf, tmp_path, config):
    """GatherV2 by a loop's run-time index is an MCU step of the emulator's."""
    tf.disable_control_flow_v2()  # the loop as graph code builds it: Enter, Merge, Switch
    w = np.random.RandomState(2).uniform(-0.5, 0.5, [4, 4]).astype(np.float16).astype(np.float32)

    def build(tf, x):
        def body(i, h):
            row = tf.reshape(tf.gather(x, i), [1, 4])
            return i + 1, tf.tanh(tf.matmul(row, w) + tf.matmul(h, w))
        return tf.while_loop(lambda i, h: i < 5, body, [tf.constant(0), tf.zeros([1, 4])])[1]
    feeds, (want,) = _compile(npuc, tf, tmp_path, build, {"x": [5, 4]})
    got = d100.run(str(tmp_path / "m.c"), feeds, unwritten="nan")
    np.testing.assert_allclose(got["out"], want, rtol=1e-2, atol=1e-2)


def test_the_areas_are_as_large_as_the_image_declares(npuc, tf, tmp_path, config):
    """A model whose common area passes 512 KiB runs; the areas' sizes are the image's."""
    w = np.random.RandomState(4).uniform(-0.2, 0.2, [3, 3, 8, 8]).astype(np.float16).astype(np.float32)

    def build(tf, x):
        y = tf.nn.relu(tf.nn.conv2d(x, w, [1, 1, 1, 1], "VALID"))
        return tf.nn.conv2d(y, w, [1, 1, 1, 1], "VALID")
    feeds, (want,) = _compile(npuc, tf, tmp_path, build, {"x": [1, 160, 160, 8]})
    declared = int(re.search(r"data_content\[(\d+)\]", (tmp_path / "m.c").read_text()).group(1))
    assert declared > 512 * 1024, declared
    got = d100.run(str(tmp_path / "m.c"), feeds, unwritten="nan")
    np.testing.assert_allclose(got["out"], want, rtol=2e-2, atol=2e-2)


@pytest.mark.parametrize("name, build, shape", [
    ("same_conv", lambda tf, x: tf.nn.conv2d(x, np.full([3, 3, 1, 2], 0.25, np.float32), [1, 2, 2, 1], "SAME"),
     [1, 7, 6, 1]),
    ("pad_then_pool", lambda tf, x: tf.nn.max_pool2d(tf.pad(x, [[0, 0], [1, 2], [2, 0], [0, 0]]) + 1.0, 2, 2, "VALID"),
     [1, 5, 4, 2]),
])
def test_a_read_of_memory_nothing_wrote_is_noted_and_strictly_a_fault(npuc, tf, tmp_path, config, monkeypatch, name,
                                                                     build, shape):
    """The padded plane's border is among the loaded initial data: as compiled, the image
    reads nothing it did not load or write, also where a command places its result inside a
    larger plane (the pooling's, the copies'), and runs to TensorFlow's values on NaN
    memory under NPU_EMULATOR_STRICT=1. Without the loaded zeros its border reads as NaN,
    and the strict run names the read."""
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    feeds, (want,) = _compile(npuc, tf, tmp_path, build, {"x": shape})
    parts = d100.image_parts(str(tmp_path / "m.c"))
    monkeypatch.setenv("NPU_EMULATOR_STRICT", "1")
    got = d100.run_parts(parts, feeds)  # NaN memory by default
    np.testing.assert_allclose(got["out"], want, rtol=1e-2, atol=1e-2)
    commands, records, data = parts[:3]
    zeros = [k for k, e in enumerate(data) if e["addr_type"] == d100.COMMON and not e["values"].any()]
    assert zeros, "no zero border among the initial data"
    unloaded = list(parts)
    unloaded[2] = [e for k, e in enumerate(data) if k not in zeros]
    with pytest.raises(d100.ImageFault, match="read elements no command wrote"):
        d100.run_parts(unloaded, feeds)
    monkeypatch.delenv("NPU_EMULATOR_STRICT")
    assert np.isnan(d100.run_parts(unloaded, feeds)["out"]).any()
    np.testing.assert_allclose(d100.run_parts(unloaded, feeds, unwritten="zero")["out"], want, rtol=1e-2, atol=1e-2)


def test_a_command_the_words_make_wrong_is_an_image_fault(npuc, tf, tmp_path, config):
    """A softmax image whose row divisions became multiplications cannot run: the fault is
    the image's (the emulator's check of the words), not a gap."""
    from npu_compiler.platform import native_image
    (tmp_path / "s.yaml").write_text("NRE: true\nACT_FUNC_USE_NPU: true\n")
    feeds, _ = _compile(npuc, tf, tmp_path, lambda tf, x: tf.nn.softmax(x * 2.0), {"x": [3, 8]},
                        settings=("--settings", tmp_path / "s.yaml"))
    d100.run(str(tmp_path / "m.c"), feeds)
    kinds = {v: k for k, v in native_image.KINDS.items()}
    words = np.frombuffer((tmp_path / "cmd.bin").read_bytes(), "<u4").copy()
    heads = [c["offset"] // 4 for c in native_image.decode_commands(words.tobytes()) if c["kind"] == "DIVSCALAR"]
    assert heads
    for at in heads:
        words[at] = (words[at] & ~np.uint32(0x3F << 24)) | np.uint32(kinds["MULSCALAR"] << 24)
    # the C form's own array is what runs (the .bin beside it is a copy no runtime reads)
    source = (tmp_path / "m.c").read_text()
    head, body = source.split("cmd_content[", 1)
    size, rest = body.split("]", 1)
    declared, values = rest.split("{", 1)
    tail = values.split("};", 1)[1]
    listed = ", ".join("0x%02x" % b for b in words.tobytes())
    (tmp_path / "m.c").write_text(head + "cmd_content[" + size + "]" + declared + "{\n  " + listed + "\n};" + tail)
    with pytest.raises(d100.ImageFault, match="MULSCALAR"):
        d100.run(str(tmp_path / "m.c"), feeds)


def test_every_mcu_type_is_modelled_or_named_a_gap():
    """The list of MCU steps the emulator does not model holds exactly the operator types
    it has no step for: a type it models is no gap, and no type is left out of both."""
    from npu_compiler.d100.ops import OptypeTable
    module = d100._emulator_module()
    emulator = module.Emulator
    modelled = {n for n in OptypeTable.OPS_MAP
                if hasattr(emulator, "_mcu_" + n.lower()) or n.lower() in emulator.TWO_INPUTS
                or n.lower() in emulator.ONE_INPUT}
    assert set(OptypeTable.OPS_MAP) - modelled == module.UNMODELLED_MCU_STEPS
    assert "GatherV2" in modelled


D100_IMAGES = {
    # name: (the outputs of x [1, 8, 8, 3], settings): the command kinds of products,
    # convolutions, pools, fits and the MCU's steps among them
    "conv_pool": (lambda tf, x: [tf.nn.max_pool2d(tf.nn.relu(tf.nn.conv2d(
        x, np.linspace(-1, 1, 54, dtype=np.float32).reshape(3, 3, 3, 2), 1, "SAME") + 0.5), 2, 2, "VALID")], {}),
    "fits_and_sums": (lambda tf, x: [tf.tanh(x) * 2.0, tf.reduce_mean(tf.exp(x * 0.5), axis=[1, 2]),
                                     tf.nn.softmax(x, axis=-1)], {"ACT_FUNC_USE_NPU": True}),
    "matmul_moves": (lambda tf, x: [tf.matmul(tf.reshape(x, [8, 24]), np.eye(24, 5, dtype=np.float32)),
                                    tf.transpose(x, [0, 3, 1, 2]), tf.concat([x, x * 3.0], axis=3)[:, 1:5]],
                     {"NRE": False}),
}


@pytest.mark.parametrize("name", sorted(D100_IMAGES))
def test_the_emulators_own_reader_reads_the_sections_as_the_package_writes_them(npuc, tf, tmp_path, config,
                                                                                 monkeypatch, name):
    """tools/emulator/d100_image.py, written from the format as docs/architecture/native-cmdlib.md
    gives it, reads every section of compiled images as the package's own decoder does."""
    from npu_compiler.platform import native_image
    from emulator import d100_image
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    build, settings = D100_IMAGES[name]
    graph = tf.Graph()
    with graph.as_default():
        x = tf.placeholder(tf.float32, [1, 8, 8, 3], name="x")
        outputs = [tf.identity(t, name="out%d" % k) for k, t in enumerate(build(tf, x))]
    (tmp_path / "m.pb").write_bytes(graph.as_graph_def().SerializeToString())
    (tmp_path / "s.yaml").write_text(repr(settings).replace("True", "true").replace("False", "false"))
    named = [a for k in range(len(outputs)) for a in ("--output", "out%d" % k)]
    status, lines = npuc("--model", tmp_path / "m.pb", "--input", "x=1,8,8,3", *named, "--target", "d100",
                         "--settings", tmp_path / "s.yaml", "-o", "m.c")
    assert status == 0, lines
    text = (tmp_path / "m.c").read_text()

    def same(a, b):
        if isinstance(a, dict):
            return isinstance(b, dict) and a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
        if isinstance(a, (list, tuple)):
            return len(a) == len(b) and all(same(u, v) for u, v in zip(a, b))
        if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
            return np.array_equal(a, b) and np.asarray(a).dtype == np.asarray(b).dtype
        return a == b
    kinds = set()
    for section, decode in (("cmd_content", "decode_commands"), ("ops_content", "decode_records"),
                            ("weight_content", "decode_data")):
        raw = d100._array(text, section)
        ours, theirs = getattr(d100_image, decode)(raw), getattr(native_image, decode)(raw)
        assert len(ours) == len(theirs) > 0 and all(same(a, b) for a, b in zip(ours, theirs)), section
        if section == "cmd_content":
            kinds = {c["kind"] for c in ours}
    assert len(kinds) >= 4, kinds


def _command(kind, fields):
    """The words of one command of `kind` whose fields are the words `fields`."""
    from emulator import d100_image
    code = {v: k for k, v in d100_image.KINDS.items()}[kind]
    return np.array([(code << 24) | (2 + len(fields)), 0xFFFFFFFF] + list(fields), "<u4").tobytes()


@pytest.mark.parametrize("content, section, fault", [
    (_command("ADD", [1, 0, 4, 1, 8, 4, 1, 16, 4]), "commands", None),
    (_command("ADD", [1, 0, 4, 1, 8, 4, 1, 16, 4, 0]), "commands", "no part of it"),  # a stray word
    (_command("ADD", [1, 0, 4, 1, 8, 4, 1, 16]), "commands", "run past"),  # a field cut short
    (np.array([(40 << 24) | 3, 0, 0], "<u4").tobytes(), "commands", "names no command kind"),
    (np.array([(3 << 24) | 0x40000000 | 11, 0] + [0] * 9, "<u4").tobytes(), "commands", "names no command kind"),
    (_command("MACLAURIN", [1, 0, 4] + [0, 0, 4] + [0] * 40 + [1, 8, 4, 2]), "commands", "use_limit 2"),
    (_command("FIRMWARE", [0]), "commands", "firmware block of 3 words"),
    (b"\x01\x00", "commands", "not whole words"),
    (np.array([9, 0, 16, 0, 0, 0, 0, 0, 1], "<u4").tobytes(), "records", None),
    (np.array([10, 0, 16, 0, 0, 0, 0, 0, 1, 7], "<u4").tobytes(), "records", "no part of it"),
    (np.array([11, 0, 16, 1, 0, 0, 0, 0, 1, 0], "<u4").tobytes(), "records", "word count of 11"),
    (np.array([1, 0, 3, 0x3c003c00, 0x3c00], "<u4").tobytes(), "data", None),
    (np.array([1, 0, 5, 0x3c003c00], "<u4").tobytes(), "data", "run past"),
])
def test_the_emulators_own_reader_accounts_for_every_word(content, section, fault):
    """A command, record or data entry whose parts do not fill its words exactly, a kind no
    command has, a value no field takes: the image's fault."""
    from emulator import ImageFault, d100_image
    decode = {"commands": d100_image.decode_commands, "records": d100_image.decode_records,
              "data": d100_image.decode_data}[section]
    if fault is None:
        assert len(decode(content)) == 1
    else:
        with pytest.raises(ImageFault, match=fault):
            decode(content)


@pytest.mark.parametrize("kind, function", [("Add", np.add), ("Sub", np.subtract), ("Mul", np.multiply),
                                            ("Maximum", np.maximum)])
def test_an_mcu_step_of_the_arithmetic_is_run_not_a_gap(npuc, tf, tmp_path, config, kind, function):
    """A two-input MCU command of the arithmetic's types runs on the MCU's parameter
    structure of the two-input operators: an image whose Maximum step is turned into an Add,
    a Sub or a Mul computes that, one input broadcast as the words say."""
    from npu_compiler.d100.ops import OptypeTable
    graph = tf.Graph()
    with graph.as_default():
        x, y = tf.placeholder(tf.float32, [2, 6], name="x"), tf.placeholder(tf.float32, [1, 6], name="y")
        tf.identity(tf.maximum(x * 2.0, y), name="out")
    (tmp_path / "m.pb").write_bytes(graph.as_graph_def().SerializeToString())
    status, lines = npuc("--model", tmp_path / "m.pb", "--input", "x=2,6", "--input", "y=1,6", "--output", "out",
                         "--target", "d100", "-o", "m.c")
    assert status == 0, lines
    parts = d100.image_parts(str(tmp_path / "m.c"))
    steps = [c for c in parts[0] if c["kind"] == "MCU" and c["fields"]["op_type_id"] == OptypeTable.OPS_MAP["Maximum"]]
    assert len(steps) == 1, [c["kind"] for c in parts[0]]
    steps[0]["fields"]["op_type_id"] = OptypeTable.OPS_MAP[kind]
    rng = np.random.RandomState(7)
    feeds = {n: rng.uniform(-2, 2, s).astype(np.float16).astype(np.float32) for n, s in (("x", [2, 6]), ("y", [1, 6]))}
    got = d100.run_parts(parts, feeds)["out"]
    np.testing.assert_allclose(got, function(feeds["x"] * 2.0, feeds["y"]), rtol=1e-3, atol=1e-3)


def test_an_image_compiled_again_in_its_place_is_read_again(npuc, tf, tmp_path, config):
    """The parts of the image last read are kept while its file stays as it was: a model
    compiled again into the same file runs as the new model computes, never as the kept one
    (even at the same size and modification time: a file system's clock ticks coarsely),
    and a caller that changes its parts changes no other caller's."""
    feeds, (doubled,) = _compile(npuc, tf, tmp_path, lambda tf, x: x * 2.0 + 1.0, {"x": [1, 4, 4, 3]})
    first = os.stat(tmp_path / "m.c")
    np.testing.assert_allclose(d100.run(str(tmp_path / "m.c"), feeds)["out"], doubled, rtol=1e-2, atol=1e-2)
    mine = d100.image_parts(str(tmp_path / "m.c"))
    assert mine[0]
    mine[0].clear()  # (the commands of this caller's copy alone)
    np.testing.assert_allclose(d100.run(str(tmp_path / "m.c"), feeds)["out"], doubled, rtol=1e-2, atol=1e-2)
    feeds, (tripled,) = _compile(npuc, tf, tmp_path, lambda tf, x: x * 3.0 - 1.0, {"x": [1, 4, 4, 3]})
    assert os.stat(tmp_path / "m.c").st_size == first.st_size
    os.utime(tmp_path / "m.c", ns=(first.st_atime_ns, first.st_mtime_ns))
    got = d100.run(str(tmp_path / "m.c"), feeds)["out"]
    np.testing.assert_allclose(got, tripled, rtol=1e-2, atol=1e-2)
    assert not np.allclose(got, doubled, rtol=1e-2, atol=1e-2)


def _declared_float(text, name, extra_bytes):
    """The C form `text` with the input `name` declared `float` (as an image compiled with it
    listed in FP32_IN_OPS declares it) and `extra_bytes` more in its total size."""
    text = re.sub(r"\bnpu_data_t(\s+%s\[)" % name, r"float\1", text)
    total = int(re.search(r"total_size = (\d+);", text).group(1))
    return text.replace("total_size = %d;" % total, "total_size = %d;" % (total + extra_bytes), 1)


def test_an_input_declared_float_is_written_as_fp32_bytes_which_the_npu_reads_as_fp16(npuc, tf, tmp_path, config):
    """A runtime copies a `float` member of struct input as its fp32 bytes: the NPU, which
    reads its input area as fp16, computes on those bytes two by two, and an image whose
    areas leave fewer bytes for its inputs than the struct takes is at fault."""
    def build(tf, x):
        return tf.nn.relu(x * 2.0 + 0.5)
    feeds, (want,) = _compile(npuc, tf, tmp_path, build, {"x": [1, 8]})
    text = (tmp_path / "m.c").read_text()
    np.testing.assert_allclose(d100.run(str(tmp_path / "m.c"), feeds)["out"], want, rtol=1e-2, atol=1e-2)
    # the area as the fp16 image declares it: 16 bytes too few for the fp32 members
    (tmp_path / "short.c").write_text(_declared_float(text, "x", 0))
    with pytest.raises(d100.ImageFault, match=r"struct input takes 32 bytes \(x as fp32\)"):
        d100.run(str(tmp_path / "short.c"), feeds)
    # room for them: what the NPU computes is TensorFlow's model of the fp16 halves of the bytes
    (tmp_path / "wide.c").write_text(_declared_float(text, "x", 16))
    halves = np.frombuffer(feeds["x"].astype("<f4").tobytes(), "<f2").astype(np.float32)
    graph = tf.Graph()
    with graph.as_default():
        x = tf.placeholder(tf.float32, [2, 8])
        with tf.Session(graph=graph) as session:
            of_halves = session.run(build(tf, x), {x: halves.reshape(2, 8)})
    got = d100.run(str(tmp_path / "wide.c"), feeds)["out"]
    np.testing.assert_allclose(got.ravel(), of_halves.ravel()[:8], rtol=1e-2, atol=1e-2)
    assert not np.allclose(got, want, rtol=1e-2, atol=1e-2)
