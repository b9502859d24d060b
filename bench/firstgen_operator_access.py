"""Reaching the first generation's operators from the host: a property read (`op.type`,
which loads the operator as OpsBase) and an entry into the dependency tracker's maps
(which loads it as the IR's operator, in another module) on an operator of each kind of
class, against the same on a plain OpsBase, which pybind11 loads without any cast.
Classes under the two-base classes hold OpsBase as a virtual base; the registered casts
keep their loads at the plain one's cost (without them pybind11 tries every derived class
in turn: up to about 100 microseconds a load). Prints nanoseconds per call and the ratio
to OpsBase.

    python bench/firstgen_operator_access.py [reads]
"""
import sys
import timeit

import npu_compiler.d100.ops as ops
from npu_compiler.v150.dependency_tracker import DependencyTracker


def per_read(op, reads):
    return min(timeit.repeat(lambda: op.type, number=reads, repeat=5)) / reads * 1e9


def per_entry(op, reads):
    tracker = DependencyTracker()
    return min(timeit.repeat(lambda: tracker.add_op(op, op), number=reads // 10, repeat=5)) / (reads // 10) * 1e9


def main(reads=200000):
    class HostSubclass(ops.OpsBatchToSpaceND):
        pass

    plain = ops.OpsBase("base", {})
    base_read, base_entry = per_read(plain, reads), per_entry(plain, reads)
    print(f"{'class':26s} {'ns/read':>8s} {'ratio':>6s} {'ns/entry':>9s} {'ratio':>6s}")
    for cls in (ops.OpsBase, ops.OpsPlaceholder, ops.OpsAdd, ops.OpsDiv, ops.OpsRealDiv, ops.OpsConv2DAdd,
                ops.OpsBatchToSpaceND, HostSubclass):
        op = cls("n", {})
        read, entry = per_read(op, reads), per_entry(op, reads)
        print(f"{cls.__name__:26s} {read:8.0f} {read / base_read:6.2f} {entry:9.0f} {entry / base_entry:6.2f}")


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:]))
