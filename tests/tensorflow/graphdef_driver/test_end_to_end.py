import hashlib
import shutil
import struct
import subprocess

import pytest

FIELDS = ("total_bin_size", "model_info_size", "ops_offset", "ops_size", "cmd_offset", "cmd_size", "weight_offset",
          "weight_size", "tmp_size", "data_size", "input_size", "output_size", "states_size")


def compile_model(gd):
    driver = gd.CompileDriver()
    driver.process_ops()
    return driver, driver.pack_into_parcel()


def test_identity_model_to_npub(driver_module, identity_graph, compile_settings, capsys):
    from npu_compiler.d180.pack import PackFactory
    config = compile_settings(identity_graph, {"input": [1, 8, 8, 16]}, ["output"], MODEL_INFO="identity")
    driver, parcel = compile_model(driver_module)
    assert [op.type for op in driver._ops] == ["Placeholder", "Identity", "copy"]
    PackFactory.get_packager("raw").package(parcel)
    data = open(config.OUTPUT_FILE, "rb").read()
    magic, *values = struct.unpack("<4s13I", data[:56])
    h = dict(zip(FIELDS, values))
    assert magic == b"NPUB" and h["total_bin_size"] == len(data)
    info = parcel.head["model_info"]
    assert info.startswith("identity (") and h["model_info_size"] == len(info) + 1
    assert h["ops_offset"] == 56 + (len(info) + 1 + 7) // 8 * 8
    assert h["ops_size"] == 0 and h["cmd_offset"] == h["ops_offset"]
    assert h["cmd_size"] == 72 and h["weight_offset"] == h["cmd_offset"] + 72 and h["weight_size"] == 0
    assert all(v % 8 == 0 for v in (h["ops_offset"], h["cmd_offset"], h["weight_offset"]))
    # one Copy command (17 words) ends the chain; the input is fp16, the output the float32
    # values a runtime hands its caller, twice the DATA_OUT space the copy writes in fp16
    assert data[h["cmd_offset"]:h["cmd_offset"] + 68] == parcel.head["cmd_content"]
    assert (h["input_size"], h["output_size"], h["states_size"]) == (2048, 4096, 0)
    assert h["output_size"] == 2 * parcel.head["data_out_len"]
    words = struct.unpack("<17I", parcel.head["cmd_content"])
    assert words[1] == 0x70000000
    out = capsys.readouterr().out
    assert "Bandwidth Information:" in out and "Memory allocation info:" in out


def test_identity_model_to_c_source(driver_module, identity_graph, compile_settings, tmp_path):
    from npu_compiler.d180.pack import PackFactory
    config = compile_settings(identity_graph, {"input": [1, 8, 8, 16]}, ["output"], MODEL_INFO='say "hi"\\')
    config.OUTPUT_FILE = str(tmp_path / "model.c")
    _, parcel = compile_model(driver_module)
    PackFactory.get_packager("c_code").package(parcel)
    text = open(config.OUTPUT_FILE).read()
    assert "\tnpu_data_t input[1][8][8][16];" in text and "\tfloat output[1][8][8][16];" in text
    assert 'const char *npu_unit = "NPU64";' in text
    if shutil.which("cc") is None:
        pytest.skip("no C compiler")
    result = subprocess.run(["cc", "-c", config.OUTPUT_FILE, "-o", str(tmp_path / "model.o")],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


def test_md5_of_the_model_file(driver_module, identity_graph, compile_settings):
    compile_settings(identity_graph, {"input": [1, 8, 8, 16]}, ["output"])
    driver, parcel = compile_model(driver_module)
    digest = hashlib.md5(identity_graph.read_bytes()).hexdigest()
    assert driver._pb_md5 == digest and parcel.head["pb_md5"] == digest
    fresh = driver_module.CompileDriver()
    fresh.parse_pb(str(identity_graph), cal_md5=False)
    assert fresh._pb_md5 == "" and fresh.sorted_input_name == ["input"]


def test_second_compile_starts_from_fresh_trackers(driver_module, identity_graph, compile_settings, capsys):
    compile_settings(identity_graph, {"input": [1, 8, 8, 16]}, ["output"])
    driver = driver_module.CompileDriver()
    driver.process_ops()
    first = (driver._compile_graph, driver._reference_tracker, driver._dependency_tracker, driver._memory_planner)
    # both trackers are views of the compile's one graph, whose order is the operator list's
    assert driver._reference_tracker.compile_graph is driver._compile_graph
    assert driver._dependency_tracker.compile_graph is driver._compile_graph
    assert driver._compile_graph.order == driver._ops and len(driver._compile_graph.order) > 0
    assert any(op.ref_mode.value for op in driver._ops) and list(driver._reference_tracker.ref_ops)
    head1 = driver.pack_into_parcel().head
    table1 = capsys.readouterr().out.split("Bandwidth Information:")[1]
    driver.process_ops()
    second = (driver._compile_graph, driver._reference_tracker, driver._dependency_tracker, driver._memory_planner)
    head2 = driver.pack_into_parcel().head
    table2 = capsys.readouterr().out.split("Bandwidth Information:")[1]
    assert all(a is not b for a, b in zip(first, second))
    for key in ("cmd_content", "data_content_len", "data_in_len", "data_out_len", "total_size"):
        assert head1[key] == head2[key]
    assert table1 == table2 and "2048" in table2  # counted once, not on top of the first compile


def test_input_order_follows_the_file(driver_module, write_graph, compile_settings):
    def two_inputs(tf):
        a = tf.placeholder(tf.float32, [1, 4], name="a")
        b = tf.placeholder(tf.float32, [1, 4], name="b")
        tf.identity(a, name="oa")
        tf.identity(b, name="ob")
    path = write_graph(two_inputs)
    compile_settings(path, {"b": [1, 4], "a": [1, 4]}, ["ob", "oa"])
    driver, parcel = compile_model(driver_module)
    assert driver.sorted_input_name == ["a", "b"]
    assert [op.name for op in parcel.input_ops] == ["a", "b"]
    assert [op.name for op in parcel.output_ops] == ["ob", "oa"]
    assert [op.io_type for op in parcel.output_ops] == ["separate_out"] * 2
    # copies are appended in operator-list order
    assert [op.name for op in driver._ops if op.type == "copy"] == ["oa", "ob"]


def bandwidth_rows(out):
    """The rows of the last bandwidth table printed in `out`: space -> [read, write, total]."""
    table = out[out.rindex("=" * 40):]
    lines = table.splitlines()
    assert lines[1] == "Bandwidth Information:"
    rows = {cells[1].strip(): [c.strip() for c in cells[2:5]]
            for cells in (line.split("|") for line in lines if line.startswith("|"))}
    assert list(rows)[0] == ""  # the header row
    return {space: cells for space, cells in rows.items() if space}


def test_bandwidth_table(driver_module, identity_graph, compile_settings, capsys):
    compile_settings(identity_graph, {"input": [1, 8, 8, 16]}, ["output"])
    compile_model(driver_module)
    rows = bandwidth_rows(capsys.readouterr().out)
    assert list(rows) == ["DATA", "DATA_IN", "DATA_OUT", "CACHE", "WEIGHT"]
    assert rows["DATA_IN"] == ["2048", "0", "2048"] and rows["DATA_OUT"] == ["0", "2048", "2048"]


def test_each_compile_reports_its_own_traffic(driver_module, identity_graph, write_graph, compile_settings, capsys):
    import npu_compiler.d180.instr_gen as ig

    def scaled_relu(tf):
        x = tf.placeholder(tf.float32, [1, 4, 4, 8], name="input")
        tf.nn.relu(x * 3.0 + 1.0, name="output")
    other_graph = write_graph(scaled_relu)

    def compile_alone(path, shape):
        compile_settings(path, {"input": shape}, ["output"])
        driver, _ = compile_model(driver_module)
        rows = bandwidth_rows(capsys.readouterr().out)
        record = ig.get_model_bw_info()  # the generator gives the model just compiled
        assert rows == {space: [str(record["read"][space]), str(record["write"][space]),
                                str(record["read"][space] + record["write"][space])] for space in record["read"]}
        return driver, rows

    identity, identity_rows = compile_alone(identity_graph, [1, 8, 8, 16])
    other, other_rows = compile_alone(other_graph, [1, 4, 4, 8])
    assert other_rows["DATA"] != ["0", "0", "0"] and other_rows != identity_rows
    # each driver's report stays its own compile's, whichever compiled last
    identity.print_bw_info()
    assert bandwidth_rows(capsys.readouterr().out) == identity_rows
    other.print_bw_info()
    assert bandwidth_rows(capsys.readouterr().out) == other_rows
    # a compile after another reports what it reports alone
    assert compile_alone(identity_graph, [1, 8, 8, 16])[1] == identity_rows
    assert compile_alone(other_graph, [1, 4, 4, 8])[1] == other_rows


def test_reports_follow_the_switches(driver_module, identity_graph, compile_settings, capsys):
    compile_settings(identity_graph, {"input": [1, 8, 8, 16]}, ["output"], VERBOSE=True, MEMINFO=True)
    compile_model(driver_module)
    out = capsys.readouterr().out
    order = [out.index(s) for s in ("-----------OPS----------", "total ops num: 3", "total flops: 0",
                                    "= WEIGHTS =", "= DATA =", "Bandwidth Information:")]
    assert order == sorted(order)


def test_legacy_memory_method(driver_module, identity_graph, compile_settings):
    compile_settings(identity_graph, {"input": [1, 8, 8, 16]}, ["output"], LEGACY_SPACE_METHOD=True)
    driver, parcel = compile_model(driver_module)
    assert parcel.head["data_in_len"] == 2048 and parcel.head["data_out_len"] == 2048
    assert type(driver._memory_planner).__name__ == "MemoryPlanner"


def test_stage_seconds_of_a_compile(driver_module, identity_graph, compile_settings):
    """process_ops records the seconds of its stages, in running order, within its own time."""
    import time
    compile_settings(identity_graph, {"input": [1, 8, 8, 16]}, ["output"])
    driver = driver_module.CompileDriver()
    start = time.perf_counter()
    driver.process_ops()
    elapsed = time.perf_counter() - start
    assert list(driver.stage_seconds) == ["load", "rewrites", "checks", "shapes", "folds", "roles", "weights",
                                          "planning", "commands", "reports"]
    assert all(s >= 0 for s in driver.stage_seconds.values()) and sum(driver.stage_seconds.values()) <= elapsed
