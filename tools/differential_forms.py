#!/usr/bin/env python
"""Forms of the differential check's drawn models, and a finder of the cases that draw one.

A form is a pattern a drawn model holds: which kinds read one constant or parameter and in
which role (a convolution's bias that is also a graph output, a batch norm's offset, a
weight joined by a cat), a fitted function under a setting, a setting of its own. FORMS
names each one with the family and target that draw it and a test over the drawn model: its
graph (a TensorFlow GraphDef, a traced torch graph) and the case's description.

    PYTHONPATH=. python tools/differential_forms.py --form NAME [--seed S] [--seeds N] [--cases C]
    PYTHONPATH=. python tools/differential_forms.py --list

walks the run seeds S, S+1, ... of the form's family on its target (the plan of
`tools/differential.py --path P --families F --target T --seed S --cases C`), draws each
case of that plan with the framework and names the first cases whose model holds the form,
as the command that runs that case alone (`--case K`; `--compiler ROOT` runs it on another
checkout's build).
"""
import argparse
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

# nodes that hand a tensor on unchanged in its values (a view): a reader behind them reads
# the constant they start from
TF_VIEWS = ("Identity", "Reshape", "Slice", "StridedSlice", "Transpose", "Squeeze", "ExpandDims")
TORCH_VIEWS = ("aten::view", "aten::reshape", "aten::slice", "aten::select", "aten::transpose", "aten::t",
               "aten::permute", "aten::contiguous", "aten::flatten", "aten::unsqueeze", "aten::squeeze")


# ---- reading a drawn model ----------------------------------------------------------------------

class TfGraph:
    """A GraphDef's nodes, each node's readers, and the roots (constants) a view chain starts from."""

    def __init__(self, graph_def, outputs):
        self.nodes = {n.name: n for n in graph_def.node}
        self.outputs = list(outputs)
        self.readers, self.registry = {}, {}
        for node in graph_def.node:
            for k, i in enumerate(node.input):
                if not i.startswith("^"):
                    self.readers.setdefault(i.split(":")[0], []).append((node, k))

    def root(self, name):
        """The node a chain of views reading `name` starts from."""
        name = name.split(":")[0].lstrip("^")
        while name in self.nodes and self.nodes[name].op in TF_VIEWS and self.nodes[name].input:
            name = self.nodes[name].input[0].split(":")[0]
        return self.nodes.get(name)

    def reads(self, root):
        """[(node, input index, the view types on the way)] of the nodes that read `root`
        through views (a graph output is "output" where an output is the root or a view of it)."""
        found, todo, seen = [], [(root, ())], set()
        while todo:
            name, views = todo.pop()
            if name in seen:
                continue
            seen.add(name)
            if name in self.outputs:
                found.append(("output", None, views))
            for node, k in self.readers.get(name, []):
                if node.op in TF_VIEWS and k == 0:
                    todo.append((node.name, views + (node.op,)))
                else:
                    found.append((node, k, views))
        return found

    def constants(self):
        return [n for n in self.nodes.values() if n.op == "Const"]

    def producer(self, node, k):
        """The op type of the node whose value `node` reads at input k, past views."""
        found = self.root(node.input[k])
        return found.op if found is not None else None


def tf_graph(made):
    from tensorflow.core.framework import graph_pb2
    graph_def = graph_pb2.GraphDef()
    with open(made["model"] % "written" if "%s" in made["model"] else made["model"], "rb") as f:
        graph_def.ParseFromString(f.read())
    return TfGraph(graph_def, made["outputs"])


def tf_shared_reads(made):
    """{constant name: [(reader op, input index, what the reader's first input comes from, the
    views on the way)]} of the constants two or more readers read (a graph output as
    ("output", None, None, views))."""
    g = tf_graph(made)
    out = {}
    for const in g.constants():
        reads = []
        for node, k, views in g.reads(const.name):
            if node == "output":
                reads.append(("output", None, None, views))
            else:
                first = g.producer(node, 0) if k != 0 and node.input else None
                reads.append((node.op, k, first, views))
        if len(reads) >= 2:
            out[const.name] = reads
    return out


class TorchGraph:
    """A traced module's inlined graph: what reads each parameter, past views."""

    def __init__(self, path):
        import torch
        self.graph = torch.jit.load(path).inlined_graph
        self.returned = set()
        for v in self.graph.return_node().inputs():
            self.returned.add(v.unique())
            if v.node().kind() in ("prim::TupleConstruct", "prim::ListConstruct"):
                self.returned.update(i.unique() for i in v.node().inputs())

    def parameter_reads(self, name="shared"):
        """[(reader kind, argument index, the views on the way)] of the parameter `name`."""
        roots = [n.output() for n in self.graph.nodes() if n.kind() == "prim::GetAttr" and n.s("name") == name]
        found, todo, seen = [], [(r, ()) for r in roots], set()
        while todo:
            value, views = todo.pop()
            if value.unique() in seen:
                continue
            seen.add(value.unique())
            if value.unique() in self.returned:
                found.append(("output", None, views))
            for use in value.uses():
                kind = use.user.kind()
                if kind in TORCH_VIEWS and use.offset == 0:
                    todo.extend((o, views + (kind,)) for o in use.user.outputs())
                elif kind == "prim::ListConstruct":  # a cat's or a stack's operands
                    for o in use.user.outputs():
                        for inner in o.uses():
                            found.append((inner.user.kind(), use.offset, views))
                elif kind not in ("prim::TupleConstruct", "prim::Return"):
                    found.append((_kind_of(use.user), use.offset, views))
        return found


def _kind_of(node):
    """A node's kind, a transposed convolution's as "aten::_convolution(transposed)"."""
    kind = node.kind()
    if kind == "aten::_convolution":
        flag = list(node.inputs())[6].node()
        if flag.kind() == "prim::Constant" and flag.output().toIValue():
            return kind + "(transposed)"
    return kind


def torch_reads(made):
    return TorchGraph(made["model"]).parameter_reads()


# ---- the forms ----------------------------------------------------------------------------------

WHOLE = ("Identity", "Reshape")  # the views that keep every value in its order
ITSELF = ()  # no view: the constant itself (a graph output: the Const named by its own name)


def _tf_pair(first, second, views=WHOLE, second_views=None):
    """A test: some constant read by a reader matching `first` and one matching `second`, each
    (op, input index or None, the op the reader's first input comes from or None), the first
    through no views but those of `views`, the second through those of `second_views` (any
    view where None)."""
    def matches(read, want, allowed):
        return all(w is None or w == r for w, r in zip(want, read)) and \
            (allowed is None or set(read[3]) <= set(allowed))

    def test(made):
        for reads in tf_shared_reads(made).values():
            if any(matches(r, first, views) for r in reads) and any(matches(r, second, second_views) for r in reads):
                return True
        return False
    test.readers = {first[0], second[0]}
    return test


def _tf_itself(first, second):
    """A test: some constant itself (through no view) read by a reader matching `first` and
    one matching `second` (_tf_pair)."""
    return _tf_pair(first, second, views=ITSELF, second_views=ITSELF)


def _torch_pair(first, second):
    """A test: the shared parameter read by readers matching `first` and `second`, each (kind,
    argument index or None, True where the read lies behind a view, None for either)."""
    def matches(read, want):
        kind, offset, viewed = want
        return kind == read[0] and (offset is None or offset == read[1]) and \
            (viewed is None or viewed == bool(read[2]))

    def test(made):
        reads = torch_reads(made)
        return any(matches(r, first) for r in reads) and any(matches(r, second) for r in reads)
    test.readers = {first[0].split("(")[0], second[0]}
    return test


def _and(*tests):
    def test(made):
        return all(t(made) for t in tests)
    test.readers = set().union(*(getattr(t, "readers", set()) for t in tests))
    return test


def _feature(name):
    return lambda made: name in made.get("features", ())


def _tf_kinds(*kinds):
    return lambda made: set(kinds) <= set(made.get("kinds", ()))


def _shared_size(n):
    """The shared constant holds n values (a one-value bias)."""
    return lambda made: made.get("sharing", {}).get("bytes") == 2 * n


def _tf_node(op, **producers):
    """A test: a node of `op` whose inputs come (past views) from the ops given as
    in<k>=op (a tuple of ops: any of them)."""
    def test(made):
        g = tf_graph(made)
        for node in g.nodes.values():
            if node.op != op:
                continue
            if all(len(node.input) > int(k[2:]) and g.producer(node, int(k[2:])) in
                   (want if isinstance(want, tuple) else (want,)) for k, want in producers.items()):
                return True
        return False
    test.readers = {op}
    return test


def _settings(name):
    """A test: the case compiles under the further setting `name` (differential.extra_settings)."""
    def test(made):
        import differential
        extra = differential.extra_settings(made["target"], made["seed"], made)
        return extra is not None and extra[0] == name
    return test


def _attribute(value):
    """A test: the model holds the attribute value "Type.attr=value" (the attributes family)."""
    def test(made):
        return "attribute:" + value in made.get("features", ())
    test.readers = {value}
    return test


BIAS = ("BiasAdd", 1, None)
OUTPUT = ("output", None, None)
CONV, LINEAR, CAT = "aten::_convolution", "aten::linear", "aten::cat"

# name: (path, family, target, the forms' test over the drawn model, what the form is)
FORMS = {
    # TensorFlow: one constant read by two kinds
    "tf-bias-conv-also-output": ("tf", "sharing", "v120", _tf_itself(("BiasAdd", 1, "Conv2D"), OUTPUT),
                                 "a Conv2D's BiasAdd bias that is also a graph output"),
    "tf-bias-depthwise-also-output": ("tf", "sharing", "v120",
                                      _tf_itself(("BiasAdd", 1, "DepthwiseConv2dNative"), OUTPUT),
                                      "a depthwise convolution's BiasAdd bias that is also a graph output"),
    "tf-bias-matmul-also-output": ("tf", "sharing", "d180", _tf_itself(("BiasAdd", 1, "MatMul"), OUTPUT),
                                   "a MatMul's BiasAdd bias that is also a graph output"),
    "tf-bias-conv-and-pack": ("tf", "sharing", "v120", _tf_itself(("BiasAdd", 1, "Conv2D"), ("Pack", None, None)),
                              "a Conv2D's BiasAdd bias that a Pack also reads"),
    "tf-bias-conv-and-concat": ("tf", "sharing", "v120",
                                _tf_itself(("BiasAdd", 1, "Conv2D"), ("ConcatV2", None, None)),
                                "a Conv2D's BiasAdd bias that a ConcatV2 also reads"),
    "tf-bias-matmul-and-pack": ("tf", "sharing", "d180", _tf_itself(("BiasAdd", 1, "MatMul"), ("Pack", None, None)),
                                "a MatMul's BiasAdd bias that a Pack also reads"),
    "tf-one-value-bias-and-mul": ("tf", "sharing", "v120",
                                  _and(_tf_pair(("BiasAdd", 1, "Conv2D"), ("Mul", None, None)), _shared_size(1)),
                                  "a one-value BiasAdd bias of a one-channel Conv2D that a Mul also reads"),
    "tf-batchnorm-scale-also-output": ("tf", "sharing", "d180", _tf_itself(("FusedBatchNormV3", 1, None), OUTPUT),
                                       "a batch norm's scale that is also a graph output"),
    "tf-batchnorm-offset-also-output": ("tf", "sharing", "d180", _tf_itself(("FusedBatchNormV3", 2, None), OUTPUT),
                                        "a batch norm's offset that is also a graph output"),
    "tf-batchnorm-mean-also-output": ("tf", "sharing", "d180", _tf_itself(("FusedBatchNormV3", 3, None), OUTPUT),
                                      "a batch norm's mean that is also a graph output"),
    "tf-conv-filter-also-output": ("tf", "sharing", "v120",
                                   _and(_tf_itself(("Conv2D", 1, None), OUTPUT), _tf_kinds("FusedBatchNormV3")),
                                   "a Conv2D's filter, a batch norm beside it (FUSE_BN), that is also a graph output"),
    "tf-weight-conv-and-matmul": ("tf", "sharing", "v120", _tf_pair(("Conv2D", 1, None), ("MatMul", 1, None),
                                                                     second_views=WHOLE),
                                  "one weight read by a Conv2D and a MatMul (COMPRESS)"),
    # TensorFlow: a bias that is no constant, and a convolution named as an output before its bias
    "tf-conv-bias-at-run-time": ("tf", "conv", "v120", _tf_node("BiasAdd", in0="Conv2D", in1=("Mean", "ConcatV2")),
                                 "a Conv2D's BiasAdd whose bias is computed at run time (a Mean)"),
    "tf-depthwise-bias-at-run-time": ("tf", "depthwise", "v120",
                                      _tf_node("BiasAdd", in0="DepthwiseConv2dNative", in1=("Mean", "ConcatV2")),
                                      "a depthwise convolution's BiasAdd whose bias is computed at run time"),
    "tf-matmul-bias-at-run-time": ("tf", "matmul", "d180", _tf_node("BiasAdd", in0="MatMul", in1=("Mean", "ConcatV2")),
                                   "a MatMul's BiasAdd whose bias is computed at run time"),
    "tf-conv-bias-second-input": ("tf", "conv", "d180", _tf_node("BiasAdd", in0="Conv2D", in1="Placeholder"),
                                  "a Conv2D's BiasAdd whose bias is a second input"),
    "tf-conv-output-before-bias": ("tf", "interface", "v120",
                                   _and(_feature("output_before_bias"),
                                        lambda made: "output_before_bias_depthwise" not in made["features"]),
                                   "a Conv2D named as an output beside the BiasAdd that reads it"),
    "tf-depthwise-output-before-bias": ("tf", "interface", "v120", _feature("output_before_bias_depthwise"),
                                        "a depthwise convolution named as an output beside its BiasAdd"),
    # TensorFlow: integer element types (the attributes family)
    "tf-int32-div": ("tf", "attributes", "v120", _attribute("Div.T=int32"), "a Div of int32 data"),
    "tf-int32-mean": ("tf", "attributes", "v120", _attribute("Mean.T=int32"), "a Mean of int32 data"),
    "tf-int64-div": ("tf", "attributes", "v120", _attribute("Div.T=int64"), "a Div of int64 data"),
    "tf-int32-mul": ("tf", "attributes", "v120", _attribute("Mul.T=int32"), "a Mul of int32 data"),
    "tf-int32-mul-past-fp16": ("tf", "attributes", "v120",
                               _and(_attribute("Mul.T=int32"), _feature("integers past 65504")),
                               "a Mul of int32 data whose products pass fp16's largest finite value"),
    # TensorFlow: a pooling window of each dimension the CPU pools (the attributes family)
    "tf-maxpool-depth-window": ("tf", "attributes", "v120",
                                _attribute("MaxPool.ksize=channels"),
                                "a MaxPool whose window and strides lie across the channels (depth pooling)"),
    # PyTorch: one parameter read by two kinds
    "torch-conv-weight-and-cat": ("torch", "sharing", None, _torch_pair((CONV, 1, None), (CAT, None, None)),
                                  "a convolution's weight that torch.cat also joins"),
    "torch-conv-weight-view-operand": ("torch", "sharing", None,
                                       _torch_pair((CONV, 1, None), ("aten::add", None, True)),
                                       "a view of a convolution's weight read as a sum's operand"),
    "torch-conv-weight-view-product": ("torch", "sharing", None,
                                       _torch_pair((CONV, 1, None), ("aten::mul", None, True)),
                                       "a view of a convolution's weight read as a product's operand"),
    "torch-conv-bias-and-cat": ("torch", "sharing", None, _torch_pair((CONV, 2, None), (CAT, None, None)),
                                "a convolution's bias that torch.cat also joins"),
    "torch-linear-weight-and-cat": ("torch", "sharing", None, _torch_pair((LINEAR, 1, None), (CAT, None, None)),
                                    "a Linear's weight that torch.cat also joins (COMPRESS)"),
    "torch-linear-bias-and-cat": ("torch", "sharing", None, _torch_pair((LINEAR, 2, None), (CAT, None, None)),
                                  "a Linear's bias that torch.cat also joins (COMPRESS)"),
    "torch-linear-weight-view-operand": ("torch", "sharing", None,
                                         _torch_pair((LINEAR, 1, None), ("aten::add", None, True)),
                                         "a view of a Linear's weight read as a sum's operand (COMPRESS)"),
    "torch-prelu-weight-and-cat": ("torch", "sharing", None, _torch_pair(("aten::prelu", 1, None), (CAT, None, None)),
                                   "a PReLU's slopes that torch.cat also joins"),
    "torch-gru-weight-and-cat": ("torch", "sharing", None, _torch_pair(("aten::gru", None, None), (CAT, None, None)),
                                 "a GRU's weight that torch.cat also joins"),
    "torch-transposed-conv-weight-and-cat": ("torch", "sharing", None,
                                             _torch_pair((CONV + "(transposed)", 1, None), (CAT, None, None)),
                                             "a transposed convolution's weight that torch.cat also joins"),
    # the first generation: a fitted function over its whole fp16 domain under each setting
    "d100-sqrt-fit": ("tf", "fits", "d100", _feature("fit:Sqrt"), "Sqrt over its whole domain (NPU32 on the NPU)"),
    "d100-exp-fit": ("tf", "fits", "d100", _feature("fit:Exp"), "Exp over its whole domain (the MPW library)"),
    "d100-log-fit": ("tf", "fits", "d100", _feature("fit:Log"), "Log over its whole domain, 0 and +inf included"),
    "d100-relu-of-overflow": ("tf", "fits", "d100", _feature("fit:overflow"),
                              "a ReLU and a ReLU6 behind an overflow: infinities of both signs"),
    "d100-swish-fit": ("tf", "fits", "d100", _feature("fit:swish"), "x * sigmoid(x) over the whole fp16 domain"),
    "d100-fp32-input": ("tf", "fits", "d100", _settings("fp32in"), "an input listed in FP32_IN_OPS"),
}


# ---- the finder ---------------------------------------------------------------------------------

class _Args:
    """The parts of tools/differential.py's arguments its plan and its drawing read."""

    def __init__(self, path, target, cases, seed):
        import differential
        self.path, self.seed, self.cases = path, seed, cases
        self.target = [target] if target else None
        tables = differential.kind_tables(path)
        if path == "tf":
            tables = {target: tables[target]}
        self.tables = tables
        self.fits = differential.fit_tables() if target == "d100" else None
        self.readers, self.registry = {}, {}


_READERS = {}


def plan_of(path, family, target, seed, cases):
    """The entries of `tools/differential.py --path P --families F --target T --seed S --cases C`."""
    import differential
    args = _Args(path, target, cases, seed)
    if family == "sharing":
        key = (path, target)
        if key not in _READERS:
            _READERS[key] = differential.reader_kinds(path, args.tables)
        args.readers = _READERS[key]
    if family == "attributes":
        key = (path, target, "registry")
        if key not in _READERS:
            _READERS[key] = differential.registry_values(path, args.tables)
        args.registry = _READERS[key]
    return args, differential.plan(args, [family], args.tables)


def run_command(path, family, target, seed, cases, case):
    return "python tools/differential.py --path %s --families %s%s --seed %d --cases %d --case %d" % (
        path, family, " --target %s" % target if target else "", seed, cases, case)


def draw(args, workers, entry, directory):
    """The description of the case's model as the run draws it first (before any drawing
    again), asked of `workers` (the run's pool, differential.Workers)."""
    import differential
    i, family, target, seed, style, focus = entry
    made = differential._make(args, workers, family, target, seed, style, directory, focus)
    return dict(made, target=target)


FAULTS = ("wrong", "bug", "crashed", "never ended", "gap")


def run_case(path, family, target, seed, cases, case, compiler=None, held=None):
    """The class of the run's case `case` compiled on this checkout's build (or on the one at
    `compiler`), and the run's output; with `held` (a form), first whether the case's model
    as the run drew it holds that form (None where it drew none)."""
    import json
    import re
    import subprocess
    work = tempfile.mkdtemp(prefix="forms-run-")
    try:
        command = run_command(path, family, target, seed, cases, case).split()[2:] + [
            "--out", work, "-j", "1"] + (["--compiler", compiler] if compiler else []) + (["--keep"] if held else [])
        done = subprocess.run([sys.executable, os.path.join(HERE, "differential.py")] + command,
                              capture_output=True, text=True, timeout=1800)
        last = done.stdout.strip().splitlines()[-1] if done.stdout.strip() else ""
        found = re.match(r"^1 cases: (\d+) equal, (\d+) refused, (\d+) wrong, (\d+) bug, (\d+) crashed, "
                         r"(\d+) never ended, (\d+) gaps, (\d+) left out$", last)
        holds_form = None
        if held:
            drawn = os.path.join(work, "cases", "c%05d" % case, "case.json")
            holds_form = os.path.exists(drawn) and bool(FORMS[held][3](json.load(open(drawn))))
        if not found:
            verdict = "no run", done.stdout[-2000:] + done.stderr[-2000:]
        else:
            names = ("equal", "refused", "wrong", "bug", "crashed", "never ended", "gap", "left out")
            verdict = next(n for n, v in zip(names, found.groups()) if v == "1"), done.stdout
        return verdict + ((holds_form,) if held else ())
    finally:
        shutil.rmtree(work, ignore_errors=True)


def tied(verdict_before, verdict_now):
    """Whether a case ties a fault the earlier build had and this one mends: found wrong (or a
    bug, a crash, a run that never ended) there, or refused where it is now equal; equal or
    refused here."""
    return verdict_now in ("equal", "refused") and (
        verdict_before in FAULTS or (verdict_before == "refused" and verdict_now == "equal"))


def find(form, seed=1, seeds=4, cases=40, want=1, prefilter=None, out=sys.stdout, before=None):
    """[(seed, case)] of the first `want` cases whose drawn model holds `form` (of a sharing
    or kinds form, the cases whose planned kinds are the form's); with `before` (another
    checkout), those alone that tie a fault of its build this one mends (tied)."""
    import differential
    path, family, target, test, _ = FORMS[form]
    readers = getattr(test, "readers", set()) - {None}
    if prefilter is None and family in ("sharing", "kinds", "attributes") and readers:
        prefilter = lambda e: readers <= set(e[5])  # noqa: E731
    workers = differential.Workers(path, 1)
    found = []
    work = tempfile.mkdtemp(prefix="forms-")
    try:
        for s in range(seed, seed + seeds):
            args, entries = plan_of(path, family, target, s, cases)
            for entry in entries:
                if prefilter and not prefilter(entry):
                    continue
                made = draw(args, workers, entry, os.path.join(work, "c%05d" % entry[0]))
                if "class" in made:
                    continue
                try:
                    held = test(made)
                except Exception:  # noqa: BLE001 (a model the test cannot read holds no form)
                    held = False
                if held and before:
                    then, _ = run_case(path, family, target, s, cases, entry[0], before)
                    now, _ = run_case(path, family, target, s, cases, entry[0]) if then in FAULTS + ("refused",) \
                        else (None, "")
                    out.write("%s: seed %d case %d: %s before, %s now\n" % (form, s, entry[0], then, now))
                    out.flush()
                    held = tied(then, now)
                if held:
                    found.append((s, entry[0]))
                    out.write("%s: %s\n" % (form, run_command(path, family, target, s, cases, entry[0])))
                    out.flush()
                    if len(found) >= want:
                        return found
    finally:
        workers.stop()
        shutil.rmtree(work, ignore_errors=True)
    return found


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--form", action="append", help="a form of FORMS (repeatable)")
    p.add_argument("--list", action="store_true", help="list the forms")
    p.add_argument("--seed", type=int, default=1, help="the first run seed walked")
    p.add_argument("--seeds", type=int, default=4, help="how many run seeds are walked")
    p.add_argument("--cases", type=int, default=40, help="the cases of each run's plan")
    p.add_argument("--want", type=int, default=1, help="how many cases to name per form")
    p.add_argument("--before", metavar="ROOT",
                   help="name only the cases found wrong (or refused where now equal) on the build of the "
                        "checkout at ROOT, and equal or refused on this one")
    p.add_argument("--reader", action="append", default=[],
                   help="sharing: walk only the cases whose planned readers include this kind (repeatable)")
    args = p.parse_args(argv)
    if args.list or not args.form:
        for name, (path, family, target, _, what) in FORMS.items():
            print("%-40s %s %s %s: %s" % (name, path, family, target or "torch", what))
        return 0
    readers = set(args.reader)
    prefilter = (lambda e: readers <= set(e[5])) if readers else None
    for form in args.form:
        if not find(form, args.seed, args.seeds, args.cases, args.want, prefilter, before=args.before):
            print("%s: no case of seeds %d-%d holds it" % (form, args.seed, args.seed + args.seeds - 1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
