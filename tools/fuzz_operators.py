"""Runs life cycles of first-generation operators in random order and counts the ones that
end the interpreter.

    PYTHONPATH=$PWD python tools/fuzz_operators.py --cycles 100000 --seed 1 --jobs 3
    PYTHONPATH=$PWD python tools/fuzz_operators.py --seed 1 --replay 4711   # one cycle as a script

A life cycle builds one operator of a random class of `npu_compiler.d100.ops` or
`npu_compiler.d100.ops_join` from the attributes of a real node of its type (TensorFlow
builds the nodes once per worker; now and then none at all), wires it to a few inputs and
readers (model inputs fed a shape, constants, other operators, itself), places some of them
in the order, sets fields a compile sets in its steps (shape, input count, device, I/O role,
value, alias flags, address type, the fields of its family) to values that are often
hostile ([], [0], [2^31, 2], ranks past 16, negative extents, None, text), then calls its
methods and its neighbours' in random order with random arguments. Each step is one line
of Python; a step may raise (any exception is a refusal the host can catch), but none may
end the process (a crash: killed by a signal) or fail to return (a hang: no step finished
within the time limit).

The cycles run in worker processes, a batch of consecutive cycles each: a worker reports
every cycle it begins and ends on a pipe, so the parent knows the cycle in progress when a
worker dies or falls silent; it kills a silent one, counts the crash or hang and starts a
new worker at the next cycle. Each cycle draws from its own seed (the run's seed and its
index), so `--replay N` prints cycle N as a script that runs it alone. The closing table
gives the cycles, steps, steps that raised (by exception type), cycles in which a hook
printed something, crashes and hangs, and lists the cycles that crashed or hung.

A step now and then calls a method through its class with a self that is no operator of
that class (None, an operator of another class, a number or a text). `--through-class`
runs that call for every bound method and property of every class of the first
generation's modules (the operators, the sequencer, the groups, the graph builder, ...)
instead, one call a cycle: with each such self in turn, given as many arguments as each of
the method's signatures takes (so the call reaches the self's check, not the count's), and
on a self of the class (made from a real node's attributes, or where a compile keeps one)
with each argument of a wrong type or out of range in turn (None, another operator, -1,
2^64, a text, a list, a dict, NaN, a class). Each call must raise TypeError or another
exception, never end the process; the closing table counts the classes, members and
calls. `--classes A,B` makes the calls of those classes alone; `--replay N` prints call N
as a script.

    PYTHONPATH=$PWD python tools/fuzz_operators.py --through-class --jobs 3
    PYTHONPATH=$PWD python tools/fuzz_operators.py --through-class --classes OpsConst --replay 12
"""

import argparse
import collections
import os
import random
import select
import shutil
import signal
import subprocess
import sys
import time

TIME_LIMIT = 20  # seconds a worker may take over one cycle

# Shapes a caller may set before the shape step: empty, without elements, huge, negative,
# deeper than the records hold, and ordinary ones.
SHAPES = ([], [0], [1], [4], [1, 16], [2, 3], [1, 4, 4, 8], [1, 8, 8, 4], [2 ** 31, 2], [-1, 4], [3, 0, 2],
          [65536, 65536], [1, 2 ** 40], [1] * 17 + [2], [1, 4, 4, 8, 1], [16, 1, 1, 1], [1, 1, 1, 1], [8, 4])
VALUES = ("None", "[1.0, 2.0]", "3", "'x'", "[[1, 2], [3]]", "np.ones((2, 3), np.float32)", "np.arange(8).reshape(2, 4)",
          "[]", "np.zeros(0)", "[0, 1, 2, 3]", "np.float64(0.5)", "[[1, 16]]", "True")
NUMBERS = ("0", "1", "-1", "2", "3", "16", "2 ** 31", "-2 ** 31", "2 ** 63 - 1", "None", "'x'", "1.5", "[1, 2]", "[]")
DEVICES = ("'npu'", "'cpu'", "'cpu_npu'", "'cpu_npu_cpu'", "''", "None")
IO_TYPES = ("'in'", "'out'", "''", "'fake_in'", "'fake_out'", "'other'")
EXE_INFOS = ("'exe'", "'no_exe'", "'wait_exe'", "'unknown'", "'condition_prepared'", "''")
AREAS = ("0", "1", "2", "3", "4", "9", "-1", "7", "2 ** 31")

# Field name -> the values a step may set it to (Python source).
FIELDS = {
    "_shape": tuple(repr(s) for s in SHAPES) + ("None",),
    "_input_num": ("0", "1", "2", "3", "4", "33", "-1"),
    "_size": ("0", "64", "-1", "2 ** 40"),
    "_device": DEVICES,
    "_io_type": IO_TYPES,
    "_exe_info": EXE_INFOS,
    "_content_prepared": ("True", "False"),
    "_value": VALUES,
    "_hard_value": VALUES,
    "_use_ref": ("True", "False"),
    "_need_expand": ("True", "False"),
    "_resident_mem": ("True", "False"),
    "_cmd_level": ("'cmd'", "'data'", "'none'", "''"),
    "_type": ("'Add'", "'Conv2D'", "'Pow'", "'Softmax'", "'MaxPool'", "'Merge'", "''"),
    "_tail_cmd_offset": ("0", "-1", "64"),
    "_priv_attr": ("[]", "[1, 2]", "list(range(40))"),
    "_extra_attr": ("{}", "{'need_ds_padding_copy': True}", "{'x': [1, 2]}"),
}
# Fields of a family: set to any of these.
FAMILY_VALUES = NUMBERS + ("True", "False", "[1, 1, 1, 1]", "[1, 2, 2, 1]", "b'SAME'", "b'VALID'", "b'NHWC'",
                           "b'NCHW'", "[0, 0, 1, 1, 1, 1, 0, 0]", "[[0, 0], [1, 1]]")
# Arguments by the parameter's name in the method's signature; a parameter of another name
# takes one of NUMBERS, and one call in ten takes arguments of any kind and count.
OPERATOR = ("{o}", "{o2}", "{self}", "None")
ARGUMENTS = {
    "need_append": ("0", "1", "True", "False"),
    "need_fill": ("0", "1", "True", "False"),
    "reverse": ("0", "1", "True", "False"),
    "next_op": OPERATOR, "relative_op": OPERATOR, "target_op": OPERATOR, "old_target_op": OPERATOR,
    "add_op": OPERATOR, "conv2d_op": OPERATOR, "filter_op": OPERATOR,
    "input_ops": ("[{o}]", "[]", "[{o}, {o2}]", "[{self}]", "[{o}, {o}]"),
    "output_ops": ("[{o2}]", "[]", "[{self}]", "[{o}, {o2}]"),
    "position": ("'AFTER'", "'BEFORE'", "'SIDEWAYS'"),
    "next_addr": ("None", "0", "12", "-1", "2 ** 40"),
    "cpu_size": ("0", "64", "-1", "2 ** 40"), "common_size": ("0", "64", "-1", "2 ** 40"),
    "npu_size": ("0", "12", "-1"), "common_offs": ("-1", "0", "32", "2 ** 40"),
    "name": ("'x'", "'need_ds_padding_copy'", "'data_format'", "1"),
    "func_name": ("'name'", "1", "None", "'gen_shape'"),
    "arg": ("[1]", "[]", "None", "[{o}]"),
    "shape": tuple(repr(s) for s in SHAPES) + ("None", "'x'"),
    "data": ("None", "[0.5, 1.5]", "[]", "np.ones(16)"),
}
GENERIC_ARGS = ("()", "(1,)", "(None,)", "([],)", "({o},)", "('x',)", "(1, 1)")
# Class attributes of the module that a step should not call: the class state's setters
# and the module's own helpers are no operator's life cycle.
SKIPPED = {"_pybind11_conduit_v1_", "FRAMES", "OPS_SEQUENCE", "UID", "dump_graphdef_layers"}
# What a step passes as self to a method called through its class: no operator of the class
# (`{other}` an operator of another class).
WRONG_SELVES = ("None", "{other}", "1", "'x'", "[]", "ops.Config")
# The first generation's modules whose classes --through-class calls every method of.
FIRSTGEN_MODULES = ("ops", "ops_join", "exec_sequencer", "group", "group_planner", "graph_builder", "rewrite_rules",
                    "address_manager", "native_cmdlib", "firmware_loader")
# The hooks a step calls on a neighbour of the operator under test.
NEIGHBOUR_HOOKS = ("gen_shape", "prepare_content", "set_exe_info", "write_op_cmd", "confirm_cpu_addr_type",
                   "zt_expand_ops", "insert", "gen_op_id", "do_extra_func", "extra_attr", "fill_vacancy_data")


# ---- the nodes whose attributes the operators are built from ------------------------------

def node_attributes():
    """{node type: [attribute map of a real node]}, from small graphs TensorFlow builds."""
    import numpy as np
    import tensorflow as tf
    tf1 = tf.compat.v1
    tf.get_logger().setLevel("ERROR")
    tf1.disable_control_flow_v2()  # loops and conditionals as Enter, Merge, Switch, ... nodes (this process only)
    graph = tf.Graph()
    with graph.as_default():
        x = tf1.placeholder(tf.float32, [1, 8, 8, 4], name="x")
        v = tf1.placeholder(tf.float32, [2, 16], name="v")
        w = tf.constant(np.ones((3, 3, 4, 4), np.float32))
        tf.nn.conv2d(x, w, [1, 1, 1, 1], "SAME")
        tf.nn.conv2d(x, w, [1, 2, 2, 1], "VALID", dilations=[1, 1, 1, 1])
        tf.nn.conv2d(x, w, [1, 1, 1, 1], [[0, 0], [1, 1], [1, 1], [0, 0]])
        tf.nn.depthwise_conv2d(x, tf.constant(np.ones((3, 3, 4, 1), np.float32)), [1, 1, 1, 1], "SAME")
        tf.nn.conv2d_transpose(x, tf.constant(np.ones((2, 2, 4, 4), np.float32)), [1, 16, 16, 4], [1, 2, 2, 1])
        tf.nn.max_pool2d(x, 2, 2, "VALID")
        tf.nn.avg_pool2d(x, 3, 1, "SAME")
        tf.nn.bias_add(x, tf.ones([4]))
        tf.nn.bias_add(tf.transpose(x, [0, 3, 1, 2]), tf.ones([4]), data_format="NCHW")
        m = tf.matmul(v, tf.ones([16, 4]), transpose_a=False)
        tf.matmul(tf.ones([2, 16]), v, transpose_b=True)
        tf1.raw_ops.BatchMatMul(x=tf.reshape(v, [2, 1, 16]), y=tf.ones([2, 16, 3]), adj_y=False)
        for f in (tf.add, tf.subtract, tf.multiply, tf.divide, tf.maximum, tf.minimum, tf.pow,
                  tf.math.squared_difference, tf.math.floordiv, tf.math.floormod, tf.less, tf.less_equal,
                  tf.greater_equal, tf.equal, lambda a, b: tf1.raw_ops.AddV2(x=a, y=b)):
            f(v, v + 1.0)
        b = tf.less(v, 1.0)
        for f in (tf.logical_and, tf.logical_or, tf.math.logical_xor):
            f(b, b)
        tf.logical_not(b)
        tf.where(b, v, v)
        tf1.raw_ops.Select(condition=b, x=v, y=v)
        tf.add_n([v, v, v])
        for f in (tf.nn.relu, tf.nn.relu6, tf.sigmoid, tf.tanh, tf.exp, tf.math.log, tf.sqrt, tf.math.rsqrt,
                  tf.math.reciprocal, tf.abs, tf.negative, tf.square, tf.nn.selu, tf.stop_gradient):
            f(v)
        tf.nn.softmax(v)
        tf.nn.log_softmax(v)
        for f in (tf.reduce_mean, tf.reduce_sum, tf.reduce_max, tf.reduce_min, tf.reduce_prod):
            f(v, axis=[1], keepdims=True)
            f(v, axis=0)
        tf.reduce_all(b, axis=1)
        tf.reduce_any(b, axis=1)
        tf.strided_slice(x, [0, 1, 0, 0], [1, 5, 8, 4], [1, 2, 1, 1], begin_mask=1, end_mask=8, shrink_axis_mask=1)
        x[..., 1:3]
        x[:, tf.newaxis, 0]
        tf.slice(v, [0, 1], [1, 8])
        tf.concat([v, v], axis=1)
        tf1.raw_ops.Concat(concat_dim=0, values=[v, v])
        tf.stack([v, v], axis=1)
        tf.unstack(v, axis=0)
        tf.split(v, 2, axis=1)
        tf.reshape(x, [1, 256])
        tf.squeeze(tf.reshape(v, [2, 1, 16]), axis=[1])
        tf.squeeze(tf.reshape(v, [2, 1, 16]))
        tf.expand_dims(v, 0)
        tf.transpose(x, [0, 3, 1, 2])
        tf.tile(v, [2, 1])
        tf.reverse(v, [1])
        tf1.gather(v, [1, 0])
        tf.gather(v, [0, 3], axis=1)
        tf.pad(x, [[0, 0], [1, 1], [2, 2], [0, 0]])
        tf.space_to_batch_nd(x, [2, 2], [[0, 0], [0, 0]])
        tf.batch_to_space(tf.reshape(x, [4, 4, 4, 4]), [2, 2], [[0, 0], [0, 0]])
        tf1.raw_ops.Shape(input=x)
        tf1.raw_ops.Rank(input=x)
        tf1.raw_ops.Add(x=v, y=v)
        tf1.raw_ops.Div(x=v, y=v)
        tf1.raw_ops.Gather(params=v, indices=[1, 0])
        tf.range(0, 8, 2)
        tf.fill([2, 3], 0.5)
        tf.cast(v, tf.int32)
        tf1.setdiff1d([1, 2, 3], [2])
        tf.identity(m)
        tf1.Print(v, [v])
        tf1.raw_ops.Assert(condition=True, data=[v])
        i = tf.constant(0)
        tf.while_loop(lambda i, s: i < 3, lambda i, s: (i + 1, s * 2.0), [i, v])
        tf.cond(tf.reduce_sum(v) > 0.0, lambda: v + 1.0, lambda: v - 1.0)
        ta = tf.TensorArray(tf.float32, size=2, element_shape=[16])
        ta = ta.write(0, v[0])
        ta.read(0)
        tf1.raw_ops.TensorArraySizeV3(handle=ta.handle, flow_in=ta.flow)
        ta.scatter([0, 1], v).gather([1, 0])
    attrs = collections.defaultdict(list)
    for node in graph.as_graph_def().node:
        attrs[node.op].append(dict(node.attr))
    attrs["Concat"].extend(attrs.get("ConcatV2", []))
    return dict(attrs)


# ---- one cycle as lines of Python ---------------------------------------------------------

def _classes(ops, ops_join):
    """The operator classes, as (module name, class name), sorted."""
    found = []
    for name, module in (("ops", ops), ("ops_join", ops_join)):
        for cls in sorted(n for n in dir(module) if n.startswith("Ops") and n != "OpsFactory"):
            if isinstance(getattr(module, cls), type) and (name == "ops" or not hasattr(ops, cls)):
                found.append((name, cls))
    return found


class World:
    """What a worker knows of the classes: their methods, their settable fields, their type
    and the real nodes' attributes by type."""

    def __init__(self):
        import inspect
        import npu_compiler.d100.ops as ops
        import npu_compiler.d100.ops_join as ops_join
        self.modules = {"ops": ops, "ops_join": ops_join}
        self.classes = _classes(ops, ops_join)
        self.attrs = node_attributes()
        self.methods, self.fields, self.types, self.params = {}, {}, {}, {}
        base = set(dir(ops.OpsBase))
        for module, name in self.classes:
            cls = getattr(self.modules[module], name)
            methods, fields = [], []
            for m in sorted(dir(cls)):
                if m.startswith("__") or m in SKIPPED:
                    continue
                static = inspect.getattr_static(cls, m, None)
                if isinstance(static, property):
                    if static.fset is not None and (m in FIELDS or m not in base):
                        fields.append(m)
                elif callable(getattr(cls, m, None)) and not isinstance(static, (staticmethod, classmethod)):
                    methods.append(m)
                    self.params[name, m] = parameters(getattr(cls, m), m)
            self.methods[name], self.fields[name] = methods, fields
            self.types[name] = self._type_of(module, name)

    def _type_of(self, module, name):
        import io
        import contextlib
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                return getattr(self.modules[module], name)("t", {}).type
        except Exception:  # a class that refuses to be built without attributes
            return name[3:]


def parameters(method, name):
    """The parameter names of a bound method's first signature (self left out), read from
    its docstring as pybind11 writes it; None when it shows none."""
    import re
    for line in (getattr(method, "__doc__", None) or "").splitlines():
        found = re.match(r"^(?:\d+\. )?%s\((.*)\) ->" % re.escape(name), line)
        if found:
            names = re.findall(r"(?:^|, )(\w+): ", found.group(1))
            return names[1:] if names and names[0] == "self" else names
    return None


def cycle_script(world, rng):
    """The lines of one life cycle. Names: `op` the operator under test, `i0`.. its inputs,
    `r0`.. its readers; `A` the attribute maps by type; `ops`, `ops_join`, `np` the modules."""
    lines = ["ops.OpsBase.OPS_SEQUENCE = []", "ops.OpsBase.FRAMES = {}", "ops.MemoryPlanner.reset()",
             "ops.Config.NRE = %r" % (rng.random() < 0.5), "ops.Config.ACT_FUNC_USE_NPU = %r" % (rng.random() < 0.5)]
    names = []

    def build(var, module, cls):
        kind = world.types.get(cls)
        choices = world.attrs.get(kind, [])
        if choices and rng.random() < 0.85:
            attrs = "A[%r][%d]" % (kind, rng.randrange(len(choices)))
        else:
            attrs = rng.choice(("{}", "{}", "None", "{'T': 1}"))
        # a class that refuses the attributes leaves a pass-through in its place
        lines.append("try:\n    %s = %s.%s(%r, %s)\nexcept Exception:\n    %s = ops.OpsIdentity(%r, {})\n    raise"
                     % (var, module, cls, var, attrs, var, var))
        names.append(var)

    module, cls = rng.choice(world.classes)
    build("op", module, cls)
    for k in range(rng.choice((0, 1, 1, 2, 2, 3, 4))):
        var = "i%d" % k
        pick = rng.random()
        if pick < 0.35:
            lines.append("%s = ops.OpsPlaceholder(%r, {})" % (var, var))
            names.append(var)
            shape = rng.choice(SHAPES)
            data = "None" if rng.random() < 0.7 else "[0.5] * %d" % max(0, min(64, _count(shape)))
            lines.append("%s.gen_shape(%r, %s)" % (var, shape, data))
        elif pick < 0.6:
            lines.append("%s = ops.OpsConst(%r, A['Const'][%d])" % (var, var, rng.randrange(len(world.attrs["Const"]))))
            names.append(var)
            lines.append("%s.gen_shape()" % var)
            lines.append("%s.prepare_content()" % var)
        elif pick < 0.9:
            build(var, *rng.choice(world.classes))
        else:
            lines.append("%s = op" % var)  # the operator reads itself
        lines.append(_wire(rng, var, "op"))
    for k in range(rng.choice((0, 0, 1, 1, 2))):
        var = "r%d" % k
        build(var, *rng.choice(world.classes))
        lines.append(_wire(rng, "op", var))
    for var in names:
        if rng.random() < 0.6:
            lines.append(rng.choice(("%s.gen_op_id()", "ops.OpsBase.OPS_SEQUENCE.append(%s)")) % var)
    if rng.random() < 0.2:
        lines.append("ops.OpsBase.FRAMES['f'] = %s" % rng.choice(names))
    for _ in range(rng.randint(4, 16)):
        lines.append(_step(world, rng, cls, names))
    return lines


def _count(shape):
    n = 1
    for d in shape:
        n *= d
    return n


def _wire(rng, producer, consumer):
    """A link between two operators: on both sides, on one side only, or by `insert`."""
    return rng.choice((
        "{p}.output_ops.append({c}); {c}.input_ops.append({p})",
        "{p}.output_ops.append({c}); {c}.input_ops.append({p})",
        "{c}.input_ops.append({p})",
        "{p}.output_ops.append({c})",
    )).format(p=producer, c=consumer)


def _step(world, rng, cls, names):
    """One step of the cycle: a field set or a method called, mostly on the operator under
    test, else on a neighbour; now and then a method called through its class on a wrong self."""
    var = "op" if rng.random() < 0.75 or len(names) == 1 else rng.choice(names)
    other, other2 = rng.choice(names), rng.choice(names)
    if rng.random() < 0.1 and world.methods[cls]:
        module = dict((c, m) for m, c in world.classes)[cls]
        self = rng.choice(WRONG_SELVES).format(other="ops.OpsIdentity('s', {})" if cls != "OpsIdentity"
                                               else "ops.OpsPlaceholder('s', {})")
        return "%s.%s.%s(%s)" % (module, cls, rng.choice(world.methods[cls]), self)
    if rng.random() < 0.35:
        fields = world.fields[cls] if var == "op" else list(FIELDS)
        field = rng.choice(fields or list(FIELDS))
        if field in FIELDS:
            value = rng.choice(FIELDS[field])
        elif field in ("_ref_op", "_real_output_op"):
            value = rng.choice((other, "None"))
        else:
            value = rng.choice(FAMILY_VALUES)
        if rng.random() < 0.1:
            return "%s.addr_para.set_cpu_type(%s)" % (var, rng.choice(AREAS))
        return "%s.%s = %s" % (var, field, value)
    owner = cls if var == "op" else "OpsBase"
    methods = world.methods[cls] if var == "op" else list(NEIGHBOUR_HOOKS)
    method = rng.choice(methods)
    params = world.params.get((owner, method), world.params.get((cls, method)))
    if params is None or rng.random() < 0.1:
        args = rng.choice(GENERIC_ARGS)
    else:
        args = "(%s)" % "".join(rng.choice(ARGUMENTS.get(p, NUMBERS)) + ", " for p in params)
    return "%s.%s(*%s)" % (var, method, args.format(o=other, o2=other2, self=var))


# ---- every bound method through its class on a wrong self ---------------------------------

def class_methods(module):
    """(class name, member name) of every method and property of the classes `module`
    registers, its own and those it inherits from the compiler's classes, sorted; a class
    of another module, a static method or a class method left out."""
    import inspect
    found = []
    for name in sorted(dir(module)):
        cls = getattr(module, name)
        if not isinstance(cls, type) or getattr(cls, "__module__", "") != module.__name__:
            continue
        for m in sorted(dir(cls)):
            if m in SKIPPED:
                continue
            owner = next((k for k in cls.__mro__ if m in vars(k)), None)
            if owner is None or not owner.__module__.startswith("npu_compiler"):
                continue
            static = inspect.getattr_static(cls, m)
            if type(static).__name__ == "pybind11_static_property":
                continue  # class state (a Group's INDEX): no self to call it on
            if isinstance(static, property) or type(static).__name__ == "instancemethod":
                found.append((name, m))
    return found


# The arguments a call through the class passes: with a wrong self, each parameter takes
# WRONG_SELF_ARGUMENT (the count of the method's signature, so the call reaches the self's
# check rather than the count's); with a self of the class, every parameter takes one of
# these in turn (none of the type its signature names, or a value out of its range).
WRONG_SELF_ARGUMENT = "0"
WRONG_ARGUMENTS = ("None", "{other}", "-1", "2 ** 64", "'x'", "[None]", "{{'k': None}}", "float('nan')", "ops.Config")
# A self of the class, for the classes an instance is not made as `Class(name, attributes)`
# or `Class()`: taken from where a compile keeps one, or made from empty inputs.
VALID_SELVES = {
    "ExtraAttributes": "ops.OpsIdentity('v', {})._extra_attr",
    "LoopFrames": "ops.OpsBase.FRAMES",
    "OperatorOrder": "ops.OpsBase.OPS_SEQUENCE",
    "OpsExit": "(ops.OpsEnter('v', {}), m.OpsExit('v', {}))[1]",  # an Exit binds to its frame's Enter
    "OpsSoftmaxAndLog": "m.OpsSoftmaxAndLog('v', [-1])",  # the merged operators take the softmax's axis
    "OpsSoftmaxAndLogBefore": "m.OpsSoftmaxAndLogBefore('v', [-1])",
    "OpsSoftmaxAndLogMcu": "m.OpsSoftmaxAndLogMcu('v', [-1])",
    "ExecSequencerManager": "m.ExecSequencerManager([])",
    "VXOpsDecoration": "m.VXOpsDecoration(ops.OpsIdentity('r', {}), [])",
    "VXOpsGraph": "m.VXOpsGraph([], [])",
    "FirmwareRecord": "m.FirmwareLoader.PUBLIC_FIRMWARE_INFO",
    "PrivateFirmwareRecords": "m.FirmwareLoader.PRIVATE_FIRMWARE_OP_INFO",
    "GraphReplaceManagement": "m.GraphReplaceManagement([])",
    "OpDecorationBase": "m.OpDecorationBase(ops.OpsIdentity('r', {}))",
    "OpsDecManagerBase": "m.OpsDecManagerBase([])",
    "OpConnectDecoration": "m.OpConnectDecoration(ops.OpsBase.OPS_SEQUENCE.append(ops.OpsIdentity('r', {}))"
                           " or ops.OpsBase.OPS_SEQUENCE[0])",
    "NativeLibrary": "m.oper",
    "NativeFunction": "m.tessel_add",
}
# Members called only on a wrong self: a native entry called on its own self runs the
# native library's function on whatever it is given, as a foreign-function call does.
NO_VALID_SELF = {("NativeFunction", "__call__")}


def arities(function, name):
    """The counts of positional parameters (self left out) of each signature pybind11 wrote
    for `function` in its docstring; [0] when it shows none."""
    import re
    found = set()
    for line in (getattr(function, "__doc__", None) or "").splitlines():
        sig = re.match(r"^(?:\d+\. )?%s\((.*)\) ->" % re.escape(name), line)
        if sig and "*args" not in sig.group(1):
            params = sig.group(1).split(", *,")[0].split(", *")[0]
            names = re.findall(r"(?:^|, )(\w+): ", params)
            found.add(max(0, len(names) - 1))
    return sorted(found) or [0]


def _made_self(module, cls_name, cls):
    """The expression of a self of the class in a call's lines (`m` the module, `ops`,
    `A` the attribute maps by type), or None when none is made."""
    import contextlib
    import io
    if cls_name in VALID_SELVES:
        return VALID_SELVES[cls_name]
    ops = __import__("npu_compiler.d100.ops", fromlist=["OpsBase"])
    if issubclass(cls, ops.OpsBase):
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                kind = cls("t", {}).type
        except Exception:  # a class that refuses to be built without attributes
            kind = cls_name[3:]
        return "m.%s('v', A.get(%r, [{}])[0])" % (cls_name, kind)
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            cls()
        return "m.%s()" % cls_name
    except Exception:
        return None


def through_class_calls(classes=None):
    """Every call --through-class makes, in order, as (module, class, member, self, args,
    valid): `self` the expression of the self (one of WRONG_SELVES, or with `valid` one of
    the class), `args` the arguments after it. With `classes`, only those classes' calls."""
    import importlib
    import inspect
    calls = []
    for module in FIRSTGEN_MODULES:
        loaded = importlib.import_module("npu_compiler.d100." + module)
        valid = {}
        for cls, member in class_methods(loaded):
            if classes is not None and cls not in classes:
                continue
            if cls not in valid:
                valid[cls] = _made_self(module, cls, getattr(loaded, cls))
            static = inspect.getattr_static(getattr(loaded, cls), member)
            if isinstance(static, property):
                counts = [0]
            else:
                counts = arities(static.__func__, member)
            for self in WRONG_SELVES:
                for n in counts:
                    calls.append((module, cls, member, self, (WRONG_SELF_ARGUMENT,) * n, False))
            if valid[cls] is None or (cls, member) in NO_VALID_SELF:
                continue
            made = valid[cls]
            calls.append((module, cls, member, made, (), True))
            if isinstance(static, property) and static.fset is None:
                continue
            for value in WRONG_ARGUMENTS:
                for n in counts if not isinstance(static, property) else [1]:
                    if n:
                        calls.append((module, cls, member, made, (value,) * n, True))
    return calls


def _class_filter(text):
    """The classes a --through-class run's "*" or "A,B" names: None for all of them."""
    return None if text == "*" else set(text.split(","))


def run_through_class(classes=None, jobs=3, time_limit=TIME_LIMIT):
    """Makes the calls --through-class makes (with `classes`, those of the classes named
    alone) in `jobs` workers; returns the Report and the calls."""
    calls = through_class_calls(classes)
    chosen = "*" if classes is None else ",".join(sorted(classes))
    return run(len(calls), 1, max(1, min(3, jobs)), time_limit, 0, through_class=chosen), calls


# The steps of a call's lines that call the member (a property's getter) and a property's setter.
CALL_STEP, SETTER_STEP = 6, 7


def through_class_script(calls, index):
    """The lines of call `index`: the member called through its class (a property's getter,
    and its setter given the argument, through the property) on the self the call names,
    the first generation's class state set afresh first (steps CALL_STEP and SETTER_STEP)."""
    module, cls, member, self, args, valid = calls[index]
    other = "ops.OpsIdentity('s', {})" if cls != "OpsIdentity" else "ops.OpsPlaceholder('s', {})"
    values = "".join(a.format(other=other) + ", " for a in args)
    return ["ops.OpsBase.OPS_SEQUENCE = []", "ops.OpsBase.FRAMES = {}", "ops.MemoryPlanner.reset()",
            "import npu_compiler.d100.%s as m" % module,
            "s = %s" % (self if valid else self.format(other=other)),
            "import inspect; attr = inspect.getattr_static(m.%s, %r)" % (cls, member),
            "if isinstance(attr, property):\n    attr.fget(s)\nelse:\n    m.%s.%s(s, %s)" % (cls, member, values),
            "if isinstance(attr, property) and attr.fset:\n    attr.fset(s, %s)" % (values or "None, ")]


# ---- the worker ---------------------------------------------------------------------------

class PrintCounter:
    """Stands for sys.stdout and sys.stderr in a worker: counts what a hook prints."""

    def __init__(self):
        self.written = 0

    def write(self, text):
        self.written += len(text)
        return len(text)

    def flush(self):
        pass


def cycle_seed(seed, index):
    return seed * 1000003 + index


WORKER_ADDRESS_SPACE = 8 << 30  # bytes of address space a worker may take


def limit_address_space(limit):
    """Limits the process's address space to `limit` bytes where its hard limit lets it
    (a hard limit may only be lowered), else uses the limit it has as it stands; returns
    the soft limit in force (resource.RLIM_INFINITY for none)."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    if hard == resource.RLIM_INFINITY or hard >= limit:
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        return limit
    return soft


def worker(seed, start, stop, report):
    """Runs cycles start..stop-1, writing "B <i>" before and "E <i> <steps> <printed>
    <raised type>@<step>..." after each to the file descriptor `report`."""
    import ctypes
    import resource
    import tempfile
    import numpy as np
    out = os.fdopen(report, "w", buffering=1)
    limit_address_space(WORKER_ADDRESS_SPACE)
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    world = World()
    calls = None
    if os.environ.get("NPU_OPFUZZ_THROUGH_CLASS"):
        calls = through_class_calls(_class_filter(os.environ["NPU_OPFUZZ_THROUGH_CLASS"]))
    import npu_compiler.d100.native_cmdlib as nc
    from npu_compiler.platform.native_image import FILE_NAMES
    directory = tempfile.mkdtemp(prefix="npu-opfuzz-")
    os.chdir(directory)  # a call given a text as a file's name writes it here
    paths = [ctypes.create_string_buffer(os.path.join(directory, n).encode()) for n in FILE_NAMES]
    config = nc.get_cmd_para()
    printed = PrintCounter()
    streams = sys.stdout, sys.stderr
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.dup2(devnull, 2)
    try:
        for index in range(start, stop):
            out.write("B %d\n" % index)
            rng = random.Random(cycle_seed(seed, index))
            lines = through_class_script(calls, index) if calls else cycle_script(world, rng)
            space = {"ops": world.modules["ops"], "ops_join": world.modules["ops_join"], "np": np, "A": world.attrs}
            raised = []
            printed.written = 0
            sys.stdout = sys.stderr = printed
            nc.tessel_cmd_init(*paths, ctypes.byref(config))
            for step, line in enumerate(lines):
                try:
                    exec(line, space)
                except Exception as exc:  # a refusal the host can catch
                    raised.append("%s@%d" % (type(exc).__name__, step))
            try:
                nc.tessel_cmd_exit()
            except Exception:
                pass
            sys.stdout, sys.stderr = streams
            space.clear()
            out.write("E %d %d %d %s\n" % (index, len(lines), printed.written, " ".join(raised)))
    finally:
        sys.stdout, sys.stderr = streams
        shutil.rmtree(directory, ignore_errors=True)
    return 0


# ---- the parent ---------------------------------------------------------------------------

class Report:
    def __init__(self):
        self.cycles = self.steps = self.printed = 0
        self.raised = collections.Counter()
        self.bad = []  # (index, "crash" or "hang", detail)
        self.outcomes = {}  # index of a cycle that ended -> ((exception type, step), ...) it raised

    def table(self):
        crashes = sum(1 for b in self.bad if b[1] == "crash")
        hangs = sum(1 for b in self.bad if b[1] == "hang")
        rows = [("cycles", self.cycles), ("steps", self.steps), ("steps that raised", sum(self.raised.values())),
                ("cycles in which a hook printed", self.printed), ("crashes", crashes), ("hangs", hangs)]
        rows += [("  raised " + name, count) for name, count in self.raised.most_common()]
        return ["  %-36s %d" % row for row in rows]


class Batch:
    """A worker process over cycles [next, stop), and the cycle it has begun."""

    def __init__(self, seed, start, stop, through_class=None):
        self.seed, self.next, self.stop = seed, start, stop
        self.through_class = through_class
        self.current = None
        self.proc = None
        self.buffer = b""
        self.last = time.monotonic()

    def launch(self):
        read_fd, write_fd = os.pipe()
        command = [sys.executable, os.path.abspath(__file__), "--worker", str(self.seed), str(self.next),
                   str(self.stop), str(write_fd)]
        env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3")
        if self.through_class is not None:
            env["NPU_OPFUZZ_THROUGH_CLASS"] = self.through_class
        self.proc = subprocess.Popen(command, pass_fds=(write_fd,), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        os.close(write_fd)
        self.fd = read_fd
        self.current, self.buffer = None, b""
        self.last = time.monotonic() + 120  # the worker's start: TensorFlow builds the nodes

    def done(self):
        return self.next >= self.stop and self.proc is None


def run(cycles, seed, jobs, time_limit=TIME_LIMIT, start=0, progress=None, through_class=None):
    """Runs cycles start..start+cycles-1 in `jobs` batches at once (with `through_class`, the
    calls of through_class_calls instead: "*" all of them, else those of the classes it
    names, joined by commas); returns a Report."""
    report = Report()
    per = -(-cycles // jobs)
    batches = [Batch(seed, start + k * per, min(start + cycles, start + (k + 1) * per), through_class)
               for k in range(jobs)]
    batches = [b for b in batches if b.next < b.stop]
    for b in batches:
        b.launch()
    while any(not b.done() for b in batches):
        live = [b for b in batches if b.proc is not None]
        ready, _, _ = select.select([b.fd for b in live], [], [], 1.0)
        now = time.monotonic()
        for b in live:
            if b.fd in ready:
                chunk = os.read(b.fd, 1 << 16)
                if chunk:
                    b.buffer += chunk
                    b.last = now
                    *complete, b.buffer = b.buffer.split(b"\n")
                    for line in complete:
                        _account(report, b, line.decode().split(" "))
                    continue
                _ended(report, b)  # the worker closed its end: it finished or died
            elif now - b.last > time_limit:
                os.kill(b.proc.pid, signal.SIGKILL)
                b.proc.wait()
                os.close(b.fd)
                b.proc = None
                report.bad.append((b.current, "hang", "no cycle ended in %d s" % time_limit))
                _resume(b, report)
        if progress and report.cycles and report.cycles % progress == 0:
            print("  %d cycles, %d bad" % (report.cycles, len(report.bad)), flush=True)
    return report


def _account(report, b, words):
    if words[0] == "B":
        b.current = int(words[1])
    elif words[0] == "E":
        report.cycles += 1
        report.steps += int(words[2])
        report.printed += int(words[3]) > 0
        raised = tuple((w.split("@")[0], int(w.split("@")[1])) for w in words[4:] if w)
        report.raised.update(name for name, _ in raised)
        report.outcomes[int(words[1])] = raised
        b.next, b.current = int(words[1]) + 1, None


def _ended(report, b):
    status = b.proc.wait()
    os.close(b.fd)
    b.proc = None
    if b.current is not None:
        detail = ("killed by %s" % signal.Signals(-status).name) if status < 0 else "exited with status %d" % status
        report.bad.append((b.current, "crash", detail))
        _resume(b, report)
    elif b.next < b.stop:
        report.bad.append((b.next, "crash", "the worker ended with status %d before its cycle" % status))
        _resume(b, report)


def _resume(b, report):
    """The batch goes on at the cycle after the one that failed."""
    b.next = (b.current if b.current is not None else b.next) + 1
    report.cycles += 1
    if b.next < b.stop:
        b.launch()


def replay(seed, index):
    """Cycle `index` as a script that runs it alone (each step inside its own try)."""
    rng = random.Random(cycle_seed(seed, index))
    world = World()
    _replay_script(cycle_script(world, rng))


def _replay_script(lines):
    """Prints `lines` as a script that runs them as a worker does (each inside its own try)."""
    print("import numpy as np")
    print("import npu_compiler.d100.ops as ops")
    print("import npu_compiler.d100.ops_join as ops_join")
    print("import sys; sys.path.insert(0, %r)" % os.path.dirname(os.path.abspath(__file__)))
    print("from fuzz_operators import node_attributes")
    print("A = node_attributes()")
    print("import ctypes, os, tempfile")
    print("import npu_compiler.d100.native_cmdlib as nc")
    print("from npu_compiler.platform.native_image import FILE_NAMES")
    print("directory = tempfile.mkdtemp()")
    print("paths = [ctypes.create_string_buffer(os.path.join(directory, n).encode()) for n in FILE_NAMES]")
    print("config = nc.get_cmd_para()")
    print("nc.tessel_cmd_init(*paths, ctypes.byref(config))")
    for line in lines:
        body = "\n".join("    " + part for part in line.splitlines())
        print("try:\n%s\nexcept Exception as e:\n    print(%r, '->', type(e).__name__, e)" % (body, line))


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--cycles", type=int, default=100000)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--start", type=int, default=0, help="index of the first cycle")
    p.add_argument("--jobs", type=int, default=3, help="worker processes at once (at most 3)")
    p.add_argument("--time-limit", type=int, default=TIME_LIMIT, help="seconds a cycle may take")
    p.add_argument("--replay", type=int, help="print cycle N as a script instead")
    p.add_argument("--show", type=int, default=30, help="bad cycles to list")
    p.add_argument("--through-class", action="store_true",
                   help="call every bound method through its class on a wrong self, and on a self of the class "
                        "with wrong arguments, one call a cycle (with --replay N, print call N)")
    p.add_argument("--classes", default="*", help="with --through-class: the classes to call, joined by commas")
    p.add_argument("--worker", nargs=4, type=int, help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.worker:
        return worker(*args.worker)
    if args.replay is not None and not args.through_class:
        replay(args.seed, args.replay)
        return 0
    began = time.monotonic()
    if args.through_class:
        classes = _class_filter(args.classes)
        if args.replay is not None:
            _replay_script(through_class_script(through_class_calls(classes), args.replay))
            return 0
        report, calls = run_through_class(classes, args.jobs, args.time_limit)
        wrong = sum(1 for call in calls if not call[5])
        print("%d calls through the class (%d classes, %d members): %d on a wrong self, %d on a self of the "
              "class with wrong arguments; %d workers, %.0f s" % (
                  report.cycles, len({c[:2] for c in calls}), len({c[:3] for c in calls}), wrong,
                  len(calls) - wrong, min(3, args.jobs), time.monotonic() - began))
        for row in report.table():
            print(row)
        for index, outcome, detail in sorted(report.bad)[:args.show]:
            print("  call %d %s: %s (%s)" % (index, ".".join(calls[index][:3]), outcome, detail))
        return 1 if report.bad else 0
    report = run(args.cycles, args.seed, max(1, min(3, args.jobs)), args.time_limit, args.start)
    print("%d life cycles, seed %d, %d workers, %.0f s" % (report.cycles, args.seed, min(3, args.jobs),
                                                         time.monotonic() - began))
    for row in report.table():
        print(row)
    for index, outcome, detail in sorted(report.bad)[:args.show]:
        print("  cycle %d: %s (%s)" % (index, outcome, detail))
    return 1 if report.bad else 0


if __name__ == "__main__":
    sys.exit(main())
