"""Builds the models the real-model tests compile and freezes each as TensorFlow 2 writes
it (convert_variables_to_constants_v2), run in an interpreter of its own: the compiler
switches TensorFlow to graph mode when it loads, and freezing needs eager execution.

    python freeze_models.py <name> <output.pb> [<name> <output.pb> ...]
        prints, for each model, one line of JSON: its input name, shape and outputs
"""
import json
import sys


def keras_mix(tf):
    inp = tf.keras.Input([8, 8, 4], batch_size=1)
    a = tf.keras.layers.Permute([2, 1])(tf.keras.layers.Reshape([8, 32])(inp))
    b = tf.keras.layers.Reshape([32, 8])(inp)
    c = tf.keras.layers.Add()([a, b])
    d = tf.keras.layers.Multiply()([c, b])
    e = tf.keras.layers.Concatenate(axis=1)([d, a, b])
    return tf.keras.Model(inp, tf.keras.layers.Reshape([8, 96])(e)), [1, 8, 8, 4]


def raw_ops(tf):
    def f(x):
        p = tf.pad(x, [[0, 0], [1, 1], [1, 1], [0, 0]])
        s0, s1 = tf.split(p, 2, axis=3)
        sl = tf.slice(s0, [0, 1, 0, 0], [1, 8, 10, 2])
        c = tf.concat([sl, s1[:, 2:], tf.transpose(s0, [0, 2, 1, 3])[:, 1:9]], axis=3, name="joined")
        return tf.reduce_mean(c, axis=[1, 2], keepdims=True)
    return f, [1, 8, 8, 4]


def mobilenet_v2(tf):
    return tf.keras.applications.MobileNetV2(input_shape=(96, 96, 3), alpha=0.35, weights=None, classifier_activation=None), [1, 96, 96, 3]


def mobilenet_v2_softmax(tf):
    """The Keras default: the model ends in a Softmax."""
    return tf.keras.applications.MobileNetV2(input_shape=(96, 96, 3), alpha=0.35, weights=None), [1, 96, 96, 3]


def mobilenet_v2_224(tf):
    """Keras's MobileNetV2 at its default size (width 1.0, 224x224 input)."""
    return tf.keras.applications.MobileNetV2(weights=None, classifier_activation=None), [1, 224, 224, 3]


def mobilenet_v1(tf):
    return tf.keras.applications.MobileNet(input_shape=(224, 224, 3), weights=None, classifier_activation=None), [1, 224, 224, 3]


def keras_dilated(tf):
    """Dilated Keras convolutions, which TensorFlow 2 writes as SpaceToBatchND -> Conv2D ->
    BatchToSpaceND: SAME at rate 2 on odd sizes, VALID at rates (2, 3)."""
    layers = tf.keras.layers
    return tf.keras.Sequential([
        tf.keras.Input([15, 13, 3], batch_size=1),
        layers.Conv2D(8, 3, padding="same", dilation_rate=2, activation="relu"),
        layers.Conv2D(4, 3, padding="valid", dilation_rate=(2, 3)),
    ]), [1, 15, 13, 3]


def keras_dilated_depthwise(tf):
    return tf.keras.Sequential([
        tf.keras.Input([15, 13, 3], batch_size=1),
        tf.keras.layers.DepthwiseConv2D(3, padding="same", dilation_rate=2),
    ]), [1, 15, 13, 3]


def efficientnet_b0(tf):
    """Swish activations, which TensorFlow 2 wraps in IdentityN nodes, and a normalization
    whose Maximum(Sqrt(Const), Const) is computed from constants alone."""
    return tf.keras.applications.EfficientNetB0(input_shape=(96, 96, 3), weights=None,
                                                classifier_activation=None), [1, 96, 96, 3]


def unet(tf):
    """A small U-Net: the up-sampling repeats its rows and columns through a Cast of a Const
    and a Tile."""
    layers = tf.keras.layers
    inp = tf.keras.Input([16, 16, 3], batch_size=1)
    down = layers.Conv2D(8, 3, padding="same", activation="relu")(inp)
    low = layers.Conv2D(8, 3, padding="same", activation="relu")(layers.MaxPooling2D(2)(down))
    joined = layers.Concatenate()([down, layers.UpSampling2D(2)(low)])
    return tf.keras.Model(inp, layers.Conv2D(2, 1)(joined)), [1, 16, 16, 3]


def keras_gru(tf):
    """Keras's GRU unrolled over its 20 steps (16 features, 32 units): the first step's
    product of the zero initial state by the recurrent kernel is a constant MatMul."""
    inp = tf.keras.Input([20, 16], batch_size=1)
    return tf.keras.Model(inp, tf.keras.layers.GRU(32, unroll=True)(inp)), [1, 20, 16]


def keras_gru_1000(tf):
    """The same GRU unrolled over 1,000 steps: 16,998 first-generation operators, each step's
    weights a constant of its own."""
    inp = tf.keras.Input([1000, 16], batch_size=1)
    return tf.keras.Model(inp, tf.keras.layers.GRU(32, unroll=True)(inp)), [1, 1000, 16]


def keras_dense_bn(tf, use_bias=True):
    """Dense -> BatchNormalization -> ReLU -> Dense on one row of 16; the batch norm's
    scale, offset and statistics drawn, so that folding them shows."""
    import numpy as np
    layers = tf.keras.layers
    norm = layers.BatchNormalization()
    model = tf.keras.Sequential([tf.keras.Input([16], batch_size=1), layers.Dense(16, use_bias=use_bias), norm,
                                 layers.ReLU(), layers.Dense(4)])
    rng = np.random.default_rng(SEED)
    norm.set_weights([rng.uniform(0.5, 1.5, 16), rng.standard_normal(16), rng.standard_normal(16),
                      rng.uniform(0.2, 2.0, 16)])
    return model, [1, 16]


def keras_dense_bn_no_bias(tf):
    return keras_dense_bn(tf, use_bias=False)


def keras_two_inputs(tf):
    """Two inputs, x [1, 8] and y [1, 4], joined into one Dense layer with two heads."""
    layers = tf.keras.layers
    x, y = tf.keras.Input([8], batch_size=1, name="x"), tf.keras.Input([4], batch_size=1, name="y")
    joined = layers.Dense(8, activation="relu")(layers.Concatenate()([x, y]))
    return tf.keras.Model([x, y], [layers.Dense(3)(joined), layers.Dense(5)(joined)]), [[1, 8], [1, 4]]


# Weights are drawn from a fixed seed and the graph is written with its maps in key order, so a
# model freezes to the same bytes in every run (the image records the file's MD5).
SEED = 7

MODELS = {"keras_mix": keras_mix, "raw_ops": raw_ops, "mobilenet_v2": mobilenet_v2, "mobilenet_v1": mobilenet_v1,
          "mobilenet_v2_224": mobilenet_v2_224,
          "mobilenet_v2_softmax": mobilenet_v2_softmax, "keras_dilated": keras_dilated,
          "keras_dilated_depthwise": keras_dilated_depthwise, "efficientnet_b0": efficientnet_b0, "unet": unet,
          "keras_gru": keras_gru, "keras_gru_1000": keras_gru_1000, "keras_dense_bn": keras_dense_bn,
          "keras_dense_bn_no_bias": keras_dense_bn_no_bias, "keras_two_inputs": keras_two_inputs}


def freeze(name, path):
    import tensorflow as tf
    from tensorflow.python.framework.convert_to_constants import convert_variables_to_constants_v2
    tf.keras.backend.clear_session()
    tf.keras.utils.set_random_seed(SEED)
    model, shape = MODELS[name](tf)
    shapes = shape if isinstance(shape[0], list) else [shape]  # a model of several inputs gives a shape each
    signature = [tf.TensorSpec(s, tf.float32) for s in shapes]
    if len(signature) == 1:
        concrete = tf.function(lambda x: model(x)).get_concrete_function(*signature)
    else:  # two inputs, x and y
        concrete = tf.function(lambda x, y: model([x, y])).get_concrete_function(*signature)
    frozen = convert_variables_to_constants_v2(concrete)
    with open(path, "wb") as f:
        f.write(frozen.graph.as_graph_def().SerializeToString(deterministic=True))
    inputs = [t.name.split(":")[0] for t in frozen.inputs]
    return {"input": inputs[0], "shape": shapes[0], "inputs": dict(zip(inputs, shapes)),
            "outputs": [t.name.split(":")[0] for t in frozen.outputs]}


if __name__ == "__main__":
    for name, path in zip(sys.argv[1::2], sys.argv[2::2]):
        print(json.dumps(freeze(name, path)))
