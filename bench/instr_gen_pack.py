"""Command-word packing rate of instr_gen through gen_op_cmd, the entry the operators call.

    tools/build-inplace.sh && PYTHONPATH=$PWD python bench/instr_gen_pack.py

A realistic mix of requests as a compile of a small convolutional network makes them:
convolutions, a depthwise convolution, a transposed convolution, a matrix multiply,
transposes, element-wise and channel arithmetic, activations, pooling, copies,
reductions and format conversions, with the MCU and TIME commands between them. Each
request passes through the whole entry (completion, checks, word building, the host's
result pair, traffic counting). The figure is words per second of the best of several
runs; the C++ cores alone are measured by bench/cpp.
"""

import time

import npu_compiler.d180.instr_gen as ig
from npu_compiler.d180.config import Config

RUNS = 7


def requests():
    base = dict(data_addr=0x10000000, out_addr=0x10100000)
    one = dict(base, data_format="int16", out_format="int16", data_scale=0.5, out_scale=0.5)
    two = dict(data0_addr=0x10000000, data1_addr=0x10040000, out_addr=0x10100000, data0_format="fp16",
               data1_format="fp16", out_format="fp16", data0_scale=1.0, data1_scale=1.0, out_scale=1.0)
    conv = dict(base, weight_addr=0x60000000, bias_value=[0.0] * 64, bias_scale=0.25, data_shape=[1, 28, 28, 32],
                weight_shape=[3, 3, 32, 64], out_shape=[1, 28, 28, 64], dilation_height=1, dilation_width=1,
                stride_height=1, stride_width=1, padding_top=1, padding_bottom=1, padding_left=1, padding_right=1,
                data_format="int16", weight_format="int16", out_format="int16", data_scale=0.5,
                weight_scale=0.25, out_scale=1.0)
    return [
        ("Conv2D", conv),
        ("DeConv", dict(conv, weight_shape=[3, 3, 64, 32])),
        ("DepthwiseConv2d", dict(conv, weight_shape=[3, 3, 32, 1], out_shape=[1, 28, 28, 32], bias_value=None)),
        ("MatMul", dict(base, frozen_weight=True, weight_addr=0x60000000, tmp_addr=0x10200000, bias_value=None,
                        data_shape=[4, 256], weight_shape=[256, 128], out_shape=[4, 128], data_format="int16",
                        weight_format="int16", out_format="int16", data_scale=0.5, weight_scale=0.5,
                        out_scale=1.0, weight_len=256 * 128)),
        ("Transpose", dict(base, batch=3, total_row=64, total_col=48, data_format="int16")),
        ("ElementWise", dict(two, shape=[28, 28, 64], calc_type="Add")),
        ("TensorVector", dict(two, shape=[784, 64], calc_type="Mul")),
        ("TensorScalar", dict(one, shape=[28, 28, 64], calc_type="Mul", scalar=0x3C00)),
        ("Active", dict(one, shape=[28, 28, 64], calc_type="Relu", relu_max_value=6)),
        ("Pool", dict(one, shape=[1, 28, 28, 64], pool_mode="MaxPool", pool_height=2, pool_width=2, pool_h_w=4,
                      data_channel_bias_width=64, out_channel_bias_width=64, data_width_bias_width=28,
                      out_width_bias_width=14)),
        ("Copy", dict(one, shape=[28, 28, 64], data_channel_bias_width=64, out_channel_bias_width=64,
                      data_width_bias_width=1, out_width_bias_width=1)),
        ("Reduce", dict(one, shape=[784, 64], axis=1, reduce_type="Mean", tmp_addr=0x10200000)),
        ("Fp16ToInt8", dict(base, shape=[784, 64], data_channel_bias_width=64, out_channel_bias_width=64,
                            data_width_bias_width=1, out_width_bias_width=1, data_scale=1.0, out_scale=0.5)),
        ("Fp32ToInt16", dict(base, shape=[784 * 64], data_scale=1.0, out_scale=0.5)),
        ("MCU", {"mcu_struct_addr": 0x70000100, "mcu_type_id": 16}),
        ("TIME", {"time_id": 4097}),
    ]


def main():
    Config.OP_FP16_UNIT_CHANNEL = Config.OP_INT8_UNIT_CHANNEL = Config.OP_INT16_UNIT_CHANNEL = 64
    mix = requests()
    stream = []
    for i in range(400):
        key, attrs = mix[i % len(mix)]
        stream.append((key, dict(attrs, cmd_addr=0x20000000 + 4096 * i)))
    gen = ig.gen_op_cmd
    best = None
    for _ in range(RUNS):
        started = time.perf_counter()
        words = commands = 0
        for key, attrs in stream:
            names, cmd = gen(key, attrs)
            words += len(cmd)
            commands += len(names)
        elapsed = time.perf_counter() - started
        best = elapsed if best is None or elapsed < best else best
    print("gen_op_cmd, mix of %d kinds: %d requests -> %d commands, %d words; best of %d runs %.4f s:"
          % (len(mix), len(stream), commands, words, RUNS, best))
    print("  %.2f M words/s, %.1f k commands/s, %.1f us per request"
          % (words / best / 1e6, commands / best / 1e3, best / len(stream) * 1e6))


if __name__ == "__main__":
    main()
