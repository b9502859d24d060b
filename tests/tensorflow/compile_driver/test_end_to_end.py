"""The bundled example model compiled from the command line through the d180 driver."""
import struct

import pytest

END_MARKER = 0x70000000
PACKED = 0x20000  # bit 17 of word 0: the command has no next-address word

HEADER_FIELDS = ("total_bin_size", "model_info_size", "ops_offset", "ops_size", "cmd_offset", "cmd_size",
                 "weight_offset", "weight_size", "tmp_size", "data_size", "input_size", "output_size", "states_size")


@pytest.fixture
def compiled(npuc, monkeypatch):
    """Compiles the example through npuc --target d180, keeping the driver and its parcel."""
    import npu_compiler.d180.compile_driver as cd
    kept = {}
    original = cd.CompileDriver.pack_into_parcel

    def pack(self):
        kept["driver"], kept["parcel"] = self, original(self)
        return kept["parcel"]
    monkeypatch.setattr(cd.CompileDriver, "pack_into_parcel", pack)

    def run(*more, model=("--example",)):
        status, lines = npuc("--target", "d180", *model, "-o", "model.bin", *more)
        assert status == 0, lines
        return kept["driver"], kept["parcel"], open("model.bin", "rb").read(), lines
    return run


def walk_stream(driver, command_words):
    """The stream's commands as (operator, kind, words), read by each operator's kinds in CMD order."""
    stream = [op for op in sorted(driver._ops, key=lambda o: o.cmd_addr) if op.cmd]
    commands, offset = [], 0
    for op in stream:
        assert op.cmd_addr == offset, op.name
        at = 0
        for kind in op.cmd_type:
            n = command_words(kind) - 1  # packed: no next-address word
            last = op is stream[-1] and at + n + 1 == len(op.cmd)
            n += last
            commands.append((op, kind, op.cmd[at:at + n]))
            at += n
        assert at == len(op.cmd), op.name
        offset += 4 * len(op.cmd)
    return commands


def test_example_image_is_consistent(compiled, command_words, config):
    driver, parcel, image, _ = compiled()
    # what the command line filled for the compile is restored after it
    assert (config.PB_MD5, config.GRAPH_DEF, config.SORTED_INPUT_OPS, config.FP16_OUT_OPS) == ("", None, [], [])
    head = parcel.head
    magic, *values = struct.unpack("<4s13I", image[:56])
    h = dict(zip(HEADER_FIELDS, values))
    assert magic == b"NPUB" and h["total_bin_size"] == len(image)
    # the sections are the parcel's contents, at the header's offsets
    assert image[h["cmd_offset"]:h["cmd_offset"] + len(head["cmd_content"])] == head["cmd_content"]
    assert image[h["weight_offset"]:h["weight_offset"] + len(head["weight_content"])] == head["weight_content"]
    assert h["cmd_size"] >= head["cmd_content_len"] == len(head["cmd_content"])
    assert head["weight_content_len"] == (len(head["weight_content"]) + 7) // 8 * 8
    # the output converter writes float32, as the header declares it
    assert (h["input_size"], h["output_size"]) == (head["data_in_len"], head["data_out_len"]) == (1536, 40)
    converter, = [op for op in driver._ops if op.io_type == "separate_out"]
    assert (converter.type, converter.size) == ("Fp16ToFp32", 40)
    assert head["npu_size"] == sum(head[k] for k in ("cmd_content_len", "data_content_len", "mcu_content_len",
                                                     "tmp_content_len", "weight_content_len"))
    assert head["total_size"] - head["npu_size"] == head["data_in_len"] + head["data_out_len"]
    assert list(head)[:5] == ["version", "pb_md5", "compress", "debug_info_enable", "npu_unit"]
    assert len(head["pb_md5"]) == 32 and head["model_info"].startswith("npu_compiler example: conv")

    # the chained stream: every command packed (bit 17, no next address) but the last,
    # which carries the end marker as its next address
    commands = walk_stream(driver, command_words)
    words = [w for _, _, cmd in commands for w in cmd]
    assert struct.pack("<%dI" % len(words), *words) == head["cmd_content"]
    assert head["cmd_content_len"] == 4 * len(words) == driver._memory_planner.get_addr("CMD") + 4
    *packed, (_, _, last) = commands
    assert packed and all(cmd[0] & PACKED for _, _, cmd in packed)
    assert not last[0] & PACKED and last[1] == END_MARKER
    assert END_MARKER not in [w for _, _, cmd in packed for w in cmd[1:2]]
    # the converters: a copy behind the input, an fp16 output copy at the end
    names = [op.name for op in driver._ops]
    assert names[names.index("input") + 1] == "input_copy"
    assert driver._ops[-1].name == "output" and driver._ops[-1].io_type == "separate_out"


def test_dump_ops_time_frames_every_operator(compiled, command_words, instr_gen):
    driver, parcel, _, lines = compiled("--settings", write_settings({"DUMP_OPS_TIME": True}))
    commands = walk_stream(driver, command_words)
    framed = [op for op in sorted(driver._ops, key=lambda o: o.cmd_addr) if op.cmd]
    begins = [(op, cmd) for op, kind, cmd in commands if kind == "time" and cmd[1] & 0x1000]
    ends = [(op, cmd) for op, kind, cmd in commands if kind == "time" and cmd[-1] & 0x2000]
    # cursor n: begin 4096 + n first, end 8192 + n last, ids 1, 2, ... in command order
    assert [op for op, _ in begins] == [op for op, _ in ends] == framed
    for n, op in enumerate(framed, start=1):
        assert op.cmd_type[0] == op.cmd_type[-1] == "time"
        first = [cmd for o, kind, cmd in commands if o is op]
        assert first[0][0] & 0xFF == 3 and first[0][1] == 4096 + n
        assert first[-1][-1] == 8192 + n
    table = [line.split() for line in lines[lines.index("TIME_ID: OP_NAME") + 1:]][:len(framed)]
    assert table == [["%d:" % n, op.name] for n, op in enumerate(framed, start=1)]


def write_settings(settings):
    import yaml
    with open("more.yaml", "w") as f:
        yaml.safe_dump(settings, f)
    return "more.yaml"


def test_operator_dump_comes_before_the_memory_report(compiled):
    driver, _, _, lines = compiled("--verbose", "--meminfo")
    dump, weights = lines.index("-----------OPS----------"), lines.index("=" * 39 + " WEIGHTS " + "=" * 43)
    assert dump < weights
    assert lines[lines.index("------------------------", dump) - 3] == "total ops: %d" % len(driver._ops)
    data_rows = lines[lines.index("=" * 41 + " DATA " + "=" * 44) + 3:][:3]
    assert [row.split()[-1] for row in data_rows] == ["input_copy", "conv", "depthwise"]


def test_c_source_image(npuc, tmp_path):
    import shutil
    import subprocess
    status, lines = npuc("--target", "d180", "--example", "-o", "model.c")
    assert status == 0, lines
    text = (tmp_path / "model.c").read_text()
    assert "npu_data_t input[1][16][16][3];" in text and "\tfloat output[1][1][1][10];" in text
    if shutil.which("cc") is None:
        pytest.skip("no C compiler")
    result = subprocess.run(["cc", "-c", str(tmp_path / "model.c"), "-o", str(tmp_path / "model.o")],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


def test_run_time_weight_matmul_lists_every_command(compiled, command_words, tf, tmp_path):
    """A matrix multiply whose weight is computed copies it into tile order first: the packed
    stream lists each of its commands with its own kind, the copies as "op"."""
    graph = tf.Graph()
    with graph.as_default():
        x = tf.placeholder(tf.float32, [4, 70], name="x")
        w = tf.nn.relu(tf.placeholder(tf.float32, [70, 80], name="w"), name="w_out")  # a state
        tf.identity(tf.matmul(x, w, name="mm"), name="y")
    (tmp_path / "mm.pb").write_bytes(graph.as_graph_def().SerializeToString())
    driver, _, _, _ = compiled("--input", "x=4,70", "--input", "w=70,80", "--output", "w_out", "--output", "y",
                               model=("--model", "mm.pb"))
    mm, = [op for op in driver._ops if op.name == "mm"]
    assert mm.cmd_type == ["op"] * 4 + ["fc"]
    # each listed kind starts where the one before it ends, in every operator of the stream
    kinds = [(kind, cmd[0] & 0xFF) for op, kind, cmd in walk_stream(driver, command_words) if op is mm]
    assert kinds == [("op", 1)] * 4 + [("fc", 64)]
