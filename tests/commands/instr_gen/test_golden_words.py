"""Golden words: one request per command kind and the words it must give, written out by hand.

Each word below was composed from the bit ranges of the command layouts and the field values the
request implies (noted above each case), not decoded with the generator's own field tables, so
a field placed at a wrong bit range fails here even where the tables and the generator agree.
The conv2d, transpose, copy, MCU and TIME kinds have theirs beside their other tests
(test_mac_commands, test_copy_cmd, test_mcu_time)."""

import pytest

import npu_compiler.d180.instr_gen as ig
from test_dispatch import GEN_OP_CMD_KEYS

GOLDEN = [
    # fc: 64 x 32 int8 weights in 32 x 32 tiles (2 row tiles, 1 column tile), batch 4; s = 1 -> k 7, scale_a_q
    # 255; bias d = 2 -> bias_k 1, scale_b_q 128
    ("MatMul",
     dict(frozen_weight=True, cmd_addr=0x20000000, data_addr=0x10000000, weight_addr=0x60000000,
          tmp_addr=0x10008000, out_addr=0x10004000, bias_value=[0.0] * 32, bias_scale=2.0, data_shape=[4, 64],
          weight_shape=[64, 32], out_shape=[4, 32], data_format='int8', weight_format='int8', out_format='int8',
          data_scale=1.0, weight_scale=1.0, out_scale=1.0, weight_len=2048),
     [0x00000140, 0x20000024, 0x10000000, 0x60000000, 0x10004000, 0x00400020,
      0x02012020, 0x04807107, 0x00FF0080]),
    # deconv 3x2 kernel, 16 -> 32 channels, batch 2; dilation 2/1, stride 2/1, padding 1/2/3/4; s = 0.125 -> k
    # 4, scale_a_q 255; bias d = 4 -> bias_k 2, scale_b_q 128
    ("DeConv",
     dict(cmd_addr=256, data_addr=0x10000000, weight_addr=0x60000000, out_addr=0x10001000, bias_value=[0.0] * 32,
          bias_scale=4.0, data_shape=[2, 8, 6, 16], weight_shape=[3, 2, 32, 16], out_shape=[2, 16, 12, 32],
          dilation_height=2, dilation_width=1, stride_height=2, stride_width=1, padding_top=1, padding_bottom=2,
          padding_left=3, padding_right=4, data_format='int8', weight_format='int8', out_format='int8',
          data_scale=0.5, weight_scale=0.25, out_scale=1.0),
     [0x00000144, 0x00000130, 0x10000000, 0x60000000, 0x10001000, 0x00100020,
      0x01011020, 0x00080006, 0x02872132, 0x21421234, 0x0010000C, 0x00FF0080]),
    # ds_conv2d, channel-first shapes: 8 channels x 2 kernels of 3x3 over 6 x 5, stride 2/1, padding top 1,
    # bottom 2, left 3, right 4 (padded 9 x 12); one unit of 32 x 32: in_last 9/12, out_unit 15/30, out_last
    # 4/10, strides 30/30 in, 15/30 out
    ("DepthwiseConv2d",
     dict(cmd_addr=256, data_addr=0x10000000, weight_addr=0x60000000, out_addr=0x10001000, bias_value=None,
          data_shape=[1, 8, 6, 5], weight_shape=[3, 3, 8, 2], out_shape=[1, 16, 3, 5], dilation_height=1,
          dilation_width=1, stride_height=2, stride_width=1, padding_top=1, padding_bottom=2, padding_left=3,
          padding_right=4, data_format='int8', weight_format='int8', out_format='int8', data_scale=0.5,
          weight_scale=0.25, out_scale=1.0),
     [0x00000142, 0x00000138, 0x10000000, 0x60000000, 0x10001000, 0x2020090C,
      0x0F1E040A, 0x1E1E0F1E, 0x0009000C, 0x07010008, 0x00030005, 0x40023321,
      0x01014321, 0x00FF0000]),
    # Sub (mode 1, proc 5) of int8 and int16 into fp16, 40 elements in one tile; both clear-cache bits
    ("ElementWise",
     dict(cmd_addr=256, data0_addr=0x10000000, data1_addr=0x10000400, out_addr=0x40000000, shape=[40],
          calc_type='Sub', data0_format='int8', data1_format='int16', out_format='fp16', data0_scale=0.5,
          data1_scale=0.25, out_scale=2.0),
     [0x00000301, 0x00000144, 0x10000000, 0x10000400, 0x00000000, 0x40000000,
      0x0C002005, 0x00100128, 0x00280028, 0x00000028, 0x00000028, 0x00000000,
      0x00000000, 0x40000000, 0x3F000000, 0x3E800000, 0x00000000]),
    # Minimum (mode 8 at 18:15, proc 6), scalar in para
    ("TensorScalar",
     dict(cmd_addr=256, data_addr=0x10000000, out_addr=0x40000000, shape=[40], calc_type='Minimum', scalar=0x3C00,
          data_format='int16', out_format='int8', data_scale=0.5, out_scale=2.0),
     [0x00000101, 0x00000144, 0x10000000, 0x00000000, 0x00000000, 0x40000000,
      0x30040006, 0x00100128, 0x00280028, 0x00000028, 0x00000028, 0x00003C00,
      0x00000000, 0x40000000, 0x3F000000, 0x00000000, 0x00000000]),
    # RDiv (mode 3, proc 5): input 0 the parameter input 0xFFFFFFFE, fp16, no scale; the tensor is input 1
    ("TensorRScalar",
     dict(cmd_addr=256, data_addr=0x10000000, out_addr=0x40000000, shape=[40], calc_type='RDiv', scalar=0x4000,
          data_format='int16', out_format='int8', data_scale=0.5, out_scale=2.0),
     [0x00000301, 0x00000144, 0xFFFFFFFE, 0x10000000, 0x00000000, 0x40000000,
      0x24006005, 0x00100128, 0x00280028, 0x00000028, 0x00000028, 0x00004000,
      0x00000000, 0x40000000, 0x00000000, 0x3F000000, 0x00000000]),
    # Div (mode 3 at 12:11, proc 4): 10 pixels of 40 channels
    ("TensorVector",
     dict(cmd_addr=256, data0_addr=0x10000000, data1_addr=0x10000400, out_addr=0x40000000, shape=[10, 40],
          calc_type='Div', data0_format='int8', data1_format='fp16', out_format='int16', data0_scale=0.5,
          data1_scale=0.25, out_scale=2.0),
     [0x00000301, 0x00000144, 0x10000000, 0x10000400, 0x00000000, 0x40000000,
      0x48001804, 0x00100A28, 0x00280028, 0x00000190, 0x00000190, 0x00000000,
      0x00000000, 0x40000000, 0x3F000000, 0x3E800000, 0x00000000]),
    # proc 8, three inputs, header layout B (mode bits 16/15, written 0)
    ("BN",
     dict(cmd_addr=256, data0_addr=0x10000000, data1_addr=0x10000400, out_addr=0x40000000, data2_addr=0x10000800,
          shape=[10, 40], data0_format='int8', data1_format='fp16', data2_format='int16', out_format='int16',
          data0_scale=0.5, data1_scale=0.25, data2_scale=0.125, out_scale=2.0),
     [0x00000301, 0x00000144, 0x10000000, 0x10000400, 0x10000800, 0x40000000,
      0x49000008, 0x00100A28, 0x00280028, 0x00000190, 0x00000190, 0x00000000,
      0x00000000, 0x40000000, 0x3F000000, 0x3E800000, 0x3E000000]),
    # Selu (mode 4, proc 0): para, para2, para3 the fp16 SELU constants; one input, clr_cache0 only
    ("Active",
     dict(cmd_addr=256, data_addr=0x10000000, out_addr=0x40000000, shape=[40], calc_type='Selu', relu_max_value=0,
          data_format='int16', out_format='int8', data_scale=0.5, out_scale=2.0),
     [0x00000101, 0x00000144, 0x10000000, 0x00000000, 0x00000000, 0x40000000,
      0x30000040, 0x00100128, 0x00280028, 0x00000028, 0x00000028, 0x00003C34,
      0x3F08BF08, 0x40000000, 0x3F000000, 0x00000000, 0x00000000]),
    # AvgPool (pool_mode 1, proc 1) 2 x 3 windows over 4 rows of 6 pixels of 16 channels; para the window size
    # code
    ("Pool",
     dict(cmd_addr=256, data_addr=0x10000000, out_addr=0x40000000, shape=[1, 4, 6, 16], data_format='int8',
          out_format='int16', data_scale=0.5, out_scale=2.0, pool_mode='AvgPool', pool_height=2, pool_width=3,
          pool_h_w=0x3555, data_channel_bias_width=16, out_channel_bias_width=16, data_width_bias_width=6,
          out_width_bias_width=3),
     [0x00000101, 0x00000144, 0x10000000, 0x00000000, 0x00000000, 0x40000000,
      0x48400001, 0x00400610, 0x00100010, 0x00000060, 0x00000030, 0x00233555,
      0x00000000, 0x40000000, 0x3F000000, 0x00000000, 0x00000000]),
    # fill (proc 2): input the parameter input, fp16 para 0, no scales
    ("FILL",
     dict(cmd_addr=256, out_addr=0x40000000, shape=[40], out_format='int8'),
     [0x00000101, 0x00000144, 0xFFFFFFFE, 0x00000000, 0x00000000, 0x40000000,
      0x20000002, 0x00100128, 0x00280028, 0x00000028, 0x00000028, 0x00000000,
      0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000]),
    # Min over 40 values (mode 2 at 10:9, axis 0, proc 3): one command, one output element (out strides 1),
    # para fp16 1.0
    ("Reduce",
     dict(cmd_addr=256, data_addr=0x10000000, out_addr=0x40000000, tmp_addr=0x10008000, shape=[40], axis=0,
          reduce_type='Min', data_format='int16', out_format='int8', data_scale=0.5, out_scale=2.0),
     [0x00000101, 0x00000144, 0x10000000, 0x00000000, 0x00000000, 0x40000000,
      0x30000403, 0x00100128, 0x00280001, 0x00000028, 0x00000001, 0x00003C00,
      0x00000000, 0x40000000, 0x3F000000, 0x00000000, 0x00000000]),
    # two element-wise commands: Sub into the scratch buffer, then Mul of it by itself with out scale 1 / 4
    ("SquaredDifference",
     dict(cmd_addr=256, data0_addr=0x10000000, data1_addr=0x10000400, out_addr=0x40000000, tmp_addr=0x10008000,
          shape=[40], data0_format='fp16', data1_format='fp16', out_format='fp16', data0_scale=0.5,
          data1_scale=0.25, out_scale=4.0),
     [0x00000301, 0x00000144, 0x10000000, 0x10000400, 0x00000000, 0x10008000,
      0x00002005, 0x00100128, 0x00280028, 0x00000028, 0x00000028, 0x00000000,
      0x00000000, 0x3F800000, 0x3F000000, 0x3E800000, 0x00000000, 0x00000301,
      0x00000188, 0x10008000, 0x10008000, 0x00000000, 0x40000000, 0x00004005,
      0x00100128, 0x00280028, 0x00000028, 0x00000028, 0x00000000, 0x00000000,
      0x3E800000, 0x3F800000, 0x3F800000, 0x00000000]),
    # format_proc_mode 2 at 21:19, proc 7, 20 elements
    ("Fp32ToInt8",
     dict(cmd_addr=256, data_addr=0x10000000, out_addr=0x40000000, shape=[20], data_scale=0.5, out_scale=2.0),
     [0x00000101, 0x00000144, 0x10000000, 0x00000000, 0x00000000, 0x40000000,
      0x00100007, 0x00100114, 0x00140014, 0x00000014, 0x00000014, 0x00000000,
      0x00000000, 0x40000000, 0x3F000000, 0x00000000, 0x00000000]),
    # format_proc_mode 3
    ("Fp32ToInt16",
     dict(cmd_addr=256, data_addr=0x10000000, out_addr=0x40000000, shape=[20], data_scale=0.5, out_scale=2.0),
     [0x00000101, 0x00000144, 0x10000000, 0x00000000, 0x00000000, 0x40000000,
      0x00180007, 0x00100114, 0x00140014, 0x00000014, 0x00000014, 0x00000000,
      0x00000000, 0x40000000, 0x3F000000, 0x00000000, 0x00000000]),
    # format_proc_mode 4
    ("Int8ToFp32",
     dict(cmd_addr=256, data_addr=0x10000000, out_addr=0x40000000, shape=[20], data_scale=0.5, out_scale=2.0),
     [0x00000101, 0x00000144, 0x10000000, 0x00000000, 0x00000000, 0x40000000,
      0x00200007, 0x00100114, 0x00140014, 0x00000014, 0x00000014, 0x00000000,
      0x00000000, 0x40000000, 0x3F000000, 0x00000000, 0x00000000]),
    # format_proc_mode 5
    ("Int16ToFp32",
     dict(cmd_addr=256, data_addr=0x10000000, out_addr=0x40000000, shape=[20], data_scale=0.5, out_scale=2.0),
     [0x00000101, 0x00000144, 0x10000000, 0x00000000, 0x00000000, 0x40000000,
      0x00280007, 0x00100114, 0x00140014, 0x00000014, 0x00000014, 0x00000000,
      0x00000000, 0x40000000, 0x3F000000, 0x00000000, 0x00000000]),
    # format_proc_mode 1 at 19:19 (one bit), no scales
    ("Fp16ToFp32",
     dict(cmd_addr=256, data_addr=0x10000000, out_addr=0x40000000, shape=[20], data_scale=0.5, out_scale=2.0),
     [0x00000101, 0x00000144, 0x10000000, 0x00000000, 0x00000000, 0x40000000,
      0x00080007, 0x00100114, 0x00140014, 0x00000014, 0x00000014, 0x00000000,
      0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000]),
    # a copy command (header layout B, proc 2) with in_format 0 (fp16), out_format 1 (int8); 10 pixels of 40
    # channels
    ("Fp16ToInt8",
     dict(cmd_addr=256, data_addr=0x10000000, out_addr=0x40000000, shape=[10, 40], data_channel_bias_width=40,
          out_channel_bias_width=40, data_width_bias_width=1, out_width_bias_width=1, data_scale=0.5, out_scale=2.0),
     [0x00000101, 0x00000144, 0x10000000, 0x00000000, 0x00000000, 0x40000000,
      0x20000002, 0x00100A28, 0x00280028, 0x00000190, 0x00000190, 0x00000000,
      0x00000000, 0x40000000, 0x3F000000, 0x00000000, 0x00000000]),
    # copy, in_format 0, out_format 2
    ("Fp16ToInt16",
     dict(cmd_addr=256, data_addr=0x10000000, out_addr=0x40000000, shape=[10, 40], data_channel_bias_width=40,
          out_channel_bias_width=40, data_width_bias_width=1, out_width_bias_width=1, data_scale=0.5, out_scale=2.0),
     [0x00000101, 0x00000144, 0x10000000, 0x00000000, 0x00000000, 0x40000000,
      0x40000002, 0x00100A28, 0x00280028, 0x00000190, 0x00000190, 0x00000000,
      0x00000000, 0x40000000, 0x3F000000, 0x00000000, 0x00000000]),
    # copy, in_format 1, out_format 0
    ("Int8ToFp16",
     dict(cmd_addr=256, data_addr=0x10000000, out_addr=0x40000000, shape=[10, 40], data_channel_bias_width=40,
          out_channel_bias_width=40, data_width_bias_width=1, out_width_bias_width=1, data_scale=0.5, out_scale=2.0),
     [0x00000101, 0x00000144, 0x10000000, 0x00000000, 0x00000000, 0x40000000,
      0x08000002, 0x00100A28, 0x00280028, 0x00000190, 0x00000190, 0x00000000,
      0x00000000, 0x40000000, 0x3F000000, 0x00000000, 0x00000000]),
    # copy, in_format 2, out_format 0
    ("Int16ToFp16",
     dict(cmd_addr=256, data_addr=0x10000000, out_addr=0x40000000, shape=[10, 40], data_channel_bias_width=40,
          out_channel_bias_width=40, data_width_bias_width=1, out_width_bias_width=1, data_scale=0.5, out_scale=2.0),
     [0x00000101, 0x00000144, 0x10000000, 0x00000000, 0x00000000, 0x40000000,
      0x10000002, 0x00100A28, 0x00280028, 0x00000190, 0x00000190, 0x00000000,
      0x00000000, 0x40000000, 0x3F000000, 0x00000000, 0x00000000]),
]


@pytest.fixture
def units(monkeypatch, config):
    """32 x 32 MAC-array tiles and op channel units of 64, whatever the configuration says."""
    for name in ("ROW_UNIT", "COL_UNIT_16BIT", "COL_UNIT_8BIT"):
        monkeypatch.setattr(ig, name, 32)
    config.DATA_COMPRESS_ENABLE = False
    config.OP_FP16_UNIT_CHANNEL = config.OP_INT8_UNIT_CHANNEL = config.OP_INT16_UNIT_CHANNEL = 64


@pytest.mark.parametrize("key, attrs, words", GOLDEN, ids=[case[0] for case in GOLDEN])
def test_golden_words(units, key, attrs, words):
    names, got = ig.gen_op_cmd(key, attrs)
    assert len(got) == len(words) and len(names) * (17 if names[0] == "op" else len(words)) == len(words)
    assert ["0x%08X" % w for w in got] == ["0x%08X" % w for w in words]


def test_every_kind_has_golden_words():
    elsewhere = {"Conv2D", "Transpose", "Copy", "MCU", "TIME"}
    assert {case[0] for case in GOLDEN} | elsewhere == set(GEN_OP_CMD_KEYS)
