"""Generated words against their requests: random valid one-command requests of every op kind built here,
unpacked through the class's field table, give back the request's values."""

import random

import pytest

import npu_compiler.d180.instr_gen as ig
from op_fields import f16, f32, unpack

FORMATS = {"fp16": (0, 2), "int8": (1, 1), "int16": (2, 2)}


def rand_addr(rng):
    return rng.choice([0x10000000, 0x30000000, 0x40000000, 0x60000000]) | rng.randrange(0, 1 << 24, 2)


def rand_fmt(rng):
    return rng.choice(sorted(FORMATS))


def rand_scale(rng):
    return rng.choice([0.5, 1.0, 0.125, 3.0, rng.uniform(1e-3, 10.0)])


def head(rng):
    return {"cmd_addr": 0x20000000 | rng.randrange(0, 1 << 20, 4)}


def element_wise(rng):
    n = rng.randrange(1, 64)
    a = dict(head(rng), data0_addr=rand_addr(rng), data1_addr=rand_addr(rng), out_addr=rand_addr(rng), shape=[n],
             calc_type=rng.choice(["Add", "Sub", "Mul", "Div"]), data0_format=rand_fmt(rng), data1_format=rand_fmt(rng),
             out_format=rand_fmt(rng), data0_scale=rand_scale(rng), data1_scale=rand_scale(rng),
             out_scale=rand_scale(rng))
    want = dict(data0_addr=a["data0_addr"], data1_addr=a["data1_addr"], out_addr=a["out_addr"], channel=n,
                in0_format=FORMATS[a["data0_format"]][0], in1_format=FORMATS[a["data1_format"]][0],
                out_format=FORMATS[a["out_format"]][0], proc_type=5,
                tensor_tensor_proc_mode=["Add", "Sub", "Mul", "Div"].index(a["calc_type"]),
                in0_scale=f32(a["data0_scale"]), in1_scale=f32(a["data1_scale"]), out_scale=f32(a["out_scale"]))
    return a, want


def tensor_scalar(rng):
    calcs = ["Add", "Sub", "Mul", "Div", "Pow", "Exp", "Log", "Maximum", "Minimum"]
    a = dict(head(rng), data_addr=rand_addr(rng), out_addr=rand_addr(rng), shape=[rng.randrange(1, 64)],
             calc_type=rng.choice(calcs), scalar=rng.randrange(0, 1 << 16), data_format=rand_fmt(rng),
             out_format=rand_fmt(rng), data_scale=rand_scale(rng), out_scale=rand_scale(rng))
    want = dict(data_addr=a["data_addr"], out_addr=a["out_addr"], para=a["scalar"], channel=a["shape"][0],
                tensor_proc_mode=calcs.index(a["calc_type"]), in_format=FORMATS[a["data_format"]][0],
                out_format=FORMATS[a["out_format"]][0], in_scale=f32(a["data_scale"]), out_scale=f32(a["out_scale"]))
    return a, want


def reversed_scalar(rng):
    a, _ = tensor_scalar(rng)
    a["calc_type"] = rng.choice(["RSub", "Sub", "RDiv", "Div", "RealDiv"])
    want = dict(data0_addr=0xFFFFFFFE, data1_addr=a["data_addr"], out_addr=a["out_addr"], para=a["scalar"],
                tensor_tensor_proc_mode=1 if "Sub" in a["calc_type"] else 3, in0_format=0, in0_scale=0,
                in1_format=FORMATS[a["data_format"]][0], in1_scale=f32(a["data_scale"]), out_scale=f32(a["out_scale"]))
    return a, want


def channel_kind(rng, inputs):
    p, c = rng.randrange(1, 4095), rng.randrange(1, 65)
    a = dict(head(rng), out_addr=rand_addr(rng), shape=[p, c], out_format=rand_fmt(rng), out_scale=rand_scale(rng))
    want = dict(out_addr=a["out_addr"], height=1, width=p, channel=c, in_c_stride=c, in_wc_stride=p * c,
                out_format=FORMATS[a["out_format"]][0], out_scale=f32(a["out_scale"]))
    for i in range(inputs):
        a["data%d_addr" % i], a["data%d_format" % i], a["data%d_scale" % i] = rand_addr(rng), rand_fmt(rng), rand_scale(rng)
        want.update({"data%d_addr" % i: a["data%d_addr" % i], "in%d_format" % i: FORMATS[a["data%d_format" % i]][0],
                     "in%d_scale" % i: f32(a["data%d_scale" % i])})
    return a, want


def tensor_vector(rng):
    a, want = channel_kind(rng, 2)
    a["calc_type"] = rng.choice(["Add", "Sub", "Mul", "Div"])
    want.update(tensor_vector_proc_mode=["Add", "Sub", "Mul", "Div"].index(a["calc_type"]), proc_type=4)
    return a, want


def batch_norm(rng):
    a, want = channel_kind(rng, 3)
    want["proc_type"] = 8
    return a, want


def active(rng):
    calc = rng.choice(["Relu", "Sigmoid", "Tanh", "Selu"])
    a = dict(head(rng), data_addr=rand_addr(rng), out_addr=rand_addr(rng), shape=[rng.randrange(1, 64)],
             calc_type=calc, data_format=rand_fmt(rng), out_format=rand_fmt(rng), data_scale=rand_scale(rng),
             out_scale=rand_scale(rng), relu_max_value=rng.randrange(16))
    paras = (1.0507009873554805, 1.7580993408473768, -1.7580993408473768) if calc == "Selu" else (0.0, 0.0, 0.0)
    want = dict(data0_addr=a["data_addr"], out_addr=a["out_addr"], channel=a["shape"][0],
                active_mode=["PRelu", "Relu", "Sigmoid", "Tanh", "Selu"].index(calc),
                relu_max_value=a["relu_max_value"] if calc == "Relu" else 0, para=f16(paras[0]), para2=f16(paras[1]),
                para3=f16(paras[2]), in0_format=FORMATS[a["data_format"]][0], out_format=FORMATS[a["out_format"]][0],
                in0_scale=f32(a["data_scale"]), out_scale=f32(a["out_scale"]))
    return a, want


def pool(rng):
    shape = [rng.randrange(1, 4), rng.randrange(1, 100), rng.randrange(1, 4096), rng.randrange(1, 65)]
    avg = rng.random() < 0.5
    a = dict(head(rng), data_addr=rand_addr(rng), out_addr=rand_addr(rng), shape=shape, data_format=rand_fmt(rng),
             out_format=rand_fmt(rng), data_scale=rand_scale(rng), out_scale=rand_scale(rng),
             pool_mode="AvgPool" if avg else "MaxPool", pool_height=rng.randrange(1, 16), pool_width=rng.randrange(1, 16),
             pool_h_w=rng.randrange(1 << 16), data_channel_bias_width=shape[3], out_channel_bias_width=shape[3],
             data_width_bias_width=shape[2], out_width_bias_width=rng.randrange(1, shape[2] + 1))
    want = dict(data_addr=a["data_addr"], out_addr=a["out_addr"], height=shape[0] * shape[1], width=shape[2],
                channel=shape[3], pool_mode=int(avg), pool_height=a["pool_height"], pool_width=a["pool_width"],
                para=a["pool_h_w"] if avg else 0, in_c_stride=shape[3], in_wc_stride=shape[3] * shape[2],
                out_wc_stride=shape[3] * a["out_width_bias_width"], in_format=FORMATS[a["data_format"]][0],
                out_format=FORMATS[a["out_format"]][0], in_scale=f32(a["data_scale"]), out_scale=f32(a["out_scale"]))
    return a, want


def fill(rng):
    a = dict(head(rng), out_addr=rand_addr(rng), shape=[rng.randrange(1, 64)], out_format=rand_fmt(rng))
    return a, dict(out_addr=a["out_addr"], channel=a["shape"][0], out_format=FORMATS[a["out_format"]][0],
                   data_addr=0xFFFFFFFE, proc_type=2, para=0)


def f32_conversion(key, mode):
    def make(rng):
        a = dict(head(rng), data_addr=rand_addr(rng), out_addr=rand_addr(rng), shape=[rng.randrange(1, 32)],
                 data_scale=rand_scale(rng), out_scale=rand_scale(rng))
        want = dict(data_addr=a["data_addr"], out_addr=a["out_addr"], channel=a["shape"][0], format_proc_mode=mode,
                    proc_type=7, in_scale=f32(a["data_scale"]), out_scale=f32(a["out_scale"]))
        if key == "Fp16ToFp32":
            del want["in_scale"], want["out_scale"]
        return a, want
    return make


def copy_conversion(formats):
    def make(rng):
        c = rng.randrange(1, 65)
        a = dict(head(rng), data_addr=rand_addr(rng), out_addr=rand_addr(rng), shape=[rng.randrange(1, 4095), c],
                 data_channel_bias_width=c, out_channel_bias_width=c, data_width_bias_width=1, out_width_bias_width=1,
                 data_scale=rand_scale(rng), out_scale=rand_scale(rng))
        want = dict(data_addr=a["data_addr"], out_addr=a["out_addr"], channel=c, width=a["shape"][0],
                    in_format=FORMATS[formats[0]][0], out_format=FORMATS[formats[1]][0], proc_type=2,
                    in_scale=f32(a["data_scale"]), out_scale=f32(a["out_scale"]))
        return a, want
    return make


def reduce(rng):
    kind = rng.choice(["all", "channel", "width"])
    shape, axis = {"all": ([rng.randrange(1, 65)], 0), "channel": ([rng.randrange(2, 4096), rng.randrange(1, 65)], 1),
                   "width": ([rng.randrange(1, 4096), rng.randrange(1, 4096), rng.randrange(2, 65)], 1)}[kind]
    rtype = rng.choice(["Sum", "Mean", "Max", "Min"])
    a = dict(head(rng), shape=shape, axis=axis, reduce_type=rtype, data_addr=rand_addr(rng), out_addr=rand_addr(rng),
             tmp_addr=rand_addr(rng), data_format=rand_fmt(rng), out_format=rand_fmt(rng), data_scale=rand_scale(rng),
             out_scale=rand_scale(rng))
    divisor = {"all": shape[0], "channel": shape[-1], "width": shape[axis]}[kind]
    want = dict(data_addr=a["data_addr"], out_addr=a["out_addr"], reduce_axis=int(kind == "width"), proc_type=3,
                reduce_mode=["Sum", "Max", "Min"].index(rtype if rtype != "Mean" else "Sum"),
                para=f16(float(divisor) if rtype == "Mean" else 1.0), channel=shape[-1] if kind != "all" else shape[0],
                in_format=FORMATS[a["data_format"]][0], out_format=FORMATS[a["out_format"]][0],
                in_scale=f32(a["data_scale"]), out_scale=f32(a["out_scale"]))
    return a, want


KINDS = [
    ("ElementWise", "ELEMENT_WISE_CMD_LIST", ig.ElementWiseCmd, element_wise),
    ("TensorScalar", "TENSOR_SCALAR_CMD_LIST", ig.TensorScalarCmd, tensor_scalar),
    ("TensorRScalar", "TENSOR_TENSOR_CMD_LIST", ig.TensorRScalarCmd, reversed_scalar),
    ("TensorVector", "TENSOR_VECTOR_CMD_LIST", ig.TensorVectorCmd, tensor_vector),
    ("BN", "BN_CMD_LIST", ig.BNCmd, batch_norm),
    ("Active", "ACTIVE_CMD_LIST", ig.ActiveCmd, active),
    ("Pool", "POOL_CMD_LIST", ig.PoolCmd, pool),
    ("FILL", "FILL_CMD_LIST", ig.FillCmd, fill),
    ("Fp32ToInt8", "FP32TOINT8_CMD_LIST", ig.Fp32ToInt8Cmd, f32_conversion("Fp32ToInt8", 2)),
    ("Fp32ToInt16", "FP32TOINT16_CMD_LIST", ig.Fp32ToInt16Cmd, f32_conversion("Fp32ToInt16", 3)),
    ("Int8ToFp32", "INT8TOFP32_CMD_LIST", ig.Int8ToFp32Cmd, f32_conversion("Int8ToFp32", 4)),
    ("Int16ToFp32", "INT16TOFP32_CMD_LIST", ig.Int16ToFp32Cmd, f32_conversion("Int16ToFp32", 5)),
    ("Fp16ToFp32", "FP16TOFP32_CMD_LIST", ig.Fp16ToFp32Cmd, f32_conversion("Fp16ToFp32", 1)),
    ("Fp16ToInt8", "COPY_CMD_LIST", ig.CopyCmd, copy_conversion(("fp16", "int8"))),
    ("Fp16ToInt16", "COPY_CMD_LIST", ig.CopyCmd, copy_conversion(("fp16", "int16"))),
    ("Int8ToFp16", "COPY_CMD_LIST", ig.CopyCmd, copy_conversion(("int8", "fp16"))),
    ("Int16ToFp16", "COPY_CMD_LIST", ig.CopyCmd, copy_conversion(("int16", "fp16"))),
    ("Reduce", "REDUCE_CMD_LIST", ig.ReduceCmd, reduce),
]


@pytest.mark.parametrize("key, table_attr, cls, make", KINDS, ids=[k[0] for k in KINDS])
def test_random_requests_round_trip(config, key, table_attr, cls, make):
    config.OP_FP16_UNIT_CHANNEL = 64
    rng = random.Random(sum(map(ord, key)))  # a fixed seed per kind
    table = getattr(cls, table_attr)
    for _ in range(40):
        attrs, want = make(rng)
        names, words = ig.gen_op_cmd(key, attrs)
        assert names == ["op"] and len(words) == 17, attrs
        got = unpack(table, words)[0]
        assert got["op_type"] == 1 and got["next_cmd_addr"] == attrs["cmd_addr"] + 68
        assert {k: got[k] for k in want} == want, attrs
