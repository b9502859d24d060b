"""Every attribute that changes what a TensorFlow node computes, in values other than its
default, each entry of a list attribute and the element type T among them: the image
equals TensorFlow's result on the emulator (v120 and d180), or the node is refused in one
"[ERROR] " line naming it, the attribute and that value."""
import re

import numpy as np
import pytest

import emulator
from tests.emulator.conftest import relative_error

TARGETS = ["v120", "d180"]
RNG = np.random.default_rng(54)
W3 = (RNG.standard_normal((3, 3, 4, 4)) * 0.3).astype(np.float32)
W_DW = (RNG.standard_normal((3, 3, 4, 1)) * 0.3).astype(np.float32)
W_MM = (RNG.standard_normal((8, 6)) * 0.3).astype(np.float32)
W_BMM = (RNG.standard_normal((2, 8, 6)) * 0.3).astype(np.float32)
V4 = RNG.standard_normal(4).astype(np.float32)
VAR4 = (np.abs(RNG.standard_normal(4)) + 0.5).astype(np.float32)


def nhwc(tf, shape=(1, 8, 8, 4)):
    return tf.placeholder(tf.float32, list(shape), name="x")


def ints(tf, dtype, shape=(1, 4, 4, 8)):
    return tf.placeholder(dtype, list(shape), name="x")


def reshaped_by_its_shape(tf, x):
    """x reshaped to [batch, 129 / 2, -1], the batch read from its shape, the quotient an int32 Div."""
    shape = tf.stack([tf.shape(x)[0] * 1, raw(tf).Div(x=np.int32(129), y=np.int32(2)), -1])
    return tf.reshape(x, shape, name="out")


def raw(tf):
    import tensorflow
    return tensorflow.raw_ops


# (case, build(tf) -> output tensor named "out", input shape, attribute refused or None
# for a case that compiles; the value as the refusal shows it)
CASES = [
    ("conv NCHW", lambda tf: raw(tf).Conv2D(input=nhwc(tf, (1, 4, 8, 8)), filter=W3, strides=[1, 1, 1, 1],
                                            padding="VALID", data_format="NCHW", name="out"),
     (1, 4, 8, 8), ("data_format", '"NCHW"')),
    ("conv EXPLICIT", lambda tf: raw(tf).Conv2D(input=nhwc(tf), filter=W3, strides=[1, 1, 1, 1], padding="EXPLICIT",
                                                explicit_paddings=[0, 0, 2, 0, 0, 1, 0, 0], name="out"),
     (1, 8, 8, 4), ("padding", '"EXPLICIT"')),
    ("conv dilations and strides", lambda tf: raw(tf).Conv2D(input=nhwc(tf), filter=W3, strides=[1, 2, 1, 1],
                                                             padding="SAME", dilations=[1, 1, 2, 1], name="out"),
     (1, 8, 8, 4), None),
    ("depthwise NCHW", lambda tf: raw(tf).DepthwiseConv2dNative(input=nhwc(tf, (1, 4, 8, 8)), filter=W_DW,
                                                                strides=[1, 1, 1, 1], padding="VALID",
                                                                data_format="NCHW", name="out"),
     (1, 4, 8, 8), ("data_format", '"NCHW"')),
    ("depthwise EXPLICIT", lambda tf: raw(tf).DepthwiseConv2dNative(input=nhwc(tf), filter=W_DW, strides=[1, 1, 1, 1],
                                                                    padding="EXPLICIT",
                                                                    explicit_paddings=[0, 0, 1, 0, 0, 2, 0, 0],
                                                                    name="out"),
     (1, 8, 8, 4), ("padding", '"EXPLICIT"')),
    ("depthwise dilations", lambda tf: raw(tf).DepthwiseConv2dNative(input=nhwc(tf), filter=W_DW,
                                                                     strides=[1, 1, 1, 1], padding="VALID",
                                                                     dilations=[1, 2, 2, 1], name="out"),
     (1, 8, 8, 4), ("dilations", "[1, 2, 2, 1]")),
    ("depthwise strides", lambda tf: raw(tf).DepthwiseConv2dNative(input=nhwc(tf), filter=W_DW, strides=[1, 2, 1, 1],
                                                                   padding="SAME", name="out"),
     (1, 8, 8, 4), None),
    ("max pool NCHW", lambda tf: raw(tf).MaxPool(input=nhwc(tf, (1, 4, 4, 4)), ksize=[1, 1, 2, 2],
                                                 strides=[1, 1, 2, 2], padding="VALID", data_format="NCHW",
                                                 name="out"),
     (1, 4, 4, 4), ("data_format", '"NCHW"')),
    ("max pool EXPLICIT", lambda tf: raw(tf).MaxPool(input=nhwc(tf, (1, 6, 6, 4)), ksize=[1, 2, 2, 1],
                                                     strides=[1, 2, 2, 1], padding="EXPLICIT",
                                                     explicit_paddings=[0, 0, 1, 1, 1, 1, 0, 0], name="out"),
     (1, 6, 6, 4), ("padding", '"EXPLICIT"')),
    ("average pool NCHW", lambda tf: raw(tf).AvgPool(value=nhwc(tf, (1, 4, 4, 4)), ksize=[1, 1, 2, 2],
                                                     strides=[1, 1, 2, 2], padding="VALID", data_format="NCHW",
                                                     name="out"),
     (1, 4, 4, 4), ("data_format", '"NCHW"')),
    ("average pool window 2 x 1", lambda tf: raw(tf).AvgPool(value=nhwc(tf), ksize=[1, 2, 1, 1], strides=[1, 2, 1, 1],
                                                             padding="SAME", name="out"),
     (1, 8, 8, 4), None),
    ("bias add NCHW", lambda tf: raw(tf).BiasAdd(value=nhwc(tf, (1, 4, 3, 3)), bias=V4, data_format="NCHW",
                                                 name="out"),
     (1, 4, 3, 3), ("data_format", '"NCHW"')),
    ("MatMul transpose_a", lambda tf: raw(tf).MatMul(a=nhwc(tf, (8, 4)), b=W_MM, transpose_a=True, name="out"),
     (8, 4), ("transpose_a", "true")),
    ("MatMul transpose_b", lambda tf: raw(tf).MatMul(a=nhwc(tf, (4, 6)), b=W_MM, transpose_b=True, name="out"),
     (4, 6), ("transpose_b", "true")),
    ("BatchMatMulV2 adj_x", lambda tf: raw(tf).BatchMatMulV2(x=nhwc(tf, (2, 8, 4)), y=W_BMM, adj_x=True, name="out"),
     (2, 8, 4), ("adj_x", "true")),
    ("BatchMatMulV2 adj_y", lambda tf: raw(tf).BatchMatMulV2(x=nhwc(tf, (2, 4, 6)), y=W_BMM, adj_y=True, name="out"),
     (2, 4, 6), ("adj_y", "true")),
    ("FusedBatchNorm NCHW", lambda tf: raw(tf).FusedBatchNorm(x=nhwc(tf, (1, 4, 3, 3)), scale=V4, offset=V4 * 0.5,
                                                              mean=V4 * 0.1, variance=VAR4, epsilon=0.01,
                                                              data_format="NCHW", is_training=False, name="out")[0],
     (1, 4, 3, 3), ("data_format", '"NCHW"')),
    ("FusedBatchNormV3 NCHW", lambda tf: raw(tf).FusedBatchNormV3(x=nhwc(tf, (1, 4, 3, 3)), scale=V4,
                                                                  offset=V4 * 0.5, mean=V4 * 0.1, variance=VAR4,
                                                                  epsilon=0.01, data_format="NCHW",
                                                                  is_training=False, name="out")[0],
     (1, 4, 3, 3), ("data_format", '"NCHW"')),
    # a layout of three spatial dimensions: refused by its rank, naming the layout written
    ("FusedBatchNormV3 NDHWC", lambda tf: raw(tf).FusedBatchNormV3(x=nhwc(tf, (1, 2, 3, 3, 4)), scale=V4,
                                                                   offset=V4 * 0.5, mean=V4 * 0.1, variance=VAR4,
                                                                   epsilon=0.01, data_format="NDHWC",
                                                                   is_training=False, name="out")[0],
     (1, 2, 3, 3, 4), ("data_format", '"NDHWC"')),
    ("FusedBatchNormV3 epsilon", lambda tf: raw(tf).FusedBatchNormV3(x=nhwc(tf, (1, 3, 3, 4)), scale=V4,
                                                                     offset=V4 * 0.5, mean=V4 * 0.1, variance=VAR4,
                                                                     epsilon=0.5, is_training=False, name="out")[0],
     (1, 3, 3, 4), None),
    ("Mean keep_dims", lambda tf: raw(tf).Mean(input=nhwc(tf), axis=[1, 2], keep_dims=True, name="out"),
     (1, 8, 8, 4), None),
    ("Sum without keep_dims", lambda tf: raw(tf).Sum(input=nhwc(tf), axis=[3], keep_dims=False, name="out"),
     (1, 8, 8, 4), None),
    ("Squeeze squeeze_dims", lambda tf: raw(tf).Squeeze(input=nhwc(tf, (1, 1, 6, 4)), axis=[1], name="out"),
     (1, 1, 6, 4), None),
    ("Pack axis", lambda tf: raw(tf).Pack(values=[nhwc(tf, (1, 2, 3, 4))] * 2, axis=-1, name="out"),
     (1, 2, 3, 4), None),
    # the batch and channel entries of a window: TensorFlow's CPU pools across the channels
    ("max pool window across the channels", lambda tf: raw(tf).MaxPool(input=nhwc(tf), ksize=[1, 1, 1, 2],
                                                                       strides=[1, 1, 1, 2], padding="VALID",
                                                                       name="out"),
     (1, 8, 8, 4), ("ksize", "[1, 1, 1, 2]")),
    ("average pool window across the channels", lambda tf: raw(tf).AvgPool(value=nhwc(tf), ksize=[1, 1, 1, 2],
                                                                           strides=[1, 1, 1, 2], padding="VALID",
                                                                           name="out"),
     (1, 8, 8, 4), ("ksize", "[1, 1, 1, 2]")),
    ("max pool stride across the batch", lambda tf: raw(tf).MaxPool(input=nhwc(tf, (2, 8, 8, 4)), ksize=[1, 2, 2, 1],
                                                                    strides=[2, 2, 2, 1], padding="VALID", name="out"),
     (2, 8, 8, 4), ("strides", "[2, 2, 2, 1]")),
    ("conv stride across the channels", lambda tf: raw(tf).Conv2D(input=nhwc(tf), filter=W3, strides=[1, 1, 1, 2],
                                                                  padding="SAME", name="out"),
     (1, 8, 8, 4), ("strides", "[1, 1, 1, 2]")),
    ("conv dilation across the batch", lambda tf: raw(tf).Conv2D(input=nhwc(tf), filter=W3, strides=[1, 1, 1, 1],
                                                                 padding="SAME", dilations=[2, 1, 1, 1], name="out"),
     (1, 8, 8, 4), ("dilations", "[2, 1, 1, 1]")),
    ("depthwise stride across the channels", lambda tf: raw(tf).DepthwiseConv2dNative(
        input=nhwc(tf), filter=W_DW, strides=[1, 1, 1, 2], padding="SAME", name="out"),
     (1, 8, 8, 4), ("strides", "[1, 1, 1, 2]")),
    # an integer T of run-time data: TensorFlow truncates, takes an integer mean and
    # multiplies past fp16's range
    ("int32 Div", lambda tf: raw(tf).Div(x=ints(tf, tf.int32), y=np.int32(3), name="out"),
     (1, 4, 4, 8), ("T", "tf.int32")),
    ("int32 Mean", lambda tf: raw(tf).Mean(input=ints(tf, tf.int32), axis=[1, 2], keep_dims=True, name="out"),
     (1, 4, 4, 8), ("T", "tf.int32")),
    ("int32 Mul", lambda tf: raw(tf).Mul(x=ints(tf, tf.int32), y=np.int32(4099), name="out"),
     (1, 4, 4, 8), ("T", "tf.int32")),
    ("int64 Relu after an Identity", lambda tf: raw(tf).Relu(features=tf.identity(ints(tf, tf.int64)), name="out"),
     (1, 4, 4, 8), ("T", "tf.int64")),
    ("int32 input reshaped", lambda tf: tf.reshape(ints(tf, tf.int32), [1, 128], name="out"),
     (1, 4, 4, 8), ("T", "tf.int32")),
    # integers computed while compiling keep TensorFlow's integer semantics: 129 // 2 = 64
    ("int32 shape arithmetic", lambda tf: reshaped_by_its_shape(tf, nhwc(tf)), (1, 8, 8, 4), None),
    ("StridedSlice masks", lambda tf: raw(tf).StridedSlice(input=nhwc(tf), begin=[0, 2, 0, 1], end=[1, 3, 8, 4],
                                                           strides=[1, 1, 1, 1], begin_mask=4, end_mask=4,
                                                           shrink_axis_mask=2, name="out"),
     (1, 8, 8, 4), None),
]


def block_diagonal(depthwise):
    """A depthwise filter [kh, kw, C, 1] as the Conv2D filter [kh, kw, C, C] that computes the same."""
    kh, kw, channels, _ = depthwise.shape
    full = np.zeros((kh, kw, channels, channels), np.float32)
    for c in range(channels):
        full[:, :, c, c] = depthwise[:, :, c, 0]
    return full


# References in a form every CPU runs, for cases whose own form TensorFlow's CPU kernels run only
# with oneDNN: without it a depthwise convolution takes no unequal strides, a Conv2D does.
REFERENCES = {
    "depthwise strides": lambda tf: raw(tf).Conv2D(input=nhwc(tf), filter=block_diagonal(W_DW), strides=[1, 2, 1, 1],
                                                   padding="SAME", name="out"),
}


def compile_model(path, target, shape, tmp_path, capsys):
    from npu_compiler.cli import main
    out = tmp_path / f"{target}.c"
    status = main(["--model", str(path), "--target", target, "--input", "x=" + ",".join(map(str, shape)),
                   "--output", "out", "--format", "c_code", "-o", str(out), "--quiet"])
    err = capsys.readouterr().err
    return status, [line for line in err.splitlines() if line.startswith("[")], out


@pytest.mark.parametrize("case, build, shape, refused", CASES, ids=[c[0] for c in CASES])
def test_attribute_computed_or_refused(tf_graph, tmp_path, capsys, monkeypatch, case, build, shape, refused):
    monkeypatch.chdir(tmp_path)
    path, reference = tf_graph(lambda tf: build(tf))
    if case in REFERENCES:
        reference = tf_graph(REFERENCES[case])[1]
    x = RNG.uniform(-1, 1, shape).astype(np.float16).astype(np.float32)
    for target in TARGETS:
        status, lines, image = compile_model(path, target, shape, tmp_path, capsys)
        if refused is None:
            assert status == 0, (target, lines)
            want = reference({"x": x}, ["out"])[0]
            got = emulator.run(image, {"x": x})["out"]
            assert relative_error(got, want) < 1e-2, target
        else:
            attribute, value = refused
            assert status == 1 and len(lines) == 1, (target, lines)
            # (the node by its name, or as the load's rules name it: node 'out' (Type))
            assert re.match(r"^\[ERROR\] (out|node 'out' \(\w+\):) .*: its attribute %s is %s, where the NPU computes "
                            r".* alone$" % (attribute, re.escape(value)),
                            lines[0]), (target, lines)
