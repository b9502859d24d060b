"""The sharing family of tools/differential.py: one constant (a TensorFlow Const) or one
parameter (torch) read by two or three readers, each reader a part of the kinds family
(differential_tf.KIND_DRAWERS, differential_torch.TORCH_PARTS) whose drawer is handed the
shared values in place of one of the tensors it would make for itself: an input it reads, or
a weight it would hold. The reader kinds come from the compiler's own list of what compiles
(the target's table, tools/what_compiles.py), so a kind the factory gains is drawn with no
line here; which of them read a constant's values the drawers themselves say (reader_kinds:
a kind is a reader where a tensor its drawer makes is read by a node of that kind). A graph
output is a reader of its own ("output").

A reader's shape is its drawer's own, but in SHAPED_SHARE of the cases one part that draws
its own shape (a copy such as ConcatV2 or Pack, an elementwise part: a one-value operand
broadcast over its data; a matrix product: a weight of a filter's values) is drawn again
handed another reader's shape, and the graph output takes the largest shape a reader reads,
so that the constant itself is read beside a bias, a batch norm's vector or a filter: half of
those read it through no view (the constant named as the graph output itself), and half the
time so does the reader whose shape was taken. A batch norm behind a convolution is handed
that convolution's filter now and then (NORM_FILTER), the filter FUSE_BN folds it into.

Between the constant and each reader lies a view drawn from VIEWS (none, Identity, Reshape,
a slice, a select, a StridedSlice, a transpose), the readers written in the order the case
draws (both orders over a run), compiled in each node order under each weight setting that
applies (differential.settings_variants: FUSE_BN with a batch norm, COMPRESS with a matrix
product, and MAX_CACHE_SIZE for every sharing model). The run's lines name, per target, the
reader pairs no compile compared (`reader pairs never compared: none`) and, with
--sharing-table, the table of reader kind x reader kind x view: equal, refused and wrong
compiles and the largest weight section. A pair the compiler refuses counts as refused
where its one "[ERROR] " line names a node of the model, never as compared; a refusal that
names none leaves the pair uncompared.

The TensorFlow and torch builders run in the framework's process (they import the
framework); the planning and the lines run beside the compiler and import neither."""
import itertools

import numpy as np

import differential_refusals
import differential_tf as dt
import differential_torch as dtorch

OUTPUT = "output"  # the graph output as a reader kind
VIEWS = ("none", "identity", "reshape", "slice", "select", "strided_slice", "transpose")
THIRD_READER = 0.7  # the share of the cases drawn with a third reader
PLAIN_SHARE = 0.6  # the share of the cases whose parts are drawn in the forms every target compiles most
PROBE_SEEDS = 6  # the drawings of each kind's part that tell whether the kind reads a tensor its drawer makes
DRAWINGS = 40  # first drawings of a case's parts until each part makes a tensor its own kind reads
SHAPED_SHARE = 0.5  # the share of the cases in which a part that draws its own shape (a copy, an
# elementwise part) or the graph output reads the shared constant in another reader's shape, so
# that the constant itself (no view) is read beside a bias, a batch norm's vector or a weight
OUTPUT_WHOLE = 0.5  # the share of the graph outputs given the constant's shape that name the
# constant itself (the others see it through a view drawn from VIEWS)
NORMS = ("FusedBatchNorm", "FusedBatchNormV2", "FusedBatchNormV3")
NORM_FILTER = 0.25  # the share of the batch norms behind a convolution handed that convolution's
# filter for the shared values (a filter FUSE_BN folds the batch norm into)
# The share of the models that hold a user's feature map beside the sharing (as the kinds
# family's do): the readers' parts are small, and a run gives the family a third of a
# first-generation target's cases, which held that target's users' sizes near a sixth.
USERS_PART_SHARE = 0.3
MIXED = 0.5  # the share of the parts whose outputs hold no run-time value that get one added on the
# second generation (the first refuses an output computed while compiling: always added there)


# ---- planning (the compiler's process) ------------------------------------------------------

def reader_pairs(readers):
    """The unordered pairs of reader kinds (a kind with itself too: two readers of one kind),
    as sorted tuples."""
    kinds = sorted(set(readers))
    return [tuple(p) for p in itertools.combinations_with_replacement(kinds, 2)]


_SCHEDULES = {}


def schedule(readers, seed):
    """The run's sharing cases over `readers`, each its reader kinds in the order it writes
    them: the pairs taken in a seeded permutation, each pair not yet drawn the next case's,
    most of them (THIRD_READER) with the third reader that draws the most pairs not yet
    drawn beside it, so that every pair is drawn in fewer cases than there are pairs."""
    kinds = sorted(set(readers))
    key = (tuple(kinds), seed)
    if key not in _SCHEDULES:
        pairs = reader_pairs(kinds)
        order = np.random.RandomState(seed ^ 0x5A5A).permutation(len(pairs)) if pairs else []
        rng = np.random.RandomState(seed ^ 0xA5A5)
        drawn, cases = set(), []
        for i in order:
            a, b = pairs[i]
            if (a, b) in drawn:
                continue
            focus = [a, b]
            drawn.add((a, b))
            if rng.rand() < THIRD_READER:
                ties = rng.rand(len(kinds))
                new = [len({tuple(sorted((a, k))), tuple(sorted((b, k)))} - drawn) for k in kinds]
                third = kinds[max(range(len(kinds)), key=lambda j: (new[j], ties[j]))]
                focus.append(third)
                drawn.update({tuple(sorted((a, third))), tuple(sorted((b, third)))})
            cases.append([focus[k] for k in rng.permutation(len(focus))])
        _SCHEDULES[key] = cases
    return _SCHEDULES[key]


def focus_of(readers, q, seed):
    """The reader kinds of the q-th sharing case of a run over `readers` (schedule: a run of
    as many sharing cases as its schedule holds draws every pair; a longer run starts it
    again)."""
    cases = schedule(readers, seed)
    return list(cases[q % len(cases)]) if cases else []


# ---- the TensorFlow builder (the framework's process) ----------------------------------------

class _Requests:
    """Wraps a differential_tf.Context's input() and constant() so that each tensor a part's
    drawer asks for is counted (part, index), recorded in a first drawing and, in the second,
    the chosen ones handed the shared constant through their view."""

    def __init__(self, c, chosen=None, hand=None, joined=None):
        self.c, self.part, self.counts, self.made = c, 0, {}, []
        self.chosen, self.hand = chosen or {}, hand
        # {(part, index): offset} of the inputs drawn from the model's one input, and its size
        self.joined, self.whole = joined or {}, None
        self.input, self.constant = c.input, c.constant
        c.input, c.constant = self._input, self._constant

    def _next(self):
        index = self.counts.get(self.part, 0)
        self.counts[self.part] = index + 1
        return index

    def _input(self, shape, span=(-1.0, 1.0)):
        index = self._next()
        if self.chosen.get(self.part) == index:
            return self.hand(self.part, list(shape))
        if (self.part, index) in self.joined:
            return self._joined(self.joined[(self.part, index)], list(shape), span)
        tensor = self.input(shape, span)
        self.made.append({"part": self.part, "index": index, "how": "input", "shape": [int(d) for d in shape],
                          "span": tuple(span), "tensor": tensor})
        return tensor

    def _joined(self, offset, shape, span):
        """An input a part draws as a piece of the model's one input (in [-1, 1]) mapped onto
        its span: a target that takes its later inputs as a recurrent state compiles the model."""
        tf = self.c.tf
        if self.whole is None:
            self.whole = self.input([1, self.joined["size"]], (-1.0, 1.0))
        n = int(np.prod(shape))
        piece = tf.reshape(tf.slice(self.whole, [0, offset], [1, n]), shape)
        lo, hi = float(span[0]), float(span[1])
        return piece * ((hi - lo) / 2.0) + (hi + lo) / 2.0 if (lo, hi) != (-1.0, 1.0) else piece

    def _constant(self, value):
        index = self._next()
        value = np.asarray(value)
        if self.chosen.get(self.part) == index:
            return self.hand(self.part, list(value.shape))
        tensor = self.constant(value)
        span = _constant_span(value) if value.size and value.dtype.kind == "f" else None
        self.made.append({"part": self.part, "index": index, "how": "constant", "shape": list(value.shape),
                          "span": span,
                          "tensor": tensor})
        return tensor


def _constant_span(value):
    """The span a drawer's constant was drawn over, as far as its values tell: theirs,
    widened by a quarter of their width or magnitude (a one-value constant too), kept
    positive where they are."""
    lo, hi = float(value.min()), float(value.max())
    pad = 0.25 * max(hi - lo, abs(lo), abs(hi), 1e-3)
    return (lo * 0.5 if lo > 0 else lo - pad, hi + pad)


def _eligible(request):
    """Whether the shared values can stand for a tensor a drawer asked for: a float tensor of
    a known shape of at least one element, drawn uniformly over a span (not on a grid)."""
    span = request["span"]
    return span is not None and len(span) == 2 and span[0] < span[1] and request["shape"] is not None and \
        all(isinstance(d, int) and d > 0 for d in request["shape"]) and 0 < int(np.prod(request["shape"])) <= 4096


def _joinable(request):
    """Whether a tensor a drawer asked for can be a piece of the model's one input: a float
    tensor of a known shape drawn uniformly over a span, of any size."""
    span = request["span"]
    return span is not None and len(span) == 2 and span[0] < span[1] and request["shape"] is not None and \
        all(isinstance(d, int) and d > 0 for d in request["shape"])


def _read_by(request, kind):
    """Whether a node of `kind` reads the request's tensor itself."""
    return any(op.type == kind for op in request["tensor"].consumers())


def _read_by_part(request, kind):
    """Whether a node of `kind` reads the request's tensor itself (a batch norm's part: or the
    convolution in front of it, which FUSE_BN folds it into)."""
    return _read_by(request, kind) or (kind in NORMS and _read_by(request, "Conv2D"))


def _scratch(c):
    allowed = None if isinstance(c.allowed, dt._Anything) else c.allowed
    # (the model's own graph: what reads a tensor there, whichever graph is being written)
    scratch = dt.Context(c.tf, 0, "v1", allowed=allowed, plain=c.plain)
    scratch.nchw_share = c.nchw_share
    scratch.rng.set_state(c.rng.get_state())
    return scratch


def _draw_part(c, kind, given=None):
    """The tensors the drawer of `kind` returns, its own drawn shape giving way to `given`
    where given (differential_tf._draw_shape). A part given a shape draws from a rng of its
    own, seeded by one draw: the parts after it draw alike whatever shape it is given."""
    if given is None:
        return list(dt.KIND_DRAWERS[kind](c, kind))
    rng, c.rng, c.given_shape = c.rng, np.random.RandomState(c.rng.randint(1 << 30)), given
    try:
        return list(dt.KIND_DRAWERS[kind](c, kind))
    finally:
        c.rng, c.given_shape = rng, None


def _first_drawing(c, kinds, outputs=None, given=None):
    """Each part's requests, drawn in a graph of their own from the rng's present state
    (`outputs`, where given, gets {part: the tensors the part returns}; `given`: {part: the
    shape it is handed})."""
    scratch = _scratch(c)
    requests = _Requests(scratch)
    with c.tf.Graph().as_default():
        for p, kind in enumerate(kinds):
            requests.part = p
            if kind != OUTPUT:
                ys = _draw_part(scratch, kind, (given or {}).get(p))
                if outputs is not None:
                    outputs[p] = ys
    return requests.made


def _placeholders_behind(tensor):
    """The Placeholder operations a tensor is computed from."""
    found, todo, seen = set(), [tensor.op], set()
    while todo:
        op = todo.pop()
        if op.name in seen:
            continue
        seen.add(op.name)
        if op.type == "Placeholder":
            found.add(op.name)
        todo += [t.op for t in op.inputs] + list(op.control_inputs)
    return found


def _constant_outputs(outputs, chosen):
    """{part: [(index, shape) of each of its float outputs of a known shape that holds no
    run-time value once the chosen tensor holds the shared constant]}."""
    out = {}
    for p, ys in outputs.items():
        r = chosen.get(p)
        handed = {r["tensor"].op.name} if r is not None and r["how"] == "input" else set()
        out[p] = [(k, [int(d) for d in y.shape.as_list()]) for k, y in enumerate(ys)
                  if y.dtype.name == "float32" and y.shape.is_fully_defined() and
                  0 < int(np.prod(y.shape.as_list())) <= 4096 and not (_placeholders_behind(y) - handed)]
    return out


def _drawn(c, kinds, rng):
    """The first drawing of the case's parts and the tensor each part is handed the shared
    values for (_choose), drawn again (DRAWINGS in all)
    until every part is handed a tensor a node of its own kind reads and the chosen tensors'
    spans meet, so that each reader kind reads the shared constant itself; and the outputs of
    each part that hold no run-time value (_constant_outputs). (Each drawing again reseeds
    the rng from its own next draw: a rng moved on one step draws nearly the same parts.)"""
    shaped = rng.rand() < SHAPED_SHARE
    for attempt in range(DRAWINGS):
        outputs = {}
        made = _first_drawing(c, kinds, outputs)
        chosen = _choose(made, kinds, rng)
        given = {}
        if shaped:
            made, chosen, given, outputs = _shaped(c, kinds, rng, made, chosen, outputs)
        own = all(kind == OUTPUT or (p in chosen and _read_by_part(chosen[p], kind)) for p, kind in enumerate(kinds))
        if attempt == DRAWINGS - 1 or own and _shared_span(chosen.values()):
            break  # (the model is written from the rng state of the drawing that stands)
        c.rng.seed(int(c.rng.randint(1 << 30)))
    return made, chosen, _constant_outputs(outputs, chosen), given


def _size(request):
    return int(np.prod(request["shape"]))


def _shaped(c, kinds, rng, made, chosen, outputs):
    """The drawing again (from the same rng state) with one part handed another part's chosen
    shape, where some part's drawer draws its own shape (a matrix product: its weight as that
    many values) and the drawing again hands both parts tensors of that many values that
    their own kinds read; else the drawing as it was. As (made, chosen, {part: shape given},
    outputs)."""
    parts = [p for p, kind in enumerate(kinds) if kind != OUTPUT and p in chosen]
    for p in [parts[k] for k in rng.permutation(len(parts))][:2]:
        others = [q for q in parts if q != p and chosen[q]["shape"] != chosen[p]["shape"]]
        if not others:
            continue
        q = others[rng.randint(len(others))]
        shape = list(chosen[q]["shape"])
        for _ in range(2):  # (a part drawn after p draws anew once p is given a shape: the second time alike)
            given, again = {p: shape}, {}
            try:
                made2 = _first_drawing(c, kinds, again, given)
            except Exception:  # noqa: BLE001 (a drawer that takes no such shape: the drawing stands)
                break
            chosen2 = _choose(made2, kinds, rng)
            if p not in chosen2 or q not in chosen2:
                break
            if _size(chosen2[p]) == _size(chosen2[q]) == int(np.prod(shape)) and \
                    _read_by_part(chosen2[p], kinds[p]) and _read_by_part(chosen2[q], kinds[q]):
                return made2, chosen2, given, again
            shape = list(chosen2[q]["shape"])
    return made, chosen, {}, outputs


def _choose(made, kinds, rng):
    """{part: request} of the tensor each part is handed the shared values for: one its own
    kind reads where there is one (a weight most of the time where the kind reads one)."""
    chosen = {}
    for p, kind in enumerate(kinds):
        if kind == OUTPUT:
            continue
        mine = [r for r in made if r["part"] == p and _eligible(r)]
        own = [r for r in mine if _read_by(r, kind)]
        if kind in NORMS and rng.rand() < NORM_FILTER:
            own = [r for r in mine if _read_by(r, "Conv2D") and r["how"] == "constant"] or own
        weights = [r for r in own if r["how"] == "constant"]
        pick = weights if weights and rng.rand() < 0.75 else own or mine
        if pick:
            r = pick[rng.randint(len(pick))]
            chosen[p] = r
    return chosen


def _shared_span(chosen):
    """The span the shared values are drawn over for the chosen requests: within [-1, 1]
    where every span reaches into it, else where the spans meet; where they do not meet,
    the spans the drawers asked their inputs in alone (a constant's span is only what its
    own values tell), or None."""
    chosen = list(chosen)
    spans = [r["span"] for r in chosen]
    asked = [r["span"] for r in chosen if r["how"] == "input"]
    if not spans:
        return (-1.0, 1.0)
    return _span_of(spans + [(-1.0, 1.0)]) or _span_of(spans) or \
        (_span_of(asked + [(-1.0, 1.0)]) or _span_of(asked) if asked else None)


def _span_of(spans):
    if not spans:
        return None
    lo, hi = max(s[0] for s in spans), min(s[1] for s in spans)
    return (lo, hi) if lo < hi else None


def _view(tf, root, shape, view, rng, name):
    """The shared constant `root` seen as `shape` through `view` ("none" where it is the
    root's own shape), and the view's name as drawn (a view the sizes do not allow falls back
    to a slice, or a reshape)."""
    rshape = root.shape.as_list()
    n, total = int(np.prod(shape)), int(np.prod(rshape))
    if view == "none" and shape == rshape:
        return root, "none"
    if view == "identity" and shape == rshape:
        return tf.identity(root, name=name + "_identity"), "identity"
    if view == "transpose" and n == total and len(rshape) >= 2:
        perm = list(reversed(range(len(rshape))))
        moved = tf.transpose(root, perm, name=name + "_transpose")
        return (moved if moved.shape.as_list() == shape else tf.reshape(moved, shape, name=name + "_reshape")), \
            "transpose"
    if view == "select" and len(rshape) >= 2 and rshape[0] >= 2 and int(np.prod(rshape[1:])) >= n:
        at = int(rng.randint(rshape[0]))
        row = tf.strided_slice(root, [at], [at + 1], [1], shrink_axis_mask=1, name=name + "_select")
        flat = tf.reshape(row, [-1], name=name + "_flat")
        part = flat if int(np.prod(rshape[1:])) == n else tf.slice(flat, [0], [n], name=name + "_slice")
        return tf.reshape(part, shape, name=name + "_reshape"), "select"
    if view == "strided_slice" and total >= 2 * n - 1 and n < total:
        flat = tf.reshape(root, [-1], name=name + "_flat")
        start = int(rng.randint(total - 2 * (n - 1)))
        part = tf.strided_slice(flat, [start], [start + 2 * (n - 1) + 1], [2], name=name + "_strided")
        return tf.reshape(part, shape, name=name + "_reshape"), "strided_slice"
    if n == total:
        return tf.reshape(root, shape, name=name + "_reshape"), "reshape"
    flat = tf.reshape(root, [-1], name=name + "_flat")
    start = int(rng.randint(total - n + 1))
    part = tf.slice(flat, [start], [n], name=name + "_slice")
    return tf.reshape(part, shape, name=name + "_reshape"), "slice"


def tf_sharing(c):
    """The sharing model: c.focus (reader kinds, in the order written; two drawn from the
    table where none is given) each reading the one constant "shared" through a view."""
    tf = c.tf
    kinds = list(c.focus) or [c.choice(sorted(k for k in dt.KIND_DRAWERS if k in c.allowed)) for _ in range(2)]
    kinds = [k for k in kinds if k == OUTPUT or k in dt.KIND_DRAWERS]
    rng = np.random.RandomState(c.rng.randint(1 << 30))  # the choices of the sharing itself
    if not c.plain and rng.rand() < PLAIN_SHARE:  # the parts' forms every target compiles most
        c.plain, c.nchw_share = True, 1.0 if c.nchw_share > 0.5 else 0.0
    made, chosen, fixed, given = _drawn(c, kinds, rng)
    first_generation = "TensorArrayV3" in c.allowed and not isinstance(c.allowed, dt._Anything)
    shapes = {p: r["shape"] for p, r in chosen.items()}
    # the graph output: now and then in the largest shape another reader reads (the constant's
    # own: the constant itself, or a whole view of it, an output beside that reader), else a
    # shape of its own
    widest = max(shapes.values(), key=lambda s: int(np.prod(s))) if shapes else None
    bare = set()  # the parts that read the constant itself, through no view
    for p, kind in enumerate(kinds):
        if kind == OUTPUT:
            shapes[p] = [int(d) for d in rng.randint(1, 6, rng.randint(1, 4))]
            if widest is not None and rng.rand() < SHAPED_SHARE:
                shapes[p] = list(widest)
                if rng.rand() < OUTPUT_WHOLE:
                    bare.update([p] + _beside(shapes, widest, kinds, rng))
    for p, shape in sorted(given.items()):  # a part handed another's shape, and that other
        if rng.rand() < OUTPUT_WHOLE:
            bare.update([p] + _beside(shapes, shape, kinds, rng))
    # (within [-1, 1] where the readers' spans reach into it; a positive operand kept positive)
    span = _shared_span(chosen.values()) or (-1.0, 1.0)
    span = span if span[1] - span[0] > 1e-3 else (_span_of([r["span"] for r in chosen.values()]) or (-1.0, 1.0))
    # the root: the largest shape a reader reads, its values within every chosen span
    largest = max(shapes.values(), key=lambda s: int(np.prod(s))) if shapes else [4]
    root_value = dt.fp16(rng.uniform(span[0], span[1], largest))
    if span[0] >= 0:  # (values near a function's pole at 0 kept from its first fp16 steps)
        root_value = np.maximum(root_value, dt.fp16(np.float32(span[0]) + 1e-3 * (span[1] - span[0])))
    root = tf.constant(root_value, name="shared")
    views, handed = {}, {}

    def hand(p, shape):
        drawn = VIEWS[rng.randint(len(VIEWS))]
        drawn = "none" if p in bare else drawn  # (a shape other than the constant's: a view of it still)
        tensor, view = _view(tf, root, shape, drawn, rng, "shared_v%d" % p)
        views[p], handed[p] = view, tensor.op.name
        return tensor

    joined, size = {}, 0
    for r in made:  # the parts' other inputs: pieces of one model input (in plain forms, every one)
        if r["how"] == "input" and (_eligible(r) or c.plain and _joinable(r)) and chosen.get(r["part"]) is not r:
            joined[(r["part"], r["index"])] = size
            size += int(np.prod(r["shape"]))
    # a part's output computed from constants alone is read on with a piece of the model input
    # added, so that the target computes it beside run-time data (the first generation refuses
    # an output that holds no run-time value)
    mixed = {}
    for p, ks in sorted(fixed.items()):
        for k, shape in ks:
            if first_generation or rng.rand() < MIXED:
                mixed[(p, k)] = (size, shape)
                size += int(np.prod(shape))
    joined["size"] = size
    requests = _Requests(c, {p: r["index"] for p, r in chosen.items()}, hand, joined)
    outputs, names, part_nodes = [], [], {}
    for p, kind in enumerate(kinds):
        requests.part = p
        if kind == OUTPUT:
            tensor = hand(p, shapes[p])
            outputs.append(tensor)
            names.append("" if handed[p] == "shared" else None)  # the Const itself named as an output
            continue
        c.features.add("kind:" + kind)
        before = {op.name for op in tf.compat.v1.get_default_graph().get_operations()}
        ys = _draw_part(c, kind, given.get(p))
        for k, y in enumerate(ys):
            if (p, k) in mixed and y.shape.as_list() == mixed[(p, k)][1]:
                ys[k] = y + requests._joined(mixed[(p, k)][0], mixed[(p, k)][1], (-1.0, 1.0))
                c.features.add("constant_part_mixed")
        part_nodes[p] = sorted(op.name for op in tf.compat.v1.get_default_graph().get_operations()
                               if op.name not in before and not op.name.startswith("shared_v"))
        outputs += ys
        names += [None] * len(ys)
    requests.c.input, requests.c.constant = requests.input, requests.constant
    if not c.inputs:  # (every input a part drew holds the shared values: the model's input of its own)
        x = c.input([1, 4])
        outputs.append(tf.nn.relu(x) if "Relu" in c.allowed else x * 2.0)
        names.append(None)
    # (drawn behind the sharing, which stays; not in plain forms, whose parts read one model
    # input: a target that takes its later inputs as a recurrent state refuses a second one)
    if "Conv2D" in c.allowed and not c.plain and c.rng.rand() < USERS_PART_SHARE:
        users = dt._users_part(c)
        outputs += users
        names += [None] * len(users)
    c.output_names = names if "" in names else None
    c.features.add("shared_constant")
    c.sharing = {"kinds": kinds, "views": {str(p): v for p, v in views.items()},
                 "handed": {str(p): n for p, n in handed.items()}, "bytes": int(root_value.size * 2),
                 "part_nodes": {str(p): n for p, n in part_nodes.items()},
                 "shaped": {str(p): s for p, s in given.items()}}
    return outputs


def _beside(shapes, shape, kinds, rng):
    """[a part other than the graph output reading `shape`] half the time: the reader whose
    shape an output or a part was handed, reading the constant itself beside it."""
    parts = [q for q, s in sorted(shapes.items()) if kinds[q] != OUTPUT and list(s) == list(shape)]
    return [parts[rng.randint(len(parts))]] if parts and rng.rand() < 0.5 else []


def tf_described(sharing, graph_def, outputs):
    """The case's sharing as the written graph holds it: for each handed tensor the kinds of
    the nodes that read it (a graph output as OUTPUT; the sharing's own view nodes are no
    readers), the view between each two readers, the pairs and every node name."""
    consumers = {}
    for node in graph_def.node:
        for i in node.input:
            consumers.setdefault(i.split(":")[0].lstrip("^"), []).append(node)
    readers, named, own = {}, {}, {}  # (own: the nodes that read the handed values themselves)
    for p, name in sharing["handed"].items():
        found = set()
        for node in consumers.get(name, []):
            if node.name.startswith("shared_v"):
                continue
            kind = OUTPUT if node.name in outputs and node.op == "Identity" else node.op
            found.add(kind)
            named.setdefault(kind, set()).add(node.name)
            own.setdefault(kind, set()).add(node.name)
        for node in consumers.get(name, []):
            for fused in _fused_into(node, consumers):
                own.setdefault(node.op, set()).add(fused)
        if name in outputs:
            found.add(OUTPUT)
            named.setdefault(OUTPUT, set()).add(name)
            own.setdefault(OUTPUT, set()).add(name)
        readers[p] = sorted(found)
        # a refusal names a reader where it names a node of the reader's part or of its view
        views = [n.name for n in graph_def.node if n.name.startswith("shared_v%s_" % p)]
        for kind in found:
            named.setdefault(kind, set()).update(sharing.get("part_nodes", {}).get(p, []) + views)
    return dict(sharing, readers=readers, pairs=_pairs(readers, sharing["views"]),
                nodes=sorted(n.name for n in graph_def.node),
                reader_nodes={k: sorted(v) for k, v in named.items()},
                reader_own={k: sorted(v) for k, v in own.items()})


# Readers the compiler compiles as one node of another kind, which its refusals name: the
# space-to-batch chain of a dilated convolution (SpaceToBatchND -> convolution ->
# BatchToSpaceND), named by its BatchToSpaceND node as the convolution.
FUSED_AS = {"SpaceToBatchND": (("Conv2D", "DepthwiseConv2dNative"), "BatchToSpaceND")}


def _fused_into(node, consumers):
    """The names the compiler gives the node it compiles the reader `node` into (FUSED_AS)."""
    if node.op not in FUSED_AS:
        return []
    middle, last = FUSED_AS[node.op]
    return [end.name for conv in consumers.get(node.name, []) if conv.op in middle
            for end in consumers.get(conv.name, []) if end.op == last]


def _pairs(readers, views):
    """[[kind, kind, view]] of every two readers of different handed tensors (and of two
    readers of different kinds of one), the view between them the views on their way joined
    ("none" where both read the root)."""
    out = set()
    parts = sorted(readers)
    for a, b in itertools.combinations_with_replacement(parts, 2):
        between = "+".join(sorted({views.get(a, "none"), views.get(b, "none")} - {"none"})) or "none"
        for ka in readers[a]:
            for kb in readers[b]:
                if a == b and ka >= kb:
                    continue
                out.add(tuple(sorted((ka, kb))) + (between,))
    return [list(p) for p in sorted(out)]


def tf_reader_kinds(tf, kinds):
    """The kinds among `kinds` whose drawer makes a tensor a node of that kind reads (each
    drawn PROBE_SEEDS times, in the plain forms and the others), with OUTPUT."""
    readers = []
    for kind in kinds:
        if kind not in dt.KIND_DRAWERS or kind in dt.IMPLICIT_KINDS:
            continue
        for seed in range(PROBE_SEEDS):
            c = dt.Context(tf, seed, "v1", allowed=kinds, plain=seed % 2 == 1)
            try:
                made = _first_drawing(c, [kind])
            except Exception:  # noqa: BLE001 (a drawing the framework refuses reads nothing)
                continue
            if any(_eligible(r) and _read_by(r, kind) for r in made):
                readers.append(kind)
                break
    return readers + [OUTPUT]


# ---- the lines of a run (the compiler's process) ---------------------------------------------

def named_refusal(detail, sharing, pair=None):
    """Whether a refusal's "[ERROR] " line is one of a reader of the pair (without a pair:
    names a node of the model). A refusal counts for a pair only where it names one of the
    pair's readers for a restriction on that reader: TensorFlow, a node of that kind that
    reads the shared values itself, named with its kind (a refusal of the model's interface,
    of a node of the reader's part or of a third reader names no reader of the pair); torch,
    whose refusals name the converter's own operator and the trace's node number, a node of
    the model. A graph output as a reader is named as an output."""
    import re
    words = set(re.findall(r"[\w/.:-]+", detail or ""))
    words |= {w.rstrip(":.,") for w in words}  # ("MaxPool operator 66: ..." names node 66)
    own = sharing.get("reader_own", sharing.get("reader_nodes"))
    if pair is None or own is None:
        return any(n in words or ("'%s'" % n) in (detail or "") for n in sharing.get("nodes", ()))

    if sharing.get("trace"):  # (torch: an error at a reader's node, differential_refusals.errors)
        at = differential_refusals.torch_nodes_named(detail)
        return any((kind, n) in at for kind in pair[:2] if kind != OUTPUT for n in own.get(kind, ())) or \
            (OUTPUT in pair[:2] and "output" in words and any(n in words for n in own.get(OUTPUT, ())))

    def kind_named(kind):  # (a reader compiled fused into another kind's node: named as that kind)
        return ("output" if kind == OUTPUT else kind) in words or any(k in words for k in FUSED_AS.get(kind, ((),))[0])
    return any(kind_named(kind) and any(n in words or ("'%s'" % n) in detail for n in own.get(kind, ()))
               for kind in pair[:2])


def pair_verdicts(results):
    """{target: {(kind, kind, view): {"equal", "refused", "wrong", "uncompared", "bytes"}}} of
    the sharing cases' compiles: each compile counts for every pair its model holds."""
    table = {}
    for r in results:
        for c in r.get("results", ()):
            sharing = c.get("sharing")
            if not sharing:
                continue
            mine = table.setdefault(r["target"] or "torch", {})
            klass = c["class"]
            for pair in sharing.get("pairs", ()):
                verdict = klass
                if verdict == "refused" and not named_refusal(c.get("refusal") or c.get("detail"), sharing, pair):
                    verdict = "uncompared"
                elif verdict not in ("equal", "refused"):
                    verdict = "wrong" if verdict in ("wrong", "bug", "crashed", "never ended") else "uncompared"
                row = mine.setdefault(tuple(pair), {"equal": 0, "refused": 0, "wrong": 0, "uncompared": 0,
                                                    "bytes": 0, "reasons": []})
                row[verdict] += 1
                if verdict == "refused" and len(row["reasons"]) < 1:
                    row["reasons"].append((c.get("detail") or "")[:200])
                row["bytes"] = max(row["bytes"], int(c.get("weight_bytes") or 0))
    return table


def focus_again(focus, target, results):
    """The reader kinds a sharing case whose compiles compared nothing equal is drawn again
    with: where some compile refused one of its readers in a line naming it, the readers of
    the pairs of the focus those compiles left uncompared (the pair a third reader's refusal
    kept from the compile), else the focus itself."""
    rows = pair_verdicts([{"target": target, "results": results}]).get(target or "torch", {})
    compared = {tuple(sorted(k[:2])) for k, row in rows.items() if row["equal"] or row["refused"]}
    # (a kind the focus names twice is a pair of its own: two readers of that kind)
    left = [p for p in sorted(set(itertools.combinations(sorted(focus), 2))) if p not in compared]
    if not compared or not left:
        return list(focus)
    kinds = sorted({k for p in left for k in p})
    return [k for k in focus if k in kinds] if len(kinds) <= 3 else list(left[0])


# The share of a target's cases its closing cover (cover_pairs) may draw for pairs only refused
# so far: a pair never compared is drawn whatever their count.
COVER_SHARE = 0.05


def cover_pairs(results, readers, target, cases, seed):
    """(the reader pairs of `target` the run's closing cover draws, one sharing case each, in
    plain forms: those never compared, then those only refused, up to COVER_SHARE of the
    target's `cases`; how many never compared) once its sharing cases `results` hold drew
    the whole schedule of the run's `seed` (a shorter run draws no cover). Pairs drawn too rarely by the
    schedule, each refused where its parts read a second model input or a third reader was
    refused, are so drawn again where every target compiles them most, and "never compared"
    is none by construction, not by the seed's luck."""
    kinds = readers.get(target, [])
    name = target or "torch"
    mine = [r for r in results if (r["target"] or "torch") == name and r["family"] == "sharing"]
    if not kinds or len(mine) < len(schedule(kinds, seed)):
        return [], 0
    equal, refused = set(), set()
    for (a, b, _), row in pair_verdicts(mine).get(name, {}).items():
        (equal if row["equal"] else refused if row["refused"] else set()).add((a, b))
    wanted = [p for p in reader_pairs(kinds) if p not in equal]
    never = [p for p in wanted if p not in refused]
    only = [p for p in wanted if p in refused][:max(0, int(COVER_SHARE * cases))]
    return never + only, len(never)


def pair_lines(results, readers, tables=None):
    """Per target: "<target> reader kinds: ..." (with the listed kinds whose drawers make no
    tensor they read themselves), "<target> reader pairs compared: N of M" (a pair compared
    where some compile of a model holding it was equal; the pairs of `readers`, {target:
    reader kinds}), "<target> reader pairs only refused: ..." (each with the refusal's line:
    pairs no compile was equal on, refused in a line naming one of their readers,
    named_refusal), "<target> reader pairs never compared: ..." (neither) and the pairs some
    compile found wrong."""
    verdicts = pair_verdicts(results)
    lines = []
    for target, kinds in readers.items():
        name = target or "torch"
        if not any((r["target"] or "torch") == name and r["family"] == "sharing" for r in results):
            continue
        others = [k for k in (tables or {}).get(target, ()) if k not in kinds]
        lines.append("%s reader kinds: %d (listed kinds that read no constant: %s)" % (
            name, len(kinds), ", ".join(others) or "none"))
        equal, refused = set(), {}
        for (a, b, _), row in verdicts.get(name, {}).items():
            if row["equal"]:
                equal.add((a, b))
            elif row["refused"]:
                refused.setdefault((a, b), row["reasons"][0] if row["reasons"] else "")
        wanted = reader_pairs(kinds)
        only = [p for p in wanted if p not in equal and p in refused]
        never = [p for p in wanted if p not in equal and p not in refused]
        lines.append("%s reader pairs compared: %d of %d" % (name, len(wanted) - len(never) - len(only), len(wanted)))
        lines.append("%s reader pairs only refused: %s" % (
            name, "; ".join("%s+%s (%s)" % (p + (refused[p],)) for p in only) or "none"))
        lines.append("%s reader pairs never compared: %s" % (
            name, ", ".join("%s+%s" % p for p in never) or "none"))
        wrong = sorted(k for k, row in verdicts.get(name, {}).items() if row["wrong"])
        lines.append("%s reader pairs found wrong: %s" % (name, ", ".join("%s+%s (%s)" % k for k in wrong) or "none"))
    return lines


def pair_table(results):
    """The table of reader kind x reader kind x view per target, as text lines."""
    lines = []
    for target, rows in sorted(pair_verdicts(results).items()):
        lines.append("")
        lines.append("%-6s %-24s %-24s %-22s %6s %7s %6s %6s" % ("target", "reader", "reader", "view", "equal",
                                                                "refused", "wrong", "bytes"))
        for (a, b, view), row in sorted(rows.items()):
            lines.append("%-6s %-24s %-24s %-22s %6d %7d %6d %6d" % (target, a, b, view, row["equal"],
                                                                    row["refused"], row["wrong"], row["bytes"]))
    return lines


def weight_bytes(image):
    """The size of an image's weight section."""
    from emulator import image as image_format
    try:
        return len(image_format.load(image).weight)
    except Exception:  # noqa: BLE001 (an image the reader cannot parse has its verdict elsewhere)
        return 0


# ---- the torch builder (the framework's process) ---------------------------------------------

def _torch_view(torch, root, shape, view, rng):
    """A function of the root giving `shape` through `view` (as _view, in torch's terms: the
    identity a view of the same shape, a view or a reshape of the whole, a slice, a select, a slice of
    step 2, a transpose), and the view's name as drawn."""
    rshape = list(root.shape)
    n, total = int(np.prod(shape)), int(np.prod(rshape))
    if view == "none" and shape == rshape:
        return (lambda r: r), "none"
    if view == "identity" and shape == rshape:
        return (lambda r: r.view(shape)), "identity"  # (a contiguous() of a contiguous tensor traces as nothing)
    if view == "transpose" and n == total and len(rshape) >= 2:
        return (lambda r: r.transpose(0, -1).reshape(shape)), "transpose"
    if view == "select" and len(rshape) >= 2 and rshape[0] >= 2 and int(np.prod(rshape[1:])) >= n:
        at = int(rng.randint(rshape[0]))
        return (lambda r: r.select(0, at).reshape(-1)[:n].reshape(shape)), "select"
    if view == "strided_slice" and total >= 2 * n - 1 and n < total:
        start = int(rng.randint(total - 2 * (n - 1)))
        return (lambda r: r.reshape(-1)[start:start + 2 * (n - 1) + 1:2].reshape(shape)), "strided_slice"
    if n == total:
        if rng.rand() < 0.5:
            return (lambda r: r.view(shape)), "reshape"
        return (lambda r: r.reshape(shape)), "reshape"
    start = int(rng.randint(total - n + 1))
    return (lambda r: r.reshape(-1)[start:start + n].reshape(shape)), "slice"


def _torch_float_parameters(torch, module):
    return [(name, list(p.shape)) for name, p in module.named_parameters()
            if p.dtype == torch.float32 and 0 < p.numel() <= 4096]


def torch_sharing(torch, d):
    """The sharing model: d.focus (node kinds, in the order written; two drawn from the table
    where none is given) each reading the one parameter "shared" through a view: a part of
    the kinds family handed it for one of its parameters or one of its inputs, or a graph
    output (OUTPUT). Drawn again (DRAWINGS in all, the rng reseeded each time) until
    the trace shows each part's own kind reading the shared parameter itself."""
    state, features, plain = d.rng.get_state(), set(d.features), d.plain
    for attempt in range(DRAWINGS):
        model, shapes = _torch_drawing(torch, d)
        if attempt == DRAWINGS - 1 or _torch_read_itself(torch, model, shapes):
            return model, shapes
        d.rng.set_state(state)
        d.rng.seed(int(d.rng.randint(1 << 30)) + attempt)
        d.features, d.plain = set(features), plain
    return model, shapes


def _torch_read_itself(torch, model, shapes):
    """Whether, in the trace of `model` (zeros fed), a node of each part's own kind reads
    the shared parameter. A model torch itself refuses to run (a part's `view` of a strided
    view of the parameter) is no model a user has: it is drawn again."""
    kinds = model.sharing["kinds"]
    try:
        with torch.no_grad():
            traced = torch.jit.trace(model, tuple(torch.zeros(s) for s in shapes), check_trace=False)
        readers = torch_described(torch, model.sharing, traced)["readers"]
    except Exception:  # noqa: BLE001 (the last drawing's own trace says why)
        return False
    return all(kind == OUTPUT or kind in readers.get(str(p), ()) for p, kind in enumerate(kinds))


def _torch_drawing(torch, d):
    """One drawing of torch_sharing's model."""
    nn = torch.nn
    kinds = list(d.focus) or [d.choice(sorted(k for k in dtorch.TORCH_PARTS if k in d.allowed)) for _ in range(2)]
    kinds = [k for k in kinds if k == OUTPUT or k in dtorch.TORCH_PARTS]
    rng = np.random.RandomState(d.rng.randint(1 << 30))
    if not d.plain and rng.rand() < PLAIN_SHARE:  # the parts' forms the compiler takes most
        d.plain = True
    parts, plans = [], []
    for kind in kinds:
        if kind == OUTPUT:
            parts.append((nn.Module(), [], None))
            plans.append(("output", None, [int(s) for s in rng.randint(1, 6, rng.randint(1, 4))]))
            continue
        d.features.add("kind:" + kind)
        module, shapes, forward = dtorch.TORCH_PARTS[kind](torch, d, kind)
        parts.append((module, shapes, forward))
        params = _torch_float_parameters(torch, module)
        if params and (rng.rand() < 0.75 or not shapes):
            name, shape = params[rng.randint(len(params))]
            plans.append(("parameter", name, shape))
        elif shapes:
            k = int(rng.randint(len(shapes)))
            plans.append(("input", k, list(shapes[k])))
        else:
            plans.append((None, None, None))
    shaped = [plan[2] for plan in plans if plan[0]]
    largest = max(shaped, key=lambda s: int(np.prod(s))) if shaped else [4]
    probe_root = torch.zeros(largest)
    views = {}

    class View(nn.Module):
        def __init__(self, function):
            super().__init__()
            self.function = function

        def forward(self, root):
            return self.function(root)

    class Part(nn.Module):
        def __init__(self, p, inner, forward, plan):
            super().__init__()
            self.inner, self.call, self.plan = inner, forward, plan
            function, views[p] = _torch_view(torch, probe_root, plan[2], VIEWS[rng.randint(len(VIEWS))], rng) \
                if plan[0] else ((lambda r: r), None)
            self.view = View(function)
            if plan[0] == "parameter":  # the part's own parameter leaves it: the shared one stands for it
                owner, _, name = plan[1].rpartition(".")
                owner = inner.get_submodule(owner) if owner else inner
                del owner._parameters[name]
                self.owner, self.name = owner, name

        def forward(self, root, *xs):
            how = self.plan[0]
            if how == "output":
                return [self.view(root)]
            if how == "parameter":
                # (a reference that moves each parameter in turn registers one under the name again)
                self.owner._parameters.pop(self.name, None)
                setattr(self.owner, self.name, self.view(root))
            elif how == "input":
                k = self.plan[1]
                xs = xs[:k] + (self.view(root),) + xs[k:]
            return self.call(self.inner, *xs)

    takes = [[s for k, s in enumerate(shapes) if not (plan[0] == "input" and plan[1] == k)]
             for (_, shapes, _), plan in zip(parts, plans)]
    alone = not any(takes)  # every input a part drew holds the shared values: the model's input of its own

    class Model(nn.Module):
        def __init__(self):
            super().__init__()
            self.shared = nn.Parameter(torch.zeros(largest))
            self.parts = nn.ModuleList([Part(p, m, f, plan) for p, ((m, _, f), plan) in enumerate(zip(parts, plans))])

        def forward(self, *xs):
            outputs, at = [], 0
            for part, shapes in zip(self.parts, takes):
                outputs += part(self.shared, *xs[at:at + len(shapes)])
                at += len(shapes)
            if alone:
                outputs.append(torch.relu(xs[at]))
            return tuple(outputs) if len(outputs) > 1 else outputs[0]

    d.features.add("shared_constant")
    model = Model()
    model.sharing = {"kinds": kinds, "views": {str(p): v for p, v in views.items() if v},
                     "bytes": int(np.prod(largest)) * 2}
    return model, [s for t in takes for s in t] + ([[1, 4]] if alone else [])


def torch_described(torch, sharing, traced):
    """The case's sharing as the trace holds it: the kinds of the nodes that read the shared
    parameter through each part's view (a graph output as OUTPUT; the views' own nodes, and
    the lists a cat reads, are no readers), the pairs and the trace's value names."""
    graph = traced.inlined_graph
    roots = [n.output() for n in graph.nodes() if n.kind() == "prim::GetAttr" and n.s("name") == "shared"]
    readers = {}
    returned = set()
    for n in graph.return_node().inputs():
        returned.add(n.unique())
        if n.node().kind() == "prim::TupleConstruct":
            returned.update(v.unique() for v in n.node().inputs())

    def part_of(node):
        """(the part whose scope the node lies in, whether it lies in that part's view)."""
        part, in_view = None, False
        for scope in node.scopeName().split("/"):
            bits = scope.split(".")
            if len(bits) >= 3 and bits[1] == "parts":
                part = part or bits[2]
                in_view = in_view or (len(bits) > 3 and bits[3] == "view")
        return part, in_view

    # (the root itself returned: the output part that reads it through no view)
    whole = next((str(p) for p, k in enumerate(sharing["kinds"]) if k == OUTPUT and
                  sharing["views"].get(str(p)) == "none"), "?")
    seen, own = set(), {}  # (own: the trace's names of the nodes that read the values themselves)
    todo = list(roots)
    while todo:
        value = todo.pop()
        if value.unique() in seen:
            continue
        seen.add(value.unique())
        if value.unique() in returned:
            p, _ = part_of(value.node())
            readers.setdefault(p or whole, set()).add(OUTPUT)
            own.setdefault(OUTPUT, set()).add(value.debugName())
        for use in value.uses():
            node = use.user
            p, in_view = part_of(node)
            if in_view or node.kind() in ("prim::ListConstruct",):
                todo.extend(node.outputs())
                continue
            if node.kind() in ("prim::TupleConstruct", "prim::Return"):
                continue
            readers.setdefault(p or "?", set()).add(node.kind())
            own.setdefault(node.kind(), set()).update(v.debugName() for v in node.outputs())
    readers = {p: sorted(k) for p, k in readers.items()}
    return dict(sharing, readers=readers, pairs=_pairs(readers, sharing["views"]),
                nodes=sorted({v.debugName() for n in graph.nodes() for v in n.outputs()}),
                reader_own={k: sorted(v) for k, v in own.items()}, trace=True)


def torch_reader_kinds(torch, kinds):
    """The kinds among `kinds` that read the shared parameter in some drawing of a sharing
    model of that kind alone (PROBE_SEEDS drawings, traced), with OUTPUT."""
    readers = []
    for kind in kinds:
        if kind not in dtorch.TORCH_PARTS or kind in dtorch.IMPLICIT_KINDS:
            continue
        for seed in range(PROBE_SEEDS):
            d = dtorch.Draw(seed, [kind], kinds, plain=seed % 2 == 1)
            try:
                model, shapes = _torch_drawing(torch, d)
                feeds = [torch.zeros(s) for s in shapes]
                with torch.no_grad():
                    traced = torch.jit.trace(model, tuple(feeds), check_trace=False)
                found = torch_described(torch, model.sharing, traced)
            except Exception:  # noqa: BLE001 (a drawing torch refuses reads nothing)
                continue
            if any(kind in k for k in found["readers"].values()):
                readers.append(kind)
                break
    return readers + [OUTPUT]
