"""Images altered on purpose, for the differential check's self-check: one weight element
changed (multiplied by a factor, or set to another value), or one command turned into
another kind of its group (an addition into a subtraction, a maximum into a minimum, a
sigmoid into a tanh). Each alteration comes with a runner that runs the altered image on
the emulator as `run` runs the image itself; the image's files stay as they are.

    for description, runner in element_alterations(path, target, seed): outputs = runner(inputs, 2.0)
    for description, runner in weight_alterations(path, target, seed): outputs = runner(inputs)

The alterations come in an order the seed draws; the caller takes the first that moves
an output (an element no command reads moves none)."""
import dataclasses

import numpy as np

from . import fields
from .image import load
from .machine import CMD_BASE, Machine

TRIES = 12  # elements or commands tried per image
# The elements a factor alters: those at least this share of the median magnitude of their
# section's nonzero elements (an element near 0 multiplied by any factor moves nothing a
# tolerance sees; a section's largest values may be constants no command reads).
SIGNIFICANT = 0.5


def _significant(values):
    """The indices of the finite elements of `values` (fp16) that SIGNIFICANT admits."""
    finite = np.isfinite(values) & (values != 0)
    if not finite.any():
        return np.zeros(0, np.int64)
    size = np.abs(values.astype(np.float32))
    return np.flatnonzero(finite & (size >= SIGNIFICANT * np.median(size[finite])))

# The op commands' fields that choose among kinds of one group: processing type ->
# (field table, field, the values of the group).
OP_GROUPS = {
    "active": ("active", "active_mode", (1, 2, 3)),           # ReLU, sigmoid, tanh
    "pool": ("pool", "pool_mode", (0, 1)),                    # maximum, average
    "reduce": ("reduce", "reduce_mode", (0, 1, 2)),           # sum, maximum, minimum
    "vector": ("vector", "tensor_vector_proc_mode", (0, 1, 2, 3)),
    "tensor": ("scalar_first", "tensor_tensor_proc_mode", (0, 1, 2, 3)),
    "scalar": ("scalar", "tensor_proc_mode", (0, 1, 2, 3)),  # with the scalar: +, -, x, /
}
PROC_NAMES = {0: "active", 1: "pool", 2: "copy", 3: "reduce", 4: "vector", 5: "tensor", 6: "scalar"}
# The first generation's command kinds by group (one field layout within a group).
D100_GROUPS = (("ADD", "SUB", "MUL"), ("ADDSCALAR", "SUBSCALAR", "MULSCALAR", "DIVSCALAR"),
               ("SUM", "MEAN", "MAX", "MIN"), ("ONE_MAX", "ONE_MIN"))
D100_POOL_MODES = (0, 1, 2, 3)  # maximum, minimum, sum, mean


def _new_values(value, rng):
    """Values to put in place of a weight `value`: its negation, then steps of growing size."""
    size = max(abs(value), 0.25)
    sign = 1.0 if rng.rand() < 0.5 else -1.0
    out = [-value] if value else []
    out += [value + sign * 8 * size, value - sign * 64 * size]
    return [float(np.float16(v)) for v in out if np.isfinite(np.float16(v))]


def _run(image, limit):
    def runner(inputs):
        m = Machine(image)
        m.write_inputs(inputs)
        m.run(limit)
        return m.read_outputs()
    return runner


# ---- v120, d180 and the PyTorch path (the emulator package) ---------------------------------

def _package_weights(path, seed, limit):
    image = load(path)
    count = len(image.weight) // 2
    w = np.frombuffer(image.weight[:2 * count], np.float16)
    rng = np.random.RandomState(seed)
    candidates = np.flatnonzero(np.isfinite(w) & (w != 0))
    for k in rng.permutation(candidates)[:TRIES]:
        for new in _new_values(float(w[k]), rng):
            buf = bytearray(image.weight)
            buf[2 * k:2 * k + 2] = np.float16(new).tobytes()
            yield ("weight element %d of the weight section: %g to %g" % (k, float(w[k]), new),
                   _run(dataclasses.replace(image, weight=bytes(buf)), limit))


def _chain(image, limit):
    """[(address, kind, chained-form words)] of the commands from the first to the end."""
    m, addr, out = Machine(image), CMD_BASE, []
    while addr != fields.END_MARKER and len(out) < limit:
        kind, words, nxt = m.step_words(addr)
        out.append((addr, kind, words))
        addr = nxt
    return out


def _package_kinds(path, seed, limit):
    image = load(path)
    rng = np.random.RandomState(seed + 1)
    found = []
    for addr, kind, words in _chain(image, limit):
        if kind != "op":
            continue
        proc = PROC_NAMES.get(words[6] & 0xF)
        if proc not in OP_GROUPS:
            continue
        table, field, group = OP_GROUPS[proc]
        now = fields.read(table, words)[field]
        if now in group:
            found.append((addr, words, table, field, now, [v for v in group if v != now]))
    for k in rng.permutation(len(found))[:TRIES]:
        addr, words, table, field, now, others = found[k]
        new = int(rng.choice(others))
        altered = fields.put(table, list(words), **{field: new})
        index, _, _ = fields.table(table)[field]
        packed = bool(words[0] & fields.NEXT_ADDR_MODE_BIT)
        at = (addr - CMD_BASE) + 4 * (index - 1 if packed and index >= 2 else index)
        buf = bytearray(image.cmd)
        buf[at:at + 4] = int(altered[index]).to_bytes(4, "little")
        yield ("the op command at 0x%08x: %s %d to %d" % (addr, field, now, new),
               _run(dataclasses.replace(image, cmd=bytes(buf)), limit))


def _package_elements(path, seed, limit):
    image = load(path)
    count = len(image.weight) // 2
    w = np.frombuffer(image.weight[:2 * count], np.float16)
    rng = np.random.RandomState(seed)
    for k in rng.permutation(_significant(w))[:TRIES]:
        def runner(inputs, factor, k=int(k)):
            buf = bytearray(image.weight)
            buf[2 * k:2 * k + 2] = np.float16(float(w[k]) * factor).tobytes()
            return _run(dataclasses.replace(image, weight=bytes(buf)), limit)(inputs)
        yield "weight element %d of the weight section (%g)" % (k, float(w[k])), runner


# ---- the first generation ---------------------------------------------------------------------

def _d100_places(parts):
    """(where, i, key) of each stretch of fp16 elements of a first-generation image's parts
    that an element alteration may change: each initial data entry ("data", i, None), and
    each command's weight, weights or addend ("command", i, key)."""
    commands, _, data = parts[:3]
    places = [("data", i, None) for i in range(len(data))]
    places += [("command", i, key) for i, c in enumerate(commands) for key in ("weight", "weights", "addend")
               if key in c["data"]]
    return places


def _d100_values(parts, where, i, key):
    """The fp16 elements of a place of `parts`, as a view: writing one alters `parts`."""
    return (parts[2][i]["values"] if where == "data" else parts[0][i]["data"][key]).view(np.float16)


def _d100_place_name(commands, where, i, key):
    return "initial data entry %d" % i if where == "data" else "the %s of the %s command at byte %d" % (
        key, commands[i]["kind"], commands[i]["offset"])


def _d100_altered(parts, where, i, key, j, value):
    """A copy of `parts` whose element j of the place holds `value` (fp16)."""
    import copy
    altered = copy.deepcopy(parts)
    _d100_values(altered, where, i, key)[j] = value
    return altered


def _d100_candidates(parts, pick):
    """(where, i, key, j) of each element j that `pick` (of a place's fp16 elements: their
    indices) chooses, place by place in _d100_places' order."""
    return [(where, i, key, j) for where, i, key in _d100_places(parts)
            for j in pick(_d100_values(parts, where, i, key))]


def _d100_weights(path, seed, limit):
    from . import d100
    parts = d100.image_parts(path)
    commands = parts[0]
    rng = np.random.RandomState(seed)
    candidates = _d100_candidates(parts, lambda values: np.flatnonzero(np.isfinite(values) & (values != 0)))
    for k in rng.permutation(len(candidates))[:TRIES]:
        where, i, key, j = candidates[k]
        values = _d100_values(parts, where, i, key)
        for new in _new_values(float(values[j]), rng):
            altered = _d100_altered(parts, where, i, key, j, new)
            yield ("element %d of %s: %g to %g" % (j, _d100_place_name(commands, where, i, key), float(values[j]), new),
                   lambda inputs, altered=altered: d100.run_parts(altered, inputs, limit=limit))


def _d100_kinds(path, seed, limit):
    from . import d100
    parts = d100.image_parts(path)
    commands = parts[0]
    rng = np.random.RandomState(seed + 1)
    found = []
    for i, c in enumerate(commands):
        for group in D100_GROUPS:
            if c["kind"] in group:
                found.append((i, "kind", c["kind"], [k for k in group if k != c["kind"]]))
        if c["kind"] == "POOL" and c["fields"]["mode"] in D100_POOL_MODES:
            found.append((i, "mode", c["fields"]["mode"], [m for m in D100_POOL_MODES if m != c["fields"]["mode"]]))
    for k in rng.permutation(len(found))[:TRIES]:
        i, what, now, others = found[k]
        new = others[rng.randint(len(others))]
        import copy
        altered = copy.deepcopy(parts)
        if what == "kind":
            altered[0][i]["kind"] = new
        else:
            altered[0][i]["fields"]["mode"] = new
        yield ("the %s command at byte %d: %s %s to %s" % (commands[i]["kind"], commands[i]["offset"], what, now, new),
               lambda inputs, altered=altered: d100.run_parts(altered, inputs, limit=limit))


def _d100_elements(path, seed, limit):
    from . import d100
    parts = d100.image_parts(path)
    commands = parts[0]
    rng = np.random.RandomState(seed)
    candidates = _d100_candidates(parts, lambda values: [int(j) for j in _significant(values)])
    for k in rng.permutation(len(candidates))[:TRIES]:
        where, i, key, j = candidates[k]
        old = float(_d100_values(parts, where, i, key)[j])

        def runner(inputs, factor, where=where, i=i, key=key, j=j, old=old):
            altered = _d100_altered(parts, where, i, key, j, np.float16(old * factor))  # (a copy for this run)
            return d100.run_parts(altered, inputs, limit=limit, own=True)
        yield "element %d of %s (%g)" % (j, _d100_place_name(commands, where, i, key), old), runner


def element_alterations(path, target, seed, limit=1_000_000):
    """(description, runner(inputs, factor)) of images with one weight element (of a size
    SIGNIFICANT admits) multiplied by a factor, in the seed's order."""
    return (_d100_elements if target == "d100" else _package_elements)(path, seed, limit)


def weight_alterations(path, target, seed, limit=1_000_000):
    """(description, runner) of images with one weight element changed, in the seed's order."""
    return (_d100_weights if target == "d100" else _package_weights)(path, seed, limit)


def kind_alterations(path, target, seed, limit=1_000_000):
    """(description, runner) of images with one command turned into another kind of its group."""
    return (_d100_kinds if target == "d100" else _package_kinds)(path, seed, limit)
