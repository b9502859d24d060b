"""Operator hooks and typed-graph steps called directly, out of the order a compile runs
them: each raises a Python exception, never ends the interpreter, and writes no file. Each
call runs in a process of its own forked from a case server (tools/fuzz_models.py), or in a
worker of the operator fuzzer (tools/fuzz_operators.py), which names the call under way, so
a crash is reported here rather than ending the test run."""
import importlib
import inspect
import os

import pytest


@pytest.fixture(scope="module")
def runner(fuzz_models):
    runner = fuzz_models.Runner(jobs=2, time_limit=60)
    yield runner
    runner.close()


# Each of these read an input list or a shape that was not there and ended the interpreter.
@pytest.mark.parametrize("call, args, line", [
    ("d100.OpsMaclaurinSeries.gen_shape", (), "[ERROR] op input_ops error!"),
    ("d100.OpsNeg.write_op_cmd", (1,), "[BUG] op Neg has no shape yet: gen_shape has not run"),
    ("d100.OpsNeg._calc_common_addr", (1,), "[BUG] op Neg has no shape yet: gen_shape has not run"),
    ("d100.OpsPow.prepare_content", (), "[ERROR] op Pow input_ops error!"),
    ("d100.OpsRealDiv.write_op_cmd", (1,), "[ERROR] op RealDiv input_ops error!"),
    ("d100.OpsRealDiv._calc_common_addr", (1,), "[ERROR] op RealDiv input_ops error!"),
    ("d100.OpsRealDiv.zt_expand_ops", (), "[ERROR] op RealDiv input_ops error!"),
    ("d100.OpsAdd.zt_expand_ops", (), "[ERROR] op Add input_ops error!"),
    ("d100.OpsSigmoid.prepare_content", (), "[ERROR] op Sigmoid input_ops error!"),
    ("d100.OpsLogicalNot.gen_shape", (), "[ERROR] op LogicalNot input_ops error!"),
])
def test_first_generation_hooks_without_inputs_raise_every_time(runner, call, args, line):
    cls, method = call.rsplit(".", 1)
    results = list(runner.run([(k, "operator_call", (cls, method, "fresh", args)) for k in range(3)]))
    assert [(outcome, printed) for _, outcome, printed, _, _ in results] == \
        [("clean error", "%s.%s: AssertionError: %s" % (cls, method, line))] * 3


@pytest.mark.parametrize("method", ["write", "write_in_place", "write_over_copy"])
def test_a_typed_graph_written_in_place_refuses_every_later_write(runner, method):
    results = list(runner.run([(k, "typed_graph_after_write_in_place", (method,)) for k in range(3)]))
    assert {(outcome, printed.split(": ", 2)[1]) for _, outcome, printed, _, _ in results} == \
        {("clean error", "AssertionError")}


def test_every_first_generation_hook_on_an_empty_operator_raises_or_returns(runner, fuzz_models):
    """Every public hook of every first-generation operator class, on a fresh operator,
    with no argument and with 1: one case process per class, so a crash names its class."""
    classes = fuzz_models.first_generation_classes()
    assert len(classes) > 100
    results = {key: (outcome, line) for key, outcome, line, _, _ in
               runner.run([(cls, "operator_sweep", (cls,)) for cls in classes])}
    assert {cls: r for cls, r in results.items() if r[0] != "clean error"} == {}
    assert len(results) == len(classes)


def test_every_operator_property_set_to_a_value_of_another_kind_never_ends_the_interpreter(runner, fuzz_models):
    """The operators of a compile of each front end (PyTorch, TensorFlow on v120 and d180,
    the first generation), made by the command's own steps and kept: every property of
    each set to a value of each other kind (None, numbers, text, lists, a dict, arrays of
    numbers and of objects, another operator; a dict's entries each so replaced), then the
    hooks of the operator and of its readers called, each assignment or call raising or
    returning. A weight Const given `attrs = {'shape': None, 'value': None}`, then its
    gen_shape and the convolution's update_weights, ended the interpreter. Each case runs a
    few operators in a process of its own, so a crash names its front end and operators."""
    import re
    counted = list(runner.run([(front, "property_sweep_size", (front,)) for front in fuzz_models.SWEEP_FRONT_ENDS]))
    assert [(key, outcome) for key, outcome, _, _, _ in counted if outcome != "clean error"] == [], counted
    sizes = {key: int(line) for key, _, line, _, _ in counted}
    assert set(sizes) == set(fuzz_models.SWEEP_FRONT_ENDS) and min(sizes.values()) > 20, sizes
    step = fuzz_models.SWEEP_OPERATORS_PER_CASE
    results = {key: (outcome, line) for key, outcome, line, _, _ in
               runner.run([((front, first), "property_sweep", (front, first)) for front, size in sizes.items()
                           for first in range(0, size, step)])}
    assert {key: r for key, r in results.items() if r[0] != "clean error"} == {}
    assignments = sum(int(re.search(r"(\d+) assignments", line).group(1)) for _, line in results.values())
    assert assignments > 20000, assignments


# Calls given the wrong object (None, another operator, a list, a text, a torch graph where a
# dict of the inputs' records is taken): each read it unchecked and ended the interpreter,
# or never returned. Run in one fresh interpreter, each call's outcome printed as it ends.
WRONG_OBJECT_CALLS = [
    "o.OpsBase.gen_shape(None)",
    "o.OpsConst.gen_shape(None)",
    "o.OpsSoftmax.prepare_content(None)",
    "o.OpsMatMul.write_op_info(None)",
    "e.ExecSequencerManager._analyze_sequence(o.OpsIdentity('i', {}))",
    "o.OpsConst.gen_shape('x')",
    "o.OpsBase.input_ops.fget(None)",
    "o.OpsConst.gen_shape(self=None)",
    "e.ExecSequencerManager._analyze_sequence(None)",
    "t.get_output_shape('lin.pt', None, 'x')",
    "t.get_output_shape('lin.pt', [[1, 16]], 'x')",
    "t.get_output_value('lin.pt', 'abc', 'x')",
    "t.get_output_value('lin.pt', torch.jit.load('lin.pt').inlined_graph, 'x')",
    # the weight survey reads the inputs' information once a convolution's shapes are wanted
    "t.get_weight_max_min_size('conv.pt', None)",
    "t.get_weight_max_min_size('conv.pt', [[1, 3, 8, 8]])",
    "t.get_weight_max_min_size('conv.pt', torch.jit.load('conv.pt').inlined_graph)",
]


def test_calls_given_the_wrong_object_raise_type_error(python, tmp_path):
    code = "\n".join([
        "import os, torch",
        "os.chdir(%r)" % str(tmp_path),
        "torch.jit.trace(torch.nn.Linear(16, 8).eval(), torch.randn(1, 16)).save('lin.pt')",
        "class Conv(torch.nn.Module):",
        "    def __init__(self):",
        "        super().__init__()",
        "        self.w = torch.nn.Parameter(torch.randn(8, 3, 3, 3))",
        "    def forward(self, x):",
        "        return torch.nn.functional.conv2d(x, self.w)",
        "torch.jit.trace(Conv().eval(), torch.randn(1, 3, 8, 8)).save('conv.pt')",
        "import npu_compiler.d100.ops as o, npu_compiler.d100.exec_sequencer as e",
        "import npu_compiler.v120.torch_rewrite as t",
        "for call in %r:" % WRONG_OBJECT_CALLS,
        "    try:",
        "        eval(call)",
        "        print(call, '-> returned', flush=True)",
        "    except Exception as exc:",
        "        print(call, '->', type(exc).__name__, flush=True)",
    ])
    result = python(code)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.splitlines() == ["%s -> TypeError" % call for call in WRONG_OBJECT_CALLS]


# Every method and property of these classes called through its class on a wrong self (with
# as many arguments as its signature takes) and on a self of the class with wrong arguments,
# as tools/fuzz_operators.py --through-class calls those of every class: operators of several
# families (the base, a constant, a merged one, a loop's Exit, a softmax, a matrix product, a
# pooling, a TensorArray) and a class of each other first-generation module.
THROUGH_CLASS_SAMPLE = [
    "OpsBase", "OpsConst", "OpsSoftmax", "OpsMatMul", "OpsExit", "OpsMaxPool", "OpsTensorArrayV3",
    "OpsSoftmaxAndLogMcu", "OpsPrelu", "OperatorOrder", "ExtraAttributes", "ExecSequencerManager",
    "OpConnectDecoration", "Group", "GroupPlannerByDev", "VXOpsGraph", "VXOpsDecoration", "GraphReplaceManagement",
    "AddrPara",
    "NativeFunction", "PrivateFirmwareRecords",
]
# Selves no method of any of these classes takes: each is refused with TypeError.
NEVER_A_SELF = ("None", "1", "'x'", "[]", "ops.Config")


@pytest.fixture(scope="module")
def through_class(fuzz_operators):
    report, calls = fuzz_operators.run_through_class(set(THROUGH_CLASS_SAMPLE), jobs=2)
    return fuzz_operators, report, calls


@pytest.mark.parametrize("cls", THROUGH_CLASS_SAMPLE)
def test_methods_through_their_class_refuse_a_wrong_self(through_class, cls):
    fuzz, report, calls = through_class
    mine = [i for i, call in enumerate(calls) if call[1] == cls]
    assert mine, "no member of %s was called" % cls
    assert [(calls[i][2], calls[i][3], outcome) for i, outcome, _ in report.bad if calls[i][1] == cls] == []
    refused = {}
    for i in mine:
        module, _, member, self, args, valid = calls[i]
        if valid or self not in NEVER_A_SELF:
            continue
        raised = dict((step, name) for name, step in report.outcomes[i])
        refused[member, self, len(args)] = raised.get(fuzz.CALL_STEP)
        attr = inspect.getattr_static(getattr(importlib.import_module("npu_compiler.d100." + module), cls), member)
        if isinstance(attr, property) and attr.fset is not None:
            refused[member + " (setter)", self, 1] = raised.get(fuzz.SETTER_STEP)
    assert {key: name for key, name in refused.items() if name != "TypeError"} == {}
    # the class's members were called on a self of the class as well, not only on wrong ones
    assert any(calls[i][5] for i in mine)


# The graph optimiser's holder walks its graph in finish_edits and in every pass: a graph
# replaced by what is no torch graph ended the interpreter there (SIGSEGV).
def test_the_optimiser_holds_only_a_torch_graph(python, tmp_path):
    code = "\n".join([
        "import os, torch",
        "os.chdir(%r)" % str(tmp_path),
        "torch.jit.trace(torch.nn.Linear(16, 8).eval(), torch.randn(1, 16)).save('lin.pt')",
        "import npu_compiler.v120.torch_rewrite as t",
        "for value in (None, 1, 'graph', torch.jit.load('lin.pt')):",
        "    og = t.optimize_graph(torch.jit.load('lin.pt'))",
        "    og.fused_conv2d_batch_norms()",
        "    try:",
        "        og.graph = value",
        "    except TypeError as exc:",
        "        print(exc, flush=True)",
        "    og.finish_edits()",
        "og.graph = og.graph",
        "og.fused_conv2d_batch_norms()",
        "og.finish_edits()",
        "print('kept', type(og.graph).__name__)",
    ])
    result = python(code)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.splitlines() == [
        "optimize_graph.graph takes a torch graph (torch._C.Graph), not " + kind
        for kind in ("NoneType", "int", "str", "RecursiveScriptModule")] + ["kept Graph"]


# The operator fuzzer run where the hard limit of address space is below the worker's own
# limit: the worker keeps the limit it has, where it ended at its setrlimit and every cycle
# of its batch was counted a crash.
UNDER_A_LOWER_HARD_LIMIT = """
import resource, sys
sys.path.insert(0, sys.argv[1])
import fuzz_operators
hard = fuzz_operators.WORKER_ADDRESS_SPACE - (64 << 20)
resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
report = fuzz_operators.run(2, 1, 1)
print(repr((report.cycles, report.bad)))
"""


def test_a_worker_uses_an_address_space_limit_it_cannot_raise_as_it_stands(fuzz_operators):
    import ast
    import os
    import subprocess
    import sys
    done = subprocess.run([sys.executable, "-c", UNDER_A_LOWER_HARD_LIMIT, os.path.dirname(fuzz_operators.__file__)],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    assert ast.literal_eval(done.stdout.strip().splitlines()[-1]) == (2, [])


# Every method and property of every class of every built module whose self is taken as a
# generic object (pybind11 hands such a method any object at all; `Operation.__repr__` read
# a number as an operator and ended the interpreter), called through its class on selves of
# no class of the package, with None for each further parameter (of which there are only
# generic ones): each is refused with TypeError (the inherited __repr__ by the check of the
# self's class itself) and never ends the interpreter. One fresh interpreter;
# each call's outcome is printed as it ends, so a crash names the call under way.
GENERIC_SELF_CALLS = r'''
import glob, importlib, os, re, sys, torch
import npu_compiler
root = os.path.dirname(npu_compiler.__file__)
GENERIC = re.compile(r"^\w*\((?:self|arg0): object((?:, \w+: object)*)\)")
for path in sorted(glob.glob(os.path.join(root, "*", "*.so"))):
    name = "npu_compiler.%s.%s" % (os.path.basename(os.path.dirname(path)), os.path.basename(path).split(".")[0])
    module = importlib.import_module(name)
    for cls in [v for v in vars(module).values() if isinstance(v, type) and v.__module__ == module.__name__]:
        for member, attr in sorted(vars(cls).items()):
            functions = [("", attr)] if callable(attr) else []
            if isinstance(attr, property) and type(attr).__name__ != "pybind11_static_property":  # the class's own
                functions = [(part, getattr(attr, part)) for part in ("fget", "fset") if getattr(attr, part)]
            for part, function in functions:
                shape = GENERIC.match((getattr(function, "__doc__", None) or "").strip().splitlines()[0]
                                      if getattr(function, "__doc__", None) else "")
                if not shape:
                    continue
                for self in (1, "abc", object()):
                    call = "%s.%s.%s%s(%r)" % (name, cls.__name__, member, "." + part if part else "", self)
                    print("calling", call, flush=True)
                    try:
                        function(self, *[None] * shape.group(1).count(":"))
                        print(call, "-> returned", flush=True)
                    except TypeError:
                        print(call, "-> TypeError", flush=True)
                    except Exception as e:
                        print(call, "->", repr(e), flush=True)
# a subclass's inherited method, as a user reaches it
from npu_compiler.v150 import torch_layers
for call in ("torch_layers.Abs.__repr__(1)", "torch_layers.Abs.__repr__('abc')",
             "torch_layers.Operation.__repr__(object())"):
    print("calling", call, flush=True)
    try:
        eval(call)
        print(call, "-> returned", flush=True)
    except TypeError as e:
        print(call, "->", "TypeError" if "is expected as self" in str(e) else repr(e), flush=True)
'''


def test_a_method_taking_a_generic_self_refuses_an_object_of_no_class_of_its_own(python):
    result = python(GENERIC_SELF_CALLS)
    lines = result.stdout.splitlines()
    assert result.returncode == 0, (lines[-1:], result.stderr[-2000:])
    outcomes = [line for line in lines if not line.startswith("calling ")]
    # the calls that ended the interpreter are among them
    for call in ("torch_layers.Abs.__repr__(1)", "torch_layers.Abs.__repr__('abc')",
                 "torch_layers.Operation.__repr__(object())", "npu_compiler.v150.torch_layers.Operation.__repr__(1)"):
        assert call + " -> TypeError" in outcomes
    assert len(outcomes) > 100 and [line for line in outcomes if not line.endswith(" -> TypeError")] == []


KNOWN_INPUT_HEAD = """
import os, sys, warnings
warnings.filterwarnings("ignore")
import numpy as np, torch, torch.nn as nn, torch.nn.functional as F
import npu_compiler.cli as cli
os.chdir(sys.argv[1])
class Gru(nn.Module):
    def __init__(s): super().__init__(); s.g = nn.GRU(8, 16)
    def forward(s, x): return s.g(x)[0]
class Linear(nn.Module):  # under COMPRESS the product stays a Linear
    def __init__(s): super().__init__(); s.w = nn.Parameter(torch.randn(16, 16))
    def forward(s, x): return F.linear(x, s.w) + x @ s.w
gru = sys.argv[2] == "Gru"
torch.jit.trace((Gru() if gru else Linear()).eval(), torch.randn(5, 1, 8) if gru else torch.randn(1, 16)).save("m.pt")
open("s.yaml", "w").write("COMPRESS: true\\n")
cli._configure(cli._parser().parse_args(["--model", "m.pt", "--input", "x=5,1,8" if gru else "x=1,16", "--settings",
                                         "s.yaml", "-o", "x.bin"]))
d = cli._torch_driver(); d.process_ops(keep_graph=True)
ops = list(d._ops)
x = [o for o in ops if type(o).__name__ == "Placeholder"][0]
reader = [o for o in ops if type(o).__name__ == sys.argv[2]][0]
def tried(label, f):
    try:
        f(); print(label, "-> returned")
    except Exception as e:
        print(label, "->", type(e).__name__, str(e).splitlines()[0][:200])
x.value = np.zeros(int(np.prod(x.shape)), np.float32); x._update_prepared_info()
"""


@pytest.mark.parametrize("reader, steps, line", [
    # a flag takes True or False alone: -1 read as true promised a bias the linear layer has not
    ("Linear", "tried('set', lambda: setattr(reader, 'has_biasadd', -1))",
     "set -> TypeError has_biasadd must be True or False, not 'int'"),
    ("Linear", "tried('set', lambda: setattr(reader, 'has_biasadd', np.bool_(True)))\ntried('fold', reader.prepare_content)",
     "fold -> IndexError list index out of range: {name} has 2 input operators"),
    # a model input given a shape of no dimensions, then the GRU that reads it folded
    ("Gru", "x.gen_shape(np.zeros((0,), np.float32))\ntried('fold', reader.prepare_content)",
     "fold -> ValueError [ERROR] GRU {name} reads a sequence of shape [] and a state of shape [1, 1, 16]: a GRU takes "
     "a sequence and a state of rank 2 or 3"),
])
def test_a_reader_of_a_known_input_refuses_what_a_direct_call_set(tmp_path, reader, steps, line):
    """Each of these, the model input's values known, ended the interpreter."""
    import subprocess
    import sys
    code = KNOWN_INPUT_HEAD + steps + "\nprint('name', reader.name)\n"
    # run outside the source tree, so that it imports the package under test, never the sources
    result = subprocess.run([sys.executable, "-c", code, str(tmp_path), reader], capture_output=True, text=True,
                            timeout=300, env=dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3"), cwd=tmp_path)
    assert result.returncode == 0, result.stderr[-2000:]
    *_, said, named = result.stdout.splitlines()
    assert said == line.format(name=named.split()[1])
