"""Command kinds, word counts and the 26 field tables."""

import pytest

import npu_compiler.d180.instr_gen as ig

# (class, word-count attribute, words, table attribute, entries, header layout, clear-cache fields)
TABLES = [
    ("MatMulCmd", "MATMUL_INS_NUM", 9, "MATMUL_CMD_LIST", 23, "A", ("clr_cache",)),
    ("Conv2DCmd", "CONV2D_INS_NUM", 12, "CONV2D_CMD_LIST", 37, "A", ("clr_cache",)),
    ("DepthwiseConv2dCmd", "DS_CONV2D_INS_NUM", 14, "DS_CONV2D_CMD_LIST", 45, "B", ("clr_cache",)),
    ("DeConvCmd", "DECONV_INS_NUM", 12, "DECONV_CMD_LIST", 37, "A", ("clr_cache",)),
    ("TransposeCmd", "TRANSPOSE_INS_NUM", 7, "TRANSPOSE_CMD_LIST", 15, "B", ("clr_cache",)),
    ("ElementWiseCmd", "ELEMENT_WISE_INS_NUM", 17, "ELEMENT_WISE_CMD_LIST", 24, "A", ("clr_cache1", "clr_cache0")),
    ("TensorScalarCmd", "TENSOR_SCALAR_INS_NUM", 17, "TENSOR_SCALAR_CMD_LIST", 21, "A", ("clr_cache",)),
    ("TensorVectorCmd", "TENSOR_VECTOR_INS_NUM", 17, "TENSOR_VECTOR_CMD_LIST", 24, "A", ("clr_cache1", "clr_cache0")),
    ("TensorRScalarCmd", "TENSOR_TENSOR_INS_NUM", 17, "TENSOR_TENSOR_CMD_LIST", 25, "A", ("clr_cache1", "clr_cache0")),
    ("ActiveCmd", "ACTIVE_INS_NUM", 17, "ACTIVE_CMD_LIST", 28, "A", ("clr_cache1", "clr_cache0")),
    ("CopyCmd", "COPY_INS_NUM", 17, "COPY_CMD_LIST", 19, "B", ("clr_cache",)),
    ("FillCmd", "FILL_INS_NUM", 17, "FILL_CMD_LIST", 18, "A", ("clr_cache",)),
    ("ReduceCmd", "REDUCE_INS_NUM", 17, "REDUCE_CMD_LIST", 22, "A", ("clr_cache",)),
    ("PoolCmd", "POOL_INS_NUM", 17, "POOL_CMD_LIST", 23, "A", ("clr_cache",)),
    ("Fp16ToFp32Cmd", "FP16TOFP32_INS_NUM", 17, "FP16TOFP32_CMD_LIST", 16, "B", ("clr_cache",)),
    ("Fp32ToInt16Cmd", "FP32TOINT16_INS_NUM", 17, "FP32TOINT16_CMD_LIST", 18, "A", ("clr_cache",)),
    ("Fp16ToInt16Cmd", "FP16TOINT16_INS_NUM", 17, "FP16TOINT16_CMD_LIST", 19, "A", ("clr_cache",)),
    ("Int16ToFp16Cmd", "Int16TOFp16_INS_NUM", 17, "Int16TOFp16_CMD_LIST", 19, "A", ("clr_cache",)),
    ("Int8ToFp16Cmd", "Int8TOFp16_INS_NUM", 17, "Int8TOFp16_CMD_LIST", 19, "A", ("clr_cache",)),
    ("Fp32ToInt8Cmd", "FP32TOINT8_INS_NUM", 17, "FP32TOINT8_CMD_LIST", 18, "A", ("clr_cache",)),
    ("Fp16ToInt8Cmd", "FP16TOINT8_INS_NUM", 17, "FP16TOINT8_CMD_LIST", 19, "A", ("clr_cache",)),
    ("Int16ToFp32Cmd", "INT16TOFP32_INS_NUM", 17, "INT16TOFP32_CMD_LIST", 18, "A", ("clr_cache",)),
    ("Int8ToFp32Cmd", "INT8TOFP32_INS_NUM", 17, "INT8TOFP32_CMD_LIST", 18, "A", ("clr_cache",)),
    ("BNCmd", "BN_INS_NUM", 17, "BN_CMD_LIST", 26, "B", ("clr_cache1", "clr_cache0")),
    ("MCUCmd", "MCU_INS_NUM", 4, "MCU_CMD_LIST", 7, "B", ("clr_cache",)),
    ("TimeCmd", "TIME_INS_NUM", 3, "TIME_CMD_LIST", 5, "A", ()),
]

KIND_OF = {"MatMulCmd": "fc", "Conv2DCmd": "conv2d", "DepthwiseConv2dCmd": "ds_conv2d", "DeConvCmd": "deconv",
           "TransposeCmd": "transpose", "MCUCmd": "mcu", "TimeCmd": "time"}


def test_cmd_info_is_the_kind_table():
    assert ig.CmdAssist.CMD_INFO == [
        {"name": "mc", "type_id": 0, "ins_num": 13},
        {"name": "op", "type_id": 1, "ins_num": 17},
        {"name": "mcu", "type_id": 2, "ins_num": 4},
        {"name": "time", "type_id": 3, "ins_num": 3},
        {"name": "fc", "type_id": 64, "ins_num": 9},
        {"name": "conv2d", "type_id": 65, "ins_num": 12},
        {"name": "ds_conv2d", "type_id": 66, "ins_num": 14},
        {"name": "transpose", "type_id": 67, "ins_num": 7},
        {"name": "deconv", "type_id": 68, "ins_num": 12},
    ]


@pytest.mark.parametrize("cls_name, count_attr, words, table_attr, entries, layout, clear", TABLES)
def test_field_table(cls_name, count_attr, words, table_attr, entries, layout, clear):
    cls = getattr(ig, cls_name)
    table = getattr(cls, table_attr)
    assert getattr(cls, count_attr) == words
    assert len(table) == entries
    # The word count agrees with the kind table.
    kind = KIND_OF.get(cls_name, "op")
    assert ig.CmdAssist.get_cmd_length_by_name(kind) == words

    # Header fields first, in their fixed order, at layout A or B.
    mode_bit = 17 if layout == "A" else 16
    header = ["next_addr_mode", "addr_mode", *clear, "op_type", "next_cmd_addr"]
    assert list(table)[:len(header)] == header
    assert table["next_addr_mode"] == [0, [mode_bit, mode_bit]]
    assert table["addr_mode"] == [0, [mode_bit - 1, mode_bit - 1]]
    assert table["op_type"] == [0, [7, 0]]
    assert table["next_cmd_addr"] == [1, [31, 0]]
    for name in clear:
        bit = 9 if name == "clr_cache1" else 8
        assert table[name] == [0, [bit, bit]]

    # Every field lies in one word of the command, no two overlap, word 0 holds header fields
    # only, and entries stand word by word, highest bits first.
    used = {}
    order = []
    for name, (word, (end, begin)) in table.items():
        assert 0 <= begin <= end <= 31 and 0 <= word < words, name
        bits = set(range(begin, end + 1))
        assert not (used.get(word, set()) & bits), name
        used.setdefault(word, set()).update(bits)
        if word == 0:
            assert name in header
        order.append((word, -end))
    assert order == sorted(order)


def test_conv2d_and_deconv_share_one_layout_as_separate_tables():
    assert list(ig.Conv2DCmd.CONV2D_CMD_LIST.items()) == list(ig.DeConvCmd.DECONV_CMD_LIST.items())
    assert ig.Conv2DCmd.CONV2D_CMD_LIST is not ig.DeConvCmd.DECONV_CMD_LIST


def test_mixed_case_table_names_only():
    assert hasattr(ig.Int16ToFp16Cmd, "Int16TOFp16_CMD_LIST")
    assert hasattr(ig.Int8ToFp16Cmd, "Int8TOFp16_INS_NUM")
    assert not hasattr(ig.Int16ToFp16Cmd, "INT16TOFP16_CMD_LIST")
    assert not hasattr(ig.Int8ToFp16Cmd, "INT8TOFP16_CMD_LIST")


def test_twenty_six_tables_twenty_layout_a():
    assert len(TABLES) == 26
    assert sum(1 for t in TABLES if t[5] == "B") == 6


# (class, table attribute, field, value, word, word value) from the layouts' worked examples.
WRITES = [
    ("ElementWiseCmd", "ELEMENT_WISE_CMD_LIST", "tensor_tensor_proc_mode", 3, 6, 0x6000),
    ("TensorVectorCmd", "TENSOR_VECTOR_CMD_LIST", "tensor_vector_proc_mode", 3, 6, 0x1800),
    ("TensorScalarCmd", "TENSOR_SCALAR_CMD_LIST", "tensor_proc_mode", 8, 6, 0x40000),
    ("BNCmd", "BN_CMD_LIST", "next_addr_mode", 1, 0, 0x10000),
    ("BNCmd", "BN_CMD_LIST", "addr_mode", 1, 0, 0x8000),
    ("BNCmd", "BN_CMD_LIST", "proc_type", 8, 6, 0x8),
    ("ActiveCmd", "ACTIVE_CMD_LIST", "relu_max_value", 6, 11, 0x6000000),
    ("CopyCmd", "COPY_CMD_LIST", "next_addr_mode", 1, 0, 0x10000),
    ("FillCmd", "FILL_CMD_LIST", "next_addr_mode", 1, 0, 0x20000),
    ("PoolCmd", "POOL_CMD_LIST", "pool_mode", 1, 6, 0x400000),
    ("ReduceCmd", "REDUCE_CMD_LIST", "reduce_axis", 1, 6, 0x80),
    ("Fp16ToFp32Cmd", "FP16TOFP32_CMD_LIST", "format_proc_mode", 1, 6, 0x80000),
    ("Fp32ToInt8Cmd", "FP32TOINT8_CMD_LIST", "format_proc_mode", 2, 6, 0x100000),
    ("MCUCmd", "MCU_CMD_LIST", "next_addr_mode", 1, 0, 0x10000),
    ("TimeCmd", "TIME_CMD_LIST", "next_addr_mode", 1, 0, 0x20000),
]


@pytest.mark.parametrize("cls_name, table_attr, field, value, word, expected", WRITES)
def test_field_positions(cls_name, table_attr, field, value, word, expected):
    cls = getattr(ig, cls_name)
    cmd = [0] * 17
    cls()._set_cmd_domain(field, value, cmd)
    assert cmd[word] == expected
    assert all(w == 0 for i, w in enumerate(cmd) if i != word)


@pytest.mark.parametrize("cls_name, field", [
    ("ElementWiseCmd", "para"), ("ElementWiseCmd", "clr_cache"), ("TimeCmd", "clr_cache"),
    ("CopyCmd", "para"), ("FillCmd", "in_scale"), ("CopyCmd", "pool_mode"), ("PoolCmd", "reduce_mode"),
    ("Fp16ToInt16Cmd", "format_proc_mode"), ("Fp16ToFp32Cmd", "in_scale"),
])
def test_fields_a_table_lacks_are_refused(cls_name, field):
    cmd = [0] * 17
    with pytest.raises(AssertionError, match=r"^\[BUG\] doamin %s error$" % field):
        getattr(ig, cls_name)()._set_cmd_domain(field, 0, cmd)
    assert cmd == [0] * 17


def test_a_field_name_is_one_string_for_every_table():
    # the tables share most of their field names; each name is one string object
    names = {}
    for cls_name, _, _, table_attr, _, _, _ in TABLES:
        for name in getattr(getattr(ig, cls_name), table_attr):
            assert names.setdefault(name, name) is name, (cls_name, name)
    assert len(names) < sum(len(getattr(getattr(ig, t[0]), t[3])) for t in TABLES)

def test_mac_classes_write_the_command_they_hold():
    conv = ig.Conv2DCmd()
    assert conv.cmd == [0] * 12
    conv._set_cmd_domain("stride_height", 2)
    conv._set_cmd_domain("stride_width", 2)
    conv._set_cmd_domain("k", 5)
    conv._set_cmd_domain("bias_k", 3)
    for pad in ("padding_top", "padding_bottom", "padding_left", "padding_right"):
        conv._set_cmd_domain(pad, 1)
    assert conv.cmd[9] == 0x22531111


def test_documentation_lists_the_words():
    doc = ig.TimeCmd.__doc__.splitlines()
    assert doc == ["word0:  public", "word1:  next_cmd_addr(31:0)", "word2:  time_id(15:0)"]
    for name in ("CmdAssist", "BaseCmd", "OPCmd", "SquaredDifferenceCmd"):
        assert getattr(ig, name).__doc__ is None
