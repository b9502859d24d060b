"""Stands in for the package's outside module torch_utils: queries on an inlined TorchScript graph."""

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


def get_input_vars(graph, input_pairs):
    """{debug name: {"shape": [...]}} of the model's inputs in positional order.

    `input_pairs` are the (name, description) pairs of Config.INPUT_OPS; a description is
    the input's shape, or a mapping with its "shape". A pair is matched to the input whose
    forward argument (or debug name) it names; the pairs that name none take the inputs
    left, in order."""
    values = graph_input_values(graph)
    pairs = list(input_pairs)
    by_name = {}
    for name, description in pairs:
        for value in values:
            if name in (value.debugName(), argument_name(value)):
                by_name[value.debugName()] = description
                break
    unnamed = iter(description for name, description in pairs
                   if not any(name in (v.debugName(), argument_name(v)) for v in values))
    info = {}
    for value in values:
        description = by_name.get(value.debugName())
        if description is None:
            description = next(unnamed, None)
        if description is None:
            raise KeyError("no shape is configured for model input %s" % argument_name(value))
        info[value.debugName()] = {"shape": _shape_of(description)}
    return info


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
