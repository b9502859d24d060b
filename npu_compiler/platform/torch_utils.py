"""Stands in for the package's outside module torch_utils: queries on an inlined TorchScript graph."""

import io
import pickle
import zipfile

import torch


def graph_input_values(graph):
    """The values of the graph's positional inputs: the module object (the first input of a
    method's graph, of a class type) left out."""
    values = list(graph.inputs())
    if values and isinstance(values[0].type(), torch._C.ClassType):
        values = values[1:]
    return values


def argument_name(value):
    """The forward argument a graph input stands for: its debug name without the numeric
    suffix TorchScript adds to keep names unique ("x.1" is argument "x")."""
    name = value.debugName()
    stem, dot, suffix = name.rpartition(".")
    return stem if dot and suffix.isdigit() else name


def _shape_of(description):
    shape = description.get("shape") if isinstance(description, dict) else description
    return [int(d) for d in shape]


def configured_inputs(graph, input_pairs):
    """{debug name: (configured name, description)} of the model's inputs in positional order.

    `input_pairs` are the (name, description) pairs of Config.INPUT_OPS. A pair is matched
    to the input whose forward argument (or debug name) it names; the pairs that name none
    take the inputs left, in order."""
    values = graph_input_values(graph)
    pairs = list(input_pairs)

    def names(value):
        return (value.debugName(), argument_name(value))
    by_value = {}
    for name, description in pairs:
        value = next((v for v in values if name in names(v)), None)
        if value is not None:
            by_value[value.debugName()] = (name, description)
    unnamed = iter(pair for pair in pairs if not any(pair[0] in names(v) for v in values))
    matched = {}
    for value in values:
        pair = by_value.get(value.debugName()) or next(unnamed, None)
        if pair is None:
            raise KeyError("no shape is configured for model input %s" % argument_name(value))
        matched[value.debugName()] = pair
    return matched


def get_input_vars(graph, input_pairs):
    """{debug name: {"shape": [...]}} of the model's inputs in positional order; a
    description is the input's shape, or a mapping with its "shape" (see configured_inputs)."""
    return {name: {"shape": _shape_of(description)}
            for name, (_, description) in configured_inputs(graph, input_pairs).items()}


def gen_getattr_full_name_dict(graph, state_dict):
    """{debug name of a value read by prim::GetAttr: its key in `state_dict`}, for the values
    that read a parameter or buffer of the module. Attribute chains are followed from the
    graph's inputs in graph order, so a chain's prefix is known before its end."""
    paths = {value.debugName(): "" for value in graph.inputs()}
    found = {}
    for node in graph.nodes():
        if node.kind() != "prim::GetAttr":
            continue
        owner = node.input().debugName()
        if owner not in paths:
            continue
        prefix = paths[owner]
        path = prefix + "." + node.s("name") if prefix else node.s("name")
        out = node.output().debugName()
        paths[out] = path
        if path in state_dict:
            found[out] = path
    return found


def get_constant(node):
    """The plain value a prim::Constant node holds."""
    if node.kind() != "prim::Constant":
        raise ValueError("[BUG] get_constant reads a prim::Constant node, not %s" % node.kind())
    return node.output().toIValue()


def get_input_names(node):
    """The debug names of `node`'s inputs, in input order."""
    return [value.debugName() for value in node.inputs()]


class _TracedInputs(pickle.Unpickler):
    """Reads the traced_inputs.pkl record of a TorchScript archive as shapes alone: a tensor
    becomes its size, and nothing but the few names such a record holds is looked up (the
    record is outside input, never a reason to import or call anything else)."""

    def find_class(self, module, name):
        if (module, name) == ("torch._utils", "_rebuild_tensor_v2"):
            return lambda storage, offset, size, *rest: ("tensor", tuple(size))
        if (module, name) == ("torch.jit._pickle", "restore_type_tag"):
            return lambda value, type_text: value
        if (module, name) == ("collections", "OrderedDict"):
            return dict
        if module == "torch" and name.endswith("Storage"):
            return name
        raise pickle.UnpicklingError("unexpected %s.%s in the traced inputs" % (module, name))

    def persistent_load(self, pid):
        return None


def _quoted(name):
    """A member's name in single quotes, anything unprintable, the quote and the backslash escaped."""
    return "'%s'" % name.encode("unicode_escape").decode("ascii").replace("'", "\\'")


def traced_input_shapes(module, path):
    """[shape] of the tensors `forward` was traced with, in argument order; None when neither
    the module nor its file `path` (a TorchScript archive) keeps them."""
    held = dict(module._c._retrieve_traced_inputs()).get("forward") if hasattr(module, "_c") else None
    if held:
        return [list(t.shape) if isinstance(t, torch.Tensor) else None for t in held]
    if not path:
        return None
    record = None
    try:
        with zipfile.ZipFile(path) as archive:
            record = next((n for n in archive.namelist() if n.lower().split("/")[1:] == ["traced_inputs.pkl"]), None)
            if record is None:
                return None
            inputs = _TracedInputs(io.BytesIO(archive.read(record))).load()
    except Exception as e:  # a record this reader does not know: the check goes without it, said so
        print("[WARN] member %s cannot be read as the traced inputs (%s): the --input shapes are not checked "
              "against the traced ones" % (_quoted(record or "traced_inputs.pkl"), " ".join(str(e).split()) or type(e).__name__))
        return None
    forward = inputs.get("forward") if isinstance(inputs, dict) else None
    if not isinstance(forward, (list, tuple)):
        return None
    return [list(t[1]) if isinstance(t, tuple) and len(t) == 2 and t[0] == "tensor" else None for t in forward]
