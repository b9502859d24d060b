#!/usr/bin/env python
"""The differential check: random models compiled with npuc on each target, their images
run on the command emulator from their first command, the outputs set beside those the
framework itself computes on the same inputs.

    python tools/differential.py --path tf|torch --seed S --cases N [--target v120|d180|d100] [-j J]

Each case is one seeded model of one family on one target, compiled under every setting
that applies to it (on d100 the four NRE x ACT_FUNC_USE_NPU settings, and for a fitted
function of the "fits" family each of them under both NPU_UNITs; COMPRESS where a
matrix product is, FUSE_BN where a batch norm is, DECOMPOSE_GRU where a GRU is) and, for a
TensorFlow model, in each node order (as written, reversed, shuffled). A compile and run
ends in one class:

    equal         the emulator's outputs match the framework's within the family's tolerance
    refused       npuc refused the model in one "[ERROR] " line
    wrong         the outputs differ (or have another shape), or the emulator could not run
                  the image for a fault of its words (any stop but a gap or the limit)
    bug           npuc wrote a "[BUG] " line, raised, or refused in other than one "[ERROR] " line
    crashed       the compile's process ended on a signal
    never ended   the emulator reached its command limit (or the compile its time limit)
    gap           the image holds a command kind or MCU step the emulator does not model,
                  one its list of gaps names (emulator.GAPS): the image is left unchecked

A case takes the gravest class of its compiles; a case whose model the framework could
not build (or every compile of which was excluded) is "left out", with its reason
printed. The framework's side (building the model and computing its outputs) runs in a
process of its own, which never imports the compiler; the compiles and the emulator run
in another. Workers run in processes of their own, so that a crash is one case; each
imports its framework once, and a framework worker that dies is started again on
one-thread pools before its case is left out. Every case other than equal, refused or
left out is written as a reproducer under the output directory: the model, its inputs
(x<k>.npy), the framework's outputs (want<k>.npy), the settings and the commands. The
table gives each class over cases and over compiles; the last line names every case:
"N cases: E equal, R refused, W wrong, B bug, C crashed, H never ended, G gaps, L left out".

Outputs are compared element by element: each within its family's tolerance (absolute +
relative x its own magnitude) of the framework's outputs computed with every step rounded
to fp16 as the device stores it (round<k>.npy), or of the framework's own (want<k>.npy).
A C form is first compiled as C (C_CHECK); one that does not compile is wrong. With
--self-check each equal image runs again altered: one element its computation reads
multiplied by each of FACTORS, and one command turned into another kind of its group; the
run ends with "self-check xF: A of B moved images found wrong, U unmoved" per factor (B the
images an alteration moved past their own rounding, U the rest). Each case's coverage
table gives, per target, the equal compiles of each listed kind, the fewest of them and the
kinds below COMPARED_ENOUGH; a kinds case draws the kinds with the fewest models compared so
far (KindTally). With --profile the run ends with the worker seconds of each phase (the
framework's building, freezing, references and bounds; npuc, the C check, decoding, the
emulator, the self-check); --stop-after starts no case past its time.
"""
import argparse
import itertools
import json
import os
import queue
import select
import shutil
import subprocess
import sys
import threading
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE) if HERE not in sys.path else None
import differential_attributes  # noqa: E402
import differential_refusals  # noqa: E402
import differential_sharing  # noqa: E402
TARGETS = ("v120", "d180", "d100")
# the gravest first: a case takes the first class any of its compiles ends in
GRAVITY = ("crashed", "bug", "never ended", "wrong", "gap", "refused", "equal")
# the last line's classes, in its order, with the words it counts them by
COUNTED = (("equal", "equal"), ("refused", "refused"), ("wrong", "wrong"), ("bug", "bug"), ("crashed", "crashed"),
           ("never ended", "never ended"), ("gap", "gaps"), ("left out", "left out"))
COMMAND_LIMIT = 1_000_000
COMPILE_SECONDS = 300  # a compile and its run past this never end


# ---- the settings each case compiles under -----------------------------------------------------

# the settings that change an image beside those a model's features call for: each case
# adds one of them now and then (drawn from its seed), so that a run meets each on every
# target. A value of None is filled from the model: its inputs, outputs, batch norms or
# product weights (a setting whose names the model lacks is not drawn for it).
_COMMON_EXTRAS = [("space1", {"SPACE_OPTIMIZATION": 1}), ("space2", {"SPACE_OPTIMIZATION": 2}),
                  ("legacy-space", {"LEGACY_SPACE_METHOD": True}),
                  ("split-cache4k", {"SPLIT_CMD": True, "MAX_CACHE_SIZE": 4096})]
EXTRA_SETTINGS = {
    "d100": [("npu32", {"NRE": True, "NPU_UNIT": "NPU32", "ACT_FUNC_USE_NPU": False}),
             ("npu32-npuact", {"NRE": True, "NPU_UNIT": "NPU32", "ACT_FUNC_USE_NPU": True}),
             ("mpw-fixcache", {"NRE": False, "FIX_CACHE": True, "ACT_FUNC_USE_NPU": False}),
             ("fp32in", {"FP32_IN_OPS": None}), ("fp16out", {"FP16_OUT_OPS": None})] + _COMMON_EXTRAS,
    "other": [("c", {"_FORMAT": "c"}), ("cache4k", {"MAX_CACHE_SIZE": 4096}),
              ("cache64k", {"MAX_CACHE_SIZE": 65536}), ("c-cache4k", {"_FORMAT": "c", "MAX_CACHE_SIZE": 4096}),
              ("fp32in-c", {"_FORMAT": "c", "FP32_IN_OPS": None}), ("fp16out-c", {"_FORMAT": "c", "FP16_OUT_OPS": None}),
              ("fp16out", {"FP16_OUT_OPS": None}), ("sorted-inputs", {"SORTED_INPUT_OPS": None}),
              ("exclude-fusebn", {"FUSE_BN": True, "EXCLUDE_FUSE_BN_OPS": None}),
              ("exclude-compress", {"COMPRESS": True, "EXCLUDE_COMPRESS_OPS": None})] + _COMMON_EXTRAS,
    "torch": [("c", {"_FORMAT": "c"}), ("cache4k", {"MAX_CACHE_SIZE": 4096}),
              ("cache64k", {"MAX_CACHE_SIZE": 65536}), ("c-cache4k", {"_FORMAT": "c", "MAX_CACHE_SIZE": 4096}),
              ("channel-last", {"CHANNEL_LAST_INPUTS": None}), ("fp32in-c", {"_FORMAT": "c", "FP32_IN_OPS": None}),
              ("fp16out-c", {"_FORMAT": "c", "FP16_OUT_OPS": None}),
              ("exclude-compress", {"COMPRESS": True, "EXCLUDE_COMPRESS_OPS": None})] + _COMMON_EXTRAS,
}


def _filled(name, value, made):
    """The model's names a setting of None lists, or None where the model has none."""
    inputs = [n for n, _ in made.get("inputs", [])]
    names = made.get("names", {})
    found = {"FP32_IN_OPS": inputs[:1], "FP16_OUT_OPS": list(made.get("outputs", []))[:1],
             "SORTED_INPUT_OPS": list(reversed(inputs)) if len(inputs) > 1 else [],
             # the 4-D inputs arrive channels last (the tool writes them so)
             "CHANNEL_LAST_INPUTS": [n for n, shape in made.get("inputs", []) if len(shape) == 4],
             "EXCLUDE_FUSE_BN_OPS": names.get("batchnorm", [])[:1],
             "EXCLUDE_COMPRESS_OPS": names.get("weights", [])[:1]}[name]
    return found or None


def extra_settings(target, seed, made=None):
    """The one further (name, settings) a case drawn from `seed` compiles under, or None."""
    rng = np.random.RandomState(seed ^ 0xC0FFEE)
    if rng.rand() < 0.4:
        return None
    options = EXTRA_SETTINGS["d100" if target == "d100" else "torch" if target is None else "other"]
    name, settings = options[rng.randint(len(options))]
    settings = dict(settings)
    for key, value in list(settings.items()):
        if value is None:
            settings[key] = _filled(key, value, made or {})
            if settings[key] is None:
                return None
    return name, settings


def image_name(target, settings):
    """The file npuc writes: the C form on d100 and where the settings ask for it."""
    return "model.c" if target == "d100" or settings.get("_FORMAT") == "c" else "model.bin"


def settings_variants(path, target, features, extra=None):
    """[(name, settings)] of the settings a model of `features` compiles under on `target`
    (and `extra`, a further (name, settings) of EXTRA_SETTINGS)."""
    variants = [("", {})]
    if path == "tf" and target == "d100":
        variants = [("nre" if nre else "mpw", {"NRE": nre}) for nre in (True, False)]
        variants = [(n + ("-npuact" if act else "-cpuact"), dict(s, ACT_FUNC_USE_NPU=act))
                    for n, s in variants for act in (True, False)]
    if path == "tf" and target == "d100" and any(f.startswith("fit:") for f in features):
        # a fitted function under each unit as well: NPU_UNIT chooses where a square root
        # runs and which of the series' forms the commands take
        variants = [(n + ("-npu32" if unit == "NPU32" else "-npu64"), dict(s, NPU_UNIT=unit)) for n, s in variants
                    for unit in ("NPU64", "NPU32")]
    if "matmul" in features and target != "d100":
        variants = [(n + ("-compress" if on else ""), dict(s, COMPRESS=on)) for n, s in variants for on in (False, True)]
    if "batchnorm" in features:
        variants = [(n + ("-fusebn" if on else ""), dict(s, FUSE_BN=on)) for n, s in variants for on in (False, True)]
    if "gru" in features:
        variants = [(n + ("-decompose" if on else ""), dict(s, DECOMPOSE_GRU=on)) for n, s in variants
                    for on in (False, True)]
    if "shared_constant" in features:  # a shared constant's streams under a small cache too
        variants.append((variants[0][0] + "-stream-cache4k", dict(variants[0][1], MAX_CACHE_SIZE=4096)))
    if extra is not None and not any(s == extra[1] for _, s in variants):
        variants.append(extra)
    return [(n.strip("-") or "default", s) for n, s in variants]


def excluded(patterns, family, target, variant, features=()):
    """Whether a compile of `family` on `target` in `variant` of a model drawn with `features`
    (its forms, and the types or kinds it holds) matches one of `patterns`
    ("family/target/variant[/feature]", each part an fnmatch pattern, missing parts "*"; a
    feature part matches when one of the features does)."""
    import fnmatch
    for pattern in patterns:
        parts = (pattern.split("/") + ["*", "*"])[:3]
        feature = pattern.split("/")[3] if pattern.count("/") >= 3 else None
        if all(fnmatch.fnmatchcase(v, p) for v, p in zip((family, target or "torch", variant), parts)) and \
                (feature is None or any(fnmatch.fnmatchcase(f, feature) for f in features)):
            return True
    return False


def npuc_arguments(case, order, target, settings_file, image=None):
    """npuc's arguments for the case's model in `order` on `target` (None: the torch path),
    writing `image` (by default the target's own form)."""
    model = case["model"] % order if "%s" in case["model"] else case["model"]
    args = ["--model", model]
    for name, shape in case["inputs"]:
        args += ["--input", "%s=%s" % (name, ",".join(str(d) for d in shape))]
    if target is not None:
        args += [a for name in case["outputs"] for a in ("--output", name)] + ["--target", target]
    args += ["--settings", settings_file, "-o", image or image_name(target, {}), "--quiet"]
    return args


# ---- the compile worker: npuc in this process, then the emulator ------------------------------

def classify_compile(status, text):
    """(class, detail) of a compile that returned `status` writing `text`, or None when it compiled."""
    lines = text.splitlines()
    bugs = [line for line in lines if line.startswith("[BUG] ")]
    if bugs:
        return "bug", bugs[0]
    if status == 0:
        return None
    errors = [line for line in lines if line.startswith("[ERROR] ")]
    # one refusal: its "[ERROR] " line, or the lines of the pass that refuses node types,
    # one per type; anything else (a traceback, no "[ERROR] " line) is the compiler's fault
    if errors and "Traceback" not in text:
        return "refused", errors[0] + (" (+%d lines)" % (len(errors) - 1) if len(errors) > 1 else "")
    return "bug", "status %s with %d [ERROR] lines: %s" % (status, len(errors), " | ".join(lines[-3:])[:400])


def tolerance_for(tolerance, target, settings=None, kinds=()):
    """The (relative, absolute) tolerance of a compile on `target`: a family's pair, or its
    table by target ("default" for the targets it does not name). No setting chooses it:
    what a fitted series on the first generation's NPU may add further on is each element's
    fit bound (fit_bounds), for the fits the image runs (image_series)."""
    if isinstance(tolerance, dict):
        return tuple(tolerance.get(target or "torch", tolerance["default"]))
    return tuple(tolerance)


def fit_variant(target, settings):
    """Which table of fits a compile's series come from, as the framework's bounds name
    them: "nre" or "mpw" on d100 by its NRE setting, "" elsewhere (no series). Which of the
    table's fits an image runs its commands say (image_series): the MPW library runs its Exp
    and Selu as series whatever ACT_FUNC_USE_NPU says, and an operator may compute a fitted
    type on the MCU under it."""
    if target != "d100":
        return ""
    return "nre" if (settings or {}).get("NRE", True) is not False else "mpw"


def _squared_fit_errors(fits, record):
    """(segment bounds, relative bounds) of a record of a root, as its commands give the
    function (the fit, then its squarings: `fit_series_tables.npu_value`) over every finite
    fp16 input, each in the segment of the fit its input falls in: |value - f| / max(|f|,
    floor), and |value - f| / |f| where f is a normal fp16 number (below, fp16's own result
    is 0 or a subnormal, which the image gives within 2^-24)."""
    name = fits.ROOT_OF.get(record["name"], record["name"])
    x = fits.FP16[np.isfinite(fits.FP16)]
    with np.errstate(all="ignore"):
        want = fits.FUNCTIONS[name](x)
    kept = np.isfinite(want) & (np.abs(want) <= 65504)
    x, want = x[kept], want[kept]
    got = fits.npu_value(record, x).astype(np.float64)
    _, segment = fits.npu_fit(record, x)
    error = np.abs(got - want)
    floored = error / np.maximum(np.abs(want), fits.floor_of(name))
    normal = np.abs(want) >= 2.0 ** -14
    relative = np.where(normal, error / np.where(normal, np.abs(want), 1.0), 0.0)
    bounds = [float(floored[segment == k].max()) if (segment == k).any() else 0.0 for k in range(3)]
    return bounds, [float(relative[segment == k].max()) if (segment == k).any() else 0.0 for k in range(3)]


def fit_tables():
    """{variant: {"fits": {fit name: (span, segment bounds, floor, relative bounds)}, "kinds":
    graph types}} of the first generation's fitted series, each segment's bound its measured
    largest error |fit - f| / max(|f|, floor) over every fp16 input, and its largest error
    relative to |f| itself (tools/fit_series_tables.py); a record of a root (the exponential's,
    squared twice) measured as its commands give the function (_squared_fit_errors); the
    logarithm's segments take its fits below and above its span too, and no relative bound
    (the image adds three fits)."""
    import fit_series_tables as fits
    from differential_reference import FITTED
    tables = fits.tables()
    out = {}
    for variant in ("nre", "mpw"):
        table = {}
        for record in tables[variant]:
            if record["name"] not in FITTED.values():
                continue
            if record.get("squarings"):
                bounds, relative = _squared_fit_errors(fits, record)
            else:
                bounds = [b or 0.0 for b in fits.segment_errors(record)]
                relative = [b or 0.0 for b in fits.segment_relative_errors(record)]
            if record["name"] == "Log":
                below, above = [max(b or 0.0 for b in fits.segment_errors(r)) for r in tables["both"]]
                bounds = [max(bounds[0], below), bounds[1], max(bounds[2], above)]
                relative = None
            table[record["name"]] = ([float(v) for v in record["span"]], bounds, fits.floor_of(record["name"]),
                                     relative)
        out[variant] = {"fits": table, "kinds": sorted(FITTED)}
    return out


_FIT_SPANS = {}


def _fit_spans(variant):
    """{the fp16 patterns of a fit's four breakpoints: [fit names]} of the variant's table."""
    if variant not in _FIT_SPANS:
        sys.path.insert(0, HERE) if HERE not in sys.path else None
        import fit_series_tables as fits
        spans = {}
        for record in fits.tables()[variant]:
            with np.errstate(over="ignore"):  # (a whole-range fit's breakpoints lie past fp16's largest)
                key = tuple(int(v) for v in np.asarray(record["span"], np.float32).astype(np.float16).view(np.uint16))
            spans.setdefault(key, []).append(record["name"])
        _FIT_SPANS[variant] = spans
    return _FIT_SPANS[variant]


def image_series(commands, variant):
    """The names of the fits a d100 image's commands run as series (its MACLAURIN commands,
    each known by its breakpoints among the variant's table; one the table does not hold
    is named by its breakpoints)."""
    if not variant:
        return set()
    spans, names = _fit_spans(variant), set()
    for c in commands:
        if c["kind"] == "MACLAURIN":
            key = tuple(int(v) for v in c["fields"]["para"]["span"])
            names.update(spans.get(key, ["span %s" % (key,)]))
    return names


def allowed(want, tolerance, bound=None, fit=None):
    """How far each element may lie from the reference: the absolute part plus the
    relative part of the element's own magnitude (never of another element's), or what the
    fitted series on its way carry to it (`fit`, each fit's error held to the tolerance: a
    fitted node's own error lies within the tolerance, not beside it), the larger, plus the
    bound the sums of large terms on its way give it (`bound`)."""
    rtol, atol = tolerance
    out = atol + rtol * np.abs(want)
    if fit is not None:
        out = np.maximum(out, np.asarray(fit, np.float32).reshape(np.shape(want)))
    return out if bound is None else out + np.asarray(bound, np.float32).reshape(np.shape(want))


def _reference(want):
    # the NPU holds fp16 values: the reference, rounded so (beyond fp16's range an
    # infinity of the same sign)
    with np.errstate(over="ignore"):
        return np.asarray(want, np.float32).astype(np.float16).astype(np.float32)


def _differences(got, want, tolerance, bound=None, fit=None):
    """Each element's distance from the reference in units of what it is allowed (0 where
    both are the same value or the same infinity, infinite where one is NaN or an
    infinity and the other not)."""
    with np.errstate(invalid="ignore", over="ignore"):
        same = (got == want) | (np.isnan(got) & np.isnan(want))
        ratio = np.abs(got - want) / allowed(np.where(np.isfinite(want), want, 0), tolerance, bound, fit)
    ratio = np.where(same, 0.0, ratio)
    return np.where(np.isnan(ratio), np.inf, ratio)


def compare(outputs, wants, tolerance, report=None, rounded=None, bounds=None, either=True, fits=None):
    """(class, detail) of the emulator's `outputs` beside the framework's `wants` (in
    order), element by element: equal where every element lies within its own tolerance
    of the reference, and the bound of its arithmetic (`bounds`, one array per output,
    where given). The reference is `rounded`, the framework's outputs with every step
    rounded to fp16 as the device stores it, where given; with `either` an element may
    also match the framework's own result (rounded once, at the end), which is what a step
    the device runs in one command, without storing in between (a log of a softmax),
    computes (the PyTorch reference, rounded at every function, stands alone).
    `fits`, one array per output where given, is what the fitted series the image runs carry
    to each element (allowed). An output of no element compares nothing: never equal. An
    output of the framework's integers (a want of an integer type) is exact: equal where
    every element is the same number, none rounded to fp16 nor held as an infinity.
    An element whose bound passes its tolerance (past_reach) is not compared: an image equal
    on the rest is a gap, its detail PAST_REACH.
    `report`, a dict, gets "use": the largest distance in units of the tolerance, and "past":
    [the elements past their bound's reach, the elements compared and not]."""
    if len(outputs) != len(wants):
        return "wrong", "%d outputs, the framework gives %d" % (len(outputs), len(wants))
    use, elements, beyond = 0.0, 0, [0, None]
    for k, ((name, got), want) in enumerate(zip(outputs.items(), wants)):
        got = np.asarray(got, np.float32)
        if got.size != want.size:
            return "wrong", "%s has shape %s, the framework's %s" % (name, list(got.shape), list(want.shape))
        if want.size == 0:
            return "wrong", "%s has no element: nothing of it is compared" % name
        bound = None if bounds is None else bounds[k]
        fit = None if fits is None else fits[k]
        if np.issubdtype(want.dtype, np.integer) or want.dtype == np.bool_:
            # the framework's integers and bools are exact, past fp16's whole numbers and its range too:
            # an image's element is equal where it is the same number
            want, got = want.astype(np.float64), got.reshape(want.shape).astype(np.float64)
            ratio = np.where(got == want, 0.0, np.inf)
        else:
            got, want = got.reshape(want.shape), _reference(want)
            if rounded is None or either:
                ratio = _differences(got, want, tolerance, bound, fit)
            if rounded is not None:
                step_by_step = _reference(np.asarray(rounded[k]).reshape(want.shape))
                ratio = _differences(got, step_by_step, tolerance, bound, fit) if not either else \
                    np.minimum(_differences(got, step_by_step, tolerance, bound, fit), ratio)
                want = step_by_step
            past = past_reach(want, tolerance, bound, fit)
            if past.any():  # (no compare can tell a fault there from the arithmetic it may do)
                ratio = np.where(past, 0.0, ratio)
                beyond[0] += int(past.sum())
                if beyond[1] is None:
                    at = np.unravel_index(np.argmax(np.where(past, _reach_bound(want, bound, fit), 0)), want.shape)
                    beyond[1] = "%s at %s: a bound of %.4g on a value of %.4g" % (
                        name, [int(i) for i in at], float(_reach_bound(want, bound, fit)[at]), float(want[at]))
        elements += want.size
        use = max(use, float(ratio.max()) if ratio.size else 0.0)
        if report is not None:
            report["use"], report["past"] = use, [beyond[0], elements]
        if (ratio > 1).any():
            k = np.unravel_index(np.argmax(ratio), want.shape)
            return "wrong", "%s: %d of %d values differ, the farthest at %s %r for %r" % (
                name, int((ratio > 1).sum()), want.size, [int(i) for i in k], float(got[k]), float(want[k]))
    if beyond[0]:
        return "gap", "%s %d of %d, the largest %s" % (PAST_REACH, beyond[0], elements, beyond[1])
    return "equal", ""


# A gap of the check's own: elements whose bound passes what they are allowed.
PAST_REACH = "elements past their bound's reach:"


def _reach_bound(want, bound, fit):
    """Each element's bound beyond its own rounding: the sums' and the fits' together."""
    total = np.zeros(np.shape(want), np.float32)
    for part in (bound, fit):
        if part is not None:
            total = total + np.asarray(part, np.float32).reshape(np.shape(want))
    return total


def past_reach(want, tolerance, bound=None, fit=None):
    """The elements whose bound (the sums' and the fits' together) passes the family's
    tolerance at the element: an image may be as far off as it is allowed there and more,
    so that no compare can tell a halved or a doubled value from an honest one. They are
    not compared; an image compared on the rest alone is a gap (drawn again)."""
    rtol, atol = tolerance
    with np.errstate(invalid="ignore", over="ignore"):
        finite = np.isfinite(want)
        limit = atol + rtol * np.abs(np.where(finite, want, 0))
        return finite & ~(_reach_bound(want, bound, fit) <= limit)


def shift(before, after, wants, tolerance, bounds=None, fits=None):
    """The farthest any output element moved from `before` to `after`, in units of what the
    check cannot tell from the image's own arithmetic: the family's absolute floor (no
    smaller move can be found, whatever its factor), or one fp16 step at its magnitude, or
    what the fits on its way carry to it, the largest, plus its bound of the sums (an
    infinity or NaN where one appeared)."""
    far = 0.0
    for k, ((_, a), (_, b), want) in enumerate(zip(before.items(), after.items(), wants)):
        a = np.asarray(a, np.float32).reshape(want.shape)
        b = np.asarray(b, np.float32).reshape(want.shape)
        same = (a == b) | (np.isnan(a) & np.isnan(b))
        step = np.spacing(np.abs(_reference(np.where(np.isfinite(want), want, 0))).astype(np.float16)).astype(np.float32)
        floor = np.maximum(step, np.float32(tolerance[1]))
        if fits is not None:
            floor = np.maximum(floor, np.asarray(fits[k], np.float32).reshape(want.shape))
        noise = floor + (0 if bounds is None else np.asarray(bounds[k], np.float32).reshape(want.shape))
        with np.errstate(invalid="ignore", over="ignore"):
            d = np.where(same, 0.0, np.abs(a - b) / noise)
        d = np.where(np.isnan(d), np.inf, d)
        far = max(far, float(d.max()) if d.size else 0.0)
    return far


def by_output(outputs, wants):
    """The image's outputs, one entry per want: a binary's flat outputs (each behind the
    one before) cut into the wants' sizes."""
    if list(outputs) == [0] and len(wants) > 1:
        flat, parts = np.asarray(outputs[0]).ravel(), {}
        if flat.size == sum(w.size for w in wants):
            for k, at in enumerate(np.cumsum([0] + [w.size for w in wants])[:-1]):
                parts[k] = flat[at:at + wants[k].size]
            return parts
    return outputs


def run_image(target, image, inputs):
    sys.path.insert(0, HERE) if HERE not in sys.path else None
    if target == "d100":
        from emulator.d100 import run
    else:
        from emulator import run
    return run(image, inputs, limit=COMMAND_LIMIT)


def rounded_references(directory, count):
    """The framework's outputs computed rounding every step as the device does
    (round<k>.npy), or None where the generator wrote none."""
    files = [os.path.join(directory, "round%d.npy" % k) for k in range(count)]
    return [np.load(f) for f in files] if all(os.path.exists(f) for f in files) else None


def arithmetic_bounds(directory, count, variant=""):
    """Each output's bound of the sums of large terms on its way (bound<k>.npy), or None
    where the generator wrote none (nothing on the model's way to move). (`variant` names a
    table of fits whose bound a folder of an older layout holds beside the sums',
    bound-<variant><k>.npy; fit_bounds reads the fits' own.)"""
    for name in ([variant] if variant else []) + [""]:
        files = [os.path.join(directory, "bound%s%d.npy" % ("-" + name if name else "", k)) for k in range(count)]
        if all(os.path.exists(f) for f in files):
            return [np.load(f) for f in files]
    return None


def fit_bounds(directory, count, variant, names):
    """What the fits `names` of `variant`'s table, the series the image runs, carry to each
    output (the sum of their bound-<variant>-<fit><k>.npy), or None where none reaches one."""
    total = None
    for name in sorted(names):
        files = [os.path.join(directory, "bound-%s-%s%d.npy" % (variant, name, k)) for k in range(count)]
        if all(os.path.exists(f) for f in files):
            parts = [np.load(f) for f in files]
            total = parts if total is None else [t + p for t, p in zip(total, parts)]
    return total


INPUT_ORDER = "[INFO] the image takes its inputs in this order: "


def image_input_order(text):
    """The input names npuc says the image takes in order, or None where it says nothing
    (an image of one input, the first generation's C form, which names its members)."""
    for line in text.splitlines():
        if line.startswith(INPUT_ORDER):
            return [n.strip() for n in line[len(INPUT_ORDER):].split(",")]
    return None


C_CHECK = ("cc", "-std=c99", "-Wall", "-Werror", "-fsyntax-only")


def c_form_fault(source):
    """None when the C form at `source` compiles as C (C_CHECK), else the compiler's first
    error: a C file that does not compile is a wrong image, whatever its data hold."""
    done = subprocess.run(list(C_CHECK) + [os.path.basename(source)], cwd=os.path.dirname(source) or ".",
                          capture_output=True, text=True)
    if done.returncode == 0:
        return None
    errors = [line for line in done.stderr.splitlines() if "error" in line] or done.stderr.splitlines() or ["?"]
    return "the C form does not compile (%s): %s" % (" ".join(C_CHECK), errors[0][:300])


def d100_commands(image):
    """The commands of the d100 image (its C form) at `image`, as the emulator reads them."""
    sys.path.insert(0, HERE) if HERE not in sys.path else None
    from emulator import d100
    return d100.image_parts(image)[0]


def run_verdict(target, image, inputs):
    """(outputs, None) of the image's run, or (None, {"class", "detail"}) when the run
    stopped: a gap only where the emulator's list of gaps names what it met, never ended at
    the command limit, and wrong for every other stop (the image's words are at fault)."""
    try:
        return run_image(target, image, inputs), None
    except Exception as e:  # noqa: BLE001 (every stop is a verdict)
        return None, stop_verdict(e)


def stop_verdict(e):
    """{"class", "detail"} of a run the emulator stopped with the exception `e`."""
    sys.path.insert(0, HERE) if HERE not in sys.path else None
    from emulator import GAPS, CommandLimit, ImageFault, Unsupported
    if isinstance(e, Unsupported):
        if e.kind in INTEGER_GAPS:  # no model the check compiles without --scales may hold such a form
            return {"class": "wrong", "detail": "an 8-bit or integer form in an image compiled without --scales: %s"
                    % str(e)[:300]}
        if e.kind in GAPS:
            return {"class": "gap", "detail": str(e)[:300]}
        return {"class": "wrong", "detail": "the emulator stopped: %s" % str(e)[:300]}
    if isinstance(e, CommandLimit):
        return {"class": "never ended", "detail": str(e)[:300]}
    # every other stop is a verdict on the image: its words are wrong
    kind = "image fault" if isinstance(e, ImageFault) else "the emulator raised %s" % type(e).__name__
    return {"class": "wrong", "detail": "%s: %s" % (kind, str(e)[:300])}


# The gaps of the calibrated fixed-point images: the 8-bit MAC forms and an op command's integer
# data, which an image compiled without --scales (every image the check compiles) never holds:
# there an integer format is a wrong word, not a form the emulator leaves unchecked.
INTEGER_GAPS = ("mac-8bit", "op-integer")


# The factors the self-check alters one element by, and what it takes as an altered image
# found wrong: its outputs are wrong, or it computes none (a loop's counter altered so that
# its loop never ends).
FACTORS = (1.1, 2.0, 10.0)


def self_check(job, image, inputs, outputs, wants, tolerance, rounded=None, bounds=None, either=True, fits=None):
    """The equal image run again with one element its computation reads (the first of the
    seed's candidates whose x1.1 moves an output, else whose x10 does) multiplied by each
    of FACTORS, and once
    with one command turned into another kind of its group: [{"alteration", "factor",
    "description", "moved", "class", "use", "shift"}]. "moved" says whether some output
    moved by more than the image's own arithmetic may move it (shift: its bound of the
    arithmetic plus one fp16 step; an element no command reads, or a change rounded away,
    moves none); every moved image must be found wrong at x10, most at x2."""
    from emulator import alter
    found = []

    def verdict_of(runner):
        try:
            after = by_output(runner(inputs), wants)
        except Exception as e:  # noqa: BLE001 (a run the alteration stops is a verdict too)
            v = stop_verdict(e)
            return True, v["class"], v["detail"], None
        if len(after) != len(outputs):
            return True, "wrong", "%d outputs, the image gave %d" % (len(after), len(outputs)), None
        far = shift(outputs, after, wants, tolerance, bounds, fits)
        if far <= 1:  # within the family's floor and what the arithmetic moves it by: no oracle can tell it
            return False, "equal", "", None
        report = {}
        v = compare(after, wants, tolerance, report, rounded=rounded, bounds=bounds, either=either, fits=fits)
        return True, v[0], v[1], (report.get("use", 0.0), far)

    # the element: the first of the seed's candidates whose smallest alteration moves an
    # output (one the computation reads where its output feels it, not one whose change a
    # saturated function or a losing maximum flattens), else the first whose largest does
    chosen, fallback = None, None
    for description, runner in alter.element_alterations(image, job["target"], job.get("seed", 0),
                                                         limit=COMMAND_LIMIT):
        result = verdict_of(lambda x: runner(x, FACTORS[0]))
        if result[0]:
            chosen = (description, runner, {FACTORS[0]: result})
            break
        if fallback is None:
            result = verdict_of(lambda x: runner(x, FACTORS[-1]))
            if result[0]:
                fallback = (description, runner, {FACTORS[0]: None, FACTORS[-1]: result})
    chosen = chosen or fallback
    for factor in FACTORS:
        if chosen is None:
            found.append({"alteration": "weight", "factor": factor, "moved": False, "class": None,
                          "description": "no element of the seed's candidates moved an output"})
            continue
        description, runner, known = chosen
        result = known.get(factor) or verdict_of(lambda x: runner(x, factor))
        found.append({"alteration": "weight", "factor": factor, "moved": result[0], "class": result[1],
                      "detail": result[2], "use": result[3] and result[3][0], "shift": result[3] and result[3][1],
                      "description": "%s x%g" % (description, factor)})
    kind = {"alteration": "kind", "factor": None, "moved": False, "class": None,
            "description": "no alteration moved an output"}
    for description, runner in alter.kind_alterations(image, job["target"], job.get("seed", 0), limit=COMMAND_LIMIT):
        result = verdict_of(runner)
        if result[0]:
            kind = {"alteration": "kind", "factor": None, "moved": True, "class": result[1], "detail": result[2],
                    "description": description}
            break
    found.append(kind)
    return found


# The exceptions of the system around a compile that npuc says as a refusal ("[ERROR] "):
# raised inside the compiler (a table file it cannot read, memory it runs out of, a module it
# cannot import) they are its fault whatever their words; the user's refusal only where the
# file it could not read or write is one the user named (the model, the settings, the image).
SYSTEM_FAILURES = (OSError, MemoryError, ImportError)
NOT_INSTALLED = r"\[ERROR\] (\S+) is not installed"


class _Failures:
    """Records the exceptions npuc turns into its one line while it runs (cli._failure_line
    and cli._error_line), so that a compile tells a refusal of the user's model from a
    failure inside the compiler that npuc says alike."""

    def __init__(self, cli):
        self.cli, self.seen = cli, []

    def __enter__(self):
        self.saved = self.cli._failure_line, self.cli._error_line
        for name, original in zip(("_failure_line", "_error_line"), self.saved):
            setattr(self.cli, name, self._recording(original))
        return self

    def _recording(self, original):
        def line_of(exc):
            line = original(exc)
            self.seen.append((exc, line))
            return line
        return line_of

    def __exit__(self, *exc):
        self.cli._failure_line, self.cli._error_line = self.saved


def internal_failure(seen, case, model, text="", files=()):
    """The detail of a failure inside the compiler that npuc said as a refusal, or None: a
    system failure among `seen` ([(exception, its line)]) but an OSError of a file the user
    named (the model's file, or one of `files`: the settings, the image), whatever its line
    says; or a line of `text` saying a module the compile worker imports is not installed (an
    import failure inside it)."""
    import importlib.util
    import re
    mine = set()
    for name in (model,) + tuple(files):
        mine |= {name, os.path.abspath(name), os.path.basename(name)}
    for exc, line in seen:
        if not isinstance(exc, SYSTEM_FAILURES) or str(exc).startswith("[ERROR] ") or not line.startswith("[ERROR] "):
            continue
        if isinstance(exc, OSError) and {str(f) for f in (exc.filename, exc.filename2) if f is not None} & mine:
            continue
        return "%s inside the compiler, said as a refusal: %s" % (type(exc).__name__, line[:300])
    for line in text.splitlines():
        found = re.match(NOT_INSTALLED, line)
        if found and importlib.util.find_spec(found.group(1)) is not None:
            return "an import failure inside %s, said as a module not installed: %s" % (found.group(1), line[:300])
    return None


class _Clock:
    """Seconds spent in each phase of a piece of work, by name (the profile's figures)."""

    def __init__(self):
        self.laps, self.last = {}, time.perf_counter()

    def lap(self, name):
        now = time.perf_counter()
        self.laps[name] = self.laps.get(name, 0.0) + now - self.last
        self.last = now


def compile_and_run(job):
    """One compile of a case and its run: {"class", "detail", "seconds": {phase: seconds}}."""
    clock = _Clock()
    done = _compile_and_run(job, clock)
    clock.lap("compare")
    done["seconds"] = {k: round(v, 4) for k, v in clock.laps.items()}
    return done


def _compile_and_run(job, clock):
    from npu_compiler import cli
    work = job["work"]
    os.chdir(work)
    image_file = image_name(job["target"], job["settings"])
    with open("settings.yaml", "w") as f:
        json.dump({k: v for k, v in job["settings"].items() if not k.startswith("_")}, f)  # JSON is YAML
    args = npuc_arguments(job["case"], job["order"], job["target"], "settings.yaml", image_file)
    log = os.open("npuc.log", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    saved = os.dup(1), os.dup(2)
    sys.stdout.flush(), sys.stderr.flush()
    os.dup2(log, 1), os.dup2(log, 2)
    # (Python's own streams too, where they are no longer the process's: a caller's capture)
    streams, stream = (sys.stdout, sys.stderr), os.fdopen(os.dup(log), "w", buffering=1)
    sys.stdout = sys.stderr = stream
    status = None
    failures = _Failures(cli)
    clock.lap("compile worker")
    try:
        with failures:
            status = cli.main(args)
    except SystemExit as e:
        status = e.code
    except BaseException as e:  # noqa: BLE001 (an escaped exception is the compiler's fault)
        import traceback
        traceback.print_exc()
        status = "raised %s: %s" % (type(e).__name__, str(e)[:300])
    finally:
        stream.flush()
        sys.stdout, sys.stderr = streams
        stream.close()
        sys.stdout.flush(), sys.stderr.flush()
        os.dup2(saved[0], 1), os.dup2(saved[1], 2)
        os.close(log), os.close(saved[0]), os.close(saved[1])
    clock.lap("npuc")
    text = open("npuc.log", errors="replace").read()
    if isinstance(status, str):
        return {"class": "bug", "detail": status}
    verdict = classify_compile(status, text)
    case = job["case"]
    if verdict is not None and verdict[0] == "refused":
        inside = internal_failure(failures.seen, case, args[args.index("--model") + 1], text,
                                  ("settings.yaml", image_file))
        if inside is not None:
            verdict = ("bug", inside)
    if verdict is not None and verdict[0] == "refused":
        # (the refusal's lines: a torch refusal names its node in a line of its own)
        return {"class": "refused", "detail": verdict[1],
                "refusal": " | ".join(line for line in text.splitlines() if line.startswith("[ERROR] "))[:2000]}
    if verdict is not None:
        return {"class": verdict[0], "detail": verdict[1]}
    image = os.path.join(work, image_file)
    if image.endswith(".c"):
        fault = c_form_fault(image)
        clock.lap("C check")
        if fault is not None:
            return {"class": "wrong", "detail": fault}
    inputs = {name: np.load(os.path.join(case["dir"], "x%d.npy" % k)) for k, (name, _) in enumerate(case["inputs"])}
    for name in job["settings"].get("CHANNEL_LAST_INPUTS", ()):  # such data arrives channels last
        inputs[name] = np.ascontiguousarray(np.moveaxis(inputs[name], 1, -1))
    wants = [np.load(os.path.join(case["dir"], "want%d.npy" % k)) for k in range(len(case["outputs"]))]
    rounded = rounded_references(case["dir"], len(wants))
    bounds = arithmetic_bounds(case["dir"], len(wants))
    fits = None
    clock.lap("compare")
    if job["target"] == "d100":  # the fits whose bounds an element takes: those the image runs
        try:
            commands = d100_commands(image)
        except Exception as e:  # noqa: BLE001 (words that do not decode are the image's fault)
            return stop_verdict(e)
        variant = fit_variant(job["target"], job["settings"])
        fits = fit_bounds(case["dir"], len(wants), variant, image_series(commands, variant))
        clock.lap("decode")
    if image_file.endswith(".bin") or job["target"] is None:
        # a binary image takes its inputs by position, in the order npuc says it takes them
        # (a torch model's C form names them after the trace's values: by position too, in
        # the forward's order)
        order = image_input_order(text)
        order = order if order and all(name in inputs for name in order) else list(inputs)
        inputs = {k: inputs[name] for k, name in enumerate(order)}
    clock.lap("compare")
    outputs, stopped = run_verdict(job["target"], image, inputs)
    clock.lap("emulator")
    if stopped is not None:
        return stopped
    outputs = by_output(outputs, wants)
    tolerance = tolerance_for(case["tolerance"], job["target"], job.get("settings"), case.get("kinds", ()))
    report = {}
    either = job["target"] is not None  # the PyTorch reference stands alone
    verdict = compare(outputs, wants, tolerance, report, rounded, bounds, either, fits)
    done = {"class": verdict[0], "detail": verdict[1], "use": round(report.get("use", 0.0), 4),
            "past": report.get("past", [0, 0])}
    if case.get("sharing"):
        done["weight_bytes"] = differential_sharing.weight_bytes(image)
    if verdict[0] == "equal" and job.get("self_check"):
        clock.lap("compare")
        done["self_check"] = self_check(job, image, inputs, outputs, wants, tolerance, rounded, bounds, either, fits)
        clock.lap("self-check")
    return done


def compile_worker():
    sys.path.insert(0, HERE)
    os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
    answer = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    from npu_compiler import cli  # noqa: F401 (imported once for the worker)
    for line in sys.stdin:
        answer.write(json.dumps(compile_and_run(json.loads(line))) + "\n")
        answer.flush()


# ---- the framework worker: builds the model and computes its outputs --------------------------

def framework_worker(path):
    sys.path.insert(0, HERE)
    answer = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    generator = __import__("differential_tf_cases" if path == "tf" else "differential_torch_cases")
    framework = generator.setup()
    for line in sys.stdin:
        job = json.loads(line)
        if "registry" in job:  # the attribute values the framework's registry defines for the kinds
            answer.write(json.dumps(generator.attribute_values(framework, job["registry"])) + "\n")
            answer.flush()
            continue
        if "readers" in job:  # the kinds of a table that read a constant's values
            answer.write(json.dumps(generator.reader_kinds(framework, job["readers"])) + "\n")
            answer.flush()
            continue
        try:
            made = generator.make(framework, job["family"], job["seed"], job["style"], job["dir"],
                                  focus=job.get("focus"), allowed=job.get("allowed"), fits=job.get("fits"),
                                  plain=job.get("plain", False), per_tap=job.get("per_tap", True),
                                  shrink=job.get("shrink", 0))
        except Exception as e:  # noqa: BLE001 (a model the framework itself refuses: drawn again)
            made = {"error": "%s: %s" % (type(e).__name__, str(e)[:300])}
            if getattr(e, "refused", None):  # (the node its kernels refuse, and their reason)
                made["framework_refused"] = e.refused
        answer.write(json.dumps(made) + "\n")
        answer.flush()


# The thread pools a framework worker is started with again after one died: TensorFlow's
# and the BLAS libraries' pools, each a thread per core by default, reserve their stacks
# up front, which an address-space limit cuts short.
SMALL_POOLS = {"TF_NUM_INTEROP_THREADS": "1", "TF_NUM_INTRAOP_THREADS": "1", "OMP_NUM_THREADS": "1",
               "OPENBLAS_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}


# The checkout whose package (and build) the compile workers import (--compiler); the plan,
# the models and the references are always this checkout's, so a case is the same model on
# either tree.
COMPILER_ROOT = None


class Worker:
    """A worker process answering one JSON line for each JSON line it is sent."""

    def __init__(self, role):
        self.role, self.process, self.small_pools = role, None, False

    def start(self):
        env = dict(os.environ, **SMALL_POOLS) if self.small_pools else dict(os.environ)
        if self.role == "compile" and COMPILER_ROOT:  # the package of another checkout compiles
            env["PYTHONPATH"] = os.pathsep.join([COMPILER_ROOT] + [p for p in [env.get("PYTHONPATH")] if p])
        self.process = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--worker", self.role],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True, env=env)

    def ask(self, job, seconds):
        """The answer, or ("crashed", signal) / ("never ended", seconds) when the worker died or took too long."""
        if self.process is None or self.process.poll() is not None:
            self.start()
        try:
            self.process.stdin.write(json.dumps(job) + "\n")
            self.process.stdin.flush()
        except BrokenPipeError:
            pass
        ready, _, _ = select.select([self.process.stdout], [], [], seconds)
        line = self.process.stdout.readline() if ready else None
        if line:
            return json.loads(line)
        if line is None:
            self.process.kill()
            self.process.wait()
            self.process = None
            return {"class": "never ended", "detail": "no answer within %d s" % seconds}
        status = self.process.wait()
        self.process = None
        return {"class": "crashed", "detail": "signal %d" % -status if status < 0 else "exit status %d" % status}

    def close(self):
        """Tells the worker it has no more jobs (its input ends), without waiting for it."""
        if self.process is not None and self.process.poll() is None and not self.process.stdin.closed:
            self.process.stdin.close()

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.close()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()


class Workers:
    """The run's worker processes, by role ("framework", "compile", and "compile-mpw" for the
    d100 compiles under the MPW library, whose modules read NRE as they load): at most `jobs`
    of each role, started as they are first needed and lent to one job at a time, so that the
    jobs of one case (its models, its compiles, an attributes case's values) run on every idle
    worker rather than one after the other on the worker of its thread."""

    def __init__(self, path, jobs):
        self.path, self.jobs = path, max(1, jobs)
        self.idle, self.started, self.changed = {}, {}, threading.Condition()

    def _borrow(self, role):
        with self.changed:
            while not self.idle.get(role) and self.started.get(role, 0) >= self.jobs:
                self.changed.wait()
            if self.idle.get(role):
                return self.idle[role].pop()
            self.started[role] = self.started.get(role, 0) + 1
            return Worker(self.path if role == "framework" else "compile")

    def _give_back(self, role, worker):
        with self.changed:
            self.idle.setdefault(role, []).append(worker)
            self.changed.notify()

    def ask(self, role, job, seconds):
        """A worker's answer to `job` (Worker.ask); a framework worker that died is started
        again on one-thread pools and asked once more."""
        worker = self._borrow(role)
        try:
            answer = worker.ask(job, seconds)
            if role == "framework" and "class" in answer and not worker.small_pools:
                worker.small_pools = True
                answer = worker.ask(job, seconds)
            return answer
        finally:
            self._give_back(role, worker)

    def stop(self):
        """Ends every worker: each is told at once, then each awaited."""
        with self.changed:
            idle, self.idle = [w for workers in self.idle.values() for w in workers], {}
        for w in idle:
            w.close()
        for w in idle:
            w.stop()


def in_parallel(args, function, items):
    """[function(item) for item in items], run on up to the run's --jobs threads: each job
    borrows its worker from the run's pool (Workers), so the items of one case run on every
    worker that is idle."""
    items = list(items)
    if len(items) < 2 or args.jobs < 2:
        return [function(item) for item in items]
    from concurrent.futures import ThreadPoolExecutor
    with ThreadPoolExecutor(max_workers=min(args.jobs, len(items))) as threads:
        return list(threads.map(function, items))


# ---- the cases ------------------------------------------------------------------------------

def kind_tables(path):
    """{target: the types (TensorFlow) or node kinds (torch, target None) its table lists as
    compiling}, from the README's table of what compiles (tools/what_compiles.py)."""
    import what_compiles
    if path == "torch":
        return {None: what_compiles.torch_kinds()[0]}
    later = what_compiles.tensorflow_types()
    return {"v120": later, "d180": later, "d100": what_compiles.first_generation_types()[0]}


def generator_module(path):
    return __import__("differential_tf_cases" if path == "tf" else "differential_torch_cases")


# The listed kinds a case of the "kinds" family draws at least, each a part of the model: a
# long run compares each kind on as many models as the run has such cases times this over
# the kinds (a part refused or unequal is drawn again alone, see run_case).
KINDS_PER_MODEL = 3


# What a long run gives the families with something to reach beyond their even share (the
# kinds family half the cases, each other family an even share of the rest): the sharing
# family SHARING_PASSES times the cases of its schedule (a case whose compiles leave a pair
# uncompared is drawn again within itself, but a pair refused at a third reader waits for the
# schedule's next pass), the attributes family ATTRIBUTE_PASSES times the cases its models fill
# (differential_attributes.cases_needed; the second
# deal draws each value in another model). The cases come from the kinds family down to
# KIND_MODELS models for each listed kind (KINDS_PER_MODEL to a model) and from each other
# family down to KEPT_CASES; a run too short for the needs keeps the even shares, one too
# short for all of them gives each need alike its part of what is spare.
SHARING_PASSES = 1.5
ATTRIBUTE_PASSES = 2
KIND_MODELS = 30
KEPT_CASES = 40


def family_needs(args, tables, target, others, kinds):
    """{family: the cases of `target` it needs to reach what it draws}: for the sharing
    family's schedule of reader pairs and the attributes family's models of registry values
    (where they are among `others`), and the kinds family's listed kinds (where `kinds`)."""
    needs = {}
    readers = getattr(args, "readers", {}).get(target, [])
    if "sharing" in others and readers:
        needs["sharing"] = int(np.ceil(SHARING_PASSES * len(differential_sharing.schedule(readers, args.seed))))
    registry = getattr(args, "registry", None) or {}
    if "attributes" in others and registry:
        values = ["%s.%s" % (k, v) for k in tables[target] for v in registry.get(k, ())]
        needs["attributes"] = int(np.ceil(ATTRIBUTE_PASSES * differential_attributes.cases_needed(values)))
    if kinds:
        needs["kinds"] = int(np.ceil(KIND_MODELS * len(focus_kinds(args.path, tables, target)) / KINDS_PER_MODEL))
    return needs


def family_weights(n, kinds, others, needs):
    """{family: its share of a target's n cases}: the even shares (the kinds family, where
    it is run beside others, as many as all the others together), and to each family whose
    need (family_needs) is past its even share the cases the others spare: the kinds family
    what is past its need, then each other family alike what is past KEPT_CASES."""
    if not others:
        return {"kinds": float(n)} if kinds else {}
    even = n / (len(others) * (2 if kinds else 1))
    weights = {f: even for f in others}
    if kinds:
        weights["kinds"] = even * len(others)
    short = {f: needs[f] - even for f in others if needs.get(f, 0) > even}
    spare = {f: max(0.0, w - (needs.get("kinds", 0) if f == "kinds" else KEPT_CASES))
             for f, w in weights.items() if f not in short}
    if not short or not sum(spare.values()):
        return weights
    given = min(sum(short.values()), sum(spare.values()))
    for f in short:
        weights[f] += given * short[f] / sum(short.values())
    first = min(given, spare.pop("kinds", 0.0))  # the kinds family spares first
    if kinds:
        weights["kinds"] -= first
    for f in spare:
        weights[f] -= (given - first) * spare[f] / sum(spare.values())
    return weights


def deal(n, weights, order):
    """The family of each of n slots, dealt by `weights` ({family: cases}) so that every
    prefix of the slots holds each family as near its share as a whole count can: slot j
    goes to the family furthest behind its share of the first j + 1 (ties, the shortfall
    rounded so that even shares tie, to the first of `order`)."""
    total = sum(weights[f] for f in order)
    dealt, slots = dict.fromkeys(order, 0), []
    for j in range(n):
        family = max(order, key=lambda f: (round(weights[f] * (j + 1) / total - dealt[f], 9), -order.index(f)))
        dealt[family] += 1
        slots.append(family)
    return slots


def dealt(n, weights, kinds, others):
    """The family of each of a target's n slots: the kinds family's slots dealt against the
    others' together, the others' among them (each deal by `weights`)."""
    if not kinds or not others:
        return deal(n, weights, (["kinds"] if kinds else []) + others)
    sides = deal(n, {"kinds": weights["kinds"], "others": sum(weights[f] for f in others)}, ["kinds", "others"])
    rest = iter(deal(sides.count("others"), weights, others))
    return ["kinds" if side == "kinds" else next(rest) for side in sides]


def plan(args, families, tables):
    """[(index, family, target, model seed, style, focus)] of the run. The cases go round the
    targets; a target's cases are dealt (deal) to the family that draws from its table
    ("kinds"), as many as all its others together, and to the families whose types it
    compiles, each an even share, or as many as it needs where it has more to reach
    (family_needs: the sharing family's reader pairs, the attributes family's values). A kinds
    case's focus is the listed types or kinds it is to draw, so that the run draws each of them
    (KINDS_PER_MODEL to a case in turn round the shuffled list once the run has enough such
    cases for all, more to a case below that); a sharing case draws the next case of its
    schedule, an attributes case its deal of the values. A plan is a function of the seed, the
    case count and the tables alone."""
    generator = generator_module(args.path)
    targets = [None] if args.path == "torch" else (args.target or list(TARGETS))
    fitting = {t: [f for f in families if f != "kinds" and all(k in tables[t] for k in generator.FAMILY_TYPES[f])]
               for t in targets}
    mine = {t: [i for i in range(args.cases) if targets[i % len(targets)] == t] for t in targets}
    cases = []
    for target in targets:
        kinds = "kinds" in families
        others = fitting[target] or ([] if kinds else [f for f in families if f != "kinds"])
        weights = family_weights(len(mine[target]), kinds, others, family_needs(args, tables, target, others, kinds))
        slots = list(zip(mine[target], dealt(len(mine[target]), weights, kinds, others)))
        listed = focus_kinds(args.path, tables, target)
        np.random.RandomState(args.seed).shuffle(listed)
        drawers = [i for i, f in slots if f == "kinds"]
        shared = 0  # the sharing cases of the target so far: each draws its pair of the run's permutation
        valued = attribute_focus(args, target, [j for j, (i, f) in enumerate(slots) if f == "attributes"])
        for j, (i, family) in enumerate(slots):
            seed = (args.seed * 1_000_003 + i * 7919) % (1 << 31)
            style = ("v1", "tf2")[(j // 2) % 2] if args.path == "tf" else "trace"
            focus = []
            if family == "kinds":
                q = drawers.index(i)
                if len(drawers) * KINDS_PER_MODEL >= len(listed):  # KINDS_PER_MODEL in turn, round the list
                    focus = list(dict.fromkeys(listed[(q * KINDS_PER_MODEL + k) % len(listed)]
                                               for k in range(KINDS_PER_MODEL)))
                else:
                    focus = listed[q::len(drawers)]
            if family == "sharing":
                focus = differential_sharing.focus_of(getattr(args, "readers", {}).get(target, []), shared,
                                                      args.seed)
                shared += 1
            if family == "attributes":
                focus = valued.get(j, [])
            cases.append((i, family, target, seed, style, focus))
    return sorted(cases)


class KindTally:
    """The distinct models on which each listed kind of each target compared equal so far,
    and how often each was drawn, over the cases of a run as they end: a case of the kinds
    family draws, in place of its planned focus, the kinds with the fewest models (a kind
    drawn often without compiling equal counts a tenth of a model for each draw, so that it
    cannot take every draw), ties broken in the order its seed shuffles the kinds. So a kind
    its target often refuses in other forms is drawn more often, and every kind reaches as
    many models as the run allows; the first cases still draw each kind once. A case's
    focus then depends on which cases ended before it began (with more than one worker); its
    model is its seed's for that focus, and its reproducer names both."""

    DRAWN_WEIGHT = 0.1

    def __init__(self, seed):
        self.seed, self.lock, self.compared, self.drawn = seed, threading.Lock(), {}, {}

    def refocus(self, entry, kinds):
        """`entry` of the plan with its focus chosen among `kinds` (as many as it planned)."""
        i, family, target, seed, style, focus = entry
        if family != "kinds" or not focus or not kinds:
            return entry
        order = {k: n for n, k in enumerate(np.random.RandomState((self.seed * 7919 + i) % (1 << 31))
                                             .permutation(len(kinds)))}
        with self.lock:
            compared, drawn = self.compared.setdefault(target, {}), self.drawn.setdefault(target, {})
            score = {k: len(compared.get(k, ())) + self.DRAWN_WEIGHT * drawn.get(k, 0) for k in kinds}
            chosen = sorted(kinds, key=lambda k: (score[k], order[kinds.index(k)]))[:len(focus)]
            for k in chosen:
                drawn[k] = drawn.get(k, 0) + 1
        return (i, family, target, seed, style, chosen)

    def record(self, done):
        """Counts the models of the case `done` that compared equal, for each kind they hold."""
        with self.lock:
            compared = self.compared.setdefault(done["target"], {})
            for c in done["results"]:
                if c["class"] == "equal":
                    for k in c.get("kinds", ()):
                        compared.setdefault(k, set()).add((done["index"], c.get("part")))


def drawerless(path, tables):
    """{target: the kinds its table lists that no drawer of the path draws}, where there are
    any: a kind the compiler's table gains without a drawer of its own would go undrawn
    without a word, so the run refuses to start."""
    generator = generator_module(path)
    skipped = set(generator.IMPLICIT_KINDS) | set(getattr(generator, "UNWRITABLE_KINDS", ()))
    found = {t: [k for k in kinds if k not in generator.KIND_DRAWERS and k not in skipped]
             for t, kinds in tables.items()}
    return {t: kinds for t, kinds in found.items() if kinds}


def focus_kinds(path, tables, target):
    """The listed kinds of `target` a kinds case draws as its focus (those with a drawer)."""
    generator = generator_module(path)
    return [k for k in tables[target] if k in generator.KIND_DRAWERS and k not in generator.IMPLICIT_KINDS]


REDRAWS = 3  # draws of a case's model until its reference compares something
# Draws of a case until it is compared or refused, where every draw before was a gap for
# elements past their bound's reach alone (run_case). An element's bound grows with the
# magnitudes of the terms on its way (a batch norm's terms, u x s x their sum; a product's,
# with the root of their squares), its tolerance keeps an absolute floor: where terms
# cancel to a small value the bound passes it, at any plane or channel count (a 1x1
# convolution of 6 channels behind fp16 batch norms of scales up to 3.5 was past reach in
# every plain draw). So the draws after the first draw the case's own model (its seed,
# focus and forms) with its values shrunk by one more step each (SHRINK_STEPS: inputs and
# weights toward 0, a batch norm's scales and variances toward 1), and the rest, in plain
# forms from further seeds, shrunk alike at the last step.
PAST_REACH_DRAWS = 8
SHRINK_STEPS = 4


def draw_of(seed, draw, plain=False):
    """(seed, plain, shrink) of a case's draw `draw` (run_case) from its entry's `seed` and
    forms (`plain`, a recorded plain draw run again)."""
    if draw <= SHRINK_STEPS:
        return seed, plain, draw
    return (seed + 7919 * 104729 * draw) % (1 << 31), True, SHRINK_STEPS


def attribute_focus(args, target, slots):
    """{slot: the registry values its case of the "attributes" family draws}: the target's
    values (registry_values of its listed kinds) in the models differential_attributes.groups
    makes of them, shuffled by the seed, dealt round the family's cases (all of them to a
    run of one such case; with more cases than models, the deal goes round again, so no case
    is left with nothing to draw)."""
    registry = getattr(args, "registry", None) or {}
    if not slots or not registry:
        return {}
    values = ["%s.%s" % (k, v) for k in args.tables[target] for v in registry.get(k, ())]
    groups = differential_attributes.groups(values)
    if not groups:
        return {}
    np.random.RandomState(args.seed).shuffle(groups)
    return {j: [v for g in (groups[q::len(slots)] or [groups[q % len(groups)]]) for v in g]
            for q, j in enumerate(slots)}


def _verdicts(results):
    """The attribute values the compiles `results` gave a verdict on (attribute_lines)."""
    return {a for c in results if c["class"] == "equal" for a in c.get("attributes", ())} | \
        {a for c in results for a in refused_values(c)}


def _attributes_alone(args, workers, target, seed, style, directory, focus, results, aside=None, refused=None):
    """The compiles of each value of an "attributes" case's focus that its model's compiles
    gave no verdict on (a refusal at another value's node says nothing of it), drawn alone
    (PART_TRIES draws, the later ones in plain forms; a value that was alone in its model
    already is drawn again in plain forms alone); the values run side by side, each a job of
    its own on the run's workers. A value whose draw the framework's kernels refused at its
    node is recorded in `refused` ({value: "node N: reason"}, framework_refused)."""
    known = _verdicts(results)
    first = 1 if len(focus) == 1 else 0  # (a value alone: its model was the first draw)

    def alone(item):
        k, value = item
        mine = []
        draws = PartDraws(first)
        for t in draws:
            part_seed = (seed + 1 + k + 7919 * t) % (1 << 31)
            part = _make(args, workers, "attributes", target, part_seed, style,
                         os.path.join(directory, "a%d-%d" % (k, t)), [value], plain=t > 0, shrink=draws.shrink)
            if "class" in part:
                if refused is not None:
                    refused.update(part.get("framework_refused", {}))
                continue
            drawn = _compile_all(args, workers, "attributes", target, part_seed, part, "a%d-%d" % (k, t))
            if draws.set_aside(drawn, aside if aside is not None else [0, 0], t):
                continue
            mine += drawn
            if value in _verdicts(drawn):
                break
        return mine

    found = in_parallel(args, alone, [(k, v) for k, v in enumerate(focus) if v not in known])
    return [r for mine in found for r in mine]


def uncomparable(directory, count):
    """Why the framework's outputs in `directory` compare nothing (an output of no element,
    or one NaN or infinite in every element), or None."""
    for k in range(count):
        want = np.load(os.path.join(directory, "want%d.npy" % k))
        if want.size == 0:
            return "output %d has no element" % k
        if not np.isfinite(want).any():
            return "output %d is NaN or infinite in every element" % k
    return None


def _make(args, workers, family, target, seed, style, directory, focus, plain=False, shrink=0):
    """The framework worker's model of the case in `directory` (`plain`: in the forms every
    target compiles most; `shrink`: its values shrunk by that many steps): its description,
    or {"class", "detail"} of a model left out, saying why."""
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    job = {"family": family, "seed": seed, "style": style, "dir": directory, "focus": focus,
           "allowed": args.tables[target], "fits": args.fits if target == "d100" else None, "plain": plain,
           "shrink": shrink,
           # (the first generation stores a sum of products' partial sums tap by tap)
           "per_tap": target == "d100"}
    seconds = {}
    for draw in range(REDRAWS):
        asked = time.perf_counter()
        made = workers.ask("framework", job, 600)  # (a worker that died is asked again, on small pools)
        _add_seconds(seconds, made.pop("seconds", {}) if isinstance(made, dict) else {}, time.perf_counter() - asked,
                     "framework worker")
        if "class" in made or "error" in made or not uncomparable(directory, len(made["outputs"])):
            break
        # a reference that compares nothing (an output of no element, NaN or an infinity in
        # every element) is drawn again from the next seed
        made = {"error": "every draw's reference compares nothing: %s" % uncomparable(directory, len(made["outputs"]))}
        shutil.rmtree(directory, ignore_errors=True)
        os.makedirs(directory)
        job = dict(job, seed=(seed + 104729 * (draw + 1)) % (1 << 31))
    if "class" in made or "error" in made:  # the framework could not build it: left out, saying why
        detail = ("the framework's worker %s (%s), also on one-thread pools" % (made["class"], made["detail"])
                  if "class" in made else "the framework refused the model: %s" % made["error"])
        return {"class": "left out", "detail": detail, "seconds": seconds,
                "framework_refused": framework_refused(made.get("framework_refused"), focus)}
    model = "model-%s.pb" if args.path == "tf" else "model.pt"
    return dict(made, dir=directory, model=os.path.join(directory, model), seed=job["seed"], seconds=seconds)


def framework_refused(refused, focus):
    """{value: "node N: reason"} of the values of `focus` a node the framework's kernels
    refused to run holds (`refused`, the framework worker's record: the node, the values it
    holds, the framework's reason), or {}: a value no compile can be compared on, since no
    reference exists, named apart from those never compared."""
    if not refused:
        return {}
    why = "node %s: %s" % (refused["node"], refused["reason"])
    return {v: why for v in refused["values"] if v in (focus or ())}


def _add_seconds(into, phases, wall, rest):
    """Adds a worker's `phases` ({name: seconds}) and, as `rest`, what of the `wall` seconds its
    answer took they do not account for (the worker's start, its pipes, what it does not time)."""
    for name, value in phases.items():
        into[name] = into.get(name, 0.0) + value
    into[rest] = into.get(rest, 0.0) + max(0.0, wall - sum(phases.values()))


def _compile_all(args, workers, family, target, seed, case, part=None):
    """The results of every compile of `case` (each order, each setting), excluded ones left
    out, the compiles run side by side on the idle compile workers."""
    jobs = []
    for order in case.get("variants", [""]):
        for name, settings in settings_variants(args.path, target, case["features"],
                                                extra_settings(target, seed, case)):
            variant = "-".join(v for v in (part, order, name) if v)
            if excluded(args.exclude, family, target, variant, list(case["features"]) + list(case.get("kinds", []))):
                continue
            work = os.path.join(case["dir"], variant)
            os.makedirs(work)
            jobs.append((variant, order, settings, work))

    def compiled(job):
        variant, order, settings, work = job
        # the MPW library's compiles in a worker of their own: a module reads NRE when it loads
        role = "compile-mpw" if target == "d100" and settings.get("NRE", True) is False else "compile"
        asked = time.perf_counter()
        result = workers.ask(role, {"case": case, "order": order, "target": target, "settings": settings,
                                    "work": work, "seed": seed, "self_check": args.self_check},
                             COMPILE_SECONDS * (4 if args.self_check else 1))
        phases = {}
        _add_seconds(phases, result.get("seconds", {}), time.perf_counter() - asked, "compile worker")
        result["seconds"] = phases
        return dict(result, variant=variant, order=order, settings=settings, kinds=case.get("kinds", []),
                    sharing=case.get("sharing"), attributes=case.get("attributes", []),
                    attribute_nodes=case.get("attribute_nodes", {}),
                    features=case["features"], part=part, dir=case["dir"], case=case)

    return in_parallel(args, compiled, jobs)


PART_TRIES = 3  # draws of a kind's part alone until one compiles, the later ones in plain forms


class PartDraws:
    """The draws t of a part drawn alone (a kind's, a value's, a sharing case's again):
    PART_TRIES from `first`, and one more for each draw set aside past its bound's reach
    (again), up to PAST_REACH_DRAWS in all, as a case is drawn again, each such draw again
    with its values shrunk one step more (shrink, up to SHRINK_STEPS); the last of those is
    kept whatever it is (last)."""

    def __init__(self, first=0):
        self.first, self.end, self.shrink = first, PART_TRIES, 0

    def __iter__(self):
        t = self.first
        while t < self.end:
            yield t
            t += 1

    def again(self):
        self.end = min(self.end + 1, PAST_REACH_DRAWS)

    def last(self, t):
        return t == PAST_REACH_DRAWS - 1

    def set_aside(self, drawn, aside, t):
        """set_aside of the draw t's compiles `drawn`, one draw more where they are."""
        if set_aside(drawn, aside, self.last(t)):
            self.again()
            self.shrink = min(self.shrink + 1, SHRINK_STEPS)
            return True
        return False


def run_case(args, workers, entry, directory=None, plain=False):
    """The case's class, its compiles' results and where its files lie. A case of several
    focus kinds whose model no compile compared equal (refused, or excluded, or wrong) is
    drawn again one kind to a model, so that each kind is compared where the rest of its
    model compiles. An attributes case of several models' values runs each model as a job of
    its own (_attributes_by_model). A case that is a gap for elements past their bound's
    reach alone (past_reach) is drawn again shrunk (draw_of, PAST_REACH_DRAWS in all); its
    "past" counts the elements past their reach of every draw, of the elements compared, its
    "draw" the draw it ended at. `plain`: the entry is a recorded draw in plain forms."""
    i, family, target, seed, style, focus = entry
    directory = directory or os.path.join(args.out, "cases", "c%05d" % i)
    base = {"index": i, "family": family, "target": target, "seed": seed, "style": style, "dir": directory,
            "focus": focus, "entry": [family, target, seed, style, focus] + ([True] if plain else [])}
    started = time.perf_counter()
    if family == "attributes" and len(differential_attributes.groups(focus)) > 1:
        return _attributes_by_model(args, workers, entry, base, started)
    past = [0, 0]
    for draw in range(PAST_REACH_DRAWS):
        seed_of_draw, plain_draw, shrink = draw_of(seed, draw, plain)
        done = _drawn_case(args, workers, (i, family, target, seed_of_draw, style, focus), dict(base), started,
                           plain=plain_draw, shrink=shrink)
        for r in done["results"]:
            past = [a + b for a, b in zip(past, r.get("past", [0, 0]))]
        past = [a + b for a, b in zip(past, done.pop("past_aside", [0, 0]))]
        if not only_past_reach(done):
            break
    done["past"], done["draw"] = past, draw
    return done


def only_past_reach(done):
    """Whether a case is a gap for elements past their bound's reach alone (no other gap)."""
    gaps = [r for r in done.get("results", ()) if r["class"] == "gap"]
    return done["class"] == "gap" and all(r["detail"].startswith(PAST_REACH) for r in gaps)


def set_aside(drawn, aside, last):
    """Whether the compiles `drawn` of one of a case's parts (a kind's or a value's model
    drawn alone) are a gap for elements past their bound's reach alone and are set aside to
    be drawn again, as a case is (run_case): their gravest class, gap, would be the case's
    though a later draw compared the part. Their elements past reach and compared are added
    to `aside`, so the run's count of such elements holds every draw; the `last` draw is kept."""
    if last or not drawn or not only_past_reach({"class": min((r["class"] for r in drawn), key=GRAVITY.index),
                                                 "results": drawn}):
        return False
    for r in drawn:
        aside[:] = [a + b for a, b in zip(aside, r.get("past", [0, 0]))]
    return True


def _drawn_case(args, workers, entry, base, started, plain=False, shrink=0):
    """run_case of one draw of the case's model (`plain`: in the forms every target compiles
    most; `shrink`: its values shrunk, as a draw again after one past its bound's reach is)."""
    i, family, target, seed, style, focus = entry
    directory = base["dir"]
    base["seed"] = seed
    case = _make(args, workers, family, target, seed, style, directory, focus, plain=plain, shrink=shrink)
    makes = [case]  # (each model's framework seconds, for the profile)
    refused = dict(case.get("framework_refused", {}))  # (values the framework's kernels refused at their node)
    if "class" in case and family == "attributes" and len(focus) > 1:
        # values whose model together the framework could not build: each drawn alone
        results = _attributes_alone(args, workers, target, seed, style, directory, focus, [], refused=refused)
        if results:
            grave = min(results, key=lambda r: GRAVITY.index(r["class"]))
            held = sorted({a for r in results for a in r.get("attributes", ())})
            return dict(base, focus=focus, kinds=sorted({k for r in results for k in r.get("kinds", ())}),
                        features=[], attributes=held, sizes={}, style=style, results=results,
                        case=results[0]["case"], seconds=_case_seconds(makes, results, started),
                        framework_refused=refused, **{"class": grave["class"], "detail": grave["detail"]})
    if "class" in case:
        return dict(base, results=[], kinds=[], **dict(case, seconds=_case_seconds(makes, [], started),
                                                       framework_refused=refused))
    if args.keep:  # (the drawn model's description beside its files)
        with open(os.path.join(directory, "case.json"), "w") as f:
            json.dump(dict(case, target=target), f)
    style = case.get("style", style)  # a family written in one style alone says which
    seed = base["seed"] = case["seed"]  # (the seed of the draw whose reference compares something)
    results = _compile_all(args, workers, family, target, seed, case)
    aside = [0, 0]  # the elements of the parts' draws set aside (set_aside)
    if family == "kinds" and len(focus) > 1 and not any(r["class"] == "equal" for r in results):
        for k, kind in enumerate(focus):
            # a part the compile refuses is drawn again (PART_TRIES in all), in other forms
            draws = PartDraws()
            for t in draws:
                part_seed = seed + 1 + k + 7919 * t
                part = _make(args, workers, family, target, part_seed, style,
                             os.path.join(directory, "p%d-%d" % (k, t)), [kind], plain=t > 0,
                             shrink=max(shrink, draws.shrink))
                makes.append(part)
                if "class" in part:
                    continue
                part["variants"] = part.get("variants", [""])[:1]  # in the order written alone
                mine = _compile_all(args, workers, family, target, part_seed, part, "p%d-%d" % (k, t))
                if draws.set_aside(mine, aside, t):
                    continue
                results += mine
                if any(r["class"] != "refused" for r in mine):  # compared (an excluded part is drawn again)
                    break
    if family == "attributes":
        results += _attributes_alone(args, workers, target, seed, style, directory, focus, results, aside, refused)
    if family == "sharing" and uncompared_pairs(focus, target, results):
        # a sharing model whose compiles left a pair of its focus uncompared (none equal, a
        # third reader refused, or a drawing whose readers became other kinds): drawn again
        # (PART_TRIES in all) in the parts' forms every target compiles most, so that its
        # readers are compared
        draws = PartDraws(1)
        for t in draws:
            again_seed = (seed + 7919 * t) % (1 << 31)
            again = _make(args, workers, family, target, again_seed, style, os.path.join(directory, "s%d" % t),
                          differential_sharing.focus_again(focus, target, results), plain=True,
                          shrink=max(shrink, draws.shrink))
            makes.append(again)
            if "class" in again:
                continue
            mine = _compile_all(args, workers, family, target, again_seed, again, "s%d" % t)
            if draws.set_aside(mine, aside, t):
                continue
            results += mine
            if not uncompared_pairs(focus, target, results):
                break
    drawn = {"focus": focus, "kinds": case.get("kinds", []), "features": case["features"],
             "attributes": case.get("attributes", []),
             "sizes": case.get("sizes", {}), "framework_refused": refused}
    drawn["seconds"] = _case_seconds(makes, results, started)
    drawn["past_aside"] = aside
    if not results:
        return dict(base, **drawn, style=style, results=[], **{"class": "left out", "detail": "every compile excluded"})
    grave = min(results, key=lambda r: GRAVITY.index(r["class"]))
    return dict(base, **drawn, style=style, results=results, case=case,
                **{"class": grave["class"], "detail": grave["detail"]})


def _attributes_by_model(args, workers, entry, base, started):
    """An attributes case whose values fill several models (differential_attributes.groups):
    each model a case of its own in a folder of the case's (m<q>), the models side by side on
    the run's workers, so that no case of many values runs its compiles one after the other;
    the case holds all their compiles."""
    i, family, target, seed, style, focus = entry
    models = differential_attributes.groups(focus)

    def model(item):
        q, values = item
        model_seed = seed if q == 0 else (seed + 15485863 * q) % (1 << 31)
        return run_case(args, workers, (i, family, target, model_seed, style, values),
                        os.path.join(base["dir"], "m%d" % q))

    done = in_parallel(args, model, list(enumerate(models)))
    results = [r for d in done for r in d["results"]]
    past = [sum(d.get("past", [0, 0])[0] for d in done), sum(d.get("past", [0, 0])[1] for d in done)]
    seconds = {"framework": {}, "compile": {}, "case": time.perf_counter() - started}
    for d in done:
        for side in ("framework", "compile"):
            _add_seconds(seconds[side], d["seconds"].get(side, {}), 0.0, "framework worker")
    drawn = {"kinds": sorted({k for d in done for k in d.get("kinds", ())}),
             "features": sorted({f for d in done for f in d.get("features", ())}),
             "attributes": sorted({a for d in done for a in d.get("attributes", ())}),
             "sizes": {k: max(d.get("sizes", {}).get(k, 0) for d in done)
                       for k in sorted({k for d in done for k in d.get("sizes", {})})},
             "seconds": seconds, "past": past,
             "framework_refused": {v: why for d in done for v, why in d.get("framework_refused", {}).items()}}
    if not results:
        left = done[0]
        return dict(base, **drawn, results=[], **{"class": left["class"], "detail": left["detail"]})
    grave = min(results, key=lambda r: GRAVITY.index(r["class"]))
    return dict(base, **drawn, results=results, case=results[0]["case"],
                **{"class": grave["class"], "detail": grave["detail"]})


def uncompared_pairs(focus, target, results):
    """The reader pairs of a sharing case's `focus` (two readers of one kind where it names
    the kind twice) that none of its compiles `results` compared: equal, or refused in a line
    naming one of the pair's readers (differential_sharing.pair_verdicts)."""
    rows = differential_sharing.pair_verdicts([{"target": target, "results": results}]).get(target or "torch", {})
    compared = {tuple(sorted(k[:2])) for k, row in rows.items() if row["equal"] or row["refused"]}
    wanted = {tuple(sorted(p)) for p in itertools.combinations(focus, 2)}
    return sorted(wanted - compared)


def _case_seconds(makes, results, started):
    """{"framework": {phase: s}, "compile": {phase: s}, "case": s} of a case: its models'
    framework phases, its compiles' phases and the case's own wall seconds."""
    framework, compiles = {}, {}
    for made in makes:
        _add_seconds(framework, made.get("seconds", {}), 0.0, "framework worker")
    for r in results:
        _add_seconds(compiles, r.get("seconds", {}), 0.0, "compile worker")
    return {"framework": framework, "compile": compiles, "case": time.perf_counter() - started}


def write_reproducers(args, done):
    """Every compile of the case other than equal or refused, as a folder of its own."""
    for r in done["results"]:
        if r["class"] in ("equal", "refused"):
            continue
        case = r["case"]
        where = os.path.join(args.out, "reproducers", r["class"].replace(" ", "-"),
                             "c%05d-%s-%s-%s" % (done["index"], done["family"], done["target"] or "torch",
                                                 r["variant"]))
        shutil.rmtree(where, ignore_errors=True)
        os.makedirs(where)
        model = case["model"] % r["order"] if "%s" in case["model"] else case["model"]
        shutil.copy(model, where)
        for name in os.listdir(case["dir"]):
            if name.endswith(".npy"):
                shutil.copy(os.path.join(case["dir"], name), where)
        work = os.path.join(case["dir"], r["variant"])
        for name in ("settings.yaml", "npuc.log"):
            if os.path.exists(os.path.join(work, name)):
                shutil.copy(os.path.join(work, name), where)
        local = dict(case, model=os.path.basename(model))
        local["model"] = local["model"].replace("%", "%%")
        image = image_name(done["target"], r["settings"])
        with open(os.path.join(where, "settings.yaml"), "w") as f:
            json.dump({k: v for k, v in r["settings"].items() if not k.startswith("_")}, f)
        args_ = npuc_arguments(local, r["order"], done["target"], "settings.yaml", image)
        feeds = " ".join("--input %s=x%d.npy" % (name, k) for k, (name, _) in enumerate(case["inputs"]))
        with open(os.path.join(where, "README"), "w") as f:
            f.write("family %s, target %s, seed %d, %s model, variant %s: %s\n%s\n\n"
                    "npuc %s\nPYTHONPATH=tools python -m emulator%s %s %s   # beside want<k>.npy\n" % (
                        done["family"], done["target"] or "torch", done["seed"], done["style"], r["variant"],
                        r["class"], r["detail"], " ".join(args_),
                        ".d100" if done["target"] == "d100" else "", image, feeds))


def progress(done, total, counts, started):
    width = 30
    filled = width * done // max(total, 1)
    shown = " ".join("%s %d" % (k.split()[0], counts[k]) for k in GRAVITY if counts.get(k))
    sys.stderr.write("\r[%s%s] %d/%d %s %.0fs " % ("#" * filled, "." * (width - filled), done, total, shown,
                                                  time.monotonic() - started))
    sys.stderr.flush()


def table(results, families):
    """The classes over cases and over compiles, then the cases of each family by class."""
    classes = [k for k in GRAVITY + ("left out",) if any(r["class"] == k for r in results)]
    compiles = [c for r in results for c in r["results"]]
    lines = ["%-13s %6s %8s" % ("class", "cases", "compiles")]
    for k in classes:
        lines.append("%-13s %6d %8d" % (k, sum(r["class"] == k for r in results),
                                        sum(c["class"] == k for c in compiles)))
    lines.append("")
    lines.append("%-12s %6s " % ("family", "cases") + " ".join("%12s" % k for k in classes))
    for family in families:
        mine = [r for r in results if r["family"] == family]
        if mine:
            lines.append("%-12s %6d " % (family, len(mine)) +
                         " ".join("%12d" % sum(r["class"] == k for r in mine) for k in classes))
    return "\n".join(lines)


# The equal compiles a run of the full size should give each listed kind on each target.
COMPARED_ENOUGH = 20


def _asked(path, workers, job):
    """A framework worker's answer to `job`: one of the run's pool (`workers`), which then
    draws the run's models with the framework it imported already, or, without a pool, one
    of its own, ended once it answered."""
    if workers is not None:
        return workers.ask("framework", job, 600)
    worker = Worker(path)
    try:
        return worker.ask(job, 600)
    finally:
        worker.stop()


def reader_kinds(path, tables, workers=None):
    """{target: the kinds of its table that read a constant's values, with the graph output}
    (differential_sharing.reader_kinds), asked of a framework worker (_asked)."""
    out = {}
    for target, kinds in tables.items():
        answer = _asked(path, workers, {"readers": list(kinds)})
        out[target] = [] if isinstance(answer, dict) else answer  # (a worker that died lists none)
    return out


def registry_values(path, tables, workers=None):
    """{kind: ["attr=value"]} of every kind the tables list, as the framework's registry (TensorFlow's
    op registry and CPU kernels, torch's schemas) defines its enumerable attributes, asked of a
    framework worker (_asked)."""
    answer = _asked(path, workers, {"registry": sorted({k for kinds in tables.values() for k in kinds})})
    return {} if set(answer) == {"class", "detail"} else answer  # (a worker that died lists none)


# The words a refusal gives a value in where they differ from the registry's (TensorFlow's
# element types as the compiler names them).
VALUE_WORDS = {"float32": ("float32", "float"), "float64": ("float64", "double"), "float16": ("float16", "half"),
               "channels": ("channels", "channel")}


_named = differential_refusals.named


def refused_values(compile_result):
    """The attribute values a refused compile got its verdict on (value_errors)."""
    return set(value_errors(compile_result))


def value_errors(compile_result):
    """{value: the error} of the attribute values a refused compile got its verdict on:
    each held by a node (a TensorFlow node by its name, a torch node by its kind) that one
    error of its refusal (differential_refusals.errors: a torch error with the locator line
    after it) is at, where that error names the attribute too, and its value where it is no
    flag (TensorFlow) or states one (torch: "its argument dtype is torch.bool" is no verdict
    on another node's float32). A refusal that names no node, or another node, is no
    verdict on them."""
    if compile_result["class"] != "refused":
        return {}
    line = compile_result.get("refusal") or compile_result.get("detail", "")
    found = {}
    for text, nodes in differential_refusals.errors(line):
        for name, values in (compile_result.get("attribute_nodes") or {}).items():
            torch = name.startswith(("aten::", "prim::"))  # (a torch node as "kind@node", or by its kind)
            if torch:
                kind, _, node = name.partition("@")
                if any(k == kind for k, _ in nodes) and (not node or (kind, node) in nodes):
                    found.update({h: text for h in values
                                  if h not in found and _torch_held_refused(h, kind, text, nodes)})
            elif _named(name, text):
                found.update({h: text for h in values if h not in found and _tf_held_refused(h, values, text)})
    return found


def _torch_held_refused(held, kind, text, nodes):
    """Whether a torch error at a node of `kind` holding "own.argument=value" is a verdict on
    it (`own` the table's kind, which a string argument's form traces as a kind of its own)."""
    own, rest = held.split(".", 1)
    argument, value = rest.split("=", 1)
    if differential_attributes.torch_edge(own, argument):
        # (a node holds one value of an argument, each entry of a list: the error naming it)
        return _named(argument.split("[")[0], text)
    return differential_refusals.torch_value_refused(kind, argument, value, text, nodes)


def _tf_held_refused(held, values, text):
    """Whether a TensorFlow error naming a node holding "Type.attr=value" (beside `values`) is
    a verdict on it."""
    kind, rest = held.split(".", 1)
    attr, value = rest.split("=", 1)
    if differential_attributes.edge_attribute(kind, attr):
        # (a node holds one value of an attribute, each entry of a list: the error naming it,
        # or the value of the attribute that sets the list, SET_BY)
        base = attr.split("[")[0]
        setter, setting = differential_attributes.SET_BY.get(base, (None, None))
        return _named(base, text) or (setter is not None and _named(setter, text) and _named('"%s"' % setting, text))
    # (a flag is refused where it is set: its name says it)
    if _named(attr, text) and (value in ("true", "false") or any(
            _named(w, text) or _named('"%s"' % w, text) or _named("tf." + w, text)
            for w in VALUE_WORDS.get(value, (value,)))):
        return True
    # (an element type the error names as TensorFlow spells it, "a value of type tf.bfloat16",
    # where no other type attribute of the node holds that type)
    types = [h.split("=", 1)[1] for h in values if h.split(".", 1)[1].split("=", 1)[0] in
             differential_attributes.TYPE_ATTRIBUTES]
    return attr in differential_attributes.TYPE_ATTRIBUTES and _named("tf." + value, text) and types.count(value) == 1


def attribute_lines(results, tables, registry):
    """Per target, "<target> attribute values compared: N of M", "... refused: R", "... only
    refused: ..." and "... never compared: ...": each value of each enumerable attribute of
    each listed kind (registry_values) is compared where a compile of a model holding it was
    equal; one no compile was equal on but a refusal in one "[ERROR] " line named its node
    and attribute (refused_values) is only refused (R of them, each named with the refusal's
    line); one whose draws the framework's kernels refused to run at its node (framework_refused)
    is named with the framework's reason, apart from those never compared; a bug, a crash, a
    gap or a refusal naming something else reaches no value."""
    lines = []
    for target, kinds in tables.items():
        mine = [r for r in results if r["target"] == target]
        if not mine:
            continue
        compiles = [c for r in mine for c in r["results"]]
        equal = {a for c in compiles if c["class"] == "equal" for a in c.get("attributes", ())}
        refused = {}
        for c in compiles:
            for a, error in value_errors(c).items():
                if a not in equal:
                    refused.setdefault(a, error[:200])
        # (a value whose models were all past their bound's reach got no verdict: named apart)
        unreached = {a for c in compiles if c["class"] == "gap" and c["detail"].startswith(PAST_REACH)
                     for a in c.get("attributes", ())}
        # (a value whose every draw the framework's kernels refused at its node has no reference)
        unrun = {a: why for r in mine for a, why in r.get("framework_refused", {}).items()}
        wanted = ["%s.%s" % (k, v) for k in kinds for v in registry.get(k, ())]
        only = [w for w in wanted if w not in equal and w in refused]
        past = [w for w in wanted if w not in equal and w not in refused and w in unreached]
        left = [w for w in wanted if w not in equal and w not in refused and w not in unreached]
        framework = [w for w in left if w in unrun]
        never = [w for w in left if w not in unrun]
        name = target or "torch"
        lines.append("%s attribute values compared: %d of %d" % (name, sum(w in equal for w in wanted), len(wanted)))
        lines.append("%s attribute values refused: %d" % (name, len(only)))
        lines.append("%s attribute values only refused: %s" % (
            name, "; ".join("%s (%s)" % (w, refused[w]) for w in only) or "none"))
        lines.append("%s attribute values only past their bound's reach: %s" % (name, ", ".join(past) or "none"))
        if target:  # (TensorFlow's kernels: the torch path records no such refusal)
            lines.append("%s attribute values TensorFlow refuses: %s" % (
                name, "; ".join("%s (%s)" % (w, unrun[w][:200]) for w in framework) or "none"))
        lines.append("%s attribute values never compared: %s" % (name, ", ".join(never) or "none"))
    return lines


def kind_refused(kind, refusal):
    """The error of `refusal` at a node of `kind` (a torch error at a node of that kind, a
    TensorFlow error naming the kind), or None."""
    torch = kind.startswith(("aten::", "prim::"))
    for text, nodes in differential_refusals.errors(refusal):
        if (any(k == kind for k, _ in nodes) if torch else _named(kind, text)):
            return text
    return None


def coverage(results, tables, path):
    """(lines of the coverage table, the listed kinds no case drew): for each target, each
    type or kind its table lists as compiling, how many cases drew it and how many of those
    were equal and refused. Types the framework has no operation for are named apart."""
    unwritable = set(getattr(generator_module(path), "UNWRITABLE_KINDS", ()))
    lines, undrawn = [], {}
    for target, kinds in tables.items():
        # a case left out by a pattern was drawn all the same; one the framework could not build holds no kinds
        mine = [r for r in results if r["target"] == target]
        if not mine:
            continue
        lines.append("")
        lines.append("%-28s %6s %6s %8s %9s" % ("%s kind" % (target or "torch"), "drawn", "equal", "refused",
                                                "compared"))
        compiles = [c for r in mine for c in r["results"]]
        times = {}
        for kind in kinds:
            holding = [r for r in mine if kind in r.get("kinds", ())]
            # the distinct models holding the kind that some compile found equal: the kind
            # compared (a model compiled in three orders under four settings is one model)
            times[kind] = compared = len({(r["index"], c.get("part")) for r in mine for c in r["results"]
                                          if c["class"] == "equal" and kind in c.get("kinds", ())})
            lines.append("%-28s %6d %6d %8d %9d" % (kind, len(holding), sum(r["class"] == "equal" for r in holding),
                                                    sum(r["class"] == "refused" for r in holding), compared))
        counted = {k: n for k, n in times.items() if k not in unwritable}
        if counted:
            fewest = min(counted.values())
            lines.append("%s kinds compared equal: at least %d times (%s); below %d: %s" % (
                target or "torch", fewest, ", ".join(k for k, n in counted.items() if n == fewest), COMPARED_ENOUGH,
                ", ".join("%s %d" % (k, n) for k, n in counted.items() if n < COMPARED_ENOUGH) or "none"))
        never = [k for k in kinds if k not in unwritable and not any(k in r.get("kinds", ()) for r in mine)]
        undrawn[target] = never
        lines.append("%s kinds never drawn: %s" % (target or "torch", ", ".join(never) or "none"))
        uncompared = [k for k in kinds if k not in unwritable and
                      not any(c["class"] == "equal" and k in c.get("kinds", ()) for c in compiles)]
        # (a kind no compile was equal on that a refusal named: reached only by refusals)
        refused = {}
        for k in uncompared:
            for c in compiles:
                if c["class"] == "refused" and k in c.get("kinds", ()):
                    error = kind_refused(k, c.get("refusal") or c["detail"])
                    if error:
                        refused[k] = error[:200]
                        break
        lines.append("%s kinds only refused: %s" % (
            target or "torch", "; ".join("%s (%s)" % (k, refused[k]) for k in uncompared if k in refused) or "none"))
        lines.append("%s kinds never compared: %s" % (
            target or "torch", ", ".join(k for k in uncompared if k not in refused) or "none"))
        cannot = [k for k in kinds if k in unwritable]
        if cannot:
            lines.append("%s kinds the framework cannot write: %s" % (target or "torch", ", ".join(cannot)))
    return lines, undrawn


# What a user compiles: a plane of at least 32, channels past two MAC tiles or four layers.
USERS_PLANE, USERS_CHANNELS, USERS_LAYERS = 32, 128, 4


def at_users_sizes(sizes):
    sizes = sizes or {}
    return sizes.get("plane", 0) >= USERS_PLANE or sizes.get("channels", 0) > USERS_CHANNELS or \
        sizes.get("layers", 0) >= USERS_LAYERS


def users_sizes_lines(results):
    """"compared at users' sizes: N of M": of the M cases some compile compared equal, the N
    drawn at a user's sizes (at_users_sizes), over the run and per target."""
    compared = [r for r in results if any(c["class"] == "equal" for c in r["results"])]
    lines = []
    for target in sorted({r["target"] or "torch" for r in compared}):
        mine = [r for r in compared if (r["target"] or "torch") == target]
        lines.append("%s compared at users' sizes: %d of %d" % (
            target, sum(at_users_sizes(r.get("sizes")) for r in mine), len(mine)))
    lines.append("compared at users' sizes: %d of %d" % (sum(at_users_sizes(r.get("sizes")) for r in compared),
                                                        len(compared)))
    return lines


def use_lines(results):
    """The largest share of its tolerance an equal compile used, by family and target: what
    honest images need of each family's tolerance."""
    shares = {}
    for r in results:
        for c in r["results"]:
            if c["class"] == "equal" and "use" in c:
                key = (r["family"], r["target"] or "torch")
                shares[key] = max(shares.get(key, 0.0), c["use"])
    if not shares:
        return []
    return ["tolerance used by equal compiles (largest share): " +
            ", ".join("%s/%s %.0f%%" % (f, t, 100 * u) for (f, t), u in sorted(shares.items()))]


def past_reach_line(results):
    """"elements past their bound's reach: N of M": over every draw of every case, the
    elements not compared because their bound passed their tolerance (past_reach), of the
    elements of the outputs compared."""
    past = [sum(r.get("past", [0, 0])[0] for r in results), sum(r.get("past", [0, 0])[1] for r in results)]
    return "%s %d of %d" % (PAST_REACH, past[0], past[1])


def past_reach_cases_line(results):
    """"gaps past their bound's reach alone: N cases": the gaps no other gap holds, whose
    every draw left elements past their bound's reach (only_past_reach)."""
    return "gaps past their bound's reach alone: %d cases" % sum(only_past_reach(r) for r in results)


def left_out_lines(results):
    """One line for each case left out, with its reason."""
    return ["left out: case %d (%s, %s, seed %d): %s" % (r["index"], r["family"], r["target"] or "torch", r["seed"],
                                                         r["detail"]) for r in results if r["class"] == "left out"]


# What the self-check takes as an altered image found wrong: its outputs are wrong, or it
# computes none (a loop's counter altered so that its loop never ends).
FOUND = ("wrong", "never ended")


def self_check_lines(results):
    """What the self-check found, per factor: "self-check xF: A of B moved images found
    wrong, U unmoved" (B the equal images whose outputs the alteration moved at all, U
    those it moved none of), the same for the kind alteration, and each moved image a
    x10 alteration left unfound."""
    checks = [(r, c, k) for r in results for c in r["results"] for k in c.get("self_check", ())]
    lines = ["self-check missed: case %d (%s, %s) %s, %s: %s (moved %.3g steps, %.3g of its tolerance)" % (
        r["index"], r["family"], r["target"] or "torch", c["variant"], k["description"], k["class"],
        k.get("shift") or 0, k.get("use") or 0)
             for r, c, k in checks if k["alteration"] == "weight" and k["factor"] == FACTORS[-1] and k["moved"]
             and k["class"] not in FOUND]
    for factor in FACTORS + (None,):
        mine = [k for _, _, k in checks if k["factor"] == factor]
        shifted = [k for k in mine if k["moved"]]
        lines.append("self-check %s: %d of %d moved images found wrong, %d unmoved" % (
            "x%g" % factor if factor else "kind", sum(k["class"] in FOUND for k in shifted), len(shifted),
            len(mine) - len(shifted)))
    return lines


def largest_line(results):
    """The largest plane, channel count, kernel, stride and layer count the run drew."""
    sizes = {}
    for r in results:
        for key, value in (r.get("sizes") or {}).items():
            sizes[key] = max(sizes.get(key, 0), int(value))
    return "largest drawn: plane %d, channels %d, kernel %d, stride %d, layers %d" % tuple(
        sizes.get(k, 0) for k in ("plane", "channels", "kernel", "stride", "layers"))


def profile_lines(results, wall, jobs):
    """Where the run's time went: the worker seconds of each phase of the framework's side
    (building, freezing, the references and bounds) and of the compiles' (npuc, the C check,
    decoding, the emulator, the self-check), over the run and per case."""
    phases = {}
    for r in results:
        for side, parts in (r.get("seconds") or {}).items():
            if isinstance(parts, dict):
                for name, value in parts.items():
                    phases[(side, name)] = phases.get((side, name), 0.0) + value
    total = sum(phases.values()) or 1.0
    n = max(len(results), 1)
    lines = ["profile: %d cases in %.0f s on %d workers: %.2f s a case, %.2f worker seconds a case" % (
        len(results), wall, jobs, wall / n, sum((r.get("seconds") or {}).get("case", 0.0) for r in results) / n)]
    for (side, name), value in sorted(phases.items(), key=lambda kv: -kv[1]):
        lines.append("profile: %-9s %-20s %8.1f s %5.1f %% %7.3f s a case" % (side, name, value, 100 * value / total,
                                                                           value / n))
    return lines


def summary(results):
    """The last line: every case in exactly one class."""
    n = {k: sum(r["class"] == k for r in results) for k, _ in COUNTED}
    return "%d cases: " % len(results) + ", ".join("%d %s" % (n[k], word) for k, word in COUNTED)


def cover_entries(args, results, first):
    """The closing cover's entries (from index `first`), a sharing case of plain forms for
    each pair differential_sharing.cover_pairs gives each target, and its lines."""
    entries, lines = [], []
    args.plain_entries = set(getattr(args, "plain_entries", ()))
    targets = list(args.tables)  # (the plan's round of the targets)
    for target in args.readers:
        cases = sum(1 for i in range(args.cases) if targets[i % len(targets)] == target)
        pairs, never = differential_sharing.cover_pairs(results, args.readers, target, cases, args.seed)
        if not pairs:
            continue
        for pair in pairs:
            i = first + len(entries)
            entries.append((i, "sharing", target, (args.seed * 1_000_003 + i * 7919) % (1 << 31), "v1", list(pair)))
            args.plain_entries.add(i)
        lines.append("%s reader pairs drawn again at the run's end: %d (%d never compared, %d only refused)" % (
            target or "torch", len(pairs), never, len(pairs) - never))
    return entries, lines


def recorded_entry(text, index=0):
    """(the plan's entry (index, family, target, seed, style, focus), whether its draw is in
    plain forms) a record gives: FILE:K, case K of a results.jsonl; a results.jsonl line; or
    FAMILY/TARGET/SEED/STYLE[/FOCUS,...] (as case `index`). A record's "entry" is the case
    as planned (its first draw's seed and forms); an older record without one gives the
    seed of its last draw, in plain forms where that was a draw again past its bound's reach."""
    text = text.strip()
    if text.startswith("{"):
        return _entry_of(dict({"index": index}, **json.loads(text)))
    where, _, case = text.rpartition(":")
    if where and os.path.isfile(where):
        with open(where) as f:
            for line in f:
                record = json.loads(line)
                if str(record.get("index")) == case:
                    return _entry_of(record)
        raise ValueError("%s holds no case %s" % (where, case))
    parts = text.split("/")
    if len(parts) not in (4, 5) or not parts[2].isdigit():
        raise ValueError("an entry is FILE:K, a results.jsonl line or FAMILY/TARGET/SEED/STYLE[/FOCUS,...], "
                         "not %r" % text)
    family, target, seed, style = parts[:4]
    focus = [f for f in parts[4].split(",") if f] if len(parts) == 5 else []
    return (index, family, None if target == "torch" else target, int(seed), style, focus), False


def _entry_of(record):
    if "entry" in record:
        family, target, seed, style, focus = record["entry"][:5]
        plain = record["entry"][5:] == [True]
    else:
        family, target, seed, style, focus = (record[k] for k in ("family", "target", "seed", "style", "focus"))
        plain = record.get("class") == "gap" and record.get("detail", "").startswith(PAST_REACH)
    return (int(record.get("index", 0)), family, target, int(seed), style, list(focus)), plain


def _logged(done):
    """A case as results.jsonl holds it: without the descriptions its compiles share."""
    out = {k: v for k, v in done.items() if k != "case"}
    out["results"] = [{k: v for k, v in r.items() if k != "case"} for r in done["results"]]
    return out


# The settings of the emulator a run gives its workers through the environment.
EMULATOR_ENVIRONMENT = ("NPU_EMULATOR_STRICT", "NPU_EMULATOR_UNWRITTEN")


def main(argv=None):
    """The run (_main), the emulator's settings in the environment as they were before it once
    it ends: a caller in the same process (a test) runs on unchanged."""
    saved = {name: os.environ.get(name) for name in EMULATOR_ENVIRONMENT}
    try:
        return _main(argv)
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def _main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--path", choices=("tf", "torch"), required=True)
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--cases", type=int, default=30)
    p.add_argument("--target", choices=TARGETS, action="append", help="TensorFlow targets (all three by default)")
    p.add_argument("-j", "--jobs", type=int, default=2)
    p.add_argument("--families", help="comma-separated families (all by default)")
    p.add_argument("--exclude", action="append", default=[], metavar="FAMILY/TARGET/VARIANT[/FEATURE]",
                   help="leave out the compiles matching this pattern (fnmatch parts; e.g. conv/d100/*, "
                        "*/torch/*/operand_axis for the models drawn with that form)")
    p.add_argument("--out", default="differential-out", help="output directory (reproducers, results.jsonl)")
    p.add_argument("--keep", action="store_true",
                   help="keep every case's files (and its drawn description, case.json), not only the reproducers'")
    p.add_argument("--self-check", action="store_true",
                   help="run each equal image again with one weight element and with one command kind altered; "
                        "every altered image must be found wrong")
    p.add_argument("--unwritten", choices=("zero", "nan"),
                   help="what the d100 emulator's memory that no command wrote reads as (NPU_EMULATOR_UNWRITTEN; NaN "
                        "unless told)")
    p.add_argument("--sharing-table", action="store_true",
                   help="print the sharing family's table: reader kind x reader kind x view, its compiles' verdicts "
                        "and weight bytes")
    p.add_argument("--stop-after", type=float, metavar="SECONDS",
                   help="start no case past this many seconds from the run's start: the lines are those of the cases "
                        "run, and a line says how many of the planned ones were not")
    p.add_argument("--profile", action="store_true",
                   help="print where the run's time went, by phase of the framework's side and of the compiles'")
    p.add_argument("--lenient-memory", action="store_true",
                   help="let an image read memory nothing loaded or wrote where what it read reaches no output "
                        "(strict by default: any such read is the image's fault)")
    p.add_argument("--case", type=int, action="append", metavar="K",
                   help="run case K of the seed's plan alone (repeatable): a case the run named, drawn again")
    p.add_argument("--entry", action="append", metavar="RECORD",
                   help="run one recorded case alone (repeatable), its family, target, seed, style and focus as a "
                        "record gives them, whatever the plan now holds: FILE:K (case K of a results.jsonl), a "
                        "results.jsonl line itself, or FAMILY/TARGET/SEED/STYLE[/FOCUS,...] (TARGET torch on the "
                        "torch path)")
    p.add_argument("--compiler", metavar="ROOT",
                   help="compile with the package of the checkout at ROOT (its own build), the plan and the models "
                        "being this checkout's")
    args = p.parse_args(argv)
    global COMPILER_ROOT
    COMPILER_ROOT = os.path.abspath(args.compiler) if args.compiler else None
    if args.unwritten:  # the compile workers, started below, take it from the environment
        os.environ["NPU_EMULATOR_UNWRITTEN"] = args.unwritten
    # a read of memory nothing loaded or wrote is the image's fault, whether or not it reaches an output
    os.environ["NPU_EMULATOR_STRICT"] = "0" if args.lenient_memory else "1"
    sys.path.insert(0, HERE)
    all_families = FAMILIES[args.path]
    families = args.families.split(",") if args.families else list(all_families)
    unknown = [f for f in families if f not in all_families]
    if unknown:
        p.error("unknown families %s (the %s path has %s)" % (unknown, args.path, ", ".join(all_families)))
    os.makedirs(args.out, exist_ok=True)
    args.out = os.path.abspath(args.out)
    tables = kind_tables(args.path)
    if args.path == "tf":
        tables = {t: tables[t] for t in (args.target or TARGETS)}
    args.tables = tables
    missing = drawerless(args.path, tables)
    if missing:  # (every kind of the compiler's table is drawn: one without a drawer fails the run)
        for target, kinds in missing.items():
            print("%s kinds of the table without a drawer: %s" % (target or "torch", ", ".join(kinds)))
        return 1
    args.fits = fit_tables() if args.path == "tf" and "d100" in tables else None
    # (the registry and the readers are asked of the run's framework workers, which then go
    # on to draw its models: the framework is imported once for both)
    workers = Workers(args.path, args.jobs)
    from concurrent.futures import ThreadPoolExecutor
    with ThreadPoolExecutor(max_workers=2) as asking:
        readers = asking.submit(reader_kinds, args.path, tables, workers) if "sharing" in families else None
        registry = asking.submit(registry_values, args.path, tables, workers)
        args.readers = readers.result() if readers else {}
        args.registry = registry.result()
    entries = plan(args, families, tables)
    if args.case:
        entries = [e for e in entries if e[0] in set(args.case)]
    if args.entry:
        try:
            recorded = [recorded_entry(text, k) for k, text in enumerate(args.entry)]
        except ValueError as e:
            p.error(str(e))
        entries = [e for e, _ in recorded]
        args.plain_entries = {e[0] for e, plain in recorded if plain}
        wrong = [e for e in entries if e[1] not in all_families or (args.path == "torch") != (e[2] is None)]
        if wrong:
            p.error("entries of another path or an unknown family: %s" % wrong)
    todo = queue.Queue()
    for entry in entries:
        todo.put(entry)
    results, counts, lock, started = [], {}, threading.Lock(), time.monotonic()
    log = open(os.path.join(args.out, "results.jsonl"), "w")

    tally = KindTally(args.seed)
    listed = {t: focus_kinds(args.path, tables, t) for t in tables}

    def work():
        while True:
            try:
                entry = todo.get_nowait()
            except queue.Empty:
                return
            if args.stop_after is not None and time.monotonic() - started > args.stop_after:
                continue  # past the run's time: the case is not run (the summary counts those run)
            done = run_case(args, workers, entry if args.entry else tally.refocus(entry, listed.get(entry[2], [])),
                            plain=entry[0] in getattr(args, "plain_entries", ()))
            tally.record(done)
            if done["class"] not in ("equal", "refused", "left out"):
                write_reproducers(args, done)
            if not args.keep:
                shutil.rmtree(done["dir"], ignore_errors=True)
            with lock:
                results.append(done)
                counts[done["class"]] = counts.get(done["class"], 0) + 1
                log.write(json.dumps(_logged(done)) + "\n")
                log.flush()
                progress(len(results), len(entries), counts, started)

    def run_all():
        threads = [threading.Thread(target=work) for _ in range(max(1, args.jobs))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    progress(0, len(entries), counts, started)
    run_all()
    covered = []
    if "sharing" in families and not args.case and not args.entry:  # the closing cover of the reader pairs
        extra, covered = cover_entries(args, results, len(entries))
        for entry in extra:
            entries.append(entry)
            todo.put(entry)
        run_all()
    workers.stop()
    sys.stderr.write("\n")
    results.sort(key=lambda r: r["index"])
    print(table(results, all_families))
    print("\n".join(coverage(results, tables, args.path)[0]))
    for line in attribute_lines(results, tables, args.registry):
        print(line)
    for line in covered + differential_sharing.pair_lines(results, args.readers, tables) + \
            (differential_sharing.pair_table(results) if args.sharing_table else []):
        print(line)
    for line in use_lines(results) + [past_reach_line(results), past_reach_cases_line(results)] + \
            left_out_lines(results) + [largest_line(results)] + users_sizes_lines(results):
        print(line)
    if args.self_check:
        for line in self_check_lines(results):
            print(line)
    if args.profile:
        for line in profile_lines(results, time.monotonic() - started, args.jobs):
            print(line)
    if len(results) < len(entries):
        print("not run: %d of %d planned cases, past --stop-after %g s" % (len(entries) - len(results), len(entries),
                                                                          args.stop_after))
    print(summary(results))
    return 0


FAMILIES = {
    "tf": ("eltwise", "conv", "depthwise", "deconv", "pool", "matmul", "slice", "moves", "softmax", "reduce",
           "batchnorm", "control", "tensorarray", "kinds", "interface", "stack", "fits", "sharing", "attributes"),
    "torch": ("cnn", "products", "shared", "gru", "views", "containers", "order", "nested", "tied", "functional",
              "outputs", "inplace", "reshapes", "kinds", "weights", "stack", "sharing", "attributes"),
}

if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--worker":
        if sys.argv[2] == "compile":
            compile_worker()
        else:
            framework_worker(sys.argv[2])
    else:
        sys.exit(main())
