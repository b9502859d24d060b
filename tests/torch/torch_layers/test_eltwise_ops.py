"""The element-wise operators: shapes, compile-time values against torch's own, and their
commands run from their words (read through the field tables) on the same data, against
torch's result; the expansion's MatMul read back field by field."""
import numpy as np
import pytest
import torch

from tests.tensorflow.graphdef_layers.memory_model import CMD_BASE, FE_ADDR, commands, fields, relative

F = torch.nn.functional
DATA, DATA_IN = 0x10000000, 0x30000000
X_AT, Y_AT, OUT_AT, TMP_AT, CMD_AT = 0x0, 0x4000, 0x8000, 0xC000, 0x100


def _tables():
    import npu_compiler.d180.instr_gen as ig
    return {"active": ig.ActiveCmd.ACTIVE_CMD_LIST, "ew": ig.ElementWiseCmd.ELEMENT_WISE_CMD_LIST,
            "ts": ig.TensorScalarCmd.TENSOR_SCALAR_CMD_LIST, "tt": ig.TensorRScalarCmd.TENSOR_TENSOR_CMD_LIST,
            "tv": ig.TensorVectorCmd.TENSOR_VECTOR_CMD_LIST, "fc": ig.MatMulCmd.MATMUL_CMD_LIST}


def half(code):
    return float(np.array([code], np.uint16).view(np.float16)[0])


class Machine:
    """fp16 memory by relative address, and the element-wise op commands run as their fields say."""
    BINARY = {0: np.add, 1: np.subtract, 2: np.multiply, 3: np.divide}
    SCALAR = {0: np.add, 1: np.subtract, 2: np.multiply, 3: np.divide, 4: np.power,
              5: lambda x, s: np.exp(x), 6: lambda x, s: np.log(x), 7: np.maximum, 8: np.minimum}

    def __init__(self):
        self.cells = {}

    def write(self, addr, values):
        for i, v in enumerate(np.asarray(values, np.float16).ravel()):
            self.cells[addr + 2 * i] = v

    def read(self, addr, n):
        return np.array([self.cells[addr + 2 * i] for i in range(n)], np.float16)

    def _grid(self, f):
        h, w, c = np.meshgrid(np.arange(f["height"]), np.arange(f["width"]), np.arange(f["channel"]), indexing="ij")
        return h.ravel(), w.ravel(), c.ravel()

    def _load(self, base, f, h, w, c, vector=False):
        at = c if vector else h * f["in_wc_stride"] + w * f["in_c_stride"] + c
        return np.array([self.cells[base + 2 * int(i)] for i in at], np.float16)

    def _store(self, base, f, h, w, c, values):
        for i, v in zip(h * f["out_wc_stride"] + w * f["out_c_stride"] + c, values):
            self.cells[base + 2 * int(i)] = np.float16(v)

    def run(self, op):
        tables = _tables()
        for kind, words, _ in commands(op):
            assert kind == "op", kind
            proc = fields(tables["ew"], words)["proc_type"]
            if proc == 0:
                f = fields(tables["active"], words)
                h, w, c = self._grid(f)
                x = self._load(f["data0_addr"], f, h, w, c).astype(np.float32)
                mode = f["active_mode"]
                if mode == 0:
                    slope = self._load(f["data1_addr"], f, h, w, c).astype(np.float32)
                    y = np.where(x >= 0, x, x * slope)
                elif mode == 1:
                    y = np.maximum(x, 0)
                    y = np.minimum(y, f["relu_max_value"]) if f["relu_max_value"] else y
                elif mode == 2:
                    y = 1 / (1 + np.exp(-x))
                elif mode == 3:
                    y = np.tanh(x)
                else:
                    y = np.where(x > 0, half(f["para"]) * x, half(f["para2"] >> 0) * (np.exp(x) - 1))
                self._store(f["out_addr"], f, h, w, c, y)
            elif proc in (4, 5):
                f = fields(tables["tv" if proc == 4 else "tt"], words)
                mode = f["tensor_vector_proc_mode" if proc == 4 else "tensor_tensor_proc_mode"]
                h, w, c = self._grid(f)
                if proc == 5 and f["data0_addr"] == FE_ADDR:  # the scalar first
                    x = np.float32(half(f["para"]))
                else:
                    x = self._load(f["data0_addr"], f, h, w, c).astype(np.float32)
                y = self._load(f["data1_addr"], f, h, w, c, vector=proc == 4).astype(np.float32)
                self._store(f["out_addr"], f, h, w, c, self.BINARY[mode](x, y))
            else:
                assert proc == 6, proc
                f = fields(tables["ts"], words)
                h, w, c = self._grid(f)
                x = self._load(f["data_addr"], f, h, w, c).astype(np.float32)
                self._store(f["out_addr"], f, h, w, c, self.SCALAR[f["tensor_proc_mode"]](x, np.float32(half(f["para"]))))


@pytest.fixture
def make(make, tl, tracker):
    make.tl, make.tracker = tl, tracker
    return make


@pytest.fixture
def source(make, config):
    config.FLOAT_SIZE = 2

    def build(shape, name="x", value=None, at=X_AT, io_type="in"):
        if value is None:
            op = make("Placeholder", name, attrs={"transpose_dim": None}, data_format="SAME")
            op.gen_shape(list(shape))
        else:
            op = make("Const", name, attrs={"value": np.asarray(value, np.float32).reshape(shape)}, data_format="SAME")
            op.gen_shape()
            op.prepare_content()
            op.attrs["transpose_dim"] = None
        op._io_type = io_type
        op.data_addr = at
        return op
    return build


def placed(op, tmp=True):
    op.data_addr, op.cmd_addr = OUT_AT, CMD_AT
    op.acquire_tmp_size()
    if op.tmp_size:
        op.tmp_addr = TMP_AT
    return op


def rel(op):
    return relative(op)


def run_commands(op, inputs):
    m = Machine()
    for src, value in inputs:
        m.write(rel(src), value)
    op.write_op_cmd()
    m.run(op)
    return m.read(DATA | OUT_AT, int(np.prod(op.shape)) or 1).astype(np.float32)


def data(shape, seed=0, positive=False):
    g = torch.Generator().manual_seed(seed)
    x = torch.randn(*shape, generator=g)
    return (x.abs() + 0.5 if positive else x).half().float()


ONE_INPUT = [
    ("Relu", {}, F.relu, False), ("Relu6", {}, F.relu6, False), ("Selu", {}, F.selu, False),
    ("Sigmoid", {}, torch.sigmoid, False), ("Tanh", {}, torch.tanh, False), ("Silu", {}, F.silu, False),
    ("HardTanh", {"min_val": 0, "max_val": 2}, lambda x: F.hardtanh(x, 0, 2), False),
    ("Exp", {}, torch.exp, False), ("Log", {}, torch.log, True), ("Sqrt", {}, torch.sqrt, True),
    ("Square", {}, torch.square, False), ("Reciprocal", {}, torch.reciprocal, True), ("Negative", {}, torch.neg, False),
    ("Rsqrt", {}, torch.rsqrt, True), ("Abs", {}, torch.abs, False),
    ("Pow", {"exponent": 2}, lambda x: torch.pow(x, 2), False), ("Pow", {"exponent": 0.5}, lambda x: x ** 0.5, True),
    ("Pow", {"exponent": -1}, lambda x: x ** -1, True), ("Pow", {"exponent": 3}, lambda x: x ** 3, False),
]


@pytest.mark.parametrize("cls, attrs, fn, positive", ONE_INPUT)
def test_one_input_operators_fold_and_run_as_torch_computes(tl, make, source, cls, attrs, fn, positive):
    x = data([1, 3, 4, 5], positive=positive)
    known = source(x.shape, "c", x.numpy())
    folded = make(cls, "f", [known], attrs=dict(attrs))
    folded.gen_shape()
    folded.prepare_content()
    np.testing.assert_allclose(np.asarray(folded.value), fn(x).reshape(-1).numpy(), rtol=1e-6)
    assert folded.is_content_prepared and folded.size == x.numel() * 2
    folded.write_op_cmd()
    assert list(folded.cmd) == []

    op = make(cls, "y", [source(x.shape)], attrs=dict(attrs))
    op.gen_shape()
    assert op.shape == list(x.shape) and op.size == x.numel() * 2 and op.attrs["transpose_dim"] is None
    op.prepare_content()
    assert not op.is_content_prepared
    placed(op)
    got = run_commands(op, [(op.input_ops[0], x.numpy())])
    np.testing.assert_allclose(got, fn(x).reshape(-1).numpy(), rtol=2e-2, atol=2e-2)


def test_unary_forms_and_scalars(tl, make, source):
    forms = {"Exp": ("TensorScalar", "Exp", 0), "Log": ("TensorScalar", "Log", 0),
             "Sqrt": ("TensorScalar", "Pow", 0x3800), "Square": ("ElementWise", "Mul", 0),
             "Reciprocal": ("TensorRScalar", "RDiv", 0x3C00), "Negative": ("TensorRScalar", "RSub", 0),
             "Rsqrt": ("", "", 0), "Abs": ("", "", 0)}
    for cls, form in forms.items():
        op = make(cls, "u", [])
        assert (op.cmd_op, op.npu_calc_type, op.calc_scalar) == form
    assert make("Negative", "n", []).op_type == "Neg"


@pytest.mark.parametrize("exponent, code", [(2, 0x4000), (3, 0x4200), (-1, 0xBC00), (0.5, 0x3800)])
def test_pow_scalar_is_the_exponents_fp16_code(make, source, exponent, code):
    op = placed(make("Pow", "p", [source([1, 8])], attrs={"exponent": exponent}))
    op.gen_shape()
    op.write_op_cmd()
    assert op._cmd_attrs["scalar"] == code and op._cmd_attrs["calc_type"] == "Pow"


def test_silu_and_abs_scratch(make, source):
    # one fp16 tensor of the output's size; Abs two (its maxima and its minima)
    for cls, tensors in (("Silu", 1), ("Abs", 2), ("Rsqrt", 1)):
        op = make(cls, "s", [source([1, 8, 4, 4])])
        op.gen_shape()
        op.acquire_tmp_size()
        assert op.tmp_size == 256 * tensors, cls
    op = make("Exp", "e", [source([1, 8, 4, 4])])
    op.gen_shape()
    op.acquire_tmp_size()
    assert op.tmp_size == 0


def test_prelu_slopes_fill_the_data_layout_and_run(make, source):
    a, b = 0.25, -0.5
    for shape, data_format, expected in [
        ([1, 2, 3], "SAME", [[[a, a, a], [b, b, b]]]), ([1, 3, 2], "NS", [[[a, b]] * 3]), ([4, 2], "SAME", [[a, b]] * 4),
        ([1, 2, 2, 2], "SAME", [[[[a, a], [a, a]], [[b, b], [b, b]]]]),
    ]:
        # each reader's own parameter: a second reader of another size reads a copy of its own
        slope = source([2], "w", [a, b], at=Y_AT, io_type="const")
        x = source(shape)
        x.data_format = data_format
        op = make("PRelu", "p", [x, slope], attrs={"alpha": np.array([a, b], np.float32)}, data_format=data_format)
        op.gen_shape()
        op.update_weights()
        np.testing.assert_array_equal(slope.attrs["value"], np.array(expected))
        assert slope.shape == shape and slope.size == int(np.prod(shape)) * 2
    with pytest.raises(ValueError, match=r"^\[ERROR\] PReLU operator input data must be less than 4 dimensions!$"):
        make("PRelu", "p", [source([1, 2, 1, 1, 1]), slope], attrs={"alpha": np.array([a, b])}).update_weights()

    x = data([1, 2, 3])
    slope = source([2], "w", [a, b], at=Y_AT, io_type="const")
    op = make("PRelu", "p", [source([1, 2, 3]), slope], attrs={"alpha": np.array([a, b], np.float32)},
              data_format="SAME")
    op.gen_shape()
    op.update_weights()
    slope.data_addr = Y_AT
    placed(op)
    got = run_commands(op, [(op.input_ops[0], x.numpy()), (slope, slope.attrs["value"])])
    np.testing.assert_allclose(got, F.prelu(x, torch.tensor([a, b])).reshape(-1).numpy(), rtol=1e-2, atol=1e-3)


def test_prelu_finds_the_permutation_back(make):
    op = make("PRelu", "p", [])
    t = torch.randn(2, 3, 4)
    assert op.inference_attrs(t, t.permute(0, 2, 1)) == [0, 2, 1]
    with pytest.raises(AssertionError, match=r"^\[ERROR\] PRelu operator p: attribute inference has failed$"):
        op.inference_attrs(t, torch.randn(4, 3, 2))


def arith(make, cls, inputs, form, expand, small):
    tl, tracker = make.tl, make.tracker
    op = getattr(tl, cls)("a", [i.name for i in inputs], {}, form, expand,
                          {"large_op_index": 1 - small, "small_op_index": small}, tracker)
    op.input_ops = list(inputs)
    for i in inputs:
        i.output_ops = i.output_ops + [op]
    op.data_format = "SAME"
    op.gen_shape()
    op.prepare_content()
    op.update_weights()
    return placed(op)


ARITH = {"Add": torch.add, "Sub": torch.sub, "Mul": torch.mul, "Div": torch.div}


@pytest.mark.parametrize("cls", list(ARITH))
@pytest.mark.parametrize("x_shape, c_shape, c_first, form", [
    ([4, 8, 8], [4, 8, 8], True, "ElementWise"),   # a constant broadcast while compiling, first: c - x, c / x
    ([4, 8, 8], [4, 8, 8], False, "ElementWise"),
    ([2, 8], [8], False, "TensorVector"),
    ([2, 8], [8], True, "TensorVector"),           # the vector first: the fix-up command
    ([1, 8], [1], False, "TensorScalar"),
    ([1, 8], [1], True, "TensorScalar"),
])
def test_arithmetic_runs_as_torch_computes(tl, make, source, cls, x_shape, c_shape, c_first, form):
    if c_first and form == "TensorScalar" and cls in ("Sub", "Div"):
        form = "TensorRScalar"
    x = data(x_shape, 1, positive=True)
    c = data(c_shape, 2, positive=True)
    const = source(c_shape, "c", c.numpy(), at=Y_AT, io_type="const")
    inputs = [const, source(x_shape)] if c_first else [source(x_shape), const]
    op = arith(make, cls, inputs, form, False, 0 if c_first else 1)
    fix_up = form in ("TensorVector", "TensorScalar") and c_first and cls in ("Sub", "Div")
    assert (op._need_negation, op._need_reciprocal) == (fix_up and cls == "Sub", fix_up and cls == "Div")
    expected = ARITH[cls](c, x) if c_first else ARITH[cls](x, c)
    assert op.shape == list(expected.shape)
    got = run_commands(op, [(inputs[0], (c if c_first else x).numpy()), (inputs[1], (x if c_first else c).numpy())])
    np.testing.assert_allclose(got, expected.reshape(-1).numpy(), rtol=2e-2, atol=2e-3)
    assert op.tmp_size == (op.size if fix_up else 0)


@pytest.mark.parametrize("cls", list(ARITH))
def test_arithmetic_of_known_operands_folds_as_torch(make, source, cls):
    a = source([2, 3], "a", np.arange(1.0, 7.0))
    b = source([3], "b", [1.0, 2.0, 4.0], at=Y_AT)
    op = arith(make, cls, [a, b], "TensorVector", False, 1)
    np.testing.assert_allclose(np.asarray(op.value), ARITH[cls](torch.arange(1.0, 7.0).reshape(2, 3),
                                                                torch.tensor([1.0, 2.0, 4.0])).reshape(-1).numpy())
    op.write_op_cmd()
    assert list(op.cmd) == []


def test_expansion_matmul_and_its_operands(tl, make, source):
    tables = _tables()
    x, s = source([1, 3, 4, 5]), source([1, 3, 1, 1], "s", at=Y_AT)
    op = arith(make, "Mul", [x, s], "ElementWise", True, 1)
    assert op._get_matmul_batch_out("ElementWise", s) == (3, 20)
    assert op.tmp_size == 3 * 20 * 2 and op.ro_size == 2 * len(op.ro_hard_value) and len(op.ro_value) > 0
    op.ro_type, op.ro_addr = "const", 0x40
    op.write_op_cmd()
    (fc_kind, fc, _), *rest = commands(op)
    assert fc_kind == "fc" and all(k == "op" for k, _, _ in rest)
    f = fields(tables["fc"], fc)
    assert (f["data_addr"], f["out_addr"]) == (rel(s), DATA | TMP_AT)
    e = fields(tables["ew"], rest[0][1])
    assert (e["data0_addr"], e["data1_addr"], e["out_addr"]) == (rel(x), DATA | TMP_AT, DATA | OUT_AT)

    x, s = source([1, 8, 16]), source([1, 1, 1], "s", at=Y_AT)
    op = arith(make, "Sub", [s, x], "TensorVector", True, 0)
    assert op._need_negation and op._get_matmul_batch_out("TensorVector", s) == (1, 16)
    assert op.tmp_size == max(32, op.size)
    op.ro_type, op.ro_addr = "const", 0x40
    op.write_op_cmd()
    kinds = [k for k, _, _ in commands(op)]
    assert kinds[0] == "fc" and fields(tables["fc"], commands(op)[0][1])["out_addr"] == DATA | OUT_AT
    last = fields(tables["tt"], commands(op)[-1][1])
    assert (last["data0_addr"], last["data1_addr"], last["out_addr"]) == (FE_ADDR, DATA | TMP_AT, DATA | OUT_AT)
    assert commands(op)[0][2] == CMD_BASE | CMD_AT


@pytest.mark.parametrize("cls, form, small, negation, reciprocal", [
    ("Sub", "TensorVector", 0, True, False), ("Sub", "TensorVector", 1, False, False),
    ("Sub", "TensorScalar", 0, True, False), ("Sub", "TensorRScalar", 0, False, False),
    ("Sub", "ElementWise", 0, False, False), ("Div", "TensorVector", 0, False, True),
    ("Div", "TensorScalar", 0, False, True), ("Add", "TensorVector", 0, False, False),
    ("Mul", "TensorScalar", 0, False, False),
])
def test_fix_up_flags(tl, tracker, cls, form, small, negation, reciprocal):
    op = getattr(tl, cls)("a", [], {}, form, False, {"large_op_index": 1 - small, "small_op_index": small}, tracker)
    assert (op._need_negation, op._need_reciprocal) == (negation, reciprocal)
    assert getattr(tl, cls)("a", [], {}, "TensorRScalar", False, {}, tracker)._need_negation is False


def test_arithmetic_shape_rules(tl, make, source):
    a, b = source([1, 3, 4, 5]), source([1, 3, 1, 1], "b")
    op = tl.Add("n", ["x", "b"], {}, "ElementWise", True, {"large_op_index": 0, "small_op_index": 1}, make.tracker)
    op.input_ops = [a, b]
    for own, f0, f1, td0, td1, expected in [("SAME", "NS", "NS", [0, 2], [1, 0], None),
                                             ("NS", "SAME", "NS", [0, 2], [1, 0], [1, 0]),
                                             ("NS", "NS", "NS", [0, 2], [1, 0], [0, 2])]:
        op.data_format, a.data_format, b.data_format = own, f0, f1
        a.attrs["transpose_dim"], b.attrs["transpose_dim"] = td0, td1
        op.gen_shape()
        assert op.attrs["transpose_dim"] == expected and op.shape == [1, 3, 4, 5] and op.size == 120
    op.data_format, a.data_format, b.data_format = "NS", "SAME", "SAME"
    with pytest.raises(AssertionError) as refusal:
        op.gen_shape()
    assert str(refusal.value) == ("[ERROR] Add operator n: input data format wrong!" + " " +
                                  "Add data format: NS, in0 data format: SAME," + " " + "in1 data format: SAME!")
    with pytest.raises(AssertionError, match=r"^\[BUG\] n Add shape \[2, 3\] error$"):
        op._get_matmul_batch_out("ElementWise", source([1, 2, 3], "q"))


@pytest.mark.parametrize("cls, attrs, bound", [
    ("Relu", {}, 0), ("Relu6", {}, 6), ("HardTanh", {"min_val": 0, "max_val": 4}, 4),
    ("HardTanh", {"min_val": 0, "max_val": 6.7}, 6), ("HardTanh", {"min_val": 0, "max_val": 0.5}, 0),
    ("Selu", {}, None), ("Sigmoid", {}, None), ("Tanh", {}, None),
])
def test_activation_requests(make, source, cls, attrs, bound):
    x = source([2, 3, 4])
    op = placed(make(cls, "a", [x], attrs=dict(attrs)))
    op.gen_shape()
    op.write_op_cmd()
    keys = ["data_addr", "out_addr", "cmd_addr", "calc_type"] + (["relu_max_value"] if bound is not None else []) + ["shape"]
    assert list(op._cmd_attrs) == keys and op._cmd_attrs.get("relu_max_value") == bound
    assert (op._cmd_attrs["data_addr"], op._cmd_attrs["out_addr"], op._cmd_attrs["cmd_addr"]) == (
        DATA_IN | X_AT, DATA | OUT_AT, CMD_BASE | CMD_AT)
    assert op._cmd_attrs["calc_type"] == {"Selu": "Selu", "Sigmoid": "Sigmoid", "Tanh": "Tanh"}.get(cls, "Relu")


def test_a_hardtanh_bound_past_the_field_is_refused_by_the_generator(make, source):
    op = placed(make("HardTanh", "h", [source([2, 3])], attrs={"min_val": 0, "max_val": 16}))
    op.gen_shape()
    with pytest.raises(Exception, match="relu_max_value"):
        op.write_op_cmd()
    assert list(op.cmd) == []


@pytest.mark.parametrize("compress", [False, True])
def test_expansion_weights_with_and_without_compression(make, source, config, compress):
    config.COMPRESS_ENABLE = compress
    op = arith(make, "Add", [source([1, 8, 16]), source([1, 1, 1], "s", at=Y_AT)], "TensorVector", True, 1)
    assert np.all(np.asarray(op.ro_value)[:16] == 1.0)
    if compress:
        info = op._compress_info
        assert op.ro_size == info.mask_len + info.compress_len == 2 * len(op.ro_hard_value)
    else:
        assert op._compress_info is None and op.ro_size == 2 * len(op.ro_value)
        assert list(op.ro_hard_value) == [0x3C00 if v == 1.0 else 0 for v in np.asarray(op.ro_value)]
