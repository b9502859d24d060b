"""Every function the first generation fits, over every fp16 input, under every setting.

The functions are those the fit tables hold records of (a record's name is the TensorFlow
operation it computes; the logarithm's fits below and above its span are the logarithm's),
the fused LogSoftmax record (a LogSoftmax of rows [x, 0]) and the powers of Pow's computed
fits, so a record added to a table is measured here as it lands. Each is compiled as
`out = f(x)` over all 65,536 fp16 codes (every finite value, both zeros, both infinities,
NaNs and the subnormals), under every NPU_UNIT x NRE x ACT_FUNC_USE_NPU setting, run on the
emulator with strict memory and held element by element against TensorFlow's own value
rounded to fp16: NaN where TensorFlow gives NaN, the same infinity where it gives one. A
function with no zero inside its domain (the exponential, the softmax's exponentials, the
sigmoid, the square root and its reciprocal, a power of a positive base) is held to
|got - want| <= 2e-2 |want| + 2^-24, so that where TensorFlow's value underflows the image
gives 0 or the same subnormal; then its product with x, its sum over a row of 2 to 4,096
elements with one winner and its ratio to that sum (computed from the image's elements)
hold the element-wise tolerance of the differential check, 1e-2 + 2e-2 |want|, which the
other functions are held to. A setting whose fit cannot hold its bound is refused in one
line naming the node, the function, its span and the way round. Images alike under two
settings are run once. The cases and their measures are tools/fit_report.py's, which prints
the figures as a table."""
import hashlib
import os
import sys

import pytest

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools")))

from fit_report import (SETTING_IDS, SETTINGS, all_cases, every_code, function_of, judge,  # noqa: E402
                        setting_id, tensorflow_values, write_model)

CASES = all_cases()


def refusal_names_the_way_round(lines, case):
    """One "[ERROR] " line, naming the function and the way round: the MCU's form (a fit
    refused for its span names it; a softmax's NPU form the MPW library cannot shift; a
    log-softmax NRE with NPU64)."""
    errors = [line for line in lines if line.startswith("[ERROR] ")]
    name = function_of(case)
    if len(errors) != 1 or name not in errors[0]:
        return False
    if name == "LogSoftmax":
        return "NPU_UNIT \"NPU64\"" in errors[0]
    if name == "Pow":
        return "is fractional" in errors[0] and "ACT_FUNC_USE_NPU: false" in errors[0]
    return ("ACT_FUNC_USE_NPU: false" in errors[0] and "series fit over [" in errors[0]) or (
        case == "Softmax" and "ACT_FUNC_USE_NPU false (on the MCU)" in errors[0])


@pytest.fixture(scope="module")
def wanted(tf):
    x = every_code()
    return x, {case: tensorflow_values(tf, case, x) for case in CASES}


RUNS = {}  # an image's digest -> its output, for the images alike under several settings


def image_output(path, x):
    from emulator import d100
    digest = hashlib.sha256(path.read_bytes()).hexdigest()
    if digest not in RUNS:
        RUNS[digest] = d100.run(str(path), {"x": x})["out"]
    return RUNS[digest]


@pytest.mark.parametrize("unit, nre, on_npu", SETTINGS, ids=SETTING_IDS)
@pytest.mark.parametrize("case", CASES)
def test_a_fitted_function_holds_its_bound_on_every_fp16_input(npuc, tmp_path, tf, config, monkeypatch, wanted, case,
                                                               unit, nre, on_npu):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    monkeypatch.setenv("NPU_EMULATOR_STRICT", "1")
    config.NPU_UNIT, config.NRE, config.ACT_FUNC_USE_NPU = unit, nre, on_npu
    x, want = wanted
    path = write_model(tf, tmp_path / "m.pb", case, x.shape)
    status, lines = npuc("--model", path, "--input", "x=64,1024", "--output", "out", "--target", "d100",
                         "-o", tmp_path / "m.c")
    if status != 0:
        # only a fit on the NPU (or a log-softmax no rule fuses) may be refused, with its way round
        assert (on_npu or case == "LogSoftmax") and refusal_names_the_way_round(lines, case), lines
        return
    got = image_output(tmp_path / "m.c", x).reshape(want[case].shape)
    relative, checks = judge(case, x, got, want[case])
    print("%s %s: worst relative error %.3g, %s" % (case, setting_id(unit, nre, on_npu), relative, ", ".join(
        "%s %.3g of its bound" % (what, units) for what, units, _ in checks)))
    for what, units, past in checks:
        assert past == 0, "%s, %s: %d inputs past its bound, up to %.3g times it" % (case, what, past, units)
