import pathlib

import numpy as np
import pytest


def const_attrs(tf, value, dtype=None, shape=None):
    """The attribute map of a Const node built by TensorFlow."""
    with tf.Graph().as_default() as graph:
        tf.constant(value, dtype=dtype, shape=shape, name="c")
    return graph.as_graph_def().node[0].attr


def attrs_of_tensor(tf, tensor):
    """A Const attribute map around a TensorProto made with TensorFlow's proto API."""
    return {"value": tf.AttrValue(tensor=tensor)}


@pytest.mark.parametrize("value, dtype, shape, expected_shape, expected", [
    (2.5, "float32", None, [], [2.5]),                              # scalar
    (1.5, "float32", [2, 3], [2, 3], [1.5] * 6),                    # one float_val broadcast
    ([1, 2, 3, 4], "int32", None, [4], [1.0, 2.0, 3.0, 4.0]),
    ([7, -1], "int64", None, [2], [7.0, -1.0]),
    ([False, True], "bool", None, [2], [0.0, 1.0]),
    (np.arange(12, dtype=np.float32).reshape(3, 4), None, None, [3, 4], [float(i) for i in range(12)]),  # packed
    (np.array([7, -1, 2 ** 40], dtype=np.int64), None, None, [3], [7.0, -1.0, float(2 ** 40)]),  # packed int64
])
def test_decoding(gl, tf, tracker, value, dtype, shape, expected_shape, expected):
    op = gl.OpsConst("c", const_attrs(tf, value, dtype, shape), tracker)
    assert op.shape == expected_shape
    assert op.value == expected
    assert all(isinstance(v, float) for v in op.value)
    assert op.hard_value == gl.float32_to_float16(expected)
    assert op.gen_shape() is True
    assert op.size == 2 * len(expected)


@pytest.mark.parametrize("values, shape", [
    ([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], [2, 3]),   # one value per element: taken as they are
    ([1.0, 2.0], [4]),                          # fewer values: the last one fills the rest
    ([], [3]),                                  # no values: zeros
    ([4.0], []),
])
def test_typed_list_gives_one_value_per_element(gl, tf, tracker, values, shape):
    tensor = tf.make_tensor_proto(np.zeros(shape, np.float32))
    tensor.ClearField("tensor_content")
    tensor.ClearField("float_val")
    tensor.float_val.extend(values)
    op = gl.OpsConst("c", attrs_of_tensor(tf, tensor), tracker)
    assert op.value == tf.make_ndarray(tensor).astype(float).flatten().tolist()
    assert len(op.value) == max(1, int(np.prod(shape)))


def test_typed_list_longer_than_the_shape_is_refused(gl, tf, tracker):
    tensor = tf.make_tensor_proto(np.zeros([2], np.float32))
    tensor.ClearField("tensor_content")
    tensor.float_val.extend([1.0, 2.0, 3.0])
    with pytest.raises(ValueError, match=r"^\[ERROR\] too_long Const holds 3 values for 2 elements"):
        gl.OpsConst("too_long", attrs_of_tensor(tf, tensor), tracker)


def test_packed_count_is_not_compared_with_the_shape(gl, tf, tracker):
    tensor = tf.make_tensor_proto(np.array([1, 2, 3], np.int32))
    tensor.tensor_content = tensor.tensor_content[:8]
    op = gl.OpsConst("c", attrs_of_tensor(tf, tensor), tracker)
    assert op.value == [1.0, 2.0]
    op.gen_shape()
    assert op.size == 6


@pytest.mark.parametrize("make, message", [
    # a packed buffer that is not a whole number of elements
    (lambda tf: {"value": tf.AttrValue(tensor=_truncated(tf))},
     r"^\[ERROR\] bad Const tensor content of 6 bytes is not a whole number of 4-byte elements"),
    (lambda tf: {"value": tf.AttrValue(tensor=tf.make_tensor_proto(np.ones([2], np.complex64)))},
     r"^\[ERROR\] bad Const dtype is not supportted: its dtype is tf\.complex64, where the NPU reads tf\.float32, "
     r"tf\.float16, tf\.bfloat16, tf\.float64, tf\.int32, tf\.int16, tf\.int64 and tf\.bool constants alone$"),
    (lambda tf: {}, r"^\[ERROR\] bad Const has no \"value\" tensor attribute"),
    (lambda tf: None, r"^\[ERROR\] bad Const has no \"value\" tensor attribute"),
])
def test_undecodable_tensor_is_an_error_naming_the_node(gl, tf, tracker, make, message):
    with pytest.raises(ValueError, match=message):
        gl.OpsConst("bad", make(tf), tracker)


def _truncated(tf):
    tensor = tf.make_tensor_proto(np.array([1.0, 2.0], np.float32))
    tensor.tensor_content = tensor.tensor_content[:6]
    return tensor


def test_string_constant_warns_and_counts_one(gl, tf, tracker, capsys):
    op = gl.OpsConst("s", const_attrs(tf, ["a", "b", "c"]), tracker)
    assert capsys.readouterr().out == "[WARN] s Const dtype is string\n"
    assert op.value == [1.0]
    op.gen_shape()
    assert op.shape == [3] and op.size == 6


def test_const_from_a_graph_node_leaves_the_node_alone(gl, tf, tracker):
    attrs = const_attrs(tf, [1.0, 2.0])
    before = {k: attrs[k].SerializeToString() for k in attrs}
    gl.OpsConst("c", attrs, tracker)
    assert {k: attrs[k].SerializeToString() for k in attrs} == before


def test_const_is_prepared_and_resident(gl, tf, tracker):
    op = gl.OpsConst("c", const_attrs(tf, [1.0]), tracker)
    assert (op.is_content_prepared, op.is_resident) == (False, False)
    op.prepare_content()
    assert (op.is_content_prepared, op.is_resident) == (True, True)
    assert op.write_op_cmd() is None and op.cmd == [] and op.get_weights_num() == 0 and op.get_flops() == 0


@pytest.mark.parametrize("shape, size", [([1, 28, 28, 1], 1568), ([0], 2), ([3, 0], 2), (None, 2), ([], 2)])
def test_placeholder_takes_the_fed_shape(gl, tracker, shape, size):
    op = gl.OpsPlaceholder("x", {}, tracker)
    assert (op.type, op.device, op.input_num) == ("Placeholder", "cpu", 0)
    assert op.gen_shape(shape) is True
    assert op.shape == shape and op.size == size
    if shape is not None:
        shape.append(7)  # the operator keeps a shape of its own
        assert op.shape == shape[:-1]
    op.prepare_content()
    assert op.is_content_prepared is False


def test_const_with_a_zero_dimension(gl, tf, tracker):
    op = gl.OpsConst("z", const_attrs(tf, np.zeros([3, 0], np.float32)), tracker)
    assert op.shape == [3, 0]
    op.gen_shape()
    assert op.size == 2


def declared_const(tf, dims, values=(1.0,)):
    """A float Const declaring `dims` but holding only `values` (a broadcast constant)."""
    tensor = tf.make_tensor_proto(np.zeros([1], np.float32))
    tensor.ClearField("tensor_content")
    tensor.ClearField("float_val")
    tensor.float_val.extend(values)
    del tensor.tensor_shape.dim[:]
    for d in dims:
        tensor.tensor_shape.dim.add(size=d)
    return attrs_of_tensor(tf, tensor)


@pytest.mark.parametrize("dims, message", [
    ([2 ** 62], r"of shape \[4611686018427387904\] needs more than 2\^63 bytes"),
    ([2 ** 31], r"of shape \[2147483648\] needs 4294967296 bytes"),
    ([2 ** 14, 2 ** 13 + 1], r"of shape \[16384, 8193\] needs 268468224 bytes"),
    ([2 ** 40, 2 ** 40], r"of shape \[1099511627776, 1099511627776\] needs more than 2\^63 bytes"),
])
def test_huge_declared_constant_is_refused_before_decoding(gl, tf, tracker, dims, message):
    with pytest.raises(ValueError, match=r"^\[ERROR\] big Const " + message +
                       r", more than the 268435456 bytes an NPU address space holds$"):
        gl.OpsConst("big", declared_const(tf, dims), tracker)


def test_largest_tensor_an_address_space_holds_is_taken(gl, tracker):
    op = gl.OpsPlaceholder("edge", {}, tracker)
    op.gen_shape([2 ** 13, 2 ** 14])
    assert op.size == 2 ** 28
    with pytest.raises(ValueError, match=r"^\[ERROR\] edge of shape \[134217729\] needs 268435458 bytes"):
        op.gen_shape([2 ** 27 + 1])


def test_negative_dimension_is_refused(gl, tf, tracker):
    with pytest.raises(ValueError, match=r"^\[ERROR\] neg Const has the shape \[-1, 3\] with a negative dimension$"):
        gl.OpsConst("neg", declared_const(tf, [-1, 3]), tracker)


@pytest.mark.parametrize("shape, message", [
    ([2 ** 31, 2], r"^\[ERROR\] x of shape \[2147483648, 2\] needs 8589934592 bytes"),
    ([2 ** 62, 4], r"^\[ERROR\] x of shape \[4611686018427387904, 4\] needs more than 2\^63 bytes"),
    ([1, -4], r"^\[ERROR\] x has the shape \[1, -4\] with a negative dimension$"),
])
def test_placeholder_shape_that_no_address_space_holds_is_refused(gl, tracker, shape, message):
    with pytest.raises(ValueError, match=message):
        gl.OpsPlaceholder("x", {}, tracker).gen_shape(shape)


@pytest.mark.parametrize("array, dtype", [
    (np.arange(6, dtype=np.float32).reshape(2, 3), np.float32),  # a graph's weights stay float32
    (np.arange(6, dtype=np.int32).reshape(2, 3), np.float64),
])
def test_constant_values_are_one_contiguous_buffer(gl, tf, tracker, array, dtype):
    op = gl.OpsConst("c", const_attrs(tf, array), tracker)
    values, codes = np.asarray(op.value), np.asarray(op.hard_value)
    assert values.dtype == dtype and values.tolist() == [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]
    assert codes.dtype == np.uint16 and codes.tolist() == np.arange(6, dtype=np.float16).view(np.uint16).tolist()
    assert repr(op.value) == "[0.0, 1.0, 2.0, 3.0, 4.0, 5.0]" and op.value != [0.0]
    assert not values.flags.writeable and not codes.flags.writeable  # read-only views, no copies


def test_float32_content_is_kept_bit_for_bit(gl, tf, tracker):
    bits = np.array([0x00000001, 0x80000000, 0x7F7FFFFF, 0x3F800001, 0xC0490FDB, 0x33800000, 0x7F800000,
                     0x477FF000, 0x477FF001], np.uint32)
    op = gl.OpsConst("c", const_attrs(tf, bits.view(np.float32)), tracker)
    assert np.asarray(op.value).view(np.uint32).tolist() == bits.tolist()
    # fp16 codes of float32 values: ties to even, overflow to infinity, subnormals to zero
    with np.errstate(over="ignore"):
        assert list(op.hard_value) == bits.view(np.float32).astype(np.float16).view(np.uint16).tolist()
    # the host reads the exact doubles the float32 values stand for
    assert list(op.value) == bits.view(np.float32).astype(np.float64).tolist() == op.value.tolist()


def test_buffer_reads_like_the_list_it_stands_for(gl, tf, tracker):
    op = gl.OpsConst("c", const_attrs(tf, [1.5, -2.0, 3.0]), tracker)
    v = op.value
    assert (len(v), v[0], v[-1], v[1:], list(v), v.tolist()) == (3, 1.5, 3.0, [-2.0, 3.0], [1.5, -2.0, 3.0],
                                                                 [1.5, -2.0, 3.0])
    assert v == (1.5, -2.0, 3.0) and v != [1.5, -2.0] and v != "abc" and v == op.value
    with pytest.raises(IndexError):
        v[3]
    with pytest.raises(TypeError):
        hash(v)


def test_fp16_codes_are_those_of_the_value_set(gl, tf, tracker):
    op = gl.OpsConst("c", const_attrs(tf, np.array([1.0, -2.5, 65519.0], np.float32)), tracker)
    assert op.size == 6  # known before any code is needed
    op._value = [7.0]  # a raw write of the field leaves the hardware form alone
    assert list(op._hard_value) == [0x3C00, 0xC100, 0x7BFF] == list(op.hard_value)
    op._hard_value = [1, 2]
    assert op._hard_value == [1, 2] and op.hard_value == [1, 2]
    op.value = np.array([0.5], np.float32)  # the setter: codes of the new value
    assert list(op.hard_value) == [0x3800] and op.size == 2


def mapping_flags(address):
    """The VmFlags of the mapping of this process that holds `address`."""
    with open("/proc/self/smaps") as f:
        inside = False
        for line in f:
            head = line.split()[0]
            if "-" in head and not head.endswith(":"):
                low, high = (int(x, 16) for x in head.split("-"))
                inside = low <= address < high
            elif inside and head == "VmFlags:":
                return line.split()[1:]
    raise AssertionError("no mapping holds %#x" % address)


def test_large_float32_content_is_read_onto_huge_pages(gl, tf, tracker):
    """The bytes the protobuf library copies a large tensor content into are hinted for
    huge pages, made through the allocator the host had (tracemalloc, running, sees them)
    and that allocator is the host's again afterwards."""
    import tracemalloc
    weight = np.random.default_rng(1).standard_normal(3 << 20).astype(np.float32)  # 12 MiB
    attrs = const_attrs(tf, weight)
    tracemalloc.start()
    try:
        op = gl.OpsConst("c", attrs, tracker)
        assert tracemalloc.get_traced_memory()[1] >= weight.nbytes
        tracemalloc.reset_peak()
        after = bytearray(weight.nbytes)
        assert tracemalloc.get_traced_memory()[1] >= weight.nbytes
        del after
    finally:
        tracemalloc.stop()
    values = np.asarray(op.value)
    assert values.dtype == np.float32 and values.view(np.uint32).tolist() == weight.view(np.uint32).tolist()
    thp = pathlib.Path("/sys/kernel/mm/transparent_hugepage/enabled")
    if not thp.exists() or "[never]" in thp.read_text():
        pytest.skip("the kernel offers no transparent huge pages")
    middle = values.ctypes.data + values.nbytes // 2
    assert "hg" in mapping_flags(middle)


@pytest.mark.parametrize("values", [
    np.linspace(-1, 1, 600, dtype=np.float32).reshape(20, 30),   # float32: a view of the held bytes
    np.arange(-300, 300, dtype=np.int32),                        # any other type: decoded
], ids=["float32", "int32"])
def test_a_content_held_in_the_store_is_read_from_there(gl, tf, tracker, values):
    from npu_compiler.platform import graphdef_rewrite_core as core
    attrs = const_attrs(tf, values)
    handle = core.hold_content(values)
    attrs["value"].tensor.tensor_content = handle
    op = gl.OpsConst("c", attrs, tracker)
    held = core.content_view(handle)
    assert core.drop_content(handle)  # the operator's view outlives the store's reference
    assert op.shape == list(values.shape)
    assert np.asarray(op.value).tolist() == values.reshape(-1).astype(np.float64).tolist()
    if values.dtype == np.float32:
        assert np.shares_memory(np.asarray(op.value), held)


# Values each 16-bit and 64-bit type holds exactly (and float32 too): a half's subnormal
# and largest, a bfloat16's wide exponent, an int16's ends.
READ_TYPES = {"float16": [1.5, -2.25, 65504.0, 2.0 ** -24], "bfloat16": [1.5, -3.0, 2.0 ** 100, 2.0 ** -120],
              "float64": [0.1, -2.5, 1e300], "int16": [-32768.0, 7.0, 32767.0]}


def typed_tensor(tf, type_name, values, packed):
    """A TensorProto of `values` of `type_name`: its packed content, or its typed list
    (half_val holds 16-bit patterns)."""
    dtype = getattr(tf, type_name)
    tensor = tf.make_tensor_proto(np.array(values, dtype.as_numpy_dtype), dtype=dtype)
    if packed:
        assert tensor.tensor_content
        return tensor
    tensor.tensor_content = b""
    array = np.array(values, dtype.as_numpy_dtype)
    if type_name in ("float16", "bfloat16"):
        tensor.half_val.extend(int(b) for b in array.view(np.uint16))
    elif type_name == "float64":
        tensor.double_val.extend(values)
    else:
        tensor.int_val.extend(int(v) for v in values)
    return tensor


@pytest.mark.parametrize("packed", [True, False], ids=["packed", "listed"])
@pytest.mark.parametrize("type_name", sorted(READ_TYPES))
def test_a_const_of_a_type_the_npu_reads_holds_its_values(gl, tf, tracker, type_name, packed):
    """Read exactly, through TensorFlow's proto objects and the compiler's own records."""
    from npu_compiler.platform import graphdef_rewrite_core as core
    values = READ_TYPES[type_name]
    tensor = typed_tensor(tf, type_name, values, packed)
    want = [float(v) for v in tf.make_ndarray(tensor).astype(np.float64)]
    assert want == values
    node = tf.compat.v1.NodeDef(name="c", op="Const", attr={"value": tf.compat.v1.AttrValue(tensor=tensor)})
    for attrs in (attrs_of_tensor(tf, tensor), core.node_attrs(node.SerializeToString())):
        op = gl.OpsConst("c", attrs, tracker)
        assert op.value == want
