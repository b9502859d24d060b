import pytest

import npu_compiler.v122.bandwidth_stats as bs
from npu_compiler.v122.numeric_support import S8_SIZE, S16_SIZE

DATA, DATA_IN, DATA_OUT, CACHE, WEIGHT, CMD = 0x10000000, 0x30000000, 0x40000000, 0x50000000, 0x60000000, 0x20000000
ZERO = {"DATA": 0, "DATA_IN": 0, "DATA_OUT": 0, "CACHE": 0, "WEIGHT": 0}


def test_imports():
    assert (bs.S8_SIZE, bs.S16_SIZE) == (S8_SIZE, S16_SIZE) == (1, 2)
    assert bs.BASE_WEIGHT_ADDR == WEIGHT and not hasattr(bs, "BASE_CMD_ADDR")


@pytest.mark.parametrize("addr, space", [
    (DATA_IN + 0x100, "DATA_IN"), (WEIGHT, "WEIGHT"), (0x1FFFFFFF, "DATA"), (CACHE + 4, "CACHE"), (DATA_OUT, "DATA_OUT")])
def test_address_classification(addr, space):
    assert bs.get_addr_type_by_addr(addr) == space


@pytest.mark.parametrize("addr", [CMD + 0x40, 0x00001000, 0x70000000, -1, 0])
def test_address_outside_the_five_spaces(addr):
    with pytest.raises(AssertionError) as info:
        bs.get_addr_type_by_addr(addr)
    assert str(info.value) == ""


@pytest.mark.parametrize("table", [None, [], ["DATA"], ("DATA", 1)])
def test_set_bw_needs_a_direction_table(table):
    with pytest.raises(TypeError, match="set_bw: bw_rw_info must be a direction table"):
        bs.set_bw(table, "DATA", 4)


def test_set_bw_and_init():
    table = {}
    bs.set_bw(table, "DATA", 10)
    bs.set_bw(table, "DATA", 5)
    assert table == {"DATA": 15}
    info = bs.init_bw_info()
    assert info == {"read": {}, "write": {}} and list(info) == ["read", "write"]


def binary(form, data1=DATA, **extra):
    return dict({"shape": [1, 4, 4, 8], "tensor_vector_scalar": form, "data0_addr": DATA, "data1_addr": data1,
                 "out_addr": DATA_OUT}, **extra)


S = S16_SIZE


# formula, attrs -> read, write, description
@pytest.mark.parametrize("formula, attrs, read, write, text", [
    ("bw_add", binary("tensor"), {"DATA": 256 * S}, {"DATA_OUT": 128 * S}, "add: [1, 4, 4, 8]"),
    ("bw_mul", binary("vector", WEIGHT), {"DATA": 128 * S, "WEIGHT": 8 * S}, {"DATA_OUT": 128 * S}, "mul: [1, 4, 4, 8]"),
    ("bw_sub", binary("Tensor"), {"DATA": 128 * S}, {"DATA_OUT": 128 * S}, "sub: [1, 4, 4, 8]"),
    ("bw_rsub", {"shape": [2, 0, 3], "tensor_vector_scalar": "vector", "data0_addr": DATA, "data1_addr": CACHE,
                 "out_addr": DATA}, {"DATA": S, "CACHE": 3 * S}, {"DATA": S}, "rsub: [2, 0, 3]"),
    ("bw_add", {"shape": [0], "tensor_vector_scalar": "vector", "data0_addr": DATA, "data1_addr": CACHE,
                "out_addr": DATA}, {"DATA": S, "CACHE": 0}, {"DATA": S}, "add: [0]"),
    ("bw_relu", {"shape": [2, 3], "data_addr": DATA, "out_addr": DATA}, {"DATA": 6 * S}, {"DATA": 6 * S}, "relu: [2, 3]"),
    ("bw_copy", {"shape": [], "data_addr": DATA_IN, "out_addr": DATA}, {"DATA_IN": S}, {"DATA": S}, "copy: []"),
    ("bw_transpose", {"shape": [4, 5], "data_addr": DATA, "out_addr": DATA_OUT}, {"DATA": 20 * S}, {"DATA_OUT": 20 * S},
     "transpose: [4, 5]"),
    ("bw_activate", {"shape": [1, 2, 2, 4], "data_addr": DATA, "act_table_addr": WEIGHT, "out_addr": DATA},
     {"DATA": 16 * S, "WEIGHT": 256}, {"DATA": 16 * S}, "activate: [1, 2, 2, 4]"),
    ("bw_activate", {"shape": [1, 2, 2, 4], "data_addr": DATA, "act_table_addr": DATA, "out_addr": DATA},
     {"DATA": 16 * S + 256}, {"DATA": 16 * S}, "activate: [1, 2, 2, 4]"),
    ("bw_copy_decompress", {"mask_length": 16, "compress_length": 100, "decompress_length": 256, "data_addr": WEIGHT,
                            "out_addr": CACHE}, {"WEIGHT": 116}, {"CACHE": 256}, "copy_decompress: 116, 256"),
    ("bw_matmul", {"data_addr": DATA, "weight_addr": WEIGHT, "out_addr": DATA, "data_shape": [8, 20],
                   "weight_shape": [20, 40], "out_shape": [8, 40]},
     {"DATA": 320 * S, "WEIGHT": 800 * S8_SIZE}, {"DATA": 320 * S}, "matmul: [8, 20], [20, 40], [8, 40]"),
    ("bw_matmul", {"data_addr": DATA, "weight_addr": DATA, "out_addr": DATA, "data_shape": [17, 2],
                   "weight_shape": [2, 33], "out_shape": [17, 33]},
     {"DATA": 2 * 17 * 2 * S + 2 * 33 * 2 * S8_SIZE}, {"DATA": 17 * 33 * S}, "matmul: [17, 2], [2, 33], [17, 33]"),
    ("bw_conv1x1", {"data_addr": DATA, "weight_addr": WEIGHT, "out_addr": DATA, "data_shape": [1, 2, 3, 4],
                    "weight_shape": [1, 1, 4, 40], "out_shape": [1, 2, 3, 40], "bias_en": False},
     {"DATA": 24 * 2 * S, "WEIGHT": 24 * 40 * S}, {"DATA": 240 * S}, "conv1x1: [1, 2, 3, 4], [1, 1, 4, 40], [1, 2, 3, 40], bias:0"),
    ("bw_conv1x1", {"data_addr": DATA, "weight_addr": WEIGHT, "out_addr": DATA_OUT, "data_shape": [1, 2, 3, 4],
                    "weight_shape": [1, 1, 4, 0], "out_shape": [1, 2, 3, 0], "bias_en": True},
     {"DATA": 0, "WEIGHT": 0, "DATA_OUT": S}, {"DATA_OUT": S}, "conv1x1: [1, 2, 3, 4], [1, 1, 4, 0], [1, 2, 3, 0], bias:1"),
])
def test_formulas(formula, attrs, read, write, text):
    info, description = getattr(bs, formula)(attrs)
    assert info == {"read": read, "write": write} and description == text


def dsconv(**over):
    attrs = {"data_addr": DATA, "weight_addr": WEIGHT, "out_addr": DATA, "data_shape": [1, 4, 4, 8],
             "weight_shape": [3, 3, 8, 33], "out_shape": [1, 4, 4, 264], "bias_en": False, "stride_x": 1, "stride_y": 1,
             "pad_top": 1, "pad_bottom": 1, "pad_left": 1, "pad_right": 1}
    attrs.update(over)
    return attrs


@pytest.mark.parametrize("attrs, area", [
    (dsconv(), 100),                                                       # the worked padded case
    (dsconv(pad_top=0, pad_left=0, out_shape=[1, 2, 2, 264]), 4 * 9),      # no padding: nothing clipped
    (dsconv(out_shape=[1, 0, 4, 264]), 0),                                 # no output position
    (dsconv(pad_top=5, pad_left=5, out_shape=[1, 3, 3, 264]), 0),          # every window in the padding
    (dsconv(pad_top=4, pad_left=0, out_shape=[1, 2, 2, 264], weight_shape=[3, 3, 8, 33]), 0),
    (dsconv(pad_top=3, pad_left=0, out_shape=[1, 2, 2, 264]), 2 * 3 * 1 + 0),  # one row of the first window row
])
def test_dsconv_areas(attrs, area):
    info, _ = bs.bw_dsconv(attrs)
    assert info["read"] == {"DATA": area * 8 * 2 * S, "WEIGHT": area * 8 * 33 * S}


def test_dsconv_padding_wider_than_the_filter_never_counts_negative():
    for pad in range(0, 9):
        info, _ = bs.bw_dsconv(dsconv(pad_top=pad, pad_left=pad, out_shape=[1, 6, 6, 264]))
        assert info["read"]["DATA"] >= 0 and info["read"]["WEIGHT"] >= 0


def test_dsconv_bias_and_description():
    info, text = bs.bw_dsconv(dsconv(bias_en=True, out_shape=[1, 4, 4, 1]))
    assert info["read"]["DATA"] == 100 * 8 * 2 * S + 16 * S
    assert text == "dsconv: [1, 4, 4, 8], [3, 3, 8, 33], [1, 4, 4, 1], bias: 1"


@pytest.mark.parametrize("formula, attrs, key", [
    ("bw_add", {}, "shape"),
    ("bw_unitary", {"shape": [1]}, "data_addr"),
    ("bw_binary", {"shape": [1], "tensor_vector_scalar": "tensor", "data0_addr": DATA, "out_addr": DATA}, "data1_addr"),
    ("bw_dsconv", {k: v for k, v in dsconv().items() if k != "pad_right"}, "pad_right"),
    ("bw_conv1x1", {k: v for k, v in dsconv().items() if k != "weight_shape"}, "weight_shape"),
])
def test_missing_keys(formula, attrs, key):
    with pytest.raises(KeyError, match=key):
        getattr(bs, formula)(attrs)


def test_scalar_form_needs_no_second_address_and_vector_needs_a_dimension():
    bs.bw_binary({"shape": [2], "tensor_vector_scalar": "scalar", "data0_addr": DATA, "out_addr": DATA})
    with pytest.raises(IndexError):
        bs.bw_binary({"shape": [], "tensor_vector_scalar": "vector", "data0_addr": DATA, "data1_addr": DATA,
                      "out_addr": DATA})


def test_recorder():
    bw = bs.BW()
    assert bw.statics() == {"read": ZERO, "write": ZERO} and bw.index == 0
    assert list(bw.bw_funcs) == ["matmul", "trans_matmul", "mul", "add", "sub", "rsub", "relu", "copy", "transpose",
                                 "ds_conv", "conv1x1", "activate", "selu", "copy_decompress"]
    assert bw.bw_funcs["selu"] is bw.bw_funcs["activate"] and bw.bw_funcs["matmul"] is bs.bw_matmul
    assert bs.BW().bw_funcs is not bw.bw_funcs

    bw.record("add", binary("tensor"))
    bw.record("relu", {"shape": [4], "data_addr": DATA, "out_addr": DATA, "name": "x"})
    bw.record("copy", {"shape": [4], "data_addr": DATA, "out_addr": WEIGHT})
    assert list(bw.bw_record) == [0, "x", 2] and bw.index == 3
    assert bw.op_info_record == {0: "add: [1, 4, 4, 8]", "x": "relu: [4]", 2: "copy: [4]"}
    totals = bw.statics()
    assert totals["read"] == dict(ZERO, DATA=(256 + 4 + 4) * S)
    assert totals["write"] == dict(ZERO, DATA_OUT=128 * S, DATA=4 * S, WEIGHT=4 * S)
    assert bw.statics() == totals and bw.statics() is not totals


def test_recorder_same_name_replaces_and_failures_change_nothing():
    bw = bs.BW()
    bw.record("relu", {"shape": [4], "data_addr": DATA, "out_addr": DATA, "name": "n"})
    bw.record("relu", {"shape": [8], "data_addr": DATA, "out_addr": DATA, "name": "n"})
    assert bw.index == 2 and bw.statics()["read"]["DATA"] == 8 * S and bw.op_info_record == {"n": "relu: [8]"}
    with pytest.raises(AssertionError, match=r"^\[BUG\] BW cmd name conv2d error$"):
        bw.record("conv2d", {})
    with pytest.raises(AssertionError):
        bw.record("relu", {"shape": [4], "data_addr": CMD, "out_addr": DATA})
    assert bw.index == 2 and list(bw.bw_record) == ["n"]


def test_selu_and_trans_matmul_share_formulas():
    bw = bs.BW()
    act = {"shape": [2], "data_addr": DATA, "act_table_addr": WEIGHT, "out_addr": DATA}
    bw.record("selu", dict(act, name="s"))
    bw.record("activate", dict(act, name="a"))
    assert bw.bw_record["s"] == bw.bw_record["a"] and bw.op_info_record["s"].startswith("activate: ")
    mm = {"data_addr": DATA, "weight_addr": WEIGHT, "out_addr": DATA, "data_shape": [8, 20], "weight_shape": [20, 40],
          "out_shape": [8, 40]}
    assert bs.bw_matmul(mm) == bw.bw_funcs["trans_matmul"](mm)
