"""tools/differential.py: random models compiled on a target, their images run on the
command emulator and set beside the framework's own outputs. One bounded run per path, with
a fixed seed, must end with no case wrong, no bug, no crash and none that never ended; the
tool's verdicts on a compile's lines and on outputs are checked on cases of each class."""
import os
import re
import subprocess
import sys

import numpy as np
import pytest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, os.path.abspath(TOOLS))
import differential  # noqa: E402
import differential_attributes  # noqa: E402

# Compiler faults still open, each with what the check shows of it: the compiles they spoil
# stay in the generator but out of the suite's run, as patterns "family/target/variant".
# Empty an entry once its mend has landed (and the run below stays green without it).
KNOWN_OPEN_FAULTS = {
    # none open: the MPW Exp, the NPU Log and Sqrt under NPU32 now hold their tolerance over
    # every fp16 input or are refused in one line, which the fits family draws
}

LAST_LINE = re.compile(r"^(\d+) cases: (\d+) equal, (\d+) refused, (\d+) wrong, (\d+) bug, (\d+) crashed, "
                       r"(\d+) never ended, (\d+) gaps, (\d+) left out$")


def run_check(tmp_path, path, *args):
    """The run's last-line figures and its output, the compiles of the open faults left out
    (and the families they spoil on every target not drawn at all)."""
    patterns = [p for found in KNOWN_OPEN_FAULTS.values() for p in found]
    spoilt = {p.split("/")[0] for p in patterns if p.split("/")[1:] in (["*", "*"], ["torch", "*"])} - {"*"}
    families = ",".join(f for f in differential.FAMILIES[path] if f not in spoilt)
    excludes = [a for p in patterns for a in ("--exclude", p)]
    done = subprocess.run([sys.executable, os.path.join(TOOLS, "differential.py"), "--path", path, *args, "-j", "2",
                           "--families", families, "--out", str(tmp_path / "out"), *excludes],
                          capture_output=True, text=True, timeout=600, cwd=str(tmp_path),
                          env=dict(os.environ, SOURCE_DATE_EPOCH="1700000000"))
    assert done.returncode == 0, done.stderr[-3000:]
    lines = done.stdout.strip().splitlines()
    found = LAST_LINE.match(lines[-1])
    assert found, lines[-5:]
    return [int(g) for g in found.groups()], done.stdout


def undrawn(text, what="drawn"):
    """{target: the kinds its table lists as compiling that no case of the run drew (or, with
    "compared", that no equal compile held)}."""
    return {m.group(1): m.group(2) for m in re.finditer(r"^(\S+) kinds never %s: (.*)$" % what, text, re.M)}


LARGEST = re.compile(r"^largest drawn: plane (\d+), channels (\d+), kernel (\d+), stride (\d+), layers (\d+)$", re.M)


def reproducers(tmp_path):
    """The README of every reproducer the run wrote: what differs and how to run it."""
    return "\n".join(open(os.path.join(root, "README")).read()
                     for root, _, files in os.walk(tmp_path / "out" / "reproducers") if "README" in files)


def run_counts(tmp_path, path, *args):
    """The last line's figures by class, checked to add up, and the run's output."""
    figures, text = run_check(tmp_path, path, *args)
    n, counts = figures[0], dict(zip(("equal", "refused", "wrong", "bug", "crashed", "never ended", "gap",
                                      "left out"), figures[1:]))
    assert n == sum(counts.values()), text
    # a case whose every compile a known open fault's pattern leaves out is named as such, and
    # is no fault of the run
    counts["left out"] -= len(re.findall(r"^left out: case .*: every compile excluded$", text, re.M))
    # nor is a case unchecked where its bounds pass its tolerance (named, and counted apart)
    counts["gap"] -= past_reach_gaps(text)
    return n, counts, text


def past_reach_gaps(text):
    """The run's gaps for elements past their bound's reach alone, from its lines."""
    found = re.search(r"^gaps past their bound's reach alone: (\d+) cases$", text, re.M)
    assert found and re.search(r"^elements past their bound's reach: \d+ of \d+$", text, re.M), text[-3000:]
    return int(found.group(1))


FAULTS = ("wrong", "bug", "crashed", "never ended", "gap", "left out")


def test_a_bounded_tensorflow_run_on_d100_finds_no_fault(tmp_path):
    n, counts, text = run_counts(tmp_path, "tf", "--seed", "11", "--cases", "32", "--target", "d100")
    assert {k: counts[k] for k in FAULTS} == dict.fromkeys(FAULTS, 0), text + reproducers(tmp_path)
    # the run compiled and compared models, not only refusals, and drew every type the
    # table lists as compiling on d100
    assert counts["equal"] >= n // 3 and n >= 20, text
    assert undrawn(text) == {"d100": "none"}, text
    assert undrawn(text, "compared") == {"d100": "none"}, text
    assert LARGEST.search(text), text


def test_a_bounded_tensorflow_run_on_v120_and_d180_finds_no_fault(tmp_path):
    n, counts, text = run_counts(tmp_path, "tf", "--seed", "11", "--cases", "32", "--target", "v120",
                                 "--target", "d180")
    assert {k: counts[k] for k in FAULTS} == dict.fromkeys(FAULTS, 0), text + reproducers(tmp_path)
    assert counts["equal"] >= n // 4 and n >= 20, text
    assert undrawn(text) == {"v120": "none", "d180": "none"}, text
    assert undrawn(text, "compared") == {"v120": "none", "d180": "none"}, text
    assert LARGEST.search(text), text


def test_a_bounded_torch_run_finds_no_fault(tmp_path):
    n, counts, text = run_counts(tmp_path, "torch", "--seed", "11", "--cases", "24")
    assert {k: counts[k] for k in FAULTS} == dict.fromkeys(FAULTS, 0), text + reproducers(tmp_path)
    assert counts["equal"] >= n // 3 and n >= 12, text
    assert undrawn(text) == {"torch": "none"}, text
    assert undrawn(text, "compared") == {"torch": "none"}, text
    assert LARGEST.search(text), text


@pytest.mark.parametrize("status, lines, verdict", [
    (0, ["[INFO] wrote m.bin"], None),
    (0, ["[BUG] a step lost its output", "[INFO] wrote m.bin"], "bug"),
    (1, ["[ERROR] Elu is not supported!", "[ERROR] Elu (1 node): Elu"], "refused"),
    (1, ["[ERROR] MatMul transpose_a is set on x0"], "refused"),
    (1, ["Traceback (most recent call last):", "[ERROR] ValueError"], "bug"),
    (1, [], "bug"),
])
def test_a_compiles_lines_give_its_class(status, lines, verdict):
    found = differential.classify_compile(status, "\n".join(lines))
    assert (found and found[0]) == verdict


def test_outputs_are_equal_within_the_tolerance_and_wrong_beyond_it():
    rng = np.random.RandomState(0)
    want = rng.uniform(-4, 4, [2, 3, 5]).astype(np.float16).astype(np.float32)
    tolerance = (1e-2, 1e-3)  # each element within 1e-3 + 1e-2 x its own magnitude
    near = want + 0.5 * differential.allowed(want, tolerance) * np.sign(rng.uniform(-1, 1, want.shape))
    assert differential.compare({"y": near}, [want], tolerance) == ("equal", "")
    off = want.copy()
    off[1, 2, 3] += 3 * float(differential.allowed(want[1, 2, 3], tolerance))
    verdict, detail = differential.compare({"y": off}, [want], tolerance)
    assert verdict == "wrong" and "1 of 30" in detail and "[1, 2, 3]" in detail
    assert differential.compare({"y": want.reshape(6, 5)}, [want], tolerance) == ("equal", "")
    assert differential.compare({"y": want[:1]}, [want], tolerance)[0] == "wrong"
    assert differential.compare({"y": want, "z": want}, [want], tolerance)[0] == "wrong"
    nan = want.copy()
    nan[0, 0, 0] = np.nan
    assert differential.compare({"y": nan}, [want], tolerance)[0] == "wrong"
    # beyond fp16's range the NPU holds an infinity of the framework's sign
    large = np.array([1.0, 7e4, -8e4], np.float32)
    assert differential.compare({"y": np.float32([1, np.inf, -np.inf])}, [large], tolerance) == ("equal", "")
    assert differential.compare({"y": np.float32([1, np.inf, np.inf])}, [large], tolerance)[0] == "wrong"
    assert differential.compare({"y": np.float32([1, 65504, -np.inf])}, [large], tolerance)[0] == "wrong"


@pytest.mark.parametrize("got, verdict", [
    ([6, -2049, 81980], "equal"),
    ([6, -2048, 81980], "wrong"),  # fp16's nearest whole number past 2048: not TensorFlow's
    ([6, -2049, np.inf], "wrong"),  # an integer past fp16's range is no infinity
    ([6.0078, -2049, 81980], "wrong"),  # within a float's tolerance, not the same number
])
def test_an_integer_output_is_equal_only_where_every_element_is_the_same_number(got, verdict):
    import tensorflow as tf
    graph = tf.Graph()
    with graph.as_default():
        product = tf.raw_ops.Mul(x=tf.constant([2, -683, 20], tf.int32), y=tf.constant([3, 3, 4099], tf.int32))
        with tf.compat.v1.Session(graph=graph) as session:
            want = session.run(product)
    assert want.dtype == np.int32 and list(want) == [6, -2049, 81980]
    assert differential.compare({"y": np.float32(got)}, [want], (1e-2, 1e-2))[0] == verdict


@pytest.mark.parametrize("got, verdict", [
    ([1, 0, 0, 1], "equal"),
    ([1, 0, 0, 0.999], "wrong"),  # within a float's tolerance, not true
    ([1, 0.004, 0, 1], "wrong"),  # within a float's tolerance, not false
    ([1, 0, 1, 1], "wrong"),
])
def test_a_bool_output_is_equal_only_where_every_element_is_the_same_truth(got, verdict):
    import tensorflow as tf
    graph = tf.Graph()
    with graph.as_default():
        less = tf.less(tf.constant([-1.0, 2.0, 0.0, -0.5]), 0.0)
        with tf.compat.v1.Session(graph=graph) as session:
            want = session.run(less)
    assert want.dtype == np.bool_ and list(want) == [True, False, False, True]
    assert differential.compare({"y": np.float32(got)}, [want], (1e-2, 1e-2))[0] == verdict


@pytest.mark.parametrize("path, targets, cases", [
    ("tf", ["d100"], 32), ("tf", ["v120", "d180"], 32), ("tf", None, 500), ("torch", None, 24), ("torch", None, 300),
])
def test_the_plan_gives_every_kind_of_the_table_a_case_that_draws_it(path, targets, cases):
    tables = differential.kind_tables(path)
    generator = differential.generator_module(path)
    args = type("Args", (), {"path": path, "target": targets, "cases": cases, "seed": 5})()
    entries = differential.plan(args, list(differential.FAMILIES[path]), tables)
    assert [e[0] for e in entries] == list(range(cases))
    for target in ([None] if path == "torch" else targets or list(differential.TARGETS)):
        focused = {k for e in entries if e[2] == target for k in e[5]}
        listed = {k for k in tables[target] if k not in generator.IMPLICIT_KINDS}
        assert listed - set(generator.KIND_DRAWERS) <= set(getattr(generator, "UNWRITABLE_KINDS", ())), target
        assert listed & set(generator.KIND_DRAWERS) <= focused, target
        # the other families drawn there are those whose types the target compiles
        for e in entries:
            if e[2] == target:
                assert all(k in tables[target] for k in generator.FAMILY_TYPES[e[1]]), e


def test_a_pattern_with_a_feature_leaves_out_only_the_models_drawn_with_it():
    pattern = ["*/torch/*/operand_axis"]
    assert differential.excluded(pattern, "kinds", None, "default", ["operand_axis", "matmul"])
    assert not differential.excluded(pattern, "kinds", None, "default", ["operand_last"])
    assert not differential.excluded(pattern, "kinds", "d100", "default", ["operand_axis"])
    assert differential.excluded(["conv/d100"], "conv", "d100", "nre-npuact")


@pytest.mark.parametrize("want, got", [
    ([0.9, 0.09, 0.01], [0.9, 0.09, 0.029]),  # a small probability read three times as large
    ([4.0, -0.05, 1.0], [4.0, 0.05, 1.0]),      # a small value's sign flipped beside a large one
])
def test_each_element_is_held_to_its_own_tolerance(want, got):
    """The absolute part does not grow with the tensor's largest value: what moves a small
    element is seen beside large ones."""
    want, got = np.float32(want), np.float32(got)
    verdict, detail = differential.compare({"y": got}, [want], (1e-2, 2e-3))
    assert verdict == "wrong" and "1 of 3" in detail, detail


def test_a_report_gives_the_share_of_the_tolerance_used():
    want = np.float32([1.0, 2.0])
    report = {}
    tolerance = (0.0, 0.01)
    assert differential.compare({"y": want + np.float32([0.0025, 0.005])}, [want], tolerance, report)[0] == "equal"
    assert report["use"] == pytest.approx(0.5, rel=1e-2)


def test_a_move_counts_in_what_the_images_own_arithmetic_may_move_an_element():
    """The self-check's measure of an altered image: how far an output moved in units of the
    family's absolute floor, or one fp16 step at the element's magnitude, or what the fits on
    its way carry to it, the largest, plus its bound of the sums."""
    want = np.float32([1.0, 100.0])
    before = {0: want}
    step = float(np.spacing(np.float16(1.0)))  # 2^-10
    none = (0.0, 0.0)  # a tolerance of no absolute floor: the fp16 step alone
    # one last place of fp16 is a move the image's own rounding makes: 1 unit, not past it
    assert differential.shift(before, {0: np.float32([1.0 + step, 100.0])}, [want], none) == pytest.approx(1.0)
    assert differential.shift(before, {0: np.float32([1.0 + 4 * step, 100.0])}, [want], none) == pytest.approx(4.0)
    # a bound of the arithmetic widens the unit of its element alone
    bound = np.float32([3 * step, 0.0])
    assert differential.shift(before, {0: np.float32([1.0 + 4 * step, 100.0])}, [want], none, [bound]) == \
        pytest.approx(1.0)
    assert differential.shift(before, {0: np.float32([1.0, 100.25])}, [want], none, [bound]) == pytest.approx(4.0)
    # the family's absolute floor: a x10 of an output of 0.000128 moves it by 0.00115, under
    # a floor of 0.01, which no compare can tell: unmoved
    small = np.float32([0.000128])
    floor = (2e-2, 1e-2)
    assert differential.shift({0: small}, {0: small * 10}, [small], floor) < 1
    assert differential.shift({0: small}, {0: small * 10}, [small], none) > 1
    assert differential.shift({0: small}, {0: small + 0.05}, [small], floor) == pytest.approx(5.0, rel=1e-3)
    # what a fit carries to an element is a floor of its own
    assert differential.shift({0: small}, {0: small + 0.05}, [small], floor, fits=[np.float32([0.1])]) < 1
    # the same values (NaN where NaN) move nothing; a NaN where a number was, infinitely far
    nan = np.float32([np.nan, 1.0])
    assert differential.shift({0: nan}, {0: nan.copy()}, [nan], none) == 0.0
    assert differential.shift(before, {0: np.float32([np.nan, 100.0])}, [want], none) == np.inf


def _raising(error):
    def run(target, image, inputs):
        raise error
    return run


def _emulator_errors():
    from emulator import CommandLimit, ImageFault, Unsupported
    return [
        # an 8-bit MAC form: no image compiled without --scales holds one
        (Unsupported("mac-8bit", "fc data_format code 1"), "wrong"),
        # an op command's integer format: as wrong in an fp16 image as the MAC array's
        (Unsupported("op-integer", "out_format int8"), "wrong"),
        (Unsupported("conversion", "format_proc_mode 3"), "gap"),
        (Unsupported("mc", "at 0x20000000"), "gap"),
        (Unsupported("d100-mcu", "no MCU step for Tile"), "gap"),
        (CommandLimit(10, 0x20000000), "never ended"),
        (ImageFault("a command at 0x20000400 lies outside the command region"), "wrong"),
        # the first generation's own checks of the words, and any other stop of the run
        (ValueError("row 0's division command is a MULSCALAR"), "wrong"),
        (IndexError("24 elements at 64 leave area 4"), "wrong"),
        (KeyError(1234), "wrong"),
    ]


@pytest.mark.parametrize("k", range(len(_emulator_errors())))
def test_every_stop_of_the_emulator_is_a_verdict(monkeypatch, k):
    error, verdict = _emulator_errors()[k]
    monkeypatch.setattr(differential, "run_image", _raising(error))
    outputs, stopped = differential.run_verdict("d100", "model.c", {})
    assert outputs is None and stopped["class"] == verdict, stopped


def test_the_last_line_names_every_case_and_the_table_counts_compiles():
    def case(k, grave, *compiles):
        return {"index": k, "family": "eltwise", "target": "v120", "seed": k, "class": grave,
                "detail": "why %d" % k, "results": [{"class": c} for c in compiles]}
    results = [case(0, "equal", "equal", "equal"), case(1, "refused", "refused", "equal"),
               case(2, "wrong", "equal", "wrong"), case(3, "gap", "gap"), case(4, "left out"),
               case(5, "bug", "bug", "refused")]
    line = differential.summary(results)
    assert line == ("6 cases: 1 equal, 1 refused, 1 wrong, 1 bug, 0 crashed, 0 never ended, 1 gaps, 1 left out")
    assert LAST_LINE.match(line)
    rows = {r.split()[0]: r.split()[1:] for r in differential.table(results, ["eltwise"]).split("\n\n")[0].splitlines()}
    assert rows["equal"] == ["1", "4"] and rows["refused"] == ["1", "2"] and rows["wrong"] == ["1", "1"]
    assert rows["left"] == ["out", "1", "0"]
    assert differential.left_out_lines(results) == ["left out: case 4 (eltwise, v120, seed 4): why 4"]


@pytest.mark.parametrize("members, fault", [
    ("npu_data_t x[1][4];\n\tfloat out[1][4];", None),
    ("npu_data_t x[1][4];\n\tfloat x[1][4];", "duplicate member"),  # an input named as an output
    ("float int[1][4];", "two or more data types"),  # an output named as a C keyword
])
def test_a_c_form_that_does_not_compile_is_wrong(tmp_path, members, fault):
    source = tmp_path / "model.c"
    source.write_text("typedef unsigned short npu_data_t;\nstruct in_out {\n\t%s\n} __attribute__ ((packed));\n"
                      "unsigned char data_content[8] __attribute__ ((aligned(8)));\n" % members)
    found = differential.c_form_fault(str(source))
    assert (found is None) if fault is None else (fault in found and "does not compile" in found), found


@pytest.mark.parametrize("got, verdict", [
    ([-17.72, -0.1], "equal"),     # as one command computes it, storing nothing in between
    ([-np.inf, -0.1], "equal"),    # as steps that store each result in fp16 compute it
    ([-10.0, -0.1], "wrong"),
    ([-17.72, -0.2], "wrong"),
])
def test_an_element_matches_the_framework_step_by_step_in_fp16_or_at_once(got, verdict):
    """A log of a softmax: stored in fp16 between the two steps, exp(-17.7) is 0 and its log
    -inf; computed in one command it is -17.7. Either reading is the framework's."""
    want, rounded = np.float32([-17.7, -0.1]), np.float32([-np.inf, -0.1])
    found = differential.compare({"y": np.float32(got)}, [want], (1e-2, 1e-3), rounded=[rounded])
    assert found[0] == verdict, found


@pytest.mark.parametrize("target", ["v120", "d100"])
def test_the_self_check_finds_every_altered_image_wrong(npuc, tf, tmp_path, config, monkeypatch, target):
    """An image of a product, an addition and a sigmoid, altered once in a weight element and
    once in a command's kind: each alteration moves an output and is found wrong."""
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    rng = np.random.RandomState(8)
    w = rng.uniform(-1, 1, [6, 5]).astype(np.float16).astype(np.float32)
    x = rng.uniform(-1, 1, [1, 6]).astype(np.float16).astype(np.float32)
    graph = tf.Graph()
    with graph.as_default():
        given = tf.placeholder(tf.float32, [1, 6], name="x")
        tf.identity(tf.sigmoid(tf.matmul(given, w) + 0.5) * 2.0 - given[:, :5], name="out")
        with tf.Session(graph=graph) as session:
            want = session.run("out:0", {given: x})
    (tmp_path / "m.pb").write_bytes(graph.as_graph_def().SerializeToString())
    image = str(tmp_path / ("m.c" if target == "d100" else "m.bin"))
    status, lines = npuc("--model", tmp_path / "m.pb", "--input", "x=1,6", "--output", "out", "--target", target,
                         "-o", image)
    assert status == 0, lines
    for dump in ("cmd.bin", "ops.bin", "weight.bin"):  # the C form's own arrays are what runs
        (tmp_path / dump).unlink(missing_ok=True)
    inputs = {"x": x} if target == "d100" else {0: x}
    outputs = differential.by_output(differential.run_image(target, image, inputs), [want])
    tolerance = (4e-3, 4e-3)
    assert differential.compare(outputs, [want], tolerance) == ("equal", "")
    found = differential.self_check({"target": target, "seed": 3}, image, inputs, outputs, [want], tolerance)
    assert [(k["alteration"], k["factor"]) for k in found] == [("weight", 1.1), ("weight", 2.0), ("weight", 10.0),
                                                               ("kind", None)]
    assert all(k["moved"] for k in found), found
    # x2 and x10 of one element the product reads, and a command of another kind, are seen
    assert all(k["class"] == "wrong" for k in found if k["factor"] != 1.1), found
    lines = differential.self_check_lines([{"index": 0, "family": "matmul", "target": target, "results": [
        {"variant": "default", "self_check": found}]}])
    assert lines[-4:-1] == ["self-check x%s: %d of 1 moved images found wrong, 0 unmoved" % (
        f, k["class"] == "wrong") for f, k in zip(("1.1", "2", "10"), found)], lines


def test_a_tolerance_table_chooses_by_target_alone_and_the_fits_by_the_settings():
    table = {"default": (1e-3, 1e-3), "d100": (2e-2, 1e-2)}
    assert differential.tolerance_for(table, "v120", {}) == (1e-3, 1e-3)
    for settings in ({"NRE": True, "ACT_FUNC_USE_NPU": False}, {"ACT_FUNC_USE_NPU": True}, {"NRE": False}):
        assert differential.tolerance_for(table, "d100", settings) == (2e-2, 1e-2)
    assert differential.tolerance_for((3e-3, 2e-3), None, {}) == (3e-3, 2e-3)
    # which table of fits a compile's series come from: the NRE setting's (which of its fits
    # run, the image's commands say)
    assert [differential.fit_variant("d100", s) for s in (
        {"NRE": True, "ACT_FUNC_USE_NPU": True}, {"NRE": False, "ACT_FUNC_USE_NPU": True},
        {"NRE": False, "ACT_FUNC_USE_NPU": False}, {"NRE": True}, {})] == ["nre", "mpw", "mpw", "nre", "nre"]
    assert differential.fit_variant("v120", {"ACT_FUNC_USE_NPU": True}) == ""


def test_an_element_is_held_to_its_family_tolerance_and_its_own_bound():
    """A sum of large terms that cancels may lie off by its bound; an element without one by
    its family's tolerance alone, beside it."""
    want = np.float32([0.01, 0.01, 2.0])
    bound = np.float32([0.003, 0.0, 0.0])
    tolerance = (4e-3, 4e-3)
    got = np.float32([0.016, 0.01, 2.0])
    assert differential.compare({"y": got}, [want], tolerance, bounds=[bound]) == ("equal", "")
    assert differential.compare({"y": got}, [want], tolerance)[0] == "wrong"
    assert differential.compare({"y": np.float32([0.01, 0.016, 2.0])}, [want], tolerance, bounds=[bound])[0] == "wrong"
    # the PyTorch reference, rounded at every function, stands alone: its own result rounded
    # once is no second reference there
    rounded = np.float32([0.5, 0.01, 2.0])
    assert differential.compare({"y": want}, [want], tolerance, rounded=[rounded])[0] == "equal"
    assert differential.compare({"y": want}, [want], tolerance, rounded=[rounded], either=False)[0] == "wrong"


def test_an_element_whose_bound_passes_its_tolerance_is_not_compared():
    """A bound (the sums' and the fits' together) past the family's tolerance at an element
    would let that element be halved, doubled or zeroed: it is not compared, and an image
    equal on the rest is a gap that names how many elements lay past their bound's reach."""
    tolerance = (2e-2, 1e-2)  # at 403.4: 8.08; at 100: 2.01
    want = np.float32([100.0, 1.0, 403.4, 403.4])
    bound = np.float32([0.0, 0.0, 2.2e4, 8.0])
    fit = np.float32([2.5, 0.0, 0.0, 0.0])
    assert differential.past_reach(want, tolerance, bound, fit).tolist() == [True, False, True, False]
    assert differential.past_reach(want, tolerance, np.float32([0, 0, 8.07, 0])).tolist() == [False] * 4
    for got, verdict in ((want, "gap"), (want * np.float32([1, 1, 0.5, 1]), "gap"),
                         (want * np.float32([1, 1, 0, 1]), "gap"), (want * np.float32([1, 2, 1, 1]), "wrong")):
        report = {}
        found = differential.compare({"y": got}, [want], tolerance, report, bounds=[bound], fits=[fit])
        assert found[0] == verdict, (got, found)
        assert report["past"] == [2, 4]
    assert differential.compare({"y": want}, [want], tolerance, bounds=[bound], fits=[fit])[1].startswith(
        "elements past their bound's reach: 2 of 4")
    # the reproducer's image: a sums' bound of 2.2e4 on a value of 403, once equal halved or doubled
    assert differential.compare({"y": want[2:3] * 2}, [want[2:3]], tolerance, bounds=[bound[2:3]])[0] == "gap"


def test_a_kind_of_the_table_without_a_drawer_fails_the_run(monkeypatch, capsys, tmp_path):
    """A kind the compiler's table gains with no drawer of the check's would go undrawn
    without a word: the run names it and fails before it starts."""
    tables = differential.kind_tables("tf")
    assert differential.drawerless("tf", tables) == {}
    monkeypatch.setattr(differential, "kind_tables", lambda path: dict(tables, v120=tables["v120"] + ["Erf"]))
    assert differential.drawerless("tf", differential.kind_tables("tf")) == {"v120": ["Erf"]}
    monkeypatch.delenv("NPU_EMULATOR_STRICT", raising=False)
    assert differential.main(["--path", "tf", "--target", "v120", "--cases", "1", "--out", str(tmp_path)]) == 1
    assert "v120 kinds of the table without a drawer: Erf" in capsys.readouterr().out
    # the run's emulator settings end with it: the emulator runs of the process's later tests
    # read memory no command wrote as NaN again
    assert "NPU_EMULATOR_STRICT" not in os.environ


def test_a_case_past_its_bounds_reach_is_drawn_again_shrunk(monkeypatch):
    """A case whose only gaps are elements past their bound's reach is drawn again: its own
    model (seed and forms) with its values shrunk one step more each draw, then plain forms of
    further seeds at the last step (PAST_REACH_DRAWS draws in all); the run counts the
    elements of every draw, and the record names the draw the case ended at."""
    drawn = []
    past = {"class": "gap", "detail": differential.PAST_REACH + " 3 of 10", "past": [3, 10]}
    ends = [3]

    def drawing(args, workers, entry, base, started, plain=False, shrink=0):
        drawn.append((entry[3], plain, shrink))
        result = past if len(drawn) < ends[0] else {"class": "equal", "detail": "", "past": [0, 10]}
        return dict(base, results=[result], **{"class": result["class"], "detail": result["detail"]})
    monkeypatch.setattr(differential, "_drawn_case", drawing)
    args = type("Args", (), {"out": "out", "jobs": 1})()
    done = differential.run_case(args, None, (4, "eltwise", "v120", 77, "v1", []))
    assert done["class"] == "equal" and done["past"] == [6, 30] and done["draw"] == 2
    assert drawn == [(77, False, 0), (77, False, 1), (77, False, 2)]
    assert done["entry"] == ["eltwise", "v120", 77, "v1", []]
    assert differential.past_reach_line([done]) == "elements past their bound's reach: 6 of 30"
    # past the shrink steps: plain forms of other seeds, at the last step; a recorded plain
    # draw run again keeps its forms while it is shrunk
    drawn.clear()
    ends[0] = differential.PAST_REACH_DRAWS + 1
    done = differential.run_case(args, None, (4, "eltwise", "v120", 77, "v1", []), plain=True)
    steps = differential.SHRINK_STEPS
    assert done["class"] == "gap" and len(drawn) == differential.PAST_REACH_DRAWS, drawn
    assert drawn[:steps + 1] == [(77, True, k) for k in range(steps + 1)], drawn
    assert all(seed != 77 and plain and shrink == steps for seed, plain, shrink in drawn[steps + 1:]), drawn
    assert len({seed for seed, _, _ in drawn}) == differential.PAST_REACH_DRAWS - steps
    assert done["entry"] == ["eltwise", "v120", 77, "v1", [], True]
    other = {"class": "gap", "detail": "mc: at 0x20000000"}
    assert not differential.only_past_reach({"class": "gap", "results": [past, other]})


@pytest.mark.parametrize("family", ["kinds", "attributes"])
def test_a_part_past_its_bounds_reach_is_drawn_again_and_set_aside(monkeypatch, family):
    """A kind's or a value's model drawn alone whose only gaps are elements past their bound's
    reach is drawn again, its compiles set aside: the case holds the draw that compared the
    part (and is no gap), and its elements past reach still count every draw."""
    focus = ["Relu", "Tanh"] if family == "kinds" else ["Relu.T=float32", "Tanh.T=float32"]
    past = {"class": "gap", "detail": differential.PAST_REACH + " 4 of 8", "past": [4, 8]}

    shrinks = []

    def made(args, workers, family, target, seed, style, directory, focus, plain=False, shrink=0):
        shrinks.append(shrink)
        return {"features": [], "seed": seed, "dir": directory, "kinds": focus}

    def compiled(args, workers, family, target, seed, case, part=None):
        values = case["kinds"]
        if part is None:  # the model of every value: refused at one that is not drawn here
            return [{"class": "refused", "detail": "[ERROR] elsewhere", "attributes": values}]
        if part.endswith("0-0"):  # the first value's first draw alone: past reach
            return [dict(past, attributes=values)]
        return [{"class": "equal", "detail": "", "past": [0, 8], "attributes": values}]
    monkeypatch.setattr(differential, "_make", made)
    monkeypatch.setattr(differential, "_compile_all", compiled)
    args = type("Args", (), {"out": "out", "jobs": 1, "keep": False})()
    done = differential.run_case(args, None, (4, family, "v120", 77, "v1", focus))
    assert done["class"] == "refused", done  # (the model of every value's refusal is graver than equal)
    assert [r["class"] for r in done["results"]] == ["refused", "equal", "equal"], done
    assert done["past"] == [4, 24]
    # the draw after one set aside shrinks the part's values a step
    assert shrinks == [0, 0, 1, 0], shrinks
    # a draw set aside is one draw more, past the part's tries: a part tried once is drawn again
    monkeypatch.setattr(differential, "PART_TRIES", 1)
    done = differential.run_case(args, None, (4, family, "v120", 77, "v1", focus))
    assert [r["class"] for r in done["results"]] == ["refused", "equal", "equal"] and done["past"] == [4, 24], done
    # the last draw of a case's (PAST_REACH_DRAWS) is kept: a part past reach at every draw
    # leaves the case a gap
    monkeypatch.setattr(differential, "PAST_REACH_DRAWS", 1)
    assert differential.run_case(args, None, (4, family, "v120", 77, "v1", focus))["class"] == "gap"


def _maclaurin(span):
    """A d100 MACLAURIN command with the breakpoints `span`, as the emulator reads one."""
    return {"kind": "MACLAURIN", "fields": {"para": {"span": np.asarray(span, np.float32).astype(np.float16)
                                                     .view(np.uint16)}}}


def test_a_fit_bound_goes_only_to_the_fits_the_images_commands_run():
    """An image whose commands run no series (an Rsqrt computed on the MCU) takes no fit's
    bound; one that runs the Tanh fit takes the Tanh's alone."""
    fits = differential.fit_tables()
    span = fits["nre"]["fits"]["Tanh"][0]
    assert differential.image_series([{"kind": "MCU", "fields": {}}], "nre") == set()
    assert "Tanh" in differential.image_series([{"kind": "MCU", "fields": {}}, _maclaurin(span)], "nre")
    assert "Rsqrt" not in differential.image_series([_maclaurin(span)], "nre")
    assert differential.image_series([_maclaurin(span)], "") == set()
    # breakpoints no fit of the table has are named by themselves, never dropped
    assert differential.image_series([_maclaurin([-1.0, 0.25, 0.5, 1.0])], "nre") != set()


def test_a_fitted_function_is_held_to_its_tolerance_not_beside_it(tf):
    """tanh on the first generation's NPU: the fit's bound (its measured error, about 7e-4 of
    max(|f|, 1), held to the tolerance) is what the fit may carry to an element; at the fitted
    node itself the element keeps its family's tolerance, so an image off by 1.5 times the
    tolerance there is wrong however large the fit's error, and an output of zeros or
    tanh(x) / 2 is wrong; a model without a fitted node gets no bound of the fits."""
    import differential_reference as reference
    fits = differential.fit_tables()
    x = np.linspace(-6, 6, 16, dtype=np.float32).astype(np.float16).astype(np.float32).reshape(1, 16)
    graph = tf.Graph()
    with graph.as_default():
        given = tf.placeholder(tf.float32, [1, 16], name="x0")
        tf.identity(tf.tanh(given), name="out0")
        tf.identity(given * 2.0, name="plain")
    feed = {"x0:0": x}
    tolerance = differential.tolerance_for({"default": (4e-3, 4e-3), "d100": (2e-2, 1e-2)}, "d100")
    rounded = reference.tf_rounded_outputs(tf, graph.as_graph_def(), feed, ["out0"])
    bounds = reference.tf_bounds(tf, graph.as_graph_def(), feed, ["out0"], rounded, {"nre": fits["nre"]}, tolerance)
    assert set(bounds) == {"", "nre/Tanh"} and 0 < bounds["nre/Tanh"][0].max() < 5e-3, bounds
    # (beside the fit's, a tanh computed otherwise, on the MCU, lies within two steps of its result)
    assert (bounds[""][0] <= 2 * reference.STEPS * reference.UNIT_ROUNDOFF * np.abs(rounded[0]) + 1e-7).all(), bounds
    want = np.tanh(x)
    limit = tolerance[1] + tolerance[0] * np.abs(want)
    for got, verdict in ((want + 0.9 * limit * np.sign(want), "equal"), (want + 1.5 * limit * np.sign(want), "wrong"),
                         (np.zeros_like(want), "wrong"), (want / 2, "wrong")):
        assert differential.compare({"y": got}, [want], tolerance, rounded=rounded, fits=bounds["nre/Tanh"])[0] == \
            verdict, got
    # a fit whose table says it errs past the tolerance is held to the tolerance all the same
    loose = {"nre": {"fits": {"Tanh": (fits["nre"]["fits"]["Tanh"][0], [5.0, 5.0, 5.0], 1.0)}, "kinds": ["Tanh"]}}
    held = reference.tf_bounds(tf, graph.as_graph_def(), feed, ["out0"], rounded, loose, tolerance)["nre/Tanh"][0]
    step = np.spacing((np.abs(want) + limit).astype(np.float16)).astype(np.float32)  # (the moved run is rounded in fp16)
    assert (held <= limit + step).all(), (held, limit)
    plain = reference.tf_rounded_outputs(tf, graph.as_graph_def(), feed, ["plain"])
    assert reference.tf_bounds(tf, graph.as_graph_def(), feed, ["plain"], plain, {"nre": fits["nre"]}, tolerance) == {}


def test_a_product_with_a_fitted_sigmoid_takes_no_bound_past_the_sigmoids_own_error(tf):
    """x * sigmoid(x) far in the tail on the first generation's NPU: the sigmoid's fit is 0
    below -8, so it errs there by the sigmoid itself, and the product's bound stays within the
    product's own size; an image whose sigmoid keeps 3.5e-5 below its span (2.28 at -65504,
    where TensorFlow gives -0) is wrong, and the image the table's fit gives is equal."""
    import differential_reference as reference
    import fit_series_tables
    fits = differential.fit_tables()
    x = np.float32([-65504, -10000, -1000, -300, -40, -20, -9, -6, -5, 1, 4, 20]).reshape(1, 12)
    graph = tf.Graph()
    with graph.as_default():
        given = tf.placeholder(tf.float32, [1, 12], name="x0")
        tf.identity(given * tf.identity(tf.sigmoid(given)), name="out0")
    feed = {"x0:0": x}
    tolerance = differential.tolerance_for({"default": (4e-3, 4e-3), "d100": (2e-2, 1e-2)}, "d100")
    rounded = reference.tf_rounded_outputs(tf, graph.as_graph_def(), feed, ["out0"])
    with tf.Session(graph=graph) as session:
        want = session.run("out0:0", feed)
    for variant in ("nre", "mpw"):
        bound = reference.tf_bounds(tf, graph.as_graph_def(), feed, ["out0"], rounded, {variant: fits[variant]},
                                    tolerance)["%s/Sigmoid" % variant][0].reshape(want.shape)
        tail = x < -8
        assert (bound[tail] <= np.abs(want[tail]) * 1.01 + np.spacing(np.float16(0))).all(), (variant, bound)
        record = [r for r in fit_series_tables.tables()[variant] if r["name"] == "Sigmoid"][0]
        fitted = (x * fit_series_tables.npu_fit(record, x.ravel())[0].reshape(x.shape)).astype(np.float16)
        held = np.where(tail, x * np.float32(3.5e-5), want).astype(np.float16)
        # (an element whose fit's bound passes its tolerance is not compared: the MPW library's
        # sigmoid near -5 errs past it, and its image is a gap there, never equal)
        past = differential.past_reach(want, tolerance, None, bound)
        assert (past == (bound > tolerance[1] + tolerance[0] * np.abs(want))).all()
        for got, verdict in ((fitted, "gap" if past.any() else "equal"), (held, "wrong")):
            assert differential.compare({"y": got.astype(np.float32)}, [want], tolerance, rounded=rounded,
                                        fits=[bound])[0] == verdict, (variant, got, bound)


def test_a_log_softmax_bound_never_grows_past_its_tolerance(tf):
    """A log-softmax far below the softmax fit's floor: its bound stays within the family's
    tolerance, so an output clamped at -8 where the reference reaches -18 is wrong."""
    import differential_reference as reference
    fits = differential.fit_tables()
    x = np.linspace(-9, 9, 24, dtype=np.float32).astype(np.float16).astype(np.float32).reshape(1, 3, 8)
    graph = tf.Graph()
    with graph.as_default():
        given = tf.placeholder(tf.float32, [1, 3, 8], name="x0")
        tf.identity(tf.nn.log_softmax(given * 4.0), name="out0")
    feed = {"x0:0": x}
    tolerance = (2e-2, 8e-3)
    rounded = reference.tf_rounded_outputs(tf, graph.as_graph_def(), feed, ["out0"])
    bounds = reference.tf_bounds(tf, graph.as_graph_def(), feed, ["out0"], rounded, {"nre": fits["nre"]}, tolerance)
    fit = bounds["nre/Softmax"][0]
    ref = rounded[0].reshape(fit.shape)
    assert ref.min() < -18
    # the moves of every other element's probability reach each log, its own held to the tolerance
    assert (fit <= 3 * (tolerance[1] + tolerance[0] * np.abs(ref)) * ref.shape[-1]).all(), (fit, ref)
    assert (fit < np.abs(ref) / 2).all()
    want = ref
    clamped = np.maximum(want, -8.0)
    # (an element whose bound passes its tolerance is not compared: then the honest image is a gap)
    honest = "gap" if differential.past_reach(want, tolerance, None, fit).any() else "equal"
    assert differential.compare({"y": want}, [want], tolerance, rounded=rounded, fits=[fit])[0] == honest
    assert differential.compare({"y": clamped}, [want], tolerance, rounded=rounded, fits=[fit])[0] == "wrong"


def test_a_sum_of_products_is_bounded_by_what_its_device_stores_in_fp16(tf):
    """A product summed in float32 within one MAC tile is off by one step of its result,
    however large its terms: the reference sums and rounds it alike. Over more channels than
    a tile, its stored partial sums walk by about u x (|result| + the root of its terms'
    squares) each, not by the whole row's magnitude; a product a scale behind it may be
    folded into has each weight rounded on its own, FOLD x u x that root."""
    import differential_reference as reference
    u = reference.UNIT_ROUNDOFF
    w = np.float32([[64.0], [-64.0], [0.5]])
    x = np.float32([[1.0, 1.0, 1.0], [0.01, 0.01, 0.01]])
    value, bound = _bounded(tf, lambda t: tf.matmul(t, w), x)
    # (the moved value is rounded to fp16 as the reference rounds it: within its last place)
    np.testing.assert_allclose(bound.ravel(), 2 * u * np.abs(value.ravel()), rtol=2e-2, atol=8e-6)
    root = np.sqrt((x * x) @ (w * w)).ravel()
    _, scaled = _bounded(tf, lambda t: tf.matmul(t, w) * 2.0, x)
    np.testing.assert_allclose(scaled.ravel(), 2 * u * (2 * np.abs(value.ravel()) + reference.FOLD * root), rtol=2e-2)
    # 256 channels, four tiles: three partial sums stored, the terms cancelling to 0
    wide = np.tile(np.float32([[8.0], [-8.0]]), [128, 1])
    value, bound = _bounded(tf, lambda t: tf.matmul(t, wide), np.ones([1, 256], np.float32))
    assert value.ravel()[0] == 0
    walk = reference.STORED_WALK * np.sqrt(3) * u * 128.0
    np.testing.assert_allclose(bound.ravel(), walk, rtol=2e-2)
    # (a worst case over the row, the sum of its magnitudes stored at every tile, is five times that)
    assert walk < reference.rounding_steps(1, 256) * u * 2048 / 4
    # a 3x3 convolution over 16 channels: tap by tap on the first generation, by 32 rows of its
    # 144 on the second
    assert reference.stored_partials(9, 144, per_tap=True) == 8
    assert reference.stored_partials(9, 144, per_tap=False) == 4
    assert reference.stored_partials(9, 9, per_tap=False) == 0 and reference.stored_partials(1, 3) == 0


@pytest.mark.parametrize("text, order", [
    ("[INFO] the image takes its inputs in this order: x2, x0, x1\n[INFO] wrote m.bin", ["x2", "x0", "x1"]),
    ("[INFO] wrote m.bin: 100 bytes", None),
])
def test_the_image_input_order_is_npucs_own(text, order):
    assert differential.image_input_order(text) == order


def _bounded(tf, build, x):
    """(the rounded output, its bound of the arithmetic) of the graph `build(placeholder)` on x."""
    import differential_reference as reference
    graph = tf.Graph()
    with graph.as_default():
        given = tf.placeholder(tf.float32, list(x.shape), name="x0")
        tf.identity(build(given), name="out0")
    feed = {"x0:0": x}
    rounded = reference.tf_rounded_outputs(tf, graph.as_graph_def(), feed, ["out0"])
    return rounded[0], reference.tf_bounds(tf, graph.as_graph_def(), feed, ["out0"], rounded)[""][0]


def test_a_function_computed_otherwise_moves_a_step_and_a_sum_of_two_operands_none(tf):
    """An exponential may lie STEPS steps of its result off (the device computes it by
    another algorithm); a sum or difference of two operands, rounded once as the reference
    rounds it, moves nothing: a graph of those alone has no bound to write."""
    import differential_reference as reference
    x = np.float32([[0.5, -3.0, 7.25, 10.0]])
    value, bound = _bounded(tf, tf.exp, x)
    # (the moved value is rounded to fp16 as the reference rounds it: within one of its steps)
    step = np.spacing(np.abs(value).astype(np.float16)).astype(np.float32)
    assert (np.abs(bound - reference.STEPS * reference.UNIT_ROUNDOFF * np.abs(value)) <= step).all(), (bound, value)
    assert (bound > 0).all()
    graph = tf.Graph()
    with graph.as_default():
        given = tf.placeholder(tf.float32, [1, 4], name="x0")
        a = given * 64.0 + 3.0
        tf.identity(a - tf.nn.relu(a - 6.0), name="out0")
    feed = {"x0:0": x}
    rounded = reference.tf_rounded_outputs(tf, graph.as_graph_def(), feed, ["out0"])
    assert reference.tf_bounds(tf, graph.as_graph_def(), feed, ["out0"], rounded) == {}


def test_a_move_reaches_an_output_behind_a_cutoff_in_either_sign(tf):
    """Products whose terms cancel to just below 0, then a ReLU: the reference gives 0 and
    the device's stored partial sums may give a small positive value. Every element's bound
    is about their walk (u x STORED_WALK x sqrt(3) x the root of the squares over 256
    channels), whichever sign its move draws (each move is run in both, with the same signs)."""
    import differential_reference as reference
    rows = 64
    x = np.ones([rows, 256], np.float32)
    w = np.tile(np.float32([[64.0], [-64.0]]), [128, 1])
    w[-1, 0] -= 0.0625
    value, bound = _bounded(tf, lambda t: tf.nn.relu(tf.matmul(t, w)), x)
    assert (value == 0).all()
    steps = reference.STORED_WALK * np.sqrt(3) * reference.UNIT_ROUNDOFF * 1024.0
    assert (bound.ravel() > 0.5 * steps).all(), bound.ravel()
    assert (bound.ravel() < 2 * steps).all(), bound.ravel()


def test_a_batch_norm_magnifies_the_bound_of_the_sum_before_it(tf):
    """A batch norm of a variance near its epsilon scales what it reads by 1/sqrt(var + eps):
    the rounding of the product before it, and of its own folded offset (the mean times that
    scale), reach the output magnified; a variance of 1 leaves the bound as the product's."""
    w = np.float32([[8.0], [-8.0], [0.25]])
    x = np.float32([[1.0, 1.0, 1.0]])

    def norm(variance):
        def build(t):
            y = tf.reshape(tf.matmul(t, w), [1, 1, 1, 1])
            out = tf.compat.v1.nn.fused_batch_norm(y, [1.0], [0.5], mean=[0.25], variance=[variance], epsilon=1e-3,
                                                   is_training=False)[0]
            return tf.reshape(out, [1, 1])
        return build
    _, near = _bounded(tf, norm(0.0), x)
    _, far = _bounded(tf, norm(1.0 - 1e-3), x)
    # 1/sqrt(1e-3) is about 31.6: the near variance's bound is about that much larger
    assert 20 < float(near.max()) / float(far.max()) < 45, (near, far)


def test_the_coverage_counts_each_kinds_equal_compiles_and_names_those_below_enough():
    def case(k, kinds, *compiles):
        return {"index": k, "family": "kinds", "target": "v120", "seed": k, "class": compiles[0], "kinds": kinds,
                "results": [{"class": c, "kinds": kinds} for c in compiles]}
    enough = differential.COMPARED_ENOUGH
    # a kind counts the distinct models some compile of which was equal, not the compiles
    results = [case(k, ["Add", "Tile"], "equal", "equal", "equal") for k in range(enough)] + \
        [case(enough, ["Tile"], "equal", "refused")] + \
        [case(enough + 1 + k, ["Sub"], "equal", "wrong") for k in range(enough - 2)] + \
        [case(2 * enough, ["Sub"], *["equal"] * enough)]
    lines, _ = differential.coverage(results, {"v120": ["Add", "Sub", "Tile"]}, "tf")
    assert "v120 kinds compared equal: at least %d times (Sub); below %d: Sub %d" % (
        enough - 1, enough, enough - 1) in lines, lines
    assert "v120 kinds never compared: none" in lines, lines
    # the parts of one case drawn one kind to a model are models of their own
    parted = [dict(case(0, ["Sub"], "equal", "equal"), results=[
        {"class": "equal", "kinds": ["Sub"], "part": p} for p in (None, "p0-0", "p1-0")])]
    lines, _ = differential.coverage(parted, {"v120": ["Sub"]}, "tf")
    assert "v120 kinds compared equal: at least 3 times (Sub); below %d: Sub 3" % enough in lines, lines


def test_the_users_sizes_line_counts_compared_cases_at_a_users_sizes():
    def case(k, target, sizes, *compiles):
        return {"index": k, "target": target, "sizes": sizes, "results": [{"class": c} for c in compiles]}
    results = [case(0, "v120", {"plane": 32}, "equal"), case(1, "v120", {"plane": 31, "channels": 128}, "equal"),
               case(2, "d100", {"channels": 129}, "refused", "equal"), case(3, "d100", {"layers": 4}, "refused"),
               case(4, "d100", {"layers": 4}, "equal"), case(5, None, {"plane": 8}, "equal")]
    assert differential.users_sizes_lines(results) == [
        "d100 compared at users' sizes: 2 of 2", "torch compared at users' sizes: 0 of 1",
        "v120 compared at users' sizes: 1 of 2", "compared at users' sizes: 3 of 5"]


def test_a_users_part_beside_the_parts_under_test_gives_them_no_users_sizes(tf):
    """A user's feature map drawn beside a kinds model's parts (a 3x3 convolution over a plane
    of 32 to 40) is no size of the parts under test: the model's sizes are theirs alone."""
    import differential_tf
    import differential_tf_cases
    import torch
    import differential_torch
    import differential_torch_cases
    graph = tf.Graph()
    with graph.as_default():
        c = differential_tf.Context(tf, 3, "v1", focus=["Relu", "Conv2D"], allowed=["Conv2D", "Relu", "BiasAdd"])
        small = tf.nn.conv2d(c.input([1, 6, 5, 2]), c.weight([3, 3, 2, 4]), 1, "SAME")
        differential_tf._users_part(c)
    sizes = differential_tf_cases._sizes(graph.as_graph_def(), c.users_nodes)
    assert (sizes["plane"], sizes["channels"], sizes["layers"]) == (6, 4, 1), sizes
    assert differential_tf_cases._sizes(graph.as_graph_def())["plane"] >= 32
    assert small.op.name not in c.users_nodes
    d = differential_torch.Draw(3, ["aten::relu"], ["aten::relu", "aten::_convolution"], False)
    conv, shapes, _ = differential_torch._users_part(torch, d)
    model = torch.nn.Sequential(torch.nn.Conv2d(2, 4, 3), conv)
    sizes = differential_torch_cases._sizes(torch, model, [[1, 2, 6, 5]] + shapes, d.users_shapes)
    assert (sizes["plane"], sizes["channels"], sizes["layers"]) == (6, 4, 1), sizes
    assert differential_torch_cases._sizes(torch, model, [[1, 2, 6, 5]] + shapes)["plane"] >= 32


def test_the_self_check_alters_an_element_whose_smallest_change_shows(monkeypatch):
    """The element altered is the first of the seed's candidates whose x1.1 moves an output
    past the family's absolute floor (a change a saturated function flattens is passed over),
    else the first whose x10 does; each factor's verdict is of that element."""
    from emulator import alter
    want = np.float32([0.5, 1.0])

    def candidate(moves):
        # outputs moved by moves(factor) in fp16 steps at 0.5
        return lambda inputs, factor: {0: want + np.float32([moves(factor) * 2.0 ** -11, 0.0])}
    flattened = ("flattened", candidate(lambda f: 3.0 if f == 10.0 else 0.0))
    linear = ("linear", candidate(lambda f: 40.0 * (f - 1.0)))
    job, before = {"target": "v120", "seed": 1}, {0: want}

    def check(candidates):
        monkeypatch.setattr(alter, "element_alterations", lambda *a, **k: iter(candidates))
        monkeypatch.setattr(alter, "kind_alterations", lambda *a, **k: iter([]))
        return differential.self_check(job, "image", {}, before, [want], (4e-3, 1e-3))[:3]
    found = check([flattened, linear])
    assert [k["description"] for k in found] == ["linear x1.1", "linear x2", "linear x10"], found
    # x1.1 moves 4 steps (past the floor of 1e-3, within the tolerance), x2 40 and x10 360: past it
    assert [(k["moved"], k["class"]) for k in found] == [(True, "equal"), (True, "wrong"), (True, "wrong")], found
    found = check([flattened])
    assert [(k["description"], k["moved"]) for k in found] == [
        ("flattened x1.1", False), ("flattened x2", False), ("flattened x10", True)], found
    assert check([])[2]["moved"] is False


def _system_failures():
    def missing(name):
        def f():
            __import__(name)
        return f

    def raiser(e):
        def f():
            raise e
        return f
    return [
        # raised inside the compiler: its fault, said as a refusal by npuc
        ("an internal table file", raiser(FileNotFoundError(2, "No such file or directory", "/pkg/data/fits.bin")),
         "bug"),
        ("permission", raiser(PermissionError(13, "Permission denied", "/pkg/x")), "bug"),
        ("memory", raiser(MemoryError()), "bug"),
        ("a module outside the compiler", missing("scipy_not_installed_helper"), "bug"),
        ("a compiler module", missing("npu_compiler.no_such_module"), "bug"),
        ("a KeyError", raiser(KeyError("shape")), "bug"),
        # whatever its words: a name in capitals, the input's name inside another word, a node
        ("a table named in capitals",
         raiser(FileNotFoundError(2, "No such file or directory", "/pkg/npu_compiler/data/OP_TABLE.bin")), "bug"),
        ("a name in capitals", raiser(ImportError("cannot import name 'GRAPH_DEF_VERSION' from 'tensorflow'")), "bug"),
        ("the input's name inside a word",
         raiser(FileNotFoundError(2, "No such file or directory", "/pkg/npu_compiler/data/index_x0.bin")), "bug"),
        ("a node", raiser(OSError("cannot map the constant of out0")), "bug"),
        ("a setting", raiser(OSError("MAX_CACHE_SIZE 4096 leaves no room for the cache file")), "bug"),
        # an import failure inside TensorFlow, which npuc says as TensorFlow not installed
        ("inside tensorflow", raiser(ImportError("cannot import name 'convert_to_constants_v3' from "
                                                "'tensorflow.python.framework'", name="tensorflow.python.framework")),
         "bug"),
        # the model's own file, and the compiler's own refusal, are the user's
        ("the model's file", raiser(PermissionError(13, "Permission denied", "MODEL")), "refused"),
        ("the compiler's own refusal", raiser(ValueError("[ERROR] out0 Elu is not supported")), "refused"),
    ]


@pytest.mark.parametrize("k", range(len(_system_failures())))
def test_a_system_failure_inside_the_compiler_is_a_bug_not_a_refusal(tmp_path, write_graph, monkeypatch, k):
    """npuc says an OSError, a MemoryError or an ImportError as "[ERROR] ": raised inside the
    compiler it is a bug whatever its line says; a refusal of the user's model only where the
    file it could not read is the model's own."""
    from npu_compiler import cli
    name, fault, verdict = _system_failures()[k]
    model = write_graph(tmp_path / "model.pb", lambda tf: tf.identity(
        tf.compat.v1.placeholder(tf.float32, [1, 4], name="x0") * 2.0, name="out0"))

    def failing(*args, **kwargs):
        if name == "the model's file":
            raise PermissionError(13, "Permission denied", str(model))
        fault()
    monkeypatch.setattr(cli, "_compile", failing)
    case = {"inputs": [["x0", [1, 4]]], "outputs": ["out0"], "features": [], "tolerance": [4e-3, 4e-3],
            "dir": str(tmp_path), "model": str(model)}
    for target in ("v120", "d100"):
        work = tmp_path / ("work-" + target)
        work.mkdir()
        found = differential.compile_and_run({"case": case, "order": "", "target": target, "settings": {},
                                              "work": str(work)})
        assert found["class"] == verdict, (name, target, found, (work / "npuc.log").read_text())


def test_an_output_of_no_element_or_a_reference_of_no_number_compares_nothing(tmp_path):
    """An empty output is never equal, and a reference that is NaN or an infinity in every
    element (or of no element) is drawn again: differential.uncomparable says why."""
    empty = np.zeros([0, 3], np.float32)
    assert differential.compare({"y": empty}, [empty], (4e-3, 4e-3))[0] == "wrong"
    assert differential.compare({"y": np.float32([1.0])}, [np.float32([1.0])], (4e-3, 4e-3))[0] == "equal"
    for wants, why in (([np.float32([1.0, np.nan])], None), ([np.float32([np.nan, np.inf])], "NaN or infinite"),
                       ([np.float32([1.0]), np.zeros([2, 0], np.float32)], "output 1 has no element")):
        for k, want in enumerate(wants):
            np.save(tmp_path / ("want%d.npy" % k), want)
        found = differential.uncomparable(str(tmp_path), len(wants))
        assert (found is None) if why is None else why in found, (wants, found)


def test_the_torch_reference_holds_the_models_scalars_in_fp16_and_bounds_each_sum(tmp_path):
    """y = exp(x * 30005.5 - 29994.5): the image holds the constants as fp16 (30000 and
    -30000), so the reference does too; and each sum of a chain of products is moved alone,
    so the bound of the chain covers the move of either product."""
    torch = pytest.importorskip("torch")
    import differential_reference as reference

    class Shifted(torch.nn.Module):
        def forward(self, x):
            return torch.exp(x * 30005.5 - 29994.5)
    x = torch.tensor([[1.0, 0.9990234375]])
    got = reference.torch_rounded_outputs(torch, Shifted(), [x])[0]
    f16 = lambda a: np.asarray(a, np.float32).astype(np.float16).astype(np.float32)
    model = f16(np.exp(f16(f16(x.numpy() * f16(30005.5)) + f16(-29994.5))))
    assert np.array_equal(got, model), (got, model)
    assert got[0, 0] == 1.0

    torch.manual_seed(0)
    chain = torch.nn.Sequential(torch.nn.Linear(64, 64), torch.nn.Tanh(), torch.nn.Linear(64, 8))
    for p in chain.parameters():
        p.data = p.data.half().float()
    feeds = [torch.rand(2, 64).half().float()]
    rounded = reference.torch_rounded_outputs(torch, chain, feeds)
    bound = reference.torch_bounds(torch, chain, feeds, rounded, seed=3)[0]
    for only in ({0}, {1}):
        for side in (1.0, -1.0):
            moved = reference._run_torch(torch, chain, feeds, reference._TorchMoves(torch, 3, only, side))[0]
            assert (np.abs(moved - rounded[0]) <= bound + 1e-7).all(), (only, side)
    assert bound.max() > 0


def test_the_attribute_values_come_from_the_registries_and_count_the_equal_models(tf):
    """Each listed type's attributes as TensorFlow's op registry and CPU kernels define them
    (integer T included, a GPU's choice left out), each torch kind's enumerable arguments from
    its schemas; a value counts as compared where an equal compile's model held it."""
    import differential_tf_cases
    values = differential_tf_cases.attribute_values(tf, ["Conv2D", "MatMul"])
    # (every type a CPU kernel runs: no 8-bit one, which no CPU kernel of a convolution takes)
    assert {"T=float32", "T=float16", "T=float64", "T=bfloat16", "T=int32", "padding=SAME", "padding=VALID",
            "padding=EXPLICIT", "data_format=NCHW"} <= set(values["Conv2D"]), values["Conv2D"]
    assert not any(v.startswith(("use_cudnn_on_gpu", "T=int8", "T=uint8")) for v in values["Conv2D"]), values
    assert {"transpose_a=true", "transpose_b=false", "T=int64", "T=float16"} <= set(values["MatMul"]), values
    assert not {"T=int8", "T=uint8"} & set(values["MatMul"]), values  # (no CPU kernel multiplies them)
    graph = tf.Graph()
    with graph.as_default():
        x = tf.placeholder(tf.float32, [2, 3], name="x")
        tf.matmul(x, np.ones([2, 3], np.float32), transpose_b=True, name="out")
    held = differential_tf_cases.node_attributes(tf, graph.as_graph_def())
    assert {"MatMul.transpose_b=true", "MatMul.transpose_a=false", "MatMul.T=float32", "Placeholder.dtype=float32"} \
        <= set(held), held
    results = [{"index": 0, "target": "v120", "results": [{"class": "equal", "attributes": held}]},
               {"index": 1, "target": "v120", "results": [{"class": "refused", "attributes": ["MatMul.T=int32"]}]}]
    lines = differential.attribute_lines(results, {"v120": ["MatMul"]}, values)
    assert lines[0] == "v120 attribute values compared: 3 of %d" % len(values["MatMul"]), lines
    assert lines[1] == "v120 attribute values refused: 0", lines
    assert lines[2] == "v120 attribute values only refused: none", lines
    assert lines[3] == "v120 attribute values only past their bound's reach: none", lines
    assert lines[4] == "v120 attribute values TensorFlow refuses: none", lines
    assert "MatMul.T=int32" in lines[5] and "MatMul.transpose_b=true" not in lines[5], lines
    # a refusal is a verdict on the values of the node its line names, where it names the
    # attribute and the value; a bug, or a refusal of another node, is none
    nodes = {"mm": ["MatMul.T=int32", "MatMul.transpose_a=true"], "mm_1": ["MatMul.T=int64"]}
    said = "[ERROR] mm MatMul of run-time data: its attribute T is int32, where the NPU computes float alone"
    for detail, klass, counted in [(said, "refused", {"MatMul.T=int32"}),
                                   (said.replace("mm ", "mm_2 "), "refused", set()),
                                   (said.replace("int32", "int64"), "refused", set()),
                                   (said.replace("attribute T", "attribute Tidx"), "refused", set()),
                                   ("[ERROR] mm_1 MatMul: its attribute T is int64", "refused", {"MatMul.T=int64"}),
                                   ("[ERROR] mm_1/x MatMul: its attribute T is int64", "refused", set()),
                                   (said, "bug", set())]:
        result = {"class": klass, "detail": detail, "attributes": nodes["mm"] + nodes["mm_1"],
                  "attribute_nodes": nodes}
        assert differential.refused_values(result) == counted, detail
        lines = differential.attribute_lines([{"index": 0, "target": "v120", "results": [result]}],
                                             {"v120": ["MatMul"]}, values)
        assert lines[1] == "v120 attribute values refused: %d" % len(counted), (detail, lines)
        # "compared" is an equal compile: a value a refusal alone reached is named apart, with its line
        assert lines[0] == "v120 attribute values compared: 0 of %d" % len(values["MatMul"]), (detail, lines)
        assert lines[2] == "v120 attribute values only refused: %s" % (
            "; ".join("%s (%s)" % (v, detail) for v in sorted(counted)) or "none"), (detail, lines)
    assert differential.refused_values({"class": "refused", "detail": "[ERROR] float data", "attribute_nodes": {
        "c": ["Conv2D.T=float32"]}}) == set()
    assert differential.refused_values({"class": "refused", "detail": "[ERROR] c Conv2D: its attribute T is float",
                                        "attribute_nodes": {"c": ["Conv2D.T=float32"]}}) == {"Conv2D.T=float32"}
    torch_line = "[ERROR] at node 4 (aten::sum): its argument dtype is torch.int32, where ..."
    assert differential.refused_values({"class": "refused", "detail": torch_line, "attribute_nodes": {
        "aten::sum": ["aten::sum.dtype=given", "aten::sum.keepdim=false"], "aten::mean": ["aten::mean.dtype=given"]}}) \
        == {"aten::sum.dtype=given"}
    # an element type a TensorFlow error names as TensorFlow spells it, at the node, is a
    # verdict on the one type attribute of the node holding that type
    folded = ("[ERROR] node 'Fill' (Fill) is a constant (every input known while compiling), and its input "
              "'Fill/value' holds a value of type tf.bfloat16 that the compile does not compute with")
    for detail, held, counted in [(folded, {"Fill": ["Fill.T=bfloat16", "Fill.index_type=int32"]}, {"Fill.T=bfloat16"}),
                                  (folded, {"Fill": ["Fill.T=float16", "Fill.index_type=int32"]}, set()),
                                  (folded, {"Fill_1": ["Fill.T=bfloat16"]}, set()),  # (another node)
                                  (folded.replace("'Fill'", "'c'"), {"c": ["Cast.SrcT=bfloat16", "Cast.DstT=bfloat16"]},
                                   set()),  # (which of two attributes holding it: neither)
                                  (folded.replace("'Fill' (Fill)", "'add' (AddV2)"), {"Prod": ["Prod.T=bfloat16"]},
                                   set())]:
        assert differential.refused_values({"class": "refused", "detail": detail, "attribute_nodes": held}) == \
            counted, (detail, held)
    # torch errors as runs recorded them, each a verdict only on the values of the node it is
    # at (by its kind and its number in the saved trace) and of the value it states
    sums = {"aten::sum@16": ["aten::sum.dtype=bool"], "aten::sum@17": ["aten::sum.dtype=float32"]}
    summed = ('[ERROR] aten::sum "16" at forward (differential_attributes.py:731): its argument dtype is '
              'torch.bool, which the NPU does not compute: only dtype None, torch.float16 compiles')
    pools = {"aten::max_pool2d@35": ["aten::max_pool2d.ceil_mode=true"],
             "aten::max_pool2d@36": ["aten::max_pool2d.ceil_mode=false"]}
    pooled = ("[ERROR] The aten::max_pool2d node 35 pools in ceil_mode to [2, 4, 3, 3], but the NPU MaxPool2d "
              "operator only computes the rounded-down shape [2, 4, 2, 2]! | [ERROR] at node 35 (aten::max_pool2d): "
              "parts.1 (differential_attributes.py:666)")
    padded = {"aten::pad@19": ["aten::pad.value=given"], "aten::div@27": ["aten::div.rounding_mode=given"],
              "aten::div@28": ["aten::div.rounding_mode=None"]}
    pad_div = ("[ERROR] Pad operator 19 fills with -0.32: its argument value is -0.32, where the NPU fills with zeros "
               "alone | [ERROR] at node 19 (aten::pad): forward (differential_attributes.py:706) | [ERROR] aten::div "
               '"27" at forward (differential_attributes.py:713): its argument rounding_mode is "trunc", which the '
               "NPU computes only where torch computes the result while compiling")
    for line, held, counted in [(summed, sums, {"aten::sum.dtype=bool"}),
                                (summed.replace('"16"', '"17"'), sums, set()),  # (float32 is not bool)
                                (pooled, pools, {"aten::max_pool2d.ceil_mode=true"}),
                                (pooled.replace("node 35", "node 37"), pools, set()),
                                (pad_div, padded, {"aten::pad.value=given", "aten::div.rounding_mode=given"})]:
        errors = differential.value_errors({"class": "refused", "refusal": line, "attribute_nodes": held})
        assert set(errors) == counted, (line, errors)
    # (each value's reason is the error at its own node)
    errors = differential.value_errors({"class": "refused", "refusal": pad_div, "attribute_nodes": padded})
    assert errors["aten::div.rounding_mode=given"].startswith('[ERROR] aten::div "27"'), errors
    assert errors["aten::pad.value=given"].startswith("[ERROR] Pad operator 19") and \
        errors["aten::pad.value=given"].endswith("(differential_attributes.py:706)"), errors
    torch = pytest.importorskip("torch")
    import differential_torch_cases
    # (the flags, and each side's stride and dilation at their edges)
    assert differential_torch_cases.attribute_values(torch, ["aten::max_pool2d"]) == {
        "aten::max_pool2d": ["ceil_mode=false", "ceil_mode=true"] + sorted(
            "%s[%d]=%d" % (a, k, v) for a in ("dilation", "stride") for k in (0, 1) for v in (1, 2))}
    traced = torch.jit.trace(torch.nn.Sequential(torch.nn.Conv2d(2, 2, 3, bias=False),
                                                 torch.nn.MaxPool2d(2, ceil_mode=True)), torch.rand(1, 2, 7, 7))
    held = differential_torch_cases.node_attributes(torch, traced)
    assert {"aten::max_pool2d.ceil_mode=true", "aten::_convolution.bias=None"} <= set(held), held


# ---- the holes the check had, each a model whose image gets the verdict it should --------

def _tf_case(tf, directory, build, x, tolerance):
    """A case of the graph `build(x0)` (its output out0) in `directory` as the generator
    writes one: the model, its input, TensorFlow's output, the reference rounded at every step
    and the bounds of its arithmetic and of the first generation's fits."""
    import differential_reference as reference
    graph = tf.Graph()
    with graph.as_default():
        given = tf.placeholder(tf.float32, list(x.shape), name="x0")
        tf.identity(build(given), name="out0")
    graph_def = graph.as_graph_def()
    (directory / "model.pb").write_bytes(graph_def.SerializeToString())
    feed = {"x0:0": x}
    with tf.Session(graph=graph) as session:
        want = session.run("out0:0", feed)
    rounded = reference.tf_rounded_outputs(tf, graph_def, feed, ["out0"])
    np.save(directory / "x0.npy", x)
    np.save(directory / "want0.npy", np.asarray(want, np.float32))
    np.save(directory / "round0.npy", rounded[0])
    for part, values in reference.tf_bounds(tf, graph_def, feed, ["out0"], rounded, differential.fit_tables(),
                                            tolerance).items():
        np.save(directory / ("bound%s0.npy" % ("-" + part.replace("/", "-") if part else "")), values[0])
    return {"inputs": [["x0", list(x.shape)]], "outputs": ["out0"], "features": [], "tolerance": list(tolerance),
            "dir": str(directory), "model": str(directory / "model.pb")}


def _torch_case(directory):
    """y = exp(x * 30005.5 - 29994.5) traced, x just below 1: the image holds the constants as
    fp16 (30000 and -30000) and computes exp of 0 to -48."""
    torch = pytest.importorskip("torch")
    import differential_reference as reference

    class Shifted(torch.nn.Module):
        def forward(self, x):
            return torch.exp(x * 30005.5 - 29994.5)
    x = torch.from_numpy((1.0 - np.arange(40, dtype=np.float32).reshape(2, 4, 5) % 4 * 2.0 ** -11).astype(np.float32))
    model = Shifted()
    torch.jit.trace(model, (x,)).save(str(directory / "model.pt"))
    np.save(directory / "x0.npy", x.numpy())
    np.save(directory / "want0.npy", model(x).numpy().astype(np.float32))
    rounded = reference.torch_rounded_outputs(torch, model, [x])
    np.save(directory / "round0.npy", rounded[0])
    np.save(directory / "bound0.npy", reference.torch_bounds(torch, model, [x], rounded, 0)[0])
    return {"inputs": [["x", [2, 4, 5]]], "outputs": ["output0"], "features": [], "tolerance": [4e-3, 4e-3],
            "dir": str(directory), "model": str(directory / "model.pt")}


def _torch_folded_case(directory):
    """y = x * scale + shift, a batch norm written out of its parameters (scale =
    (b + 1.5) / sqrt(rv + 1e-5), shift = p - rm * scale): the compiler folds scale and shift
    in float32 and holds each in fp16, and x * scale cancels shift to 0.03 at x = -0.384."""
    torch = pytest.importorskip("torch")
    import differential_reference as reference

    class FrozenNorm(torch.nn.Module):
        def __init__(self):
            super().__init__()
            for name, value in (("b", 0.09698486328125), ("rv", 0.02398681640625), ("rm", -0.43310546875),
                                ("p", -0.471923828125)):
                setattr(self, name, torch.nn.Parameter(torch.full([2], value)))

        def forward(self, x):
            scale = (self.b + 1.5) * (self.rv + 1e-5).rsqrt()
            shift = self.p - self.rm * scale
            return x * scale.reshape(1, -1, 1, 1) + shift.reshape(1, -1, 1, 1)
    x = torch.from_numpy(np.float16(np.array([-0.3840332, -0.38, 0.25, -0.5] * 2)).astype(np.float32)
                         .reshape(1, 2, 2, 2))
    model = FrozenNorm().eval()
    torch.jit.trace(model, (x,)).save(str(directory / "model.pt"))
    np.save(directory / "x0.npy", x.numpy())
    with torch.no_grad():
        np.save(directory / "want0.npy", model(x).numpy().astype(np.float32))
    rounded = reference.torch_rounded_outputs(torch, model, [x])
    np.save(directory / "round0.npy", rounded[0])
    np.save(directory / "bound0.npy", reference.torch_bounds(torch, model, [x], rounded, 0)[0])
    return {"inputs": [["x", [1, 2, 2, 2]]], "outputs": ["output0"], "features": [], "tolerance": [3e-3, 3e-3],
            "dir": str(directory), "model": str(directory / "model.pt")}


def _with_8bit_data(image):
    """The v120 binary at `image` with its first conv2d command's data format set to 8-bit."""
    import struct
    from emulator import fields
    from emulator.image import HEADER_FIELDS
    blob = bytearray(open(image, "rb").read())
    h = dict(zip(HEADER_FIELDS, struct.unpack_from("<13I", blob, 4)))
    addr, lengths = 0x20000000, fields.lengths()
    while addr != fields.END_MARKER:
        at = h["cmd_offset"] + (addr & 0x0FFFFFFF)
        head = struct.unpack_from("<I", blob, at)[0]
        packed = bool(head & fields.NEXT_ADDR_MODE_BIT)
        if fields.TYPE_IDS[head & 0xFF] == "conv2d":
            word, _, low = fields.table("conv2d")["data_format"]
            pos = at + 4 * ((word - 1) if packed else word)
            struct.pack_into("<I", blob, pos, struct.unpack_from("<I", blob, pos)[0] | (1 << low))
            open(image, "wb").write(bytes(blob))
            return
        addr = addr + 4 * (lengths[head & 0xFF] - 1) if packed else struct.unpack_from("<I", blob, at + 4)[0]
    raise AssertionError("the image holds no conv2d command")


_LOG_SOFTMAX_X = np.linspace(-4, 4, 24, dtype=np.float32).astype(np.float16).astype(np.float32)[
    np.random.RandomState(5).permutation(24)].reshape(1, 3, 8)
_RSQRT_X = np.float16(np.random.RandomState(3).uniform(1.8, 19.2, [2, 5])).astype(np.float32)
_CONV_X = np.float16(np.random.RandomState(4).uniform(-1, 1, [2, 6, 4, 2])).astype(np.float32)
_CONV_W = np.float16(np.random.RandomState(6).uniform(-0.5, 0.5, [3, 3, 2, 3])).astype(np.float32)


# a state of 4 rows of 8 mixed by a map whose slowest mode (gain 0.99) has entries of either
# sign: the fit's error follows the state's sign at each of its 30 steps and adds up along
# that mode, to 0.008 on values of 0.077 in the image
_MIX_U = np.array([1, -1, 1, -1, 1, -1, 1, -1], np.float32) / np.sqrt(8)
_MIX_W = np.float16(0.99 * np.outer(_MIX_U, _MIX_U) + 0.3 * (np.eye(8) - np.outer(_MIX_U, _MIX_U))).astype(np.float32)
_MIX_X = np.float16(np.random.RandomState(7).uniform(-1, 1, [4, 8])).astype(np.float32)


def _tanh_loop(tf, x):
    was = tf.control_flow_v2_enabled()
    tf.disable_control_flow_v2()  # (the first generation reads the loop's own frame nodes)
    try:
        return tf.while_loop(lambda i, h: i < 30, lambda i, h: (i + 1, tf.tanh(tf.matmul(h, _MIX_W))),
                             [tf.constant(0), x])[1]
    finally:
        if was:
            tf.enable_control_flow_v2()


def _conv_and_norm(tf, x):
    y = tf.nn.conv2d(x, _CONV_W, 1, "SAME")
    return tf.compat.v1.nn.fused_batch_norm(y, [1.0, 0.5, 2.0], [0.1, 0.0, -0.2], mean=[0.1, -0.1, 0.0],
                                            variance=[1.0, 0.5, 2.0], is_training=False)[0]


# (name, the case, target, settings, what the image's outputs become, what the image is
# altered by, the verdict): each image compiled and run by the tool's own compile_and_run
HOLES = [
    # an Rsqrt the image computes on the MCU takes no fit's bound: half of it, or it reversed, is wrong
    ("rsqrt on the MCU", lambda tf, d: _tf_case(tf, d, tf.math.rsqrt, _RSQRT_X, (2e-2, 1e-2)), "d100",
     {"NRE": True, "ACT_FUNC_USE_NPU": True}, None, None, "equal"),
    ("rsqrt on the MCU halved", lambda tf, d: _tf_case(tf, d, tf.math.rsqrt, _RSQRT_X, (2e-2, 1e-2)), "d100",
     {"NRE": True, "ACT_FUNC_USE_NPU": True}, lambda y: y * 0.5, None, "wrong"),
    ("rsqrt on the MCU reversed", lambda tf, d: _tf_case(tf, d, tf.math.rsqrt, _RSQRT_X, (2e-2, 1e-2)), "d100",
     {"NRE": True, "ACT_FUNC_USE_NPU": True}, lambda y: y.ravel()[::-1].reshape(y.shape), None, "wrong"),
    # a log-softmax reaching -18: its bound stays near its tolerance, so a clamp at -8 or -9 is wrong
    ("log-softmax", lambda tf, d: _tf_case(tf, d, lambda t: tf.nn.log_softmax(t * 2.75), _LOG_SOFTMAX_X,
                                           (2e-2, 8e-3)), "d100", {"NRE": True, "ACT_FUNC_USE_NPU": True}, None, None,
     "equal"),
    ("log-softmax clamped at -8", lambda tf, d: _tf_case(tf, d, lambda t: tf.nn.log_softmax(t * 2.75), _LOG_SOFTMAX_X,
                                                         (2e-2, 8e-3)), "d100",
     {"NRE": True, "ACT_FUNC_USE_NPU": True}, lambda y: np.maximum(y, -8.0), None, "wrong"),
    ("log-softmax below -9 at -9", lambda tf, d: _tf_case(tf, d, lambda t: tf.nn.log_softmax(t * 2.75),
                                                          _LOG_SOFTMAX_X, (2e-2, 8e-3)), "d100",
     {"NRE": True, "ACT_FUNC_USE_NPU": True}, lambda y: np.where(y < -9, -9.0, y), None, "wrong"),
    # a tanh fitted on the NPU inside a loop: its error, carried through every step, passes
    # the tolerance, so the honest image is a gap, never wrong
    ("tanh in a loop", lambda tf, d: _tf_case(tf, d, lambda t: _tanh_loop(tf, t), _MIX_X, (4e-3, 4e-3)), "d100",
     {"NRE": True, "ACT_FUNC_USE_NPU": True}, None, None, "gap"),
    ("tanh in a loop on the MCU", lambda tf, d: _tf_case(tf, d, lambda t: _tanh_loop(tf, t), _MIX_X, (4e-3, 4e-3)),
     "d100", {"NRE": True, "ACT_FUNC_USE_NPU": False}, None, None, "equal"),
    ("tanh in a loop on the MCU, negated", lambda tf, d: _tf_case(tf, d, lambda t: _tanh_loop(tf, t), _MIX_X,
                                                                  (4e-3, 4e-3)), "d100",
     {"NRE": True, "ACT_FUNC_USE_NPU": False}, lambda y: -y, None, "wrong"),
    # the torch reference holds the model's scalars in fp16 as the image does: no false alarm
    ("torch constants off the fp16 grid", lambda tf, d: _torch_case(d), None, {}, None, None, "equal"),
    # ... and what it computes of its parameters alone in float32, as the compiler folds it
    ("torch parameters folded while compiling", lambda tf, d: _torch_folded_case(d), None, {}, None, None, "equal"),
    ("torch parameters folded, shifted", lambda tf, d: _torch_folded_case(d), None, {}, lambda y: y + 0.004, None,
     "wrong"),
    # an 8-bit data format in an image compiled without --scales is wrong, never a gap
    # (the sums' bounds of 17 of its 144 elements pass the tolerance of 4e-3: those are not
    # compared, and the honest image is a gap)
    ("conv2d and batch norm", lambda tf, d: _tf_case(tf, d, lambda t: _conv_and_norm(tf, t), _CONV_X, (4e-3, 4e-3)),
     "v120", {}, None, None, "gap"),
    ("conv2d of 8-bit data", lambda tf, d: _tf_case(tf, d, lambda t: _conv_and_norm(tf, t), _CONV_X, (4e-3, 4e-3)),
     "v120", {}, None, _with_8bit_data, "wrong"),
]


@pytest.mark.parametrize("k", range(len(HOLES)), ids=[h[0] for h in HOLES])
def test_an_image_the_check_once_let_pass_or_flagged_gets_its_verdict(tf, tmp_path, config, monkeypatch, k):
    """Each model compiled by the tool on its target and run on the emulator: the honest
    image has the verdict its arithmetic earns, and one whose outputs (or words) are spoilt
    is wrong."""
    name, make, target, settings, outputs, words, verdict = HOLES[k]
    case = make(tf, tmp_path)
    real = differential.run_image

    def run(target_, image, inputs):
        if words is not None:
            words(image)
        got = real(target_, image, inputs)
        return got if outputs is None else {key: outputs(np.asarray(v, np.float32)) for key, v in got.items()}
    monkeypatch.setattr(differential, "run_image", run)
    work = tmp_path / "work"
    work.mkdir()
    found = differential.compile_and_run({"case": case, "order": "", "target": target, "settings": settings,
                                          "work": str(work)})
    assert found["class"] == verdict, (name, found, (work / "npuc.log").read_text())
    if words is not None:
        assert "8-bit" in found["detail"], found


def test_a_fitted_function_is_drawn_over_its_whole_domain_under_every_unit_and_library():
    """The fits family's inputs: fp16 values of every binade of both signs the function's
    domain holds, its edges and each fit's breakpoints with their neighbours, none whose value
    fp16 cannot hold; on d100 each is compiled under NPU_UNIT x NRE x ACT_FUNC_USE_NPU."""
    import differential_tf
    import differential_tf_cases
    import fit_series_tables
    from differential_reference import FITTED
    for kind in FITTED:
        x = differential_tf.whole_domain_values(np.random.RandomState(1), kind)
        lo, hi = differential_tf.FIT_DOMAIN.get(kind, (-65504.0, 65504.0))
        assert np.array_equal(x, x.astype(np.float16).astype(np.float32)) and x.min() >= lo and x.max() <= hi, kind
        with np.errstate(all="ignore"):
            y = differential_tf.FIT_FUNCTIONS[kind](x.astype(np.float64))
        assert ((np.abs(y) <= 65504) | (x == 0)).all(), (kind, x[np.abs(y) > 65504])
        magnitudes = np.abs(x[x != 0])
        assert magnitudes.min() < 1e-3 and magnitudes.max() > min(hi, 1e3), (kind, magnitudes.min(), magnitudes.max())
        if lo < 0:
            assert (x < -1).any() and (x > 1).any() and (np.abs(x) < 1e-2).any(), kind
        name = {"LogSoftmax": "Exp", "Softmax": "Exp"}.get(kind, kind)
        for _, fitted, span, *_ in fit_series_tables.FITS:
            if fitted == name:
                inner = [float(np.float16(v)) for v in span if lo <= float(np.float16(v)) <= hi]
                assert set(inner) <= set(x.tolist()), (kind, span)
    variants = differential.settings_variants("tf", "d100", ["fit:Tanh"])
    assert sorted((s["NPU_UNIT"], s["NRE"], s["ACT_FUNC_USE_NPU"]) for _, s in variants) == sorted(
        (u, n, a) for u in ("NPU32", "NPU64") for n in (True, False) for a in (True, False)), variants
    assert len({n for n, _ in variants}) == 8
    assert not any("NPU_UNIT" in s for _, s in differential.settings_variants("tf", "d100", ["kind:Tanh"]))
    assert differential.settings_variants("tf", "v120", ["fit:Tanh"]) == [("default", {})]


@pytest.mark.parametrize("path, cases", [("tf", 10000), ("torch", 5000)])
def test_a_long_mixed_run_plans_every_reader_pair_and_attribute_value_of_each_target(path, cases):
    """In a run of every family, the sharing family's cases of a target hold each of its
    reader pairs and the attributes family's cases each of its values, more than once over
    (SHARING_PASSES and ATTRIBUTE_PASSES), while each listed kind stays on KIND_MODELS kinds models and every
    other family the target compiles keeps KEPT_CASES of its own (an even split of the
    non-kinds half gave the sharing family a ninth of the cases its pairs need)."""
    tables = differential.kind_tables(path)
    generator = differential.generator_module(path)
    targets = [None] if path == "torch" else list(differential.TARGETS)
    # the reader kinds and registry values the framework's worker names, as a run takes them
    readers = differential.reader_kinds(path, {t: tables[t] for t in targets})
    registry = differential.registry_values(path, {t: tables[t] for t in targets})
    assert all(readers.values()) and registry
    args = type("Args", (), {"path": path, "target": None, "cases": cases, "seed": 139, "tables": tables,
                             "readers": readers, "registry": registry})()
    entries = differential.plan(args, list(differential.FAMILIES[path]), tables)
    assert [e[0] for e in entries] == list(range(cases))
    for target in targets:
        mine = [e for e in entries if e[2] == target]
        shared = [e[5] for e in mine if e[1] == "sharing"]
        pairs = differential.differential_sharing.reader_pairs(readers[target])
        drawn = {tuple(sorted((a, b))) for focus in shared for a in focus for b in focus if a != b} | \
            {(a, a) for focus in shared for a in focus if focus.count(a) > 1}
        schedule = differential.differential_sharing.schedule(readers[target], args.seed)
        assert len(shared) >= 1.4 * len(schedule), target  # (d100's others spare a little less than its need)
        assert set(pairs) <= drawn, (target, sorted(set(pairs) - drawn)[:5])
        valued = [e[5] for e in mine if e[1] == "attributes"]
        values = ["%s.%s" % (k, v) for k in tables[target] for v in registry.get(k, ())]
        assert len(valued) >= 1.4 * differential_attributes.cases_needed(values), target
        assert set(differential_attributes.modelled(values)) <= {v for f in valued for v in f}, target
        kinds = [e[5] for e in mine if e[1] == "kinds"]
        listed = differential.focus_kinds(path, tables, target)
        assert len(kinds) * differential.KINDS_PER_MODEL >= differential.KIND_MODELS * len(listed), target
        assert min(sum(k in f for f in kinds) for k in listed) >= differential.KIND_MODELS, target
        others = {e[1] for e in mine} - {"kinds", "sharing", "attributes"}
        assert others and all(sum(e[1] == f for e in mine) >= differential.KEPT_CASES for f in others), target


@pytest.mark.parametrize("path, cases", [("tf", 3000), ("torch", 2000)])
def test_a_long_run_draws_every_kind_on_as_many_models_as_its_kinds_cases_allow(path, cases):
    """Each case of the kinds family draws KINDS_PER_MODEL listed kinds in turn, so that a
    kind is drawn on (kinds cases x KINDS_PER_MODEL / kinds) models, not on one in a list's length."""
    tables = differential.kind_tables(path)
    generator = differential.generator_module(path)
    args = type("Args", (), {"path": path, "target": None, "cases": cases, "seed": 9})()
    entries = differential.plan(args, list(differential.FAMILIES[path]), tables)
    for target in ([None] if path == "torch" else list(differential.TARGETS)):
        mine = [e for e in entries if e[2] == target and e[1] == "kinds"]
        listed = [k for k in tables[target] if k in generator.KIND_DRAWERS and k not in generator.IMPLICIT_KINDS]
        assert all(len(e[5]) == differential.KINDS_PER_MODEL for e in mine), target
        counts = {k: sum(k in e[5] for e in mine) for k in listed}
        assert min(counts.values()) >= len(mine) * differential.KINDS_PER_MODEL // len(listed), (target, counts)


def test_a_kinds_case_draws_the_kinds_with_the_fewest_models_compared_so_far():
    """The tally counts distinct models (a model compiled under many settings, or refused,
    adds nothing more), and a kinds case then draws the kinds compared on the fewest; a kind
    drawn again and again without compiling equal yields its place in the end."""
    tally = differential.KindTally(5)
    kinds = ["Add", "Sub", "Mul", "Tanh"]
    planned = (0, "kinds", "v120", 1, "v1", ["Tanh", "Mul"])
    first = tally.refocus(planned, kinds)
    assert first[:5] == planned[:5] and len(first[5]) == 2
    second = tally.refocus((1,) + planned[1:], kinds)
    assert set(first[5]) | set(second[5]) == set(kinds)  # every kind once before any twice
    equal = lambda part, *held: {"class": "equal", "part": part, "kinds": list(held)}
    tally.record({"target": "v120", "index": 0, "results": [equal(None, "Add", "Sub"), equal(None, "Add", "Sub"),
                                                            equal("p0-0", "Add"), {"class": "refused", "part": None,
                                                                                   "kinds": ["Mul"]}]})
    assert {k: len(v) for k, v in tally.compared["v120"].items()} == {"Add": 2, "Sub": 1}
    assert set(tally.refocus((2,) + planned[1:], kinds)[5]) == {"Mul", "Tanh"}
    for i in range(3, 40):  # Mul and Tanh drawn and never equal: their draws add up to Sub's one model
        tally.refocus((i, "kinds", "v120", 1, "v1", ["Mul"]), ["Sub", "Mul", "Tanh"])
    assert "Sub" in tally.refocus((40,) + planned[1:], kinds)[5]
    assert tally.refocus((41, "conv", "v120", 1, "v1", []), kinds) == (41, "conv", "v120", 1, "v1", [])


def test_the_profile_adds_up_each_phase_over_the_cases():
    results = [{"seconds": {"framework": {"build": 1.0, "bounds": 0.5}, "compile": {"npuc": 0.25}, "case": 2.0}},
               {"seconds": {"framework": {"build": 3.0}, "compile": {"npuc": 0.75, "self-check": 4.0}, "case": 8.0}}]
    lines = differential.profile_lines(results, 6.0, 2)
    assert lines[0] == "profile: 2 cases in 6 s on 2 workers: 3.00 s a case, 5.00 worker seconds a case", lines
    phases = {tuple(line.split()[1:3]): float(line.split()[3]) for line in lines[1:]}
    assert phases == {("framework", "build"): 4.0, ("framework", "bounds"): 0.5, ("compile", "npuc"): 1.0,
                      ("compile", "self-check"): 4.0}
    assert lines[1].split()[1:3] == ["framework", "build"] or lines[1].split()[1:3] == ["compile", "self-check"]


def test_a_torch_convolution_chain_drawn_again_in_plain_forms_is_of_few_channels():
    """The cnn family's draw again after one past its bound's reach (plain forms) is a chain
    on a small input of few channels, not one at a user's sizes, whose sums of many terms a
    batch norm magnifies past the tolerance again."""
    torch = pytest.importorskip("torch")
    import differential_torch
    sizes = {}
    for plain in (False, True):
        inputs = [differential_torch._cnn(torch, differential_torch.Draw(seed, plain=plain))[1][0] for seed in range(60)]
        sizes[plain] = max(max(shape[1], shape[2]) for shape in inputs)
    assert sizes[True] <= 9 < sizes[False], sizes


@pytest.mark.parametrize("value", ["stride[0]=2", "stride[1]=2", "dilation[0]=2", "dilation[1]=2"])
def test_a_torch_convolution_of_an_edge_stride_or_dilation_drawn_again_is_of_few_channels(value):
    """The attributes family's convolution of a stride or dilation along one side, drawn again
    after one past its bound's reach (plain forms), reads a 7-wide plane of one or two
    channels, whose few sums stay within their bound's reach, where its first draw reads up
    to 9 wide and 5 channels (a model of four such convolutions side by side stayed past its
    reach at every draw)."""
    torch = pytest.importorskip("torch")
    import differential_attributes
    import differential_torch
    kind_value = "aten::_convolution." + value
    drawn = {}
    for plain in (False, True):
        shapes = []
        for seed in range(40):
            d = differential_torch.Draw(seed, focus=[kind_value], plain=plain)
            module, inputs, run = differential_attributes.torch_part(torch, d, kind_value)
            shapes.append(inputs[0])
            argument, entry = value.split("=")
            assert getattr(module, argument.split("[")[0])[int(argument[-2])] == int(entry)
        drawn[plain] = (max(s[1] for s in shapes), max(s[3] for s in shapes), min(s[2] for s in shapes))
    assert drawn[True][0] <= 2 < drawn[False][0] and drawn[True][2] == 7 and drawn[True][1] <= 9, drawn
    assert drawn[False][1] > 9, drawn


# Cases of full-length runs that stayed past their bound's reach at every draw (a batch norm
# behind a 3x3 window on d100, a sharing case's draw again, a torch chain of 3x3 windows, a
# long GRU): drawn again in smaller plain forms, each is compared or refused.
FULL_LENGTH_GAPS = [("tf", "148601", "10000", ["1163", "1910", "7664", "3637"]),
                    ("torch", "148602", "5000", ["2993", "3476"])]


@pytest.mark.parametrize("path, seed, cases, picked", FULL_LENGTH_GAPS)
def test_the_cases_once_past_their_bounds_reach_at_every_draw_are_compared(tmp_path, path, seed, cases, picked):
    if path == "torch":
        pytest.importorskip("torch")
    command = [sys.executable, os.path.join(TOOLS, "differential.py"), "--path", path, "--seed", seed,
               "--cases", cases, "-j", "2", "--out", str(tmp_path / "out")]
    done = subprocess.run(command + [a for k in picked for a in ("--case", k)], capture_output=True, text=True,
                          timeout=600, cwd=str(tmp_path), env=dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3"))
    assert done.returncode == 0, done.stderr[-3000:]
    figures = [int(g) for g in LAST_LINE.match(done.stdout.strip().splitlines()[-1]).groups()]
    assert figures[0] == len(picked) and figures[3:] == [0] * 6, done.stdout[-3000:]
    assert "gaps past their bound's reach alone: 0 cases" in done.stdout


@pytest.mark.parametrize("record, entry, plain", [
    # a record of this run's: its entry as planned, whatever its last draw was
    ({"index": 9, "family": "sharing", "target": "d180", "seed": 5, "style": "v1", "focus": ["Abs"], "class": "equal",
      "entry": ["sharing", "d180", 3, "tf2", ["Abs", "Exp"]]}, (9, "sharing", "d180", 3, "tf2", ["Abs", "Exp"]), False),
    ({"index": 2, "entry": ["cnn", None, 3, "trace", [], True]}, (2, "cnn", None, 3, "trace", []), True),
    # an older record: its last draw, in plain forms where it was drawn again past reach
    ({"index": 763, "family": "attributes", "target": "d180", "seed": 794111001, "style": "v1",
      "focus": ["Split.T=float16"], "class": "gap", "detail": differential.PAST_REACH + " 3 of 321"},
     (763, "attributes", "d180", 794111001, "v1", ["Split.T=float16"]), True),
    ({"index": 1, "family": "eltwise", "target": "v120", "seed": 4, "style": "v1", "focus": [], "class": "wrong",
      "detail": "out0: 1 of 2 values differ"}, (1, "eltwise", "v120", 4, "v1", []), False),
])
def test_an_entry_runs_a_recorded_case_from_its_record(tmp_path, record, entry, plain):
    """--entry takes a case from its record (a results.jsonl line, or its file and index), or
    from its family, target, seed, style and focus given as one argument."""
    import json
    log = tmp_path / "results.jsonl"
    log.write_text(json.dumps({"index": 0, "family": "conv", "target": "v120", "seed": 1, "style": "v1",
                               "focus": [], "class": "equal"}) + "\n" + json.dumps(record) + "\n")
    assert differential.recorded_entry("%s:%d" % (log, record["index"])) == (entry, plain)
    assert differential.recorded_entry(json.dumps(record)) == (entry, plain)
    given = "/".join([entry[1], entry[2] or "torch", str(entry[3]), entry[4]] + [",".join(entry[5])] * bool(entry[5]))
    assert differential.recorded_entry(given, 7) == ((7,) + entry[1:], False)
    for wrong in ("%s:12" % log, "conv/v120/x/v1", "conv/v120"):
        with pytest.raises(ValueError):
            differential.recorded_entry(wrong)


def test_a_shrunk_draw_is_the_same_model_of_smaller_terms_and_batch_norm_scales_near_one(tf):
    """A draw shrunk (a draw again after one past its bound's reach) is the case's own model,
    node for node, its inputs' spans and weights smaller by the shrink factor and its batch
    norms' scales gamma / sqrt(variance + epsilon) nearer 1, so that the terms each element's
    bound grows with are smaller; unshrunk, the draw is as before, value for value."""
    import differential_tf
    torch = pytest.importorskip("torch")
    import differential_torch
    for kind in ("FusedBatchNormV3", "FusedBatchNorm"):
        drawn = {}
        for shrink in (0, differential.SHRINK_STEPS):
            models = []
            for seed in range(12):
                graph = tf.Graph()
                with graph.as_default():
                    c = differential_tf.Context(tf, seed, "v1", focus=[kind], shrink=shrink)
                    differential_tf.KIND_DRAWERS[kind](c, kind)
                ops = [n.op for n in graph.as_graph_def().node]
                bn = [op for op in graph.get_operations() if op.type == kind][0]
                with tf.compat.v1.Session(graph=graph) as session:
                    scale, variance = session.run([bn.inputs[1], bn.inputs[4]])
                models.append((ops, np.abs(scale / np.sqrt(variance + 1e-3) - 1).max(),
                               max(abs(s) for span in c.spans for s in span[:2])))
            drawn[shrink] = models
        assert [m[0] for m in drawn[0]] == [m[0] for m in drawn[differential.SHRINK_STEPS]], kind
        far = [max(m[1] for m in drawn[s]) for s in (0, differential.SHRINK_STEPS)]
        assert far[1] < 0.7 < 2.0 < far[0], (kind, far)
        spans = [max(m[2] for m in drawn[s]) for s in (0, differential.SHRINK_STEPS)]
        assert spans[1] == pytest.approx(spans[0] * differential_tf.shrink_factor(differential.SHRINK_STEPS))
    # torch: the parameters shrunk, a batch norm's scale near 1
    for shrink in (0, differential.SHRINK_STEPS):
        d = differential_torch.Draw(3, shrink=shrink)
        model = torch.nn.Sequential(torch.nn.Conv2d(3, 8, 3), torch.nn.BatchNorm2d(8))
        differential_torch._fill(torch, model, d)
        scale = (model[1].weight / torch.sqrt(model[1].running_var + model[1].eps)).detach()
        spread = float(model[0].weight.detach().abs().max())
        if shrink:
            assert float((scale - 1).abs().max()) < 0.3 and spread <= 0.5 * differential_tf.shrink_factor(shrink)
        else:
            assert float((scale - 1).abs().max()) > 0.3 and spread > 0.3


# The gap cases of the last full-length runs (TensorFlow seed 149601, torch seed 149702), as
# their records give them: a draw of fp16 batch norms of scales up to 1.8 behind a 3x3
# convolution on d180, a sharing case's three batch norms behind a 1x1 convolution on d180,
# a torch chain of a convolution, a batch norm, tanh and a linear over 125 inputs. Each was
# past its bound's reach at all of 8 plain draws; replayed, its own draw is past reach again,
# and its draws shrunk are compared or refused.
RECORDED_GAPS = [
    ("tf", {"index": 763, "family": "attributes", "target": "d180", "seed": 794111001, "style": "v1",
            "focus": ["Split.T=float16", "Pack.T=float16", "FusedBatchNormV2.T=float16", "FusedBatchNormV3.T=float16"]}),
    ("tf", {"index": 4975, "family": "sharing", "target": "d180", "seed": 827465829, "style": "v1",
            "focus": ["FusedBatchNormV2", "FusedBatchNormV2", "FusedBatchNormV3"]}),
    ("torch", {"index": 3027, "family": "cnn", "target": None, "seed": 913039920, "style": "trace", "focus": []}),
]


@pytest.mark.parametrize("path", ["tf", "torch"])
def test_the_recorded_gap_cases_end_compared_or_refused_when_drawn_shrunk(tmp_path, path):
    import json
    if path == "torch":
        pytest.importorskip("torch")
    log = tmp_path / "recorded.jsonl"
    records = [dict(r, **{"class": "gap", "detail": differential.PAST_REACH + " 2 of 2"}) for p, r in RECORDED_GAPS
               if p == path]
    log.write_text("".join(json.dumps(r) + "\n" for r in records))
    command = [sys.executable, os.path.join(TOOLS, "differential.py"), "--path", path, "-j", "2",
               "--out", str(tmp_path / "out")]
    done = subprocess.run(command + [a for r in records for a in ("--entry", "%s:%d" % (log, r["index"]))],
                          capture_output=True, text=True, timeout=600, cwd=str(tmp_path),
                          env=dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3"))
    assert done.returncode == 0, done.stderr[-3000:]
    figures = [int(g) for g in LAST_LINE.match(done.stdout.strip().splitlines()[-1]).groups()]
    assert figures[0] == len(records) and figures[3:] == [0] * 6, done.stdout[-3000:]
    ended = [json.loads(line) for line in open(tmp_path / "out" / "results.jsonl")]
    for r in ended:
        # the recorded draw itself past reach again (elements counted), a shrunk one compared
        assert r["class"] in ("equal", "refused") and r["draw"] >= 1 and r["past"][0] > 0, r
        assert r["entry"][2] == [g["seed"] for g in records if g["index"] == r["index"]][0] and r["entry"][5] is True
