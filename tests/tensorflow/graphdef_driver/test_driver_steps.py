import struct

import pytest

from npu_compiler.v120.reference_tracker import ReferenceTracker
from npu_compiler.v150.graphdef_layers import OpsBase


class FakeOp(OpsBase):
    """An operator of the model (a host subclass of its base) with the members the driver's
    later steps read; `write_op_cmd` writes the given words and kinds."""

    def __init__(self, name="op", words=(), kinds=(), shape=None, ref_mode=None, **fields):
        super().__init__(name, {}, ReferenceTracker())
        self._words, self._kinds, self._shape = list(words), list(kinds), shape
        for k, v in fields.items():
            setattr(self, k, v)
        if ref_mode is not None:
            self.ref_mode = ref_mode

    def write_op_cmd(self):
        self.cmd, self.cmd_type = list(self._words), list(self._kinds)


class FakePlanner:
    def __init__(self, sizes):
        self.sizes = sizes

    def get_addr(self, space):
        return self.sizes[space]


@pytest.fixture
def driver(driver_module, config):
    from npu_compiler.v120.reference_tracker import RefMode
    d = driver_module.CompileDriver()
    d.sorted_input_name = []
    config.OUTPUT_OPS = []
    d.RefMode = RefMode
    return d


def no_ref(driver, **fields):
    return FakeOp(ref_mode=driver.RefMode.NoRef, **fields)


def test_command_addresses_of_the_worked_example(driver):
    a = FakeOp("A", words=range(1, 17), kinds=["mcu", "conv2d"])  # 4 + 12 words
    b = FakeOp("B")
    c = FakeOp("C", words=range(100, 117), kinds=["op"])         # 17 words
    driver._ops = [a, b, c]
    driver.generate_cmd()
    assert (a.cmd_addr, b.cmd_addr, c.cmd_addr) == (0, 64, 64)
    assert driver._memory_planner.get_addr("CMD") == 132
    assert c.cmd[1] == 0x70000000 and c.cmd[0] == 100 and c.cmd[2:] == list(range(102, 117))
    assert a.cmd == list(range(1, 17))  # A's commands keep their next-command words


def test_trailing_operators_without_commands(driver):
    a = FakeOp("A", words=range(17), kinds=["op"])
    tail = FakeOp("T")
    driver._ops = [a, tail]
    driver.generate_cmd()
    assert tail.cmd_addr == 68 and a.cmd[1] == 0x70000000


def test_a_model_without_commands_is_an_error(driver):
    driver._ops = [FakeOp("A"), FakeOp("B")]
    with pytest.raises(AssertionError, match=r"^\[ERROR\] the model has no operator with NPU commands"):
        driver.generate_cmd()


def test_parcel_sizes_and_contents(driver, config):
    import npu_compiler
    config.MODEL_INFO = "model-a"
    # fp16 patterns: 1.0, -2.0, 0.5 and -1.0, 65504.0; the negative ones have the sign bit set
    w0 = no_ref(driver, name="w0", io_type="const", data_addr=0, hard_value=[0x3C00, 0xC000, 0x3800])
    w1 = no_ref(driver, name="w1", io_type="const", data_addr=8, hard_value=[0xBC00, 0x7BFF])
    # A: two TIME commands in the packed form (2 words each); C: a chained copy that reads
    # from no memory (0xFFFFFFFF), every other word all ones
    a_words = [0x20003, 1, 0x20003, 3]
    c_words = [0x1] + [0xFFFFFFFF] * 5 + [0x2] + [0xFFFFFFFF] * 10
    ops = [no_ref(driver, name="A", cmd=a_words, cmd_addr=0),
           no_ref(driver, name="B", cmd=[], cmd_addr=16),
           no_ref(driver, name="C", cmd=c_words, cmd_addr=16), w1, w0]
    driver._ops = ops
    driver._memory_planner = FakePlanner({"DATA": 600, "CACHE": 0, "DATA_IN": 200, "DATA_OUT": 40})
    head = driver.pack_into_parcel().head
    assert head["cmd_content"] == struct.pack("<21I", *a_words, *c_words) and head["cmd_content_len"] == 84
    assert head["weight_content"] == struct.pack("<3H", 0x3C00, 0xC000, 0x3800) + b"\0\0" + \
        struct.pack("<2H", 0xBC00, 0x7BFF)
    assert (head["weight_content_len"], head["npu_size"], head["total_size"]) == (12, 696, 936)
    assert head["version"] == npu_compiler.VERSION and head["pb_md5"] == ""
    assert head["model_info"].startswith("model-a (") and len(head["model_info"]) == len("model-a ") + 16
    # what the packers read besides, with a TensorFlow compile's values
    assert (head["mcu_content"], head["mcu_content_len"], head["tmp_content_len"], head["mcu_types"],
            head["npu_unit"]) == (b"", 0, 0, set(), config.NPU_UNIT)


def test_eight_bit_constants_and_activation_tables(driver):
    w = no_ref(driver, name="w", io_type="const", data_addr=0, bits=8, hard_value=[-1, 2, -128, 127, 0, 1, 2, 3, 4, 5])
    t = no_ref(driver, name="t", act_table_size=256, act_table=list(range(256)), act_table_addr=12)
    driver._ops = [w, t]
    driver._memory_planner = FakePlanner({"DATA": 0, "CACHE": 0, "DATA_IN": 0, "DATA_OUT": 0})
    content = driver.pack_into_parcel().head["weight_content"]
    assert content == bytes([255, 2, 128, 127, 0, 1, 2, 3, 4, 5, 0, 0]) + bytes(range(256))


def test_state_mismatch_message(driver):
    data = FakeOp("data", shape=[1, 10])
    s_in = FakeOp("state_in", shape=[1, 64])
    s_out = FakeOp("state_out", shape=[1, 32])
    with pytest.raises(AssertionError) as e:
        driver.check_state_ops([data, s_in], [s_out, FakeOp("y", shape=[1])])
    assert str(e.value) == ("[ERROR] state state_in([1, 64]) and state_out([1, 32]) not match: the v120 target "
                            "takes every input after the first (data, in the order the graph holds the inputs) as "
                            "a recurrent state, paired in order with the outputs from the first on, each of its "
                            "state's shape; --target d180 compiles a model of several inputs")
    driver.check_state_ops([data], [s_out])  # one input: no state pairs


def test_unsupported_types_are_listed_once(driver_module, write_graph, compile_settings, capsys):
    def softmaxes(tf):
        x = tf.placeholder(tf.float32, [1, 4], name="input")
        y = tf.nn.softmax(tf.nn.softmax(x))
        tf.nn.softmax(y, name="output")
    compile_settings(write_graph(softmaxes), {"input": [1, 4]}, ["output"])
    with pytest.raises(TypeError, match="^Some op types are not supported!$"):
        driver_module.CompileDriver().process_ops()
    assert capsys.readouterr().out.count("[ERROR] Softmax is not supported!") == 1


def test_input_mismatch(driver_module, write_graph, compile_settings, capsys):
    def two_inputs(tf):
        a = tf.placeholder(tf.float32, [1, 4], name="a")
        tf.placeholder(tf.float32, [1, 4], name="b")
        tf.identity(a, name="output")
    driver = driver_module.CompileDriver()
    graph = write_graph(two_inputs)
    compile_settings(graph, {"a": [1, 4]}, ["output"])
    nodes = list(driver_module.graph_pb2.GraphDef.FromString(graph.read_bytes()).node)
    assert driver.check_input_ops(nodes, {"a": 1, "output": 1}) is False
    out = capsys.readouterr().out.splitlines()
    assert out == ["[ERROR] config INPUT_OPS error, expected input ops ['b'] are not in config file.",
                   "[ERROR] config INPUT_OPS error, input ops ['output'] in config file are not in pb file."]
    assert driver.check_input_ops(nodes, {"a": 1, "b": 2}) is True


@pytest.mark.parametrize("inputs, outputs, line", [
    ({"input": [1, 8, 8, 16], "nothere": [1]}, ["output"], '[ERROR] config INPUT_OPS error, no input op called "nothere"'),
    ({"input": [1, 8, 8, 16]}, ["gone"], '[ERROR] config OUTPUT_OPS error, no output op called "gone"'),
])
def test_configured_names_missing_from_the_graph(driver_module, identity_graph, compile_settings, capsys,
                                                 inputs, outputs, line):
    compile_settings(identity_graph, inputs, outputs)
    with pytest.raises(SystemExit) as e:
        driver_module.CompileDriver().process_ops()
    assert e.value.code == 1 and capsys.readouterr().out.splitlines()[-1] == line


def test_missing_model_file(driver_module, tmp_path, compile_settings, capsys):
    compile_settings(tmp_path / "absent.pb", {"input": [1]}, ["output"])
    driver = driver_module.CompileDriver()
    with pytest.raises(SystemExit) as e:
        driver.process_ops()
    assert e.value.code == 1
    assert capsys.readouterr().out.strip() == "[ERROR] PB_FILE can't be found: %s" % (tmp_path / "absent.pb")
    assert len(driver.graph_def.node) == 0


def test_truncated_model_file(driver_module, identity_graph, compile_settings):
    data = identity_graph.read_bytes()
    identity_graph.write_bytes(data[:len(data) // 2])
    compile_settings(identity_graph, {"input": [1, 8, 8, 16]}, ["output"])
    with pytest.raises(AssertionError) as e:
        driver_module.CompileDriver().process_ops()
    assert str(e.value).startswith("[ERROR] PB_FILE is not a frozen graph: %s (Error parsing message" % identity_graph)


def test_a_new_driver(driver_module):
    d = driver_module.CompileDriver()
    assert d._ops == [] and d._pb_md5 == "" and len(d.graph_def.node) == 0
    assert d.close() is None and d.close() is None and not hasattr(d, "sorted_input_name")
