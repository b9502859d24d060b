"""The graph-source operators: Placeholder, Const and ZerosLike, against torch's own tensors."""
import numpy as np
import pytest
import torch

PLACEHOLDER_ERROR = ("[ERROR] The transpose_dim attribute of the model's input placeholder x is not supported!"
                     " The shape is {}. When transposing the input placeholder,"
                     " the NPU compiler only supports input placeholders with 3 or 4 dimensions.")


@pytest.mark.parametrize("transpose_dim, shape, accepted", [
    (None, [1, 16], True), (None, [2, 3, 4, 5, 6], True), ([0, 2, 1], [1, 16, 8], True),
    ([0, 2, 3, 1], [1, 3, 8, 8], True), ([0, 2, 3, 1], [1, 16], False), ([], [1, 2, 3, 4, 5], False),
])
def test_placeholder_shape(tl, tracker, config, transpose_dim, shape, accepted):
    config.FLOAT_SIZE = 2
    op = tl.Placeholder("x", [], {"transpose_dim": transpose_dim}, tracker)
    assert op.layout_type == "SpecForbidden" and op.is_resident and not op.is_content_prepared
    fed = list(shape)
    if not accepted:
        with pytest.raises(AssertionError) as e:
            op.gen_shape(fed)
        assert str(e.value) == PLACEHOLDER_ERROR.format(shape)
        assert (op.shape, op.size) == ([], 0)
        return
    op.gen_shape(fed)
    fed.append(99)
    assert op.shape == shape and op.size == torch.empty(shape).numel() * 2


@pytest.mark.parametrize("value", [np.arange(6, dtype=np.float32).reshape(2, 3), np.array(3.5), np.zeros((3, 0)),
                                   torch.randn(2, 1, 3).numpy()])
def test_const_takes_its_tensor(tl, tracker, config, value):
    config.FLOAT_SIZE = 4
    op = tl.Const("w", [], {"value": value, "transpose_dim": [0]}, tracker)
    op.gen_shape()
    assert op.shape == list(value.shape) and op.attrs["transpose_dim"] is None
    assert list(op._value) == value.flatten().tolist() and list(op.hard_value) == []
    assert op.size == max(value.size, 1) * 4
    assert not op.is_content_prepared
    op.prepare_content()
    assert op.is_content_prepared and op.is_resident and list(op.value) == value.flatten().tolist()
    assert (op._weights_processed, op.hard_value_has_generated, op._weights_compress_info) == (False, False, None)


def test_zeros_like_of_a_model_input(tl, tracker, config, make):
    config.FLOAT_SIZE = 2
    source = make("Placeholder", "x", attrs={"transpose_dim": [0, 2, 3, 1]})
    source.gen_shape([2, 3, 4, 5])
    zeros = make("ZerosLike", "z", [source])
    zeros.gen_shape()
    expected = torch.zeros_like(torch.randn(2, 3, 4, 5))
    assert zeros.shape == list(expected.shape) and zeros.size == expected.numel() * 2
    assert zeros.attrs["transpose_dim"] == [0, 2, 3, 1]
    zeros.prepare_content()
    assert zeros.is_content_prepared and list(zeros.value) == expected.flatten().tolist()
    assert list(zeros.hard_value) == [0] * expected.numel() and zeros.size == expected.numel() * 2


def test_a_model_input_layout_passes_on_as_a_new_list(tl, tracker, config, make):
    # The model input's entry is the host's; a follower records its own copy, so a later
    # change of the follower's entry is no change of the input's.
    config.FLOAT_SIZE = 2
    given = (0, 2, 3, 1)
    source = make("Placeholder", "x", attrs={"transpose_dim": given})
    source.gen_shape([2, 3, 4, 5])
    zeros = make("ZerosLike", "z", [source])
    zeros.gen_shape()
    assert zeros.attrs["transpose_dim"] == [0, 2, 3, 1] and source.attrs["transpose_dim"] is given
    zeros.attrs["transpose_dim"].append(9)
    again = make("ZerosLike", "z2", [source])
    again.gen_shape()
    assert again.attrs["transpose_dim"] == [0, 2, 3, 1]


@pytest.mark.parametrize("entry", ["0231", 3, [0, 2.5, 1], [[0], [1]]])
def test_a_model_input_layout_that_is_no_axis_list_is_refused(tl, tracker, config, make, entry):
    config.FLOAT_SIZE = 2
    source = make("Placeholder", "x", attrs={"transpose_dim": entry})
    message = r"^the transpose_dim of x must be None or a list of integers, not "
    with pytest.raises(TypeError, match=message):
        source.gen_shape([1, 3, 8, 8])
    assert (source.shape, source.size) == ([], 0)
    zeros = make("ZerosLike", "z", [source])
    with pytest.raises(TypeError, match=message):
        zeros.gen_shape()
    assert "transpose_dim" not in zeros.attrs
