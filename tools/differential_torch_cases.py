"""The PyTorch cases of tools/differential.py: each family's traced model (the drawers'
families of differential_torch beside the sharing and attributes families built on them)
with its inputs, torch's outputs, the reference rounded at every function and each element's
bound; and what torch's schemas define of the kinds the table lists (their argument values,
the kinds that read a parameter). Above the drawers and the families that use them, below the
runner: it imports downward only. This module imports torch: it runs in the framework's
process, never beside the compiler."""
import numpy as np

import differential_attributes
import differential_sharing
import differential_torch as dtorch
from differential_torch import DEFAULT_TOLERANCE, IMPLICIT_KINDS, KIND_DRAWERS, TOLERANCE, Draw, _fill, fp16  # noqa: F401

# every family of the path: the drawers' own and those built on them
FAMILIES = dict(dtorch.BUILDERS, sharing=differential_sharing.torch_sharing,
                attributes=differential_attributes.torch_family)

# the node kinds a family writes in every model (a family is drawn where the table holds them)
FAMILY_TYPES = {f: [] for f in FAMILIES}


def _node_kinds(traced):
    found = set()

    def walk(graph):
        for node in graph.nodes():
            found.add(node.kind())
            for block in node.blocks():
                walk(block)
    walk(traced.inlined_graph)
    return sorted(found)


# ---- the argument values of torch's schemas ------------------------------------------------

# Arguments that cannot change a result on the NPU (a GPU's or a backend's choice).
RESULTLESS_ARGUMENTS = {"benchmark", "deterministic", "cudnn_enabled", "allow_tf32", "out", "memory_format",
                        "layout", "device", "pin_memory", "non_blocking", "copy", "requires_grad"}


def _enumerable(argument, torch=None):
    """The values an argument of a schema takes as the check counts them ("false"/"true" for
    a bool, "None"/"given" for an optional one, each of torch's element types its CPU
    computes with for a ScalarType, beside "None" where it is optional), or None where its
    values are no short list."""
    text = str(argument.type)
    if argument.name in RESULTLESS_ARGUMENTS:
        return None
    if text == "bool":
        return ("false", "true")
    real = str(getattr(argument, "real_type", text))
    if torch is not None and real in ("ScalarType", "Optional[ScalarType]"):
        return (("None",) if real.startswith("Optional") else ()) + tuple(scalar_types(torch))
    if text.startswith("Optional[") or text.endswith("?"):
        return ("None", "given")
    return None


_SCALAR_TYPES = {}


def scalar_types(torch):
    """{name: the number a trace writes it as} of torch's element types its CPU computes with:
    each torch.dtype of torch's own, but complex and quantized ones, whose tensors of two
    ones torch's CPU adds (the bit and sub-byte types and most float8 ones do not), in
    torch's order of the numbers."""
    if not _SCALAR_TYPES:
        found = {}
        for name, dtype in vars(torch).items():
            if not isinstance(dtype, torch.dtype) or dtype.is_complex or "qint" in name or "quint" in name or \
                    name != str(dtype).split(".")[1]:
                continue
            try:
                (torch.ones(2, dtype=dtype) + torch.ones(2, dtype=dtype)).float()
                graph = torch.jit.trace(lambda x: torch.zeros(2, dtype=dtype) + x.to(dtype), torch.ones(2)).graph
            except (RuntimeError, TypeError, NotImplementedError):
                continue
            zeros = [n for n in graph.nodes() if n.kind() == "aten::zeros"]
            number = list(zeros[0].inputs())[1].toIValue() if zeros else None
            if isinstance(number, int):  # (the trace writes a zeros' dtype as its number)
                found[name] = number
        _SCALAR_TYPES.update(sorted(found.items(), key=lambda kv: kv[1]))
    return _SCALAR_TYPES


# Values of the overloads a trace records that it never writes: the value it writes instead.
TRACE_FILLED = {("aten::slice", "start", "None"): "the trace records an omitted start as 0",
                ("aten::slice", "end", "None"): "the trace records an omitted end as the largest int64",
                ("aten::to", "dtype", "None"): "the trace records an omitted dtype as the tensor's own"}


def traced_overload(schema):
    """Whether torch.jit.trace can record `schema`: an overload on or making a tensor (one of
    its arguments or results is one), not an out= form, nor a `prim_` overload of TorchScript's."""
    if any(a.name == "out" for a in schema.arguments) or schema.overload_name.startswith("prim_"):
        return False
    return any("Tensor" in str(a.type) for a in list(schema.arguments) + list(schema.returns))


def attribute_values(torch, kinds):
    """{kind: ["argument=value", ...]} of each of `kinds` torch's schemas define, over the
    overloads a trace records (traced_overload): each value of each argument whose values
    are a short list (_enumerable), but those the trace never writes (TRACE_FILLED)."""
    out = {}
    for kind in kinds:
        if not kind.startswith("aten::"):
            continue
        values = set()
        for schema in torch._C._jit_get_schemas_for_operator(kind):
            if not traced_overload(schema):
                continue
            for argument in schema.arguments:
                for value in _enumerable(argument, torch) or ():
                    if (kind, argument.name, value) not in TRACE_FILLED:
                        values.add("%s=%s" % (argument.name, value))
                values.update(differential_attributes.torch_edge_values(kind, argument.name, str(argument.type)))
        values.update("%s=%s" % (argument, v) for (own, argument), (_, named) in
                      differential_attributes.TORCH_STRINGS.items() if own == kind for v in named)
        # (an element type the kind's CPU kernel does not compute with is no value of a model)
        out[kind] = sorted(v for v in values if v.split("=")[1] not in scalar_types(torch) or
                           _cpu_runs(torch, kind, v))
    return out


def _cpu_runs(torch, kind, value):
    """Whether torch's CPU runs, and its trace records, the attributes family's part of `kind`
    holding "argument=value" (an element type its kernel computes with, beside those it
    refuses; view(dtype), which the trace cannot record)."""
    d = Draw(0)
    try:
        module, shapes, forward = differential_attributes.torch_part(torch, d, "%s.%s" % (kind, value))
        torch.jit.trace(lambda *xs: forward(module, *xs), tuple(torch.rand(*shape) for shape in shapes))
    except (RuntimeError, TypeError, KeyError):
        return False
    return True


def node_attributes(torch, traced):
    """["kind.argument=value"] of the enumerable arguments (attribute_values) the traced
    model's nodes hold: a constant's value, "given" for an optional one fed a value."""
    return sorted({v for values in attribute_nodes(torch, traced).values() for v in values})


def _computing_nodes(graph):
    """The nodes of `graph` but its constants, in order, those of blocks after their owner."""
    out = []
    for node in graph.nodes():
        if node.kind() != "prim::Constant":
            out.append(node)
        for block in node.blocks():
            out += _computing_nodes(block)
    return out


def loaded_names(traced, loaded):
    """{the trace's name of a value: the name the saved model, loaded, gives it}, node by
    node in order (a load folds equal constants and names the values anew); empty where the
    two graphs' nodes differ in kind."""
    ours, theirs = _computing_nodes(traced.inlined_graph), _computing_nodes(loaded.inlined_graph)
    if [n.kind() for n in ours] != [n.kind() for n in theirs]:
        return {}
    return {a.debugName(): b.debugName() for x, y in zip(ours, theirs) for a, b in zip(x.outputs(), y.outputs())}


def _constant(value):
    """The number or list of numbers a traced value holds as constants, or None."""
    node = value.node()
    if node.kind() == "prim::Constant":
        held = value.toIValue()
        return held if isinstance(held, (int, float, list, tuple)) and not isinstance(held, bool) else None
    if node.kind() == "prim::ListConstruct" and all(i.node().kind() == "prim::Constant" for i in node.inputs()):
        return [i.toIValue() for i in node.inputs()]
    return None


def _string_held(traced_kind, argument, value):
    """["kind.argument=value"] of a traced node's string argument the table's `kind` takes in
    the form the trace records as `traced_kind` (differential_attributes.TORCH_STRINGS)."""
    held = value.toIValue() if value.node().kind() == "prim::Constant" else None
    return ["%s.%s=%s" % (own, name, held) for (own, name), (kind, named) in
            differential_attributes.TORCH_STRINGS.items() if kind == traced_kind and name == argument and held in named]


def attribute_nodes(torch, traced, renamed=None):
    """{"kind@node": ["kind.argument=value"]} of the enumerable arguments each node of the
    traced model holds (node_attributes by node), a node by its kind and its output's name
    in the trace: a refusal names a node so ("at node 35 (aten::max_pool2d)")."""
    found = {}

    def walk(graph):
        for node in graph.nodes():
            if node.kind().startswith("aten::"):
                try:
                    schema = torch._C.parse_schema(node.schema())
                except RuntimeError:  # (no schema: a node of the trace's own)
                    schema = None
                name = next((v.debugName() for v in node.outputs()), "?")
                key = "%s@%s" % (node.kind(), (renamed or {}).get(name, name))
                for argument, value in zip(schema.arguments if schema else (), node.inputs()):
                    found.setdefault(key, set()).update(
                        differential_attributes.torch_edges_held(node.kind(), argument.name, _constant(value)))
                    found[key].update(_string_held(node.kind(), argument.name, value))
                    options = _enumerable(argument, torch)
                    if not options:
                        continue
                    constant = value.node().kind() == "prim::Constant"
                    held = value.toIValue() if constant else "given"
                    named = {number: name for name, number in scalar_types(torch).items()}
                    if options[-1] in named.values():  # an element type: by its name ("given" computed)
                        held = "None" if held is None else named.get(held, "given")
                    elif options[0] == "None":
                        held = "None" if held is None else "given"
                    elif isinstance(held, bool):
                        held = "true" if held else "false"
                    else:
                        continue  # (a bool computed in the graph)
                    found.setdefault(key, set()).add("%s.%s=%s" % (node.kind(), argument.name, held))
            for block in node.blocks():
                walk(block)
    walk(traced.inlined_graph)
    return {kind: sorted(values) for kind, values in found.items() if values}


INPUT_NAMES = ("x", "y", "z", "u", "v", "w")


def make(torch, family, seed, style, directory, focus=None, allowed=None, fits=None, plain=False, per_tap=False,
         shrink=0):
    """Writes the traced model of `family` drawn from `seed` under `directory` (model.pt,
    the inputs x<k>.npy and torch's outputs want<k>.npy); returns the case's description.
    `focus` names the node kinds the model is to hold, `allowed` those the table compiles,
    `per_tap` whether the target stores a sum's partial sums tap by tap (the bounds'), `shrink`
    the steps its parameters and inputs are shrunk by (Draw.shrunk)."""
    import os
    d = Draw(seed, focus, allowed, plain, shrink)
    model, shapes = FAMILIES[family](torch, d)
    _fill(torch, model, d)
    model.eval()
    rng = np.random.RandomState(seed ^ 0x5EED)
    if "offgrid_feeds" in d.features:  # (k + 1/2) / 8: four times one is never a whole number
        feeds = [torch.from_numpy(fp16((np.floor(rng.uniform(-8, 8, shape)) + 0.5) / 8)) for shape in shapes]
    else:
        feeds = [torch.from_numpy(fp16(d.shrunk(rng.uniform(-1, 1, shape)))) for shape in shapes]
    with torch.no_grad():
        wants = model(*feeds)
        traced = torch.jit.trace(model, tuple(feeds))
    traced.save(os.path.join(directory, "model.pt"))
    # (the compiler reads the saved model, whose values the load names anew)
    loaded = torch.jit.load(os.path.join(directory, "model.pt"))
    renamed = loaded_names(traced, loaded)
    sharing = differential_sharing.torch_described(torch, model.sharing, traced) if hasattr(model, "sharing") else None
    if sharing:
        sharing["reader_own"] = {k: sorted(renamed.get(n, n) for n in v) for k, v in sharing["reader_own"].items()}
    wants = list(wants) if isinstance(wants, (tuple, list)) else [wants]
    for k, value in enumerate(feeds):
        np.save(os.path.join(directory, "x%d.npy" % k), value.numpy())
    for k, value in enumerate(wants):
        # (in float32: numpy holds no bfloat16)
        np.save(os.path.join(directory, "want%d.npy" % k), value.detach().float().numpy())
    from differential_reference import torch_bounds, torch_rounded_outputs
    # the reference: every function's result rounded as the NPU stores it, and each element's
    # bound of the arithmetic
    rounded = torch_rounded_outputs(torch, model, feeds)
    for k, (value, bound) in enumerate(zip(rounded, torch_bounds(torch, model, feeds, rounded, seed, per_tap))):
        np.save(os.path.join(directory, "round%d.npy" % k), value)
        np.save(os.path.join(directory, "bound%d.npy" % k), bound)
    # the names the trace gives forward's arguments (x, x0, x1, ... for *xs)
    names = [i.debugName().split(".")[0] for i in list(loaded.graph.inputs())[1:]]
    if len(names) != len(shapes):
        names = ["x", "h"] if family == "gru" else [INPUT_NAMES[k] for k in range(len(shapes))]
    return {"inputs": [[names[k], list(s)] for k, s in enumerate(shapes)],
            "outputs": ["output%d" % k for k in range(len(wants))], "features": sorted(d.features),
            "tolerance": TOLERANCE.get(family, DEFAULT_TOLERANCE), "variants": [""], "style": style,
            "kinds": _node_kinds(traced), "focus": list(focus or []),
            "sizes": _sizes(torch, model, shapes, getattr(d, "users_shapes", ())),
            "attributes": node_attributes(torch, traced), "attribute_nodes": attribute_nodes(torch, traced, renamed),
            "names": {"weights": [n for n, p in model.named_parameters() if p.dim() == 2]},
            **({"sharing": sharing} if sharing else {})}


def _sizes(torch, model, shapes, beside=()):
    """The largest plane, channels, kernel and stride of the model's modules and its inputs'
    planes and channels, and its compute layers (the modules that compute, counted along the model): those
    of the parts under test, not of a user's feature map drawn beside them (its module marked
    `users_part`, its input shapes `beside`; dtorch._users_part)."""
    nn = torch.nn
    shapes = [list(s) for s in shapes]
    for s in beside:
        if list(s) in shapes:
            shapes.remove(list(s))
    modules = [m for m in model.modules() if not getattr(m, "users_part", False)]
    # (the parts under test compute on their inputs: a 4-D one's plane and channels)
    sizes = {"plane": max([max(s[2:]) for s in shapes if len(s) == 4] + [0]),
             "channels": max([s[1] for s in shapes if len(s) == 4] + [0]),
             "kernel": 0, "stride": 0, "layers": 0}
    for m in modules:
        if isinstance(m, (nn.Conv1d, nn.Conv2d, nn.ConvTranspose2d)):
            sizes["channels"] = max(sizes["channels"], m.in_channels, m.out_channels)
            sizes["kernel"] = max(sizes["kernel"], max(m.kernel_size))
            sizes["stride"] = max(sizes["stride"], max(m.stride))
            sizes["layers"] += 1
        elif isinstance(m, nn.Linear):
            sizes["channels"] = max(sizes["channels"], m.in_features, m.out_features)
            sizes["layers"] += 1
        elif isinstance(m, nn.GRU):
            sizes["channels"] = max(sizes["channels"], m.hidden_size)
            sizes["layers"] += m.num_layers
        elif isinstance(m, (nn.MaxPool2d, nn.AvgPool2d)):
            k, s = m.kernel_size, m.stride
            sizes["kernel"] = max(sizes["kernel"], k if isinstance(k, int) else max(k))
            sizes["stride"] = max(sizes["stride"], s if isinstance(s, int) else max(s))
    sizes["layers"] = max(sizes["layers"], getattr(model, "drawn_layers", 0))
    return sizes


def reader_kinds(torch, kinds):
    """The kinds among `kinds` that read a parameter's values (differential_sharing)."""
    return differential_sharing.torch_reader_kinds(torch, kinds)


def setup():
    import torch
    torch.set_num_threads(1)
    return torch
