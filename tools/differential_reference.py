"""The reference tools/differential.py compares an image with: the framework's own outputs,
computed so that they round as the NPU does. The inputs and weights are fp16 values
already (the generators draw them so); here every step that the device stores in fp16
stores its result in fp16 too, so that what fp16 does to a long chain of steps is in the
reference and a tolerance per element need not hide it.

- TensorFlow: the graph is run with every float32 result of a computing node rounded to
  fp16 (a Cast to half and back behind it, its readers reading the rounded value); the
  control-flow nodes (Enter, Merge, Switch, Exit, NextIteration) pass values on unrounded,
  as their inputs are rounded already.
- torch: the model is run with every module's output rounded to fp16 (a forward hook on
  each module); the functional steps between modules compute in float32.

Each function imports nothing of the compiler: it runs in the framework's process."""
import numpy as np

# Nodes that pass a value on or carry no data: nothing to round behind them.
PASSING = {"Enter", "Exit", "Merge", "Switch", "NextIteration", "RefEnter", "RefExit", "RefMerge", "RefSwitch",
           "RefNextIteration", "LoopCond", "Identity", "IdentityN", "NoOp", "Placeholder", "PlaceholderWithDefault",
           "StopGradient", "Snapshot"}
SUFFIX = "__fp16_rounded"


def fp16(a):
    return np.asarray(a, np.float32).astype(np.float16).astype(np.float32)


def tf_rounded_graph(tf, graph_def):
    """A copy of `graph_def` in which every float32 output of a computing node is read
    through a round trip to fp16."""
    graph = tf.Graph()
    with graph.as_default():
        tf.graph_util.import_graph_def(graph_def, name="")
    rounded = {}  # "node:port" -> the name of the node that holds it rounded
    extra = []
    for node in graph_def.node:
        if node.op in PASSING or node.op.startswith("TensorArray"):
            continue
        op = graph.get_operation_by_name(node.name)
        for port, tensor in enumerate(op.outputs):
            if tensor.dtype != tf.float32:
                continue
            source = node.name if port == 0 else "%s:%d" % (node.name, port)
            half, back = (tf.compat.v1.NodeDef(), tf.compat.v1.NodeDef())
            half.name, back.name = "%s%s_%d_half" % (node.name, SUFFIX, port), "%s%s_%d" % (node.name, SUFFIX, port)
            half.op = back.op = "Cast"
            half.input.append(source)
            back.input.append(half.name)
            half.attr["SrcT"].type, half.attr["DstT"].type = tf.float32.as_datatype_enum, tf.float16.as_datatype_enum
            back.attr["SrcT"].type, back.attr["DstT"].type = tf.float16.as_datatype_enum, tf.float32.as_datatype_enum
            if node.device:
                half.device = back.device = node.device
            rounded[source] = back.name
            if port == 0:
                rounded[node.name + ":0"] = back.name
            extra += [half, back]
    out = type(graph_def)()
    out.CopyFrom(graph_def)
    for node in out.node:
        for k, name in enumerate(node.input):
            if not name.startswith("^") and name in rounded:
                node.input[k] = rounded[name]
    out.node.extend(extra)
    return out, rounded


def tf_rounded_outputs(tf, graph_def, feed, read):
    """The outputs `read` (node names) of `graph_def` on `feed` ({"name:0": value}), every
    step rounded to fp16 as the device stores it."""
    graph_def, rounded = tf_rounded_graph(tf, graph_def)
    graph = tf.Graph()
    with graph.as_default():
        tf.graph_util.import_graph_def(graph_def, name="")
        with tf.compat.v1.Session(graph=graph) as session:
            names = [rounded.get(name, name) + ":0" for name in read]
            return [fp16(v) for v in session.run(names, feed)]


def torch_rounded_outputs(torch, model, feeds):
    """The model's outputs on `feeds`, every module's output rounded to fp16."""
    def rounded(value):
        if isinstance(value, torch.Tensor) and value.dtype == torch.float32:
            return value.half().float()
        if isinstance(value, (tuple, list)):
            return type(value)(rounded(v) for v in value)
        return value

    hooks = [m.register_forward_hook(lambda module, args, output: rounded(output)) for m in model.modules()]
    try:
        with torch.no_grad():
            outputs = model(*feeds)
    finally:
        for hook in hooks:
            hook.remove()
    outputs = list(outputs) if isinstance(outputs, (tuple, list)) else [outputs]
    return [fp16(v.detach().numpy()) for v in outputs]
