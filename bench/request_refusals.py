"""What a refused request costs at gen_op_cmd's entry, in one run, against the two nearest
alternatives: the same request refused at once for a negative command address (the cost
of a refusal itself, raised first) and the valid request it was made from, built. A request
whose dimensions, copy strides or run-time weight copies leave their range must be refused
by the entry's checks before any command of it is built (built first, a tiling of 2^32
elements or a copy of 2^25 commands takes seconds).

    tools/build-inplace.sh && PYTHONPATH=$PWD python bench/request_refusals.py

The cases are those of tests/commands/instr_gen/test_request_checks.py. Figures are
microseconds per call, best of RUNS runs of CALLS calls, and the ratios of the refusal to
each alternative: checked up front, a refusal costs a few times at most what the first
refusal or a small valid request costs (a few microseconds); one that built first would be
hundreds of thousands of times slower.
"""
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, "tests", "commands", "instr_gen"))  # the cases' helpers (op_fields)

import npu_compiler.d180.instr_gen as ig  # noqa: E402
from npu_compiler.d180.config import Config  # noqa: E402
import test_request_checks as checks  # noqa: E402  the cases the tests refuse

RUNS = 5
CALLS = 200


def per_call(key, attrs, refused):
    """Microseconds per gen_op_cmd call of `attrs`, best of RUNS runs; a refused request
    must fail with an "[ERROR] " line, a valid one must give words."""
    best = None
    for _ in range(RUNS):
        started = time.perf_counter()
        for _ in range(CALLS):
            try:
                words = ig.gen_op_cmd(key, attrs)[1]
            except AssertionError as e:
                if not refused or not str(e).startswith("[ERROR] "):
                    raise
            else:
                if refused or not words:
                    raise SystemExit("%s: %s gave %d words" % (key, "the refused request" if refused else "a request",
                                                               len(words)))
        elapsed = (time.perf_counter() - started) / CALLS * 1e6
        best = elapsed if best is None or elapsed < best else best
    return best


def cases():
    """(label, kind, the refused request, the valid request it was made from)."""
    out = []
    for key, attrs, shape_key in checks.SHAPED:
        out.append(("%s %s[0] = 2^32" % (key, shape_key), key, checks.with_first_dimension(attrs, shape_key, 2 ** 32),
                    attrs))
    for channel, field in checks.COPY_OVERFLOWS:
        out.append(("Copy of %d channels (%s)" % (channel, field), "Copy", checks.wide_copy_request(channel),
                    checks.wide_copy_request(80)))
    out.append(("MatMul of 2^27 run-time weight rows", "MatMul", checks.run_time_weights_request(2 ** 27),
                checks.run_time_weights_request(64)))
    return out


def main():
    Config.OP_FP16_UNIT_CHANNEL = Config.OP_INT8_UNIT_CHANNEL = Config.OP_INT16_UNIT_CHANNEL = 64
    print("gen_op_cmd, us per call, best of %d runs of %d calls" % (RUNS, CALLS))
    print("%-44s %9s %9s %9s %9s %9s" % ("refused request", "refused", "at once", "valid", "/at once", "/valid"))
    worst_first = worst_valid = 0.0
    for label, key, refused, valid in cases():
        r = per_call(key, refused, True)
        first = per_call(key, dict(refused, cmd_addr=-1), True)
        v = per_call(key, valid, False)
        worst_first, worst_valid = max(worst_first, r / first), max(worst_valid, r / v)
        print("%-44s %9.1f %9.1f %9.1f %9.2f %9.2f" % (label, r, first, v, r / first, r / v))
    print("worst ratios: refused / refused at once %.2f, refused / valid %.2f" % (worst_first, worst_valid))


if __name__ == "__main__":
    main()
