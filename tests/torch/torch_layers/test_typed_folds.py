"""The arithmetic operators' compile-time fold against torch on the same data: every pair of
element types a model gives, dimensioned and zero-dimensional operands, broadcasting, and the
refusals torch makes."""
import numpy as np
import pytest
import torch

DTYPES = [np.bool_, np.uint8, np.int8, np.int16, np.int32, np.int64, np.float16, np.float32, np.float64]
OPS = {"Add": torch.add, "Sub": torch.sub, "Mul": torch.mul, "Div": torch.div}


def sample(dtype, shape, seed):
    """Numbers of `dtype` that exercise its range: wrap-around of the small integers, fractions."""
    g = np.random.default_rng(seed)
    if dtype is np.bool_:
        return g.integers(0, 2, shape).astype(np.bool_)
    if np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        return g.integers(max(info.min, -300), min(info.max, 300), shape, endpoint=True).astype(dtype)
    return (g.standard_normal(shape) * 50).astype(dtype)


@pytest.fixture
def fold(tl, make, tracker):
    """The value `cls` folds from two constants holding `a` and `b` (numpy arrays)."""
    def run(cls, a, b):
        ins = []
        for name, v in (("a", a), ("b", b)):
            c = make("Const", name, attrs={"value": v})
            c.gen_shape()
            c.prepare_content()
            ins.append(c)
        op = getattr(tl, cls)("f", ["a", "b"], {}, "ElementWise", False,
                              {"large_op_index": 0, "small_op_index": 1}, tracker)
        op.input_ops = ins
        op.prepare_content()
        assert op.is_content_prepared
        return np.asarray(op.value)
    return run


def torch_result(cls, a, b):
    return OPS[cls](torch.tensor(a), torch.tensor(b)).reshape(-1).numpy()


@pytest.mark.parametrize("cls", list(OPS))
@pytest.mark.parametrize("shapes", [((2, 3), (2, 3)), ((2, 1), (3,)), ((4,), ()), ((), (2, 2))], ids=str)
def test_every_pair_of_element_types_folds_as_torch_computes(fold, cls, shapes):
    for i, da in enumerate(DTYPES):
        for j, db in enumerate(DTYPES):
            a, b = sample(da, shapes[0], i), sample(db, shapes[1], 10 + j)
            if cls == "Sub" and (da is np.bool_ or db is np.bool_):
                continue  # refused, below
            expected = torch_result(cls, a, b)
            got = fold(cls, a, b)
            assert got.dtype == expected.dtype, (da, db)
            np.testing.assert_array_equal(got, expected, err_msg=f"{cls} {da.__name__} {db.__name__}")


def test_folds_refuse_what_torch_refuses_with_its_message(fold):
    bools, floats = np.array([True, False]), np.array([1.0, 2.0], np.float32)
    for a, b in ((bools, bools), (floats, bools)):
        with pytest.raises(RuntimeError) as expected:
            torch.sub(torch.tensor(a), torch.tensor(b))
        with pytest.raises(ValueError) as got:
            fold("Sub", a, b)
        assert str(got.value) == str(expected.value)
    with pytest.raises(RuntimeError) as expected:
        torch.add(torch.tensor(floats), torch.zeros(3))
    with pytest.raises(ValueError) as got:
        fold("Add", floats, np.zeros(3, np.float32))
    assert str(got.value) == str(expected.value)


def test_a_list_value_folds_as_torch_reads_it(tl, make, tracker, config):
    """A host list of floats is 32-bit floats to torch.tensor(), of integers 64-bit integers."""
    config.FLOAT_SIZE = 2
    ins = []
    for name, v in (("a", [0.1, 0.2, 0.3]), ("b", [1, 2, 2**40])):
        x = make("Placeholder", name, attrs={"transpose_dim": None}, data_format="SAME")
        x.gen_shape([3])
        x._update_prepared_info()
        x.value = v
        ins.append(x)
    op = tl.Mul("f", ["a", "b"], {}, "ElementWise", False, {"large_op_index": 0, "small_op_index": 1}, tracker)
    op.input_ops = ins
    op.prepare_content()
    expected = torch.mul(torch.tensor([0.1, 0.2, 0.3]), torch.tensor([1, 2, 2**40])).numpy()
    assert np.asarray(op.value).dtype == expected.dtype
    np.testing.assert_array_equal(np.asarray(op.value), expected)
