"""A short fixed-seed run of the model fuzzer (tools/fuzz_models.py): every mutated
graph compiles or ends in a clean error, never a crash, hang, memory blow-up or
foreign text. Each case runs in a process of its own, so a fault is reported here,
not fatal to the test run."""
import collections
import os

import pytest


@pytest.fixture(scope="module")
def runner(fuzz_models):
    """Two case servers (the machine is shared), each having loaded the compiler once; a
    case may take a minute, as one does on a machine busy with other work."""
    runner = fuzz_models.Runner(jobs=2, time_limit=60)
    yield runner
    runner.close()


def test_the_runner_tells_each_bad_ending(runner, monkeypatch):
    monkeypatch.setattr(runner, "time_limit", 3)
    monkeypatch.setattr(runner, "memory_margin", 1 << 30)
    results = {key: (outcome, line) for key, outcome, line, _, _ in runner.run(
        [(probe, "probe_" + probe, ()) for probe in ("crash", "hang", "memory", "clean")])}
    assert results == {"crash": ("crash", "killed by SIGSEGV"),
                       "hang": ("hang", "time limit of 3 s reached"),
                       "memory": ("memory blow-up", "MemoryError"),
                       "clean": ("clean error", "[ERROR] probe")}


# A case's process run under a limit of its own: the hard limit of address space `hard`
# bytes above what the process holds (None: as the environment gives it), then one case of
# `_run_case` with a margin of 1 GiB, its temporary directory in a directory of the test's.
CASE_UNDER_LIMITS = """
import os, resource, sys, time
sys.path.insert(0, sys.argv[1])
import fuzz_models

def fills_then_hangs(workdir):
    with open(os.path.join(workdir, "part"), "w") as f:
        f.write("x")
    while True:
        time.sleep(1)

def writes_and_answers(workdir):
    with open(os.path.join(workdir, "part"), "w") as f:
        f.write("x")
    return "clean error", "[ERROR] done"

if sys.argv[3] != "None":
    hard = fuzz_models._vm_bytes() + int(sys.argv[3])
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
func = getattr(fuzz_models, sys.argv[2], None) or globals()[sys.argv[2]]
print(repr(fuzz_models._run_case(func, (), 1, 1 << 30)[:2]))
"""


@pytest.mark.parametrize("func, hard, expected", [
    # the parent's hard limit forbids the case's limit: the harness's fault, not a crash
    ("probe_clean", 256 << 20, ("harness error", "before the case ran: ValueError: not allowed to raise maximum limit")),
    ("probe_clean", None, ("clean error", "[ERROR] probe")),
    # ended by its alarm, the case's process removes nothing itself
    ("fills_then_hangs", None, ("hang", "time limit of 1 s reached")),
    ("writes_and_answers", None, ("clean error", "[ERROR] done")),
    ("probe_crash", None, ("crash", "killed by SIGSEGV")),
])
def test_a_case_is_told_from_the_harness_and_leaves_no_directory(fuzz_models, tmp_path, func, hard, expected):
    import ast
    import subprocess
    import sys
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    done = subprocess.run([sys.executable, "-c", CASE_UNDER_LIMITS, os.path.dirname(fuzz_models.__file__), func,
                           str(hard)], env=dict(os.environ, TMPDIR=str(tmp)), capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert ast.literal_eval(done.stdout.strip()) == expected
    assert os.listdir(tmp) == []


@pytest.mark.parametrize("exc, printed, outcome", [
    (AssertionError("[ERROR] the graph has two nodes named 'y'"), [], "clean error"),
    (AssertionError("[ERROR] node 'y': NodeDef missing attr 'T' from Op<name=Identity>"), [], "foreign error"),
    (AssertionError("[ERROR] first line\nsecond line"), [], "foreign error"),
    (AssertionError("bare text"), [], "foreign error"),
    (SystemExit(1), ['[ERROR] config OUTPUT_OPS error, no output op called "y"'], "clean error"),
    (SystemExit(1), [], "foreign error"),
    (TypeError("Some op types are not supported!"), ["[ERROR] WriteFile is not supported!"], "clean error"),
    (TypeError("Some op types are not supported!"), [], "foreign error"),
    (TypeError("unsupported operand"), ["[ERROR] x"], "foreign error"),
    (IndexError("[ERROR] no input operator named x"), [], "clean error"),
    (IndexError("list index out of range"), [], "foreign error"),
    (KeyError("T"), [], "foreign error"),
    (RecursionError("maximum recursion depth exceeded"), [], "foreign error"),
    (MemoryError(), [], "memory blow-up"),
])
def test_outcome_classes(fuzz_models, exc, printed, outcome):
    assert fuzz_models.classify_exception(exc, printed)[0] == outcome


def test_a_refusal_below_its_operator_is_read_with_the_line_naming_the_node(fuzz_models):
    """A refusal of the command generator's names no node; the driver's line before it does.
    A command field's overflow is the compiler's fault, never a clean refusal."""
    overflow = AssertionError("[BUG] out_channel cmd set overflow! value 0x10000, bit (16, 0)")
    assert fuzz_models.classify_exception(overflow, ["[ERROR] at node y (Conv2D):"])[0] == "foreign error"
    field = AssertionError("[ERROR] Reduce height num 1 or width num 12544 is not supported")
    outcome, line = fuzz_models.classify_exception(field, ["[ERROR] at node y (Conv2D):"])
    assert outcome == "clean error"
    assert not fuzz_models.unnamed_refusal(line, _named_graph(fuzz_models, "x", "y"))
    alone = fuzz_models.classify_exception(field, [])[1]
    assert fuzz_models.unnamed_refusal(alone, _named_graph(fuzz_models, "x", "y"))


def test_mutated_models_compile_or_fail_cleanly(fuzz_models, runner):
    report = fuzz_models.fuzz(cases=1500, seed=20261217, runner=runner, targets=("v120", "d180"))
    assert report.bad == []
    assert report.counts["compiled"] > 0 and report.counts["clean error"] > 0
    assert sum(report.counts.values()) == 1500


def test_mutated_torchscript_files_compile_or_fail_cleanly(fuzz_models, runner):
    report = fuzz_models.fuzz(cases=120, seed=20261227, runner=runner, mode="torchscript")
    assert report.bad == []
    assert report.counts["compiled"] > 0 and report.counts["clean error"] > 0
    assert sum(report.counts.values()) == 120


def test_the_torchscript_cases_cover_archives_pickles_code_and_inputs(fuzz_models):
    kinds = collections.Counter()
    for index in range(120):
        description, func_name, args = fuzz_models.make_case(20261227, index, "torchscript")
        assert func_name == "torchscript_case"
        for step in ("bomb", "pickle", "code_nesting", "--input", "declared_size", "rename_member", "zip_bytes",
                     "short_record", "deflated_record"):
            kinds[step] += step in description
    assert all(kinds[k] > 2 for k in ("bomb", "pickle", "code_nesting", "--input", "short_record",
                                      "deflated_record")), kinds


@pytest.mark.parametrize("images, outcome", [((b"same", b"same"), "compiled"), ((b"one", b"other"), "differing images")])
def test_a_file_compiled_twice_must_give_one_image(fuzz_models, tmp_path, monkeypatch, images, outcome):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1")  # the case fixes its own; the test's is restored after

    def npuc(path, inputs, output):
        with open(output, "wb") as f:
            f.write(images[output.endswith("again.bin")])
        return 0, ""
    monkeypatch.setattr(fuzz_models, "_npuc_status", npuc)
    monkeypatch.setattr(fuzz_models, "torch_refusal", lambda path, inputs: None)  # torch takes the file
    assert fuzz_models.torchscript_case(b"PK", "x=1", str(tmp_path))[0] == outcome


@pytest.mark.parametrize("leaves, outcome", [(False, "clean error"), (True, "foreign error")])
def test_a_torchscript_case_must_leave_its_temporary_directory_empty(fuzz_models, tmp_path, monkeypatch, leaves,
                                                                     outcome):
    """While a case runs its temporary directory is its own, for the host and the C++ code
    (TMPDIR) alike: a scratch directory a refusal left there is found, and the process's
    own temporary directory is given back after."""
    import tempfile
    before = os.environ.get("TMPDIR"), tempfile.tempdir

    def npuc(path, inputs, output):
        assert os.environ["TMPDIR"] == tempfile.gettempdir() != before[0]
        made = tempfile.mkdtemp()  # as the graph optimiser makes its scratch directory
        if not leaves:
            os.rmdir(made)
        return 1, "[ERROR] m.pt is not a TorchScript model: refused\n"
    monkeypatch.setattr(fuzz_models, "_npuc_status", npuc)
    got, line = fuzz_models.torchscript_case(b"PK", "x=1", str(tmp_path))
    assert got == outcome and (("left ['tmp/tmp" in line) == leaves), line
    assert (os.environ.get("TMPDIR"), tempfile.tempdir) == before


def _named_graph(fuzz_models, *names):
    graph = fuzz_models._pb()[0].GraphDef()
    for name in names:
        fuzz_models._placeholder(graph, name, [1, 4])
    return graph.SerializeToString()


@pytest.mark.parametrize("names, line, unnamed", [
    (["pad1"], "[ERROR] pad1 Pad input_ops[1] error!: its paddings give 3 rows for an input of rank 4", False),
    # the node is named, but the wording says nothing of what in the graph fails the check
    (["Pad"], "[ERROR] Pad Pad input_ops[1] error!", True),
    (["axis", "y"], "[ERROR] y Concat concat shape error, axis: 3, data shape [1, 2, 2, 8]!", True),
    (["t"], "[ERROR] t shape of Tile input[1] error!", True),
    (["r"], "[ERROR] r Relu input_ops error!", True),
    (["r"], "[ERROR] r Reshape input_ops type error!", True),
    (["r"], "[ERROR] r Relu input_ops error: 2 inputs (x, a), where Relu reads 1 input", False),
    (["s"], "[ERROR] s StridedSlice input op1 - op3 must be prepared!", True),
    (["s"], "[ERROR] s StridedSlice input op1 - op3 must be prepared!: its begin 'b' is computed at run time", False),
    (["add"], "[ERROR] Add: broadcasting error", True),
    (["x"], "[ERROR] SpaceToBatchND calculation is not supported.", True),
    (["x"], "[ERROR] the graph has two outputs of one name", True),
    # an odd name is shown escaped between quotes, as every message shows it
    (["n\nl"], "[ERROR] the graph has a node named 'n\\x0al', not a valid node name", False),
    (["x" * 300], "[ERROR] node '%s...' reads itself" % ("x" * 200), False),
    (["x", ""], "[ERROR] the graph has a node named '' (node 2 of 2, of type 'Placeholder'), not a valid node name",
     False),
    (["x", ""], "[ERROR] the graph has a node of no name", True),
    (["x"], "[ERROR] setting VERBOSE is no number", False),
])
def test_a_refusal_must_name_its_node_and_its_cause(fuzz_models, names, line, unnamed):
    assert fuzz_models.unnamed_refusal(line, _named_graph(fuzz_models, *names)) == unnamed


@pytest.mark.parametrize("writes, outcome, left", [
    ((), "clean error", None),
    (("model.bin",), "compiled", None),
    (("model.bin",), "clean error", "['model.bin']"),       # a refusal keeps no image
    (("model.c",), "compiled", "['model.c']"),
    (("tmp/npu-scratch",), "compiled", "['tmp/npu-scratch']"),
])
def test_a_frozen_graph_case_must_leave_only_its_image(fuzz_models, tmp_path, monkeypatch, writes, outcome, left):
    """A file a compile or a refusal leaves beside the model, or in the case's own temporary
    directory, turns the case into a foreign error that says what was left; the process's
    temporary directory is given back after."""
    import tempfile
    before = os.environ.get("TMPDIR"), tempfile.tempdir
    graph = fuzz_models.seed_graphs()[0]

    def compiles(path, inputs, outputs, settings, target, workdir):
        assert os.environ["TMPDIR"] == tempfile.gettempdir() == os.path.join(workdir, "tmp")
        for name in writes:
            with open(os.path.join(workdir, name), "w") as f:
                f.write("x")
        return (outcome, "") if outcome == "compiled" else (outcome, "[ERROR] y is refused")
    monkeypatch.setattr(fuzz_models, "_compile_outcome", compiles)
    got, line = fuzz_models.compile_case(graph[1].SerializeToString(), graph[2], graph[3], None, "v120",
                                         str(tmp_path))
    if left is None:
        assert got == outcome, line
    else:
        assert got == "foreign error" and line.startswith("left %s behind" % left), line
    assert (os.environ.get("TMPDIR"), tempfile.tempdir) == before


def test_the_closing_table_counts_refusals_leftovers_and_wordings(fuzz_models):
    report = fuzz_models.Report()
    report.counts.update({"compiled": 3, "clean error": 5, fuzz_models.UNNAMED_REFUSAL: 2, "foreign error": 1})
    report.left_behind = 1
    report.unnamed = [(1, "a", "", "[ERROR] p Pad input_ops[1] error!"),
                      (2, "b", "", "[ERROR] q Pad input_ops[2] error!")]
    rows = {" ".join(row.split()[:-1]): int(row.split()[-1]) for row in report.table() if row.split()[-1].isdigit()}
    assert (rows["cases"], rows["refused"], rows["of them naming no node or in bare words"],
            rows["files left behind"]) == (11, 7, 2, 1)
    assert report.unnamed_wordings() == ["       2  ... input_ops[\u2026] error! (case 1)"]


@pytest.mark.parametrize("which, inputs, outcome", [("linear", "x=1,4", "compiled"), ("linear", "x=1,5", "torch rejects"),
                                                    ("junk", "x=1,4", "torch rejects")])
def test_a_file_that_compiles_is_loaded_and_run_by_torch_too(fuzz_models, tmp_path, monkeypatch, which, inputs,
                                                             outcome):
    """A compiled file torch cannot load, or whose forward it cannot run on inputs of the
    given shape, is "torch rejects" (the compile is stood in for: any file "compiles")."""
    import io
    import torch
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1")
    buffer = io.BytesIO()
    torch.jit.save(torch.jit.trace(torch.nn.Linear(4, 2).eval(), torch.zeros(1, 4)), buffer)
    data = buffer.getvalue() if which == "linear" else b"PK\x03\x04 not an archive"

    def npuc(path, inputs, output):
        with open(output, "wb") as f:
            f.write(b"image")
        return 0, ""
    monkeypatch.setattr(fuzz_models, "_npuc_status", npuc)
    assert fuzz_models.torchscript_case(data, inputs, str(tmp_path))[0] == outcome


@pytest.mark.parametrize("status, printed, outcome", [
    (0, [], "compiled"),
    (1, ['[ERROR] m.pt is not a TorchScript model: torch cannot load it: torch says "bad"'], "clean error"),
    (1, ["[ERROR] m.pt is not a TorchScript model: "], "foreign error"),
    (1, ['[ERROR] m.pt is not a TorchScript model: torch cannot load it: torch says ""'], "foreign error"),
    (1, ["[ERROR] m.pt: PytorchStreamReader failed reading zip archive"], "foreign error"),
    (1, ["[ERROR] found protocol = \x0b"], "foreign error"),
    (1, ["[ERROR] one", "[ERROR] two"], "foreign error"),
    (1, [], "foreign error"),
    ("MemoryError: ", [], "foreign error"),
])
def test_torchscript_outcome_classes(fuzz_models, status, printed, outcome):
    assert fuzz_models.classify_torchscript_line(status, printed)[0] == outcome


def test_the_cases_cover_both_targets_settings_and_operator_calls(fuzz_models):
    """The mutators that found past faults take part in the suite's run."""
    kinds = collections.Counter()
    for index in range(1500):
        description, func_name, args = fuzz_models.make_case(20261217, index, targets=("v120", "d180"))
        kinds[func_name] += 1
        if func_name == "compile_case":
            kinds[args[-1]] += 1
            kinds["settings"] += args[-2] is not None
            for mutation in ("attr_value", "const_chain", "long_chain"):
                kinds[mutation] += mutation in description
    assert all(kinds[k] > 10 for k in ("operator_case", "v120", "d180", "settings", "attr_value", "const_chain",
                                       "long_chain")), kinds


@pytest.mark.parametrize("settings", [
    b"VERBOSE: [&a [lol,lol,lol,lol,lol,lol,lol,lol,lol], &b [*a,*a,*a,*a,*a,*a,*a,*a,*a], "
    b"&c [*b,*b,*b,*b,*b,*b,*b,*b,*b], &d [*c,*c,*c,*c,*c,*c,*c,*c,*c], &e [*d,*d,*d,*d,*d,*d,*d,*d,*d], "
    b"&f [*e,*e,*e,*e,*e,*e,*e,*e,*e], [*f,*f,*f,*f,*f,*f,*f,*f,*f]]\n",
    b"VERBOSE: \xff\n",
    b"OUTPUT_OPS: &a [*a]\n",
])
def test_hostile_settings_end_in_a_clean_error_within_the_case_limits(fuzz_models, runner, settings):
    graph = fuzz_models.seed_graphs()[0]
    results = list(runner.run([("case", "compile_case", (graph[1].SerializeToString(), graph[2], graph[3], settings,
                                                         "v120"))]))
    (_, outcome, line, _, _), = results
    assert outcome == "clean error" and line.startswith(("[ERROR] setting ", "[ERROR] settings file ")), line


@pytest.mark.parametrize("cls, method, setup, args", [
    ("OpsAbs", "acquire_tmp_size", "fresh", ()),
    ("OpsExp", "write_op_cmd", "inputs", ()),
    ("OpsRelu", "write_op_cmd", "inputs", ()),
    ("OpsAvgPool", "write_op_cmd", "empty shapes", ()),
    ("OpsMaxPool", "write_op_cmd", "empty shapes", ()),
    ("OpsConcat", "prepare_content", "fresh", ()),
    ("OpsConcatV2", "prepare_content", "fresh", ()),
    ("OpsPack", "write_op_cmd", "empty shapes", ()),
    ("OpsMatMul", "prepare_content", "empty shapes", ()),
    ("OpsMatMulBiasAdd", "prepare_content", "empty shapes", ()),
    ("OpsMaximum", "acquire_mcu_struct_content", "fresh", ()),
    ("OpsMcuTwoInputs", "_acquire_mcu_struct_content", "fresh", ("x",)),
    ("OpsPack", "write_op_cmd", "inputs", ()),
    ("OpsPad", "write_op_cmd", "inputs", ()),
])
def test_operator_steps_before_gen_shape_raise(runner, cls, method, setup, args):
    """Each of these read an empty shape or past a shape's end and ended the process."""
    (_, outcome, line, _, _), = runner.run([("call", "operator_call", (cls, method, setup, args))])
    assert outcome == "clean error", line
    assert line.startswith("%s.%s: AssertionError: [BUG] " % (cls, method)), line


@pytest.mark.parametrize("cls, method, setup, line", [
    ("OpsPack", "write_op_cmd", "failed gen_shape", "[BUG] op Pack has no join axis yet: gen_shape has not run"),
    ("d100.OpsListDiff", "prepare_content", "fresh", "[ERROR] op ListDiff input_ops error: 0 inputs, where ListDiff reads 2 inputs"),
    ("d100.OpsShape", "prepare_content", "fresh", "[ERROR] op Shape input_ops error: 0 inputs, where Shape reads 1 input"),
    ("d100.OpsRank", "prepare_content", "fresh", "[ERROR] op Rank input_ops error: 0 inputs, where Rank reads 1 input"),
    ("d100.OpsFill", "prepare_content", "fresh", "[ERROR] op Fill input_ops error: 0 inputs, where Fill reads 2 inputs"),
    ("d100.OpsCast", "gen_shape", "fresh", "[ERROR] op Cast input_ops error: 0 inputs, where Cast reads 1 input"),
])
def test_direct_calls_out_of_order_raise_in_a_fresh_interpreter(runner, cls, method, setup, line):
    """Each of these indexed an input list that was empty or an axis past the shape's
    end and ended the interpreter."""
    (_, outcome, printed, _, _), = runner.run([("call", "operator_call", (cls, method, setup, ()))])
    assert (outcome, printed) == ("clean error", "%s.%s: AssertionError: %s" % (cls, method, line))


@pytest.mark.parametrize("cls, setup, line", [
    ("torch.Sigmoid", "fresh", "IndexError: list index out of range: op has 0 input operators"),
    ("torch.Relu", "fresh", "IndexError: list index out of range: op has 0 input operators"),
    ("OpsBatchMatMulV2", "empty data view", "AssertionError: [BUG] op data view [] is no matrix: gen_shape has not run"),
])
def test_direct_calls_without_inputs_or_data_view_raise_every_time(runner, cls, setup, line):
    """Each of these read an input or a dimension that was not there and ended the
    interpreter; each call runs in a process of its own, three times."""
    results = list(runner.run([(k, "operator_call", (cls, "prepare_content", setup, ())) for k in range(3)]))
    assert [(outcome, printed) for _, outcome, printed, _, _ in results] == \
        [("clean error", "%s.prepare_content: %s" % (cls, line))] * 3



def test_a_switch_on_a_constant_inside_a_loop_body_ends(fuzz_models, runner):
    """A Switch on a constant put between a loop body's TensorArray read and its add (a
    node of no loop frame read by the body): d100's ordering of the loop's nodes settles
    where each such node goes and ends."""
    _, graph, inputs, outputs = next(s for s in fuzz_models.loop_seeds() if s[0] == "loop array")
    from tensorflow.core.framework import types_pb2
    pred = graph.node.add()
    pred.name, pred.op = "inserted_pred", "Const"
    pred.attr["dtype"].type = pred.attr["value"].tensor.dtype = types_pb2.DT_BOOL
    pred.attr["value"].tensor.bool_val.append(False)
    read = next(n.name for n in graph.node if n.op == "TensorArrayReadV3")
    switch = graph.node.add()
    switch.name, switch.op = "inserted_switch", "Switch"
    switch.input.extend([read, "inserted_pred"])
    switch.attr["T"].type = types_pb2.DT_FLOAT
    readers = [n for n in graph.node if read in n.input and n.name != "inserted_switch"]
    assert readers
    for n in readers:
        n.input[list(n.input).index(read)] = "inserted_switch:0"
    args = (graph.SerializeToString(), inputs, outputs, None, "d100")
    [(_, outcome, line, _, _)] = list(runner.run([("case", "compile_case", args)]))
    assert outcome not in ("hang", "crash", "memory blow-up"), line


def _conv_graph(fuzz_models, strides, unread_strides=None):
    """The fuzzer's conv-pool seed with the convolution's strides set, and, with
    `unread_strides`, a second convolution of those strides that no output reads."""
    _, graph, inputs, outputs = next(s for s in fuzz_models.seed_graphs() if s[0] == "conv pool")
    conv = next(n for n in graph.node if n.op == "Conv2D")
    conv.attr["strides"].list.Clear()
    conv.attr["strides"].list.i.extend(strides)
    if unread_strides is not None:
        unread = graph.node.add()
        unread.CopyFrom(conv)
        unread.name = "unread"
        unread.attr["strides"].list.Clear()
        unread.attr["strides"].list.i.extend(unread_strides)
    return graph.SerializeToString(), outputs


@pytest.mark.parametrize("strides, unread_strides, outcome", [
    ([1, 1, 1, 1], None, "compiled"),
    ([1, 1, 1, 1, 1], None, "tensorflow rejects"),
    ([1, 1, 1, 1], [1, 1, 1, 1, 1], "tensorflow rejects off the path"),
])
def test_tensorflow_refusals_of_compiled_graphs_are_told_by_the_output_path(fuzz_models, runner, strides,
                                                                             unread_strides, outcome):
    data, outputs = _conv_graph(fuzz_models, strides, unread_strides)
    [(_, got, line, _, _)] = list(runner.run([("case", "tensorflow_case", (data, outputs))]))
    assert got == outcome, line
    assert (line == "") == (outcome == "compiled")



def test_a_shape_refusal_that_names_its_node_on_a_later_line_is_told_by_the_output_path(fuzz_models, runner):
    """A Range of a limit of shape [1] that no output reads, beside the conv-pool seed:
    TensorFlow's shape function names the node on its refusal's second line."""
    from tensorflow.core.framework import types_pb2
    data, outputs = _conv_graph(fuzz_models, [1, 1, 1, 1])
    graph = fuzz_models._pb()[0].GraphDef.FromString(data)
    for name, dims in (("start", []), ("limit", [1]), ("delta", [])):
        c = graph.node.add()
        c.name, c.op = name, "Const"
        c.attr["dtype"].type = c.attr["value"].tensor.dtype = types_pb2.DT_INT32
        for d in dims:
            c.attr["value"].tensor.tensor_shape.dim.add().size = d
        c.attr["value"].tensor.int_val.append(4)
    r = graph.node.add()
    r.name, r.op = "unread_range", "Range"
    r.input.extend(["start", "limit", "delta"])
    r.attr["Tidx"].type = types_pb2.DT_INT32
    [(_, got, line, _, _)] = list(runner.run([("case", "tensorflow_case", (graph.SerializeToString(), outputs))]))
    assert got == "tensorflow rejects off the path" and "{{node unread_range}}" in line, line
