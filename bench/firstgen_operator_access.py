"""Reaching the first generation's operators from the host: a property read (`op.type`,
which loads the operator as OpsBase) on an operator of each kind of class, against the
same read on a plain OpsBase, which pybind11 loads without any cast. Classes under the
two-base classes hold OpsBase as a virtual base; the registered casts keep their reads at
the plain one's cost (without them pybind11 tries every derived class in turn: up to
about 100 microseconds a read). Prints nanoseconds per read and the ratio to OpsBase.

    python bench/firstgen_operator_access.py [reads]
"""
import sys
import timeit

import npu_compiler.d100.ops as ops


def per_read(op, reads):
    return min(timeit.repeat(lambda: op.type, number=reads, repeat=5)) / reads * 1e9


def main(reads=200000):
    class HostSubclass(ops.OpsBatchToSpaceND):
        pass

    base = per_read(ops.OpsBase("base", {}), reads)
    print(f"{'class':26s} {'ns/read':>8s} {'ratio':>6s}")
    for cls in (ops.OpsBase, ops.OpsPlaceholder, ops.OpsAdd, ops.OpsDiv, ops.OpsRealDiv, ops.OpsConv2DAdd,
                ops.OpsBatchToSpaceND, HostSubclass):
        t = per_read(cls("n", {}), reads)
        print(f"{cls.__name__:26s} {t:8.0f} {t / base:6.2f}")


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:]))
