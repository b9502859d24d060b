#!/usr/bin/env python3
"""Prints, for every TensorFlow operation type the v120 and d180 targets compile, each
attribute of its OpDef in TensorFlow's own op registry and each value the registry lets it
take, what the compile makes of it: "equal" (computed as TensorFlow computes it, in fp16),
"refused" (one "[ERROR] " line naming the node, the attribute and the value) or "no effect"
(the result does not depend on it). The verdicts are the compiler's own account
(graphdef_driver.ATTRIBUTE_USES, ATTRIBUTE_RULES, ENTRY_RULES) joined with the registry;
tests/emulator/test_tf_attributes.py compiles one graph per restricted value and runs it.

    PYTHONPATH=. python tools/attribute_account.py           # the markdown table, a row an attribute
    PYTHONPATH=. python tools/attribute_account.py --each    # a row a value
    PYTHONPATH=. python tools/attribute_account.py --counts  # how many of each verdict
    ... --types Conv2D,MaxPool    # those types alone (--counts: a line per type)
    ... --cpu                     # the element types TensorFlow's CPU kernels take alone
"""
import argparse
import collections

# TensorFlow's element types (types.proto) by number.
DTYPES = {1: "float", 2: "double", 3: "int32", 4: "uint8", 5: "int16", 6: "int8", 7: "string", 8: "complex64",
          9: "int64", 10: "bool", 11: "qint8", 12: "quint8", 13: "qint32", 14: "bfloat16", 15: "qint16",
          16: "quint16", 17: "uint16", 18: "complex128", 19: "half", 20: "resource", 21: "variant", 22: "uint32",
          23: "uint64"}
COMPUTED_TYPES = {"float", "half", "bfloat16", "double", "bool"}
INTEGER_TYPES = {"int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"}
# Values a registry leaves open: those a model can give (a string attribute's documented
# choices where its OpDef lists none).
OPEN_STRINGS = {"data_format": ['"NHWC"', '"NCHW"'], "padding": ['"SAME"', '"VALID"', '"EXPLICIT"']}


# Refused values that a rewrite before the check takes away where it applies.
REFUSED_BUT = {("MatMul", "transpose_b", "true"): "equal for one row by constant weights (the load's 1x1 "
                                                  "convolution transposes them), else refused"}


def _types(attr, cpu=None):
    listed = list(attr.allowed_values.list.type)
    return [DTYPES[t] for t in (listed or sorted(DTYPES))
            if t in DTYPES and t not in (20, 21) and (cpu is None or t in cpu)]


def cpu_types(op, attr):
    """The element types of `attr` some CPU kernel of `op` registers, from TensorFlow's kernel
    registry; None when a CPU kernel takes every type (no constraint on it) or none is
    registered (a type the load rewrites away)."""
    from tensorflow.python.framework import kernels
    taken = set()
    cpu = [k for k in kernels.get_registered_kernels_for_op(op).kernel if k.device_type == "CPU"]
    for k in cpu:
        constraint = [c for c in k.constraint if c.name == attr]
        if not constraint:
            return None
        taken.update(constraint[0].allowed_values.list.type)
    return taken if cpu else None


def _element_verdict(name):
    if name in COMPUTED_TYPES:
        return "equal"
    if name in INTEGER_TYPES:
        return "refused at run time (equal while compiling)"
    return "refused"


def rows(types=None, cpu=False):
    """(type, attribute, value, verdict) for every compiled type (those of `types` alone when
    given); with `cpu` an element type only where TensorFlow's CPU kernels take it."""
    from tensorflow.python.framework import op_def_registry
    from npu_compiler.v120 import graphdef_driver
    from npu_compiler.v150.graphdef_layers import OpsFactory
    uses = {(t, a): use for t, a, use in graphdef_driver.ATTRIBUTE_USES}
    rules = {(t, a): computed for t, a, computed in graphdef_driver.ATTRIBUTE_RULES}
    entries = {(t, a): (at, value) for t, a, at, value in graphdef_driver.ENTRY_RULES}
    compiled = [t for t, e in OpsFactory.OPS_MAP.items() if e["is_tf_op"]]
    unknown = sorted(set(types or ()) - set(compiled))
    if unknown:
        raise SystemExit("not compiled types: %s" % ", ".join(unknown))
    for op in [t for t in compiled if types is None or t in types]:
        for attr in op_def_registry.get(op).attr:
            use = uses.get((op, attr.name), "unaccounted")
            if attr.type == "type":
                for name in _types(attr, cpu_types(op, attr.name) if cpu else None):
                    verdict = _element_verdict(name) if use == "element type" else \
                        "no effect" if use == "no effect" else "equal"
                    yield op, attr.name, name, verdict
            elif (op, attr.name) in rules:
                computed = rules[(op, attr.name)]
                if attr.type == "list(int)":
                    for v in computed:
                        yield op, attr.name, v, "equal"
                    yield op, attr.name, "any other", "refused"
                    continue
                if attr.type == "bool":
                    values = ["false", "true"]
                elif attr.allowed_values.list.s:
                    values = ['"%s"' % v.decode() for v in attr.allowed_values.list.s]
                else:
                    values = OPEN_STRINGS.get(attr.name, list(computed))
                for v in values:
                    yield op, attr.name, v, "equal" if v in computed else REFUSED_BUT.get((op, attr.name, v), "refused")
            elif (op, attr.name) in entries:
                at, value = entries[(op, attr.name)]
                yield op, attr.name, "entries %s at %d" % (", ".join(map(str, at)), value), "equal"
                yield op, attr.name, "entries %s at another value" % ", ".join(map(str, at)), "refused"
                yield op, attr.name, "the other entries, any value TensorFlow takes", "equal (or refused by the operator's own limits)"
            elif attr.type == "bool":
                for v in ("false", "true"):
                    yield op, attr.name, v, "no effect" if use == "no effect" else "equal"
            else:
                yield op, attr.name, "any value TensorFlow takes (%s)" % attr.type, \
                    "no effect" if use == "no effect" else "equal (or refused by the operator's own limits)"


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--counts", action="store_true", help="how many values take each verdict")
    p.add_argument("--each", action="store_true", help="one row per value")
    p.add_argument("--types", help="the types to account for, by commas (default: every compiled type)")
    p.add_argument("--cpu", action="store_true", help="the element types TensorFlow's CPU kernels take alone")
    args = p.parse_args()
    types = args.types.split(",") if args.types else None
    table = list(rows(types, args.cpu))
    if args.counts:
        if types:
            for op in types:
                counts = collections.Counter(r[3] for r in table if r[0] == op)
                print("%s: %s" % (op, "; ".join("%s %d" % (v, n) for v, n in counts.most_common())))
        for verdict, n in collections.Counter(r[3] for r in table).most_common():
            print("%5d  %s" % (n, verdict))
        return
    if args.each:
        print("| type | attribute | value | verdict |")
        print("|---|---|---|---|")
        for r in table:
            print("| `%s` | `%s` | %s | %s |" % r)
        return
    # one row per attribute: its values by verdict
    grouped = collections.OrderedDict()
    for op, attr, value, verdict in table:
        grouped.setdefault((op, attr), collections.OrderedDict()).setdefault(verdict, []).append(value)
    print("| type | attribute | values: verdict |")
    print("|---|---|---|")
    for (op, attr), verdicts in grouped.items():
        print("| `%s` | `%s` | %s |" % (op, attr, "; ".join("%s: %s" % (", ".join(v), verdict)
                                                          for verdict, v in verdicts.items())))


if __name__ == "__main__":
    main()
