"""The image format's own tables, as docs/architecture/command-fields.md writes them: the
command kinds (type id, words), each field table ({field: (word, high bit, low bit)}) and the
first generation's operator type ids. The emulator reads and alters images through these,
never through the compiler's tables, so that a field the compiler writes a bit off, or two ids
it exchanges, is read as the format defines it (tests/emulator/test_layouts.py holds these
against the document, and the compiler's tables against these)."""

# {kind: (type id in bits 7:0 of word 0, words in the chained form)}
KINDS = {
    "mc": (0, 13),
    "op": (1, 17),
    "mcu": (2, 4),
    "time": (3, 3),
    "fc": (64, 9),
    "conv2d": (65, 12),
    "ds_conv2d": (66, 14),
    "transpose": (67, 7),
    "deconv": (68, 12),
}

# {table: {field: (word, high bit, low bit)}}, each in the order the format lists its fields
FIELD_TABLES = {
    "MATMUL_CMD_LIST": {
        "next_addr_mode": (0, 17, 17), "addr_mode": (0, 16, 16), "clr_cache": (0, 8, 8), "op_type": (0, 7, 0),
        "next_cmd_addr": (1, 31, 0), "data_addr": (2, 31, 0), "weight_addr": (3, 31, 0), "out_addr": (4, 31, 0),
        "w_total_row": (5, 31, 16), "w_total_col": (5, 15, 0), "w_row_loop_num": (6, 31, 24),
        "w_col_loop_num": (6, 23, 16), "w_last_row": (6, 15, 8), "w_last_col": (6, 7, 0), "batch": (7, 31, 24),
        "add_bias": (7, 23, 23), "k": (7, 15, 12), "bias_k": (7, 11, 8), "data_format": (7, 2, 2),
        "weight_format": (7, 1, 1), "out_format": (7, 0, 0), "scale_a_q": (8, 31, 16), "scale_b_q": (8, 15, 0),
    },
    "CONV2D_CMD_LIST": {
        "next_addr_mode": (0, 17, 17), "addr_mode": (0, 16, 16), "clr_cache": (0, 8, 8), "op_type": (0, 7, 0),
        "next_cmd_addr": (1, 31, 0), "data_addr": (2, 31, 0), "weight_addr": (3, 31, 0), "out_addr": (4, 31, 0),
        "in_channel": (5, 31, 16), "out_channel": (5, 15, 0), "w_row_loop_num": (6, 31, 24),
        "w_col_loop_num": (6, 23, 16), "w_last_row": (6, 15, 8), "w_last_col": (6, 7, 0),
        "data_height": (7, 31, 16), "data_width": (7, 15, 0), "batch": (8, 31, 24), "add_bias": (8, 23, 23),
        "data_format": (8, 18, 18), "weight_format": (8, 17, 17), "out_format": (8, 16, 16),
        "dilation_height": (8, 15, 12), "dilation_width": (8, 11, 8), "filter_height": (8, 7, 4),
        "filter_width": (8, 3, 0), "stride_height": (9, 31, 28), "stride_width": (9, 27, 24), "k": (9, 23, 20),
        "bias_k": (9, 19, 16), "padding_top": (9, 15, 12), "padding_bottom": (9, 11, 8), "padding_left": (9, 7, 4),
        "padding_right": (9, 3, 0), "out_height": (10, 31, 16), "out_width": (10, 15, 0),
        "scale_a_q": (11, 31, 16), "scale_b_q": (11, 15, 0),
    },
    "DS_CONV2D_CMD_LIST": {
        "next_addr_mode": (0, 16, 16), "addr_mode": (0, 15, 15), "clr_cache": (0, 8, 8), "op_type": (0, 7, 0),
        "next_cmd_addr": (1, 31, 0), "data_addr": (2, 31, 0), "weight_addr": (3, 31, 0), "out_addr": (4, 31, 0),
        "in_unit_height": (5, 31, 24), "in_unit_width": (5, 23, 16), "in_last_height": (5, 15, 8),
        "in_last_width": (5, 7, 0), "out_unit_height": (6, 31, 24), "out_unit_width": (6, 23, 16),
        "out_last_height": (6, 15, 8), "out_last_width": (6, 7, 0), "in_stride_unit_height": (7, 31, 24),
        "in_stride_unit_width": (7, 23, 16), "out_stride_unit_height": (7, 15, 8),
        "out_stride_unit_width": (7, 7, 0), "in_height": (8, 31, 16), "in_width": (8, 15, 0),
        "add_bias": (9, 31, 31), "data_format": (9, 26, 26), "weight_format": (9, 25, 25),
        "out_format": (9, 24, 24), "batch": (9, 23, 16), "channel": (9, 15, 0), "out_height": (10, 31, 16),
        "out_width": (10, 15, 0), "k": (11, 31, 28), "bias_k": (11, 27, 24), "multi_channel": (11, 23, 16),
        "filter_height": (11, 15, 12), "filter_width": (11, 11, 8), "stride_height": (11, 7, 4),
        "stride_width": (11, 3, 0), "height_loop_num": (12, 31, 24), "width_loop_num": (12, 23, 16),
        "padding_right": (12, 15, 12), "padding_left": (12, 11, 8), "padding_bottom": (12, 7, 4),
        "padding_top": (12, 3, 0), "scale_a_q": (13, 31, 16), "scale_b_q": (13, 15, 0),
    },
    "TRANSPOSE_CMD_LIST": {
        "next_addr_mode": (0, 16, 16), "addr_mode": (0, 15, 15), "clr_cache": (0, 8, 8), "op_type": (0, 7, 0),
        "next_cmd_addr": (1, 31, 0), "data_addr": (2, 31, 0), "out_addr": (3, 31, 0), "row_loop_num": (4, 31, 16),
        "col_loop_num": (4, 15, 0), "data_format": (5, 31, 31), "batch": (5, 23, 16), "last_row": (5, 15, 8),
        "last_col": (5, 7, 0), "total_row": (6, 31, 16), "total_col": (6, 15, 0),
    },
    "ELEMENT_WISE_CMD_LIST": {
        "next_addr_mode": (0, 17, 17), "addr_mode": (0, 16, 16), "clr_cache1": (0, 9, 9), "clr_cache0": (0, 8, 8),
        "op_type": (0, 7, 0), "next_cmd_addr": (1, 31, 0), "data0_addr": (2, 31, 0), "data1_addr": (3, 31, 0),
        "out_addr": (5, 31, 0), "out_format": (6, 30, 29), "in0_format": (6, 28, 27), "in1_format": (6, 26, 25),
        "tensor_tensor_proc_mode": (6, 14, 13), "proc_type": (6, 3, 0), "height": (7, 31, 20), "width": (7, 19, 8),
        "channel": (7, 7, 0), "in_c_stride": (8, 31, 16), "out_c_stride": (8, 15, 0), "in_wc_stride": (9, 23, 0),
        "out_wc_stride": (10, 23, 0), "out_scale": (13, 31, 0), "in0_scale": (14, 31, 0), "in1_scale": (15, 31, 0),
    },
    "TENSOR_SCALAR_CMD_LIST": {
        "next_addr_mode": (0, 17, 17), "addr_mode": (0, 16, 16), "clr_cache": (0, 8, 8), "op_type": (0, 7, 0),
        "next_cmd_addr": (1, 31, 0), "data_addr": (2, 31, 0), "out_addr": (5, 31, 0), "out_format": (6, 30, 29),
        "in_format": (6, 28, 27), "tensor_proc_mode": (6, 18, 15), "proc_type": (6, 3, 0), "height": (7, 31, 20),
        "width": (7, 19, 8), "channel": (7, 7, 0), "in_c_stride": (8, 31, 16), "out_c_stride": (8, 15, 0),
        "in_wc_stride": (9, 23, 0), "out_wc_stride": (10, 23, 0), "para": (11, 15, 0), "out_scale": (13, 31, 0),
        "in_scale": (14, 31, 0),
    },
    "TENSOR_VECTOR_CMD_LIST": {
        "next_addr_mode": (0, 17, 17), "addr_mode": (0, 16, 16), "clr_cache1": (0, 9, 9), "clr_cache0": (0, 8, 8),
        "op_type": (0, 7, 0), "next_cmd_addr": (1, 31, 0), "data0_addr": (2, 31, 0), "data1_addr": (3, 31, 0),
        "out_addr": (5, 31, 0), "out_format": (6, 30, 29), "in0_format": (6, 28, 27), "in1_format": (6, 26, 25),
        "tensor_vector_proc_mode": (6, 12, 11), "proc_type": (6, 3, 0), "height": (7, 31, 20), "width": (7, 19, 8),
        "channel": (7, 7, 0), "in_c_stride": (8, 31, 16), "out_c_stride": (8, 15, 0), "in_wc_stride": (9, 23, 0),
        "out_wc_stride": (10, 23, 0), "out_scale": (13, 31, 0), "in0_scale": (14, 31, 0), "in1_scale": (15, 31, 0),
    },
    "TENSOR_TENSOR_CMD_LIST": {
        "next_addr_mode": (0, 17, 17), "addr_mode": (0, 16, 16), "clr_cache1": (0, 9, 9), "clr_cache0": (0, 8, 8),
        "op_type": (0, 7, 0), "next_cmd_addr": (1, 31, 0), "data0_addr": (2, 31, 0), "data1_addr": (3, 31, 0),
        "out_addr": (5, 31, 0), "out_format": (6, 30, 29), "in0_format": (6, 28, 27), "in1_format": (6, 26, 25),
        "tensor_tensor_proc_mode": (6, 14, 13), "proc_type": (6, 3, 0), "height": (7, 31, 20), "width": (7, 19, 8),
        "channel": (7, 7, 0), "in_c_stride": (8, 31, 16), "out_c_stride": (8, 15, 0), "in_wc_stride": (9, 23, 0),
        "out_wc_stride": (10, 23, 0), "para": (11, 15, 0), "out_scale": (13, 31, 0), "in0_scale": (14, 31, 0),
        "in1_scale": (15, 31, 0),
    },
    "ACTIVE_CMD_LIST": {
        "next_addr_mode": (0, 17, 17), "addr_mode": (0, 16, 16), "clr_cache1": (0, 9, 9), "clr_cache0": (0, 8, 8),
        "op_type": (0, 7, 0), "next_cmd_addr": (1, 31, 0), "data0_addr": (2, 31, 0), "data1_addr": (3, 31, 0),
        "out_addr": (5, 31, 0), "out_format": (6, 30, 29), "in0_format": (6, 28, 27), "in1_format": (6, 26, 25),
        "active_mode": (6, 6, 4), "proc_type": (6, 3, 0), "height": (7, 31, 20), "width": (7, 19, 8),
        "channel": (7, 7, 0), "in_c_stride": (8, 31, 16), "out_c_stride": (8, 15, 0), "in_wc_stride": (9, 23, 0),
        "out_wc_stride": (10, 23, 0), "relu_max_value": (11, 27, 24), "para": (11, 15, 0), "para2": (12, 31, 16),
        "para3": (12, 15, 0), "out_scale": (13, 31, 0), "in0_scale": (14, 31, 0), "in1_scale": (15, 31, 0),
    },
    "COPY_CMD_LIST": {
        "next_addr_mode": (0, 16, 16), "addr_mode": (0, 15, 15), "clr_cache": (0, 8, 8), "op_type": (0, 7, 0),
        "next_cmd_addr": (1, 31, 0), "data_addr": (2, 31, 0), "out_addr": (5, 31, 0), "out_format": (6, 30, 29),
        "in_format": (6, 28, 27), "proc_type": (6, 3, 0), "height": (7, 31, 20), "width": (7, 19, 8),
        "channel": (7, 7, 0), "in_c_stride": (8, 31, 16), "out_c_stride": (8, 15, 0), "in_wc_stride": (9, 23, 0),
        "out_wc_stride": (10, 23, 0), "out_scale": (13, 31, 0), "in_scale": (14, 31, 0),
    },
    "FILL_CMD_LIST": {
        "next_addr_mode": (0, 17, 17), "addr_mode": (0, 16, 16), "clr_cache": (0, 8, 8), "op_type": (0, 7, 0),
        "next_cmd_addr": (1, 31, 0), "data_addr": (2, 31, 0), "out_addr": (5, 31, 0), "out_format": (6, 30, 29),
        "in_format": (6, 28, 27), "proc_type": (6, 3, 0), "height": (7, 31, 20), "width": (7, 19, 8),
        "channel": (7, 7, 0), "in_c_stride": (8, 31, 16), "out_c_stride": (8, 15, 0), "in_wc_stride": (9, 23, 0),
        "out_wc_stride": (10, 23, 0), "para": (11, 15, 0),
    },
    "REDUCE_CMD_LIST": {
        "next_addr_mode": (0, 17, 17), "addr_mode": (0, 16, 16), "clr_cache": (0, 8, 8), "op_type": (0, 7, 0),
        "next_cmd_addr": (1, 31, 0), "data_addr": (2, 31, 0), "out_addr": (5, 31, 0), "out_format": (6, 30, 29),
        "in_format": (6, 28, 27), "reduce_mode": (6, 10, 9), "reduce_axis": (6, 8, 7), "proc_type": (6, 3, 0),
        "height": (7, 31, 20), "width": (7, 19, 8), "channel": (7, 7, 0), "in_c_stride": (8, 31, 16),
        "out_c_stride": (8, 15, 0), "in_wc_stride": (9, 23, 0), "out_wc_stride": (10, 23, 0), "para": (11, 15, 0),
        "out_scale": (13, 31, 0), "in_scale": (14, 31, 0),
    },
    "POOL_CMD_LIST": {
        "next_addr_mode": (0, 17, 17), "addr_mode": (0, 16, 16), "clr_cache": (0, 8, 8), "op_type": (0, 7, 0),
        "next_cmd_addr": (1, 31, 0), "data_addr": (2, 31, 0), "out_addr": (5, 31, 0), "out_format": (6, 30, 29),
        "in_format": (6, 28, 27), "pool_mode": (6, 22, 22), "proc_type": (6, 3, 0), "height": (7, 31, 20),
        "width": (7, 19, 8), "channel": (7, 7, 0), "in_c_stride": (8, 31, 16), "out_c_stride": (8, 15, 0),
        "in_wc_stride": (9, 23, 0), "out_wc_stride": (10, 23, 0), "pool_height": (11, 23, 20),
        "pool_width": (11, 19, 16), "para": (11, 15, 0), "out_scale": (13, 31, 0), "in_scale": (14, 31, 0),
    },
    "FP16TOFP32_CMD_LIST": {
        "next_addr_mode": (0, 16, 16), "addr_mode": (0, 15, 15), "clr_cache": (0, 8, 8), "op_type": (0, 7, 0),
        "next_cmd_addr": (1, 31, 0), "data_addr": (2, 31, 0), "out_addr": (5, 31, 0),
        "format_proc_mode": (6, 19, 19), "proc_type": (6, 3, 0), "height": (7, 31, 20), "width": (7, 19, 8),
        "channel": (7, 7, 0), "in_c_stride": (8, 31, 16), "out_c_stride": (8, 15, 0), "in_wc_stride": (9, 23, 0),
        "out_wc_stride": (10, 23, 0),
    },
    "FP32TOINT16_CMD_LIST": {
        "next_addr_mode": (0, 17, 17), "addr_mode": (0, 16, 16), "clr_cache": (0, 8, 8), "op_type": (0, 7, 0),
        "next_cmd_addr": (1, 31, 0), "data_addr": (2, 31, 0), "out_addr": (5, 31, 0),
        "format_proc_mode": (6, 21, 19), "proc_type": (6, 3, 0), "height": (7, 31, 20), "width": (7, 19, 8),
        "channel": (7, 7, 0), "in_c_stride": (8, 31, 16), "out_c_stride": (8, 15, 0), "in_wc_stride": (9, 23, 0),
        "out_wc_stride": (10, 23, 0), "out_scale": (13, 31, 0), "in_scale": (14, 31, 0),
    },
    "FP16TOINT16_CMD_LIST": {
        "next_addr_mode": (0, 17, 17), "addr_mode": (0, 16, 16), "clr_cache": (0, 8, 8), "op_type": (0, 7, 0),
        "next_cmd_addr": (1, 31, 0), "data_addr": (2, 31, 0), "out_addr": (5, 31, 0), "out_format": (6, 30, 29),
        "in_format": (6, 28, 27), "proc_type": (6, 3, 0), "height": (7, 31, 20), "width": (7, 19, 8),
        "channel": (7, 7, 0), "in_c_stride": (8, 31, 16), "out_c_stride": (8, 15, 0), "in_wc_stride": (9, 23, 0),
        "out_wc_stride": (10, 23, 0), "out_scale": (13, 31, 0), "in_scale": (14, 31, 0),
    },
    "BN_CMD_LIST": {
        "next_addr_mode": (0, 16, 16), "addr_mode": (0, 15, 15), "clr_cache1": (0, 9, 9), "clr_cache0": (0, 8, 8),
        "op_type": (0, 7, 0), "next_cmd_addr": (1, 31, 0), "data0_addr": (2, 31, 0), "data1_addr": (3, 31, 0),
        "data2_addr": (4, 31, 0), "out_addr": (5, 31, 0), "out_format": (6, 30, 29), "in0_format": (6, 28, 27),
        "in1_format": (6, 26, 25), "in2_format": (6, 24, 23), "proc_type": (6, 3, 0), "height": (7, 31, 20),
        "width": (7, 19, 8), "channel": (7, 7, 0), "in_c_stride": (8, 31, 16), "out_c_stride": (8, 15, 0),
        "in_wc_stride": (9, 23, 0), "out_wc_stride": (10, 23, 0), "out_scale": (13, 31, 0),
        "in0_scale": (14, 31, 0), "in1_scale": (15, 31, 0), "in2_scale": (16, 31, 0),
    },
    "MCU_CMD_LIST": {
        "next_addr_mode": (0, 16, 16), "addr_mode": (0, 15, 15), "clr_cache": (0, 8, 8), "op_type": (0, 7, 0),
        "next_cmd_addr": (1, 31, 0), "struct_addr": (2, 31, 0), "sub_id": (3, 15, 0),
    },
    "TIME_CMD_LIST": {
        "next_addr_mode": (0, 17, 17), "addr_mode": (0, 16, 16), "op_type": (0, 7, 0), "next_cmd_addr": (1, 31, 0),
        "time_id": (2, 15, 0),
    },
}

# the tables the format defines field for field and bit for bit as another's
FIELD_TABLES["DECONV_CMD_LIST"] = FIELD_TABLES["CONV2D_CMD_LIST"]
FIELD_TABLES["Int16TOFp16_CMD_LIST"] = FIELD_TABLES["FP16TOINT16_CMD_LIST"]
FIELD_TABLES["Int8TOFp16_CMD_LIST"] = FIELD_TABLES["FP16TOINT16_CMD_LIST"]
FIELD_TABLES["FP32TOINT8_CMD_LIST"] = FIELD_TABLES["FP32TOINT16_CMD_LIST"]
FIELD_TABLES["FP16TOINT8_CMD_LIST"] = FIELD_TABLES["FP16TOINT16_CMD_LIST"]
FIELD_TABLES["INT16TOFP32_CMD_LIST"] = FIELD_TABLES["FP32TOINT16_CMD_LIST"]
FIELD_TABLES["INT8TOFP32_CMD_LIST"] = FIELD_TABLES["FP32TOINT16_CMD_LIST"]
# (in the format's order of the tables)
FIELD_TABLES = {name: FIELD_TABLES[name] for name in (
    "MATMUL_CMD_LIST", "CONV2D_CMD_LIST", "DS_CONV2D_CMD_LIST", "DECONV_CMD_LIST", "TRANSPOSE_CMD_LIST",
    "ELEMENT_WISE_CMD_LIST", "TENSOR_SCALAR_CMD_LIST", "TENSOR_VECTOR_CMD_LIST", "TENSOR_TENSOR_CMD_LIST",
    "ACTIVE_CMD_LIST", "COPY_CMD_LIST", "FILL_CMD_LIST", "REDUCE_CMD_LIST", "POOL_CMD_LIST",
    "FP16TOFP32_CMD_LIST", "FP32TOINT16_CMD_LIST", "FP16TOINT16_CMD_LIST", "Int16TOFp16_CMD_LIST",
    "Int8TOFp16_CMD_LIST", "FP32TOINT8_CMD_LIST", "FP16TOINT8_CMD_LIST", "INT16TOFP32_CMD_LIST",
    "INT8TOFP32_CMD_LIST", "BN_CMD_LIST", "MCU_CMD_LIST", "TIME_CMD_LIST",
)}

# {table: the kind whose commands it lays out}: the op kind's but for these
TABLE_KINDS = dict({name: "op" for name in FIELD_TABLES}, MATMUL_CMD_LIST="fc", CONV2D_CMD_LIST="conv2d",
                   DS_CONV2D_CMD_LIST="ds_conv2d", DECONV_CMD_LIST="deconv", TRANSPOSE_CMD_LIST="transpose",
                   MCU_CMD_LIST="mcu", TIME_CMD_LIST="time")

# {first-generation operation type: its type id}, in ascending id order
D100_OP_TYPE_IDS = {
    "Placeholder": 16, "Const": 17, "Identity": 18, "MatMul": 19, "Add": 20, "Sub": 21, "Mul": 22, "Div": 23,
    "Softmax": 24, "Sigmoid": 25, "Tanh": 26, "Relu": 27, "Shape": 28, "Fill": 29, "StridedSlice": 30, "Concat": 31,
    "BiasAdd": 32, "Split": 33, "Pack": 34, "Conv2D": 35, "MaxPool": 36, "Rank": 37, "Range": 38, "Reshape": 39,
    "Gather": 40, "ConcatV2": 41, "Sum": 42, "RealDiv": 44, "Slice": 46, "Cast": 47, "Squeeze": 48, "Less": 49,
    "Reciprocal": 50, "Square": 51, "Rsqrt": 52, "Neg": 53, "TensorArrayV3": 54, "TensorArrayWriteV3": 55,
    "TensorArrayReadV3": 56, "TensorArrayScatterV3": 57, "TensorArraySizeV3": 58, "TensorArrayGatherV3": 59,
    "Switch": 60, "Merge": 61, "Enter": 62, "Exit": 63, "LoopCond": 64, "NextIteration": 65, "ValueCopy": 66,
    "Pad": 67, "Log": 68, "Equal": 69, "StopGradient": 70, "Sqrt": 71, "Mean": 72, "ExpandDims": 73,
    "SquaredDifference": 74, "Unpack": 75, "AddN": 76, "Pow": 77, "LogicalAnd": 78, "LogicalOr": 79,
    "LogicalXor": 80, "LogicalNot": 81, "Prod": 82, "Print": 83, "LogSoftmax": 84, "Max": 85, "Min": 86,
    "FloorDiv": 87, "FloorMod": 88, "DepthwiseConv2dNative": 89, "AvgPool": 90, "Conv2DBackpropInput": 91,
    "Maximum": 92, "Minimum": 93, "GreaterEqual": 94, "LessEqual": 95, "Assert": 96, "Tile": 97, "All": 98,
    "Any": 99, "BatchMatMul": 100, "ReverseV2": 101, "Exp": 102, "Select": 103, "ListDiff": 104, "Abs": 105,
    "Relu6": 106, "GatherV2": 107, "SpaceToBatchND": 108, "BatchToSpaceND": 109, "Selu": 110, "Softmax_1": 5001,
    "Split_1": 5002, "Conv2D_1": 5003, "MaxPool_1": 5004, "Softmax_2": 5005, "Softmax_3": 5006, "Softmax_4": 5007,
    "TensorArrayV3_1": 5008, "TensorArrayScatterV3_1": 5009, "Switch_1": 5010, "LoopWait": 5011, "Merge_1": 5012,
    "Log_1": 5013, "Unpack_1": 5014, "Div_1": 5015, "Div_2": 5016, "Pow_1": 5017, "Add_Conv": 5018, "Sub_Conv": 5019,
    "Mul_Conv": 5020, "Div_Conv": 5021, "Arith_2": 5022, "DumpInput": 5023, "AvgPool_1": 5024,
    "Conv2D_1x1_TO_NHWC": 5025, "Conv2D_1x1_TO_NCHW": 5026, "Conv2DAdd": 8001, "Moments": 8002, "MomentsMean": 8003,
    "MomentsVariance": 8004, "SoftmaxAndLog": 8005, "SoftmaxAndLogMcu": 8006, "SoftmaxAndLogBefore": 8007,
    "Prelu": 8008, "DilatedConv2D": 8009, "Transpose": 10016, "Conv2D_1x1_Transpose": 15016,
}
