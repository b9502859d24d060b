"""The first-generation compile of a MobileNet-v1-shaped channel-first network by stage,
next to TensorFlow's own import of the same frozen graph and one run of it:

    python bench/d100_mobilenet_stages.py [width]     (channels of the first layer; default 32)

The network: x [1, 3, 64, 64] (NCHW), a padded 3x3 stride-2 convolution, then five
depthwise-separable blocks (a padded 3x3 depthwise convolution, stride 2 in every other
block, and a 1x1 convolution, each behind ReLU6), the global average pooling, a Dense layer
and a softmax head (the NPU chain: ACT_FUNC_USE_NPU true), random weights. The d100 driver
compiles it as npuc does (the collector paused), best of three (`d100_chain.best_compile`),
each stage as the driver records it in `stage_seconds`, then the parcel; TensorFlow's import (tf.import_graph_def) and
one session run of the NHWC twin set the scale: the compile's total over each."""
import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import d100_chain  # noqa: E402

TO_NHWC = [0, 2, 3, 1]


def network(tf, width, channel_first=True):
    """The frozen GraphDef (channel first) or the NHWC twin's, same weights."""
    rng = np.random.default_rng(0)
    w = lambda *s: tf.constant(rng.uniform(-0.3, 0.3, s).astype(np.float32))
    fmt = "NCHW" if channel_first else "NHWC"
    pad = [[0, 0], [0, 0], [1, 1], [1, 1]] if channel_first else [[0, 0], [1, 1], [1, 1], [0, 0]]
    stride = lambda s: [1, 1, s, s] if channel_first else [1, s, s, 1]
    graph = tf.Graph()
    with graph.as_default():
        x = tf.compat.v1.placeholder(tf.float32, [1, 3, 64, 64] if channel_first else [1, 64, 64, 3], name="x")
        y = tf.nn.relu6(tf.nn.conv2d(tf.pad(x, pad), w(3, 3, 3, width), stride(2), "VALID", data_format=fmt))
        channels = width
        for block in range(5):
            y = tf.nn.depthwise_conv2d(tf.pad(y, pad), w(3, 3, channels, 1), stride(2 if block % 2 else 1), "VALID",
                                       data_format=fmt)
            y = tf.nn.relu6(y)
            out = channels * 2 if block % 2 else channels
            y = tf.nn.relu6(tf.nn.conv2d(y, w(1, 1, channels, out), stride(1), "VALID", data_format=fmt))
            channels = out
        size = y.shape[2:] if channel_first else y.shape[1:3]
        y = tf.reshape(tf.nn.avg_pool2d(y, list(size), 1, "VALID", data_format=fmt), [1, channels])
        tf.identity(tf.nn.softmax(tf.matmul(y, w(channels, 10)) + w(10)), name="out")
    return graph.as_graph_def()


def compile_stages(path):
    """Milliseconds of each stage, of the parcel and in all, best of three compiles (as
    d100_chain times them), and how many operators wrote commands."""
    micros, written = d100_chain.best_compile(path, 1)
    whole = ("compile", "first compile", "repeat compile")
    stages = {stage: us / 1e3 for stage, us in micros.items() if stage not in whole}
    stages["total"] = (micros["compile"] + micros["parcel"]) / 1e3
    return stages, written


def tensorflow_times(tf, frozen, twin):
    start = time.perf_counter()
    with tf.Graph().as_default():
        tf.import_graph_def(frozen, name="")
    imported = time.perf_counter() - start
    with tf.Graph().as_default() as g:
        tf.import_graph_def(twin, name="")
        with tf.compat.v1.Session(graph=g) as s:
            feed = np.zeros([1, 64, 64, 3], np.float32)
            s.run("out:0", {"x:0": feed})  # the first run builds the kernels
            start = time.perf_counter()
            s.run("out:0", {"x:0": feed})
            ran = time.perf_counter() - start
    return imported, ran


def main():
    width = int(sys.argv[1]) if len(sys.argv) > 1 else 32
    from npu_compiler.lean_import import import_tensorflow
    import_tensorflow()
    import tensorflow as tf
    from npu_compiler.platform.config import Config
    frozen, twin = network(tf, width), network(tf, width, channel_first=False)
    directory = tempfile.mkdtemp()
    path = os.path.join(directory, "mobilenet_shaped.pb")
    with open(path, "wb") as f:
        f.write(frozen.SerializeToString())
    Config.CONFIG_DIR, Config.MODEL_FILE = directory, os.path.basename(path)
    Config.INPUT_OPS, Config.OUTPUT_OPS = {"x": [1, 3, 64, 64]}, ["out"]
    Config.NRE, Config.ACT_FUNC_USE_NPU = True, True
    stages, operators = compile_stages(path)
    imported, ran = tensorflow_times(tf, frozen, twin)
    print("MobileNet-shaped, width %d, %d nodes, %d operators write commands" % (width, len(frozen.node), operators))
    for stage, ms in stages.items():
        print("  %-12s %8.2f ms" % (stage, ms))
    print("  TensorFlow's import %.2f ms (compile / import %.2f), one run %.2f ms (compile / run %.2f)" %
          (imported * 1e3, stages["total"] / (imported * 1e3), ran * 1e3, stages["total"] / (ran * 1e3)))


if __name__ == "__main__":
    main()
