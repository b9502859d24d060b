"""Keras models frozen as TensorFlow 2 freezes them, run in an interpreter of its own
(the compiler's modules put TensorFlow in graph mode; Keras builds and freezes eagerly):

    python keras_models.py DIR

writes, for each model, DIR/<name>.pb, its input DIR/<name>.x.npy, Keras's own output
DIR/<name>.want.npy and DIR/<name>.json ({"input": name, "output": name, "shape": [...]})."""
import json
import os
import sys

import numpy as np


def conv_relu_dense(keras):
    return keras.Sequential([
        keras.layers.Conv2D(8, 3, strides=2, padding="same", activation="relu"),
        keras.layers.Conv2D(6, 3, padding="valid", dilation_rate=2),
        keras.layers.ReLU(),
        keras.layers.Flatten(),
        keras.layers.Dense(5),
    ]), (1, 12, 12, 3)


def conv_batch_norm_pool(keras):
    model = keras.Sequential([
        keras.layers.DepthwiseConv2D(3, padding="valid"),
        keras.layers.Conv2D(8, 3, padding="same"),
        keras.layers.BatchNormalization(),
        keras.layers.ReLU(),
        keras.layers.MaxPooling2D(2),
        keras.layers.GlobalAveragePooling2D(),
        keras.layers.Dense(4),
    ])
    model.build((1, 10, 10, 3))
    rng = np.random.default_rng(8)
    model.layers[2].set_weights([rng.standard_normal(8).astype(np.float32) * 0.5 + 1,
                                 rng.standard_normal(8).astype(np.float32), rng.standard_normal(8).astype(np.float32),
                                 rng.random(8).astype(np.float32) + 0.5])
    return model, (1, 10, 10, 3)


def mobile_block(keras):
    """A MobileNet-like block: strided SAME depthwise, batch norms with ReLU6, a pointwise
    convolution with a bias, a residual add, global pooling and a dense head."""
    x = keras.Input(shape=(12, 12, 8), batch_size=1)
    y = keras.layers.DepthwiseConv2D(3, strides=2, padding="same", use_bias=False)(x)
    y = keras.layers.ReLU(6.0)(keras.layers.BatchNormalization()(y))
    y = keras.layers.Conv2D(8, 1)(y)
    y = keras.layers.BatchNormalization()(y)
    z = keras.layers.Conv2D(8, 1, strides=2)(x)
    y = keras.layers.ReLU(6.0)(keras.layers.Add()([y, z]))
    y = keras.layers.Dense(3)(keras.layers.GlobalAveragePooling2D()(y))
    model = keras.Model(x, y)
    rng = np.random.default_rng(4)
    for layer in model.layers:
        if isinstance(layer, keras.layers.BatchNormalization):
            layer.set_weights([rng.random(8).astype(np.float32) + 0.5, rng.standard_normal(8).astype(np.float32) * 0.3,
                               rng.standard_normal(8).astype(np.float32) * 0.3, rng.random(8).astype(np.float32) + 0.5])
    return model, (1, 12, 12, 8)


def mnist_convnet_same(keras):
    """The keras.io MNIST convnet, with fewer filters, and padding="same" in its
    convolutions: each pooling's input a whole number of windows (unpadded, the second
    one's is 11 x 11)."""
    return keras.Sequential([
        keras.layers.Conv2D(8, 3, activation="relu", padding="same"), keras.layers.MaxPooling2D(2),
        keras.layers.Conv2D(16, 3, activation="relu", padding="same"), keras.layers.MaxPooling2D(2),
        keras.layers.Flatten(), keras.layers.Dropout(0.5), keras.layers.Dense(10),
    ]), (1, 28, 28, 1)


def conv_dense_free_batch(keras):
    """A convolution, Flatten and Dense frozen with a batch of None (FREE_BATCH)."""
    return keras.Sequential([
        keras.layers.Conv2D(4, 3, activation="relu"), keras.layers.Flatten(), keras.layers.Dense(6),
    ]), (1, 8, 8, 2)


MODELS = {"conv_relu_dense": conv_relu_dense, "conv_batch_norm_pool": conv_batch_norm_pool, "mobile_block": mobile_block,
          "mnist_convnet_same": mnist_convnet_same, "conv_dense_free_batch": conv_dense_free_batch}
# frozen with TensorSpec([None, ...]): the batch left free, as a SavedModel's signature has it
FREE_BATCH = {"conv_dense_free_batch"}


def main(out_dir):
    import tensorflow as tf
    from tensorflow.python.framework.convert_to_constants import convert_variables_to_constants_v2
    tf.keras.utils.set_random_seed(3)
    for name, make in MODELS.items():
        model, shape = make(tf.keras)
        fn = tf.function(lambda x: model(x, training=False))
        input_shape = (None,) + shape[1:] if name in FREE_BATCH else shape
        frozen = convert_variables_to_constants_v2(fn.get_concrete_function(tf.TensorSpec(input_shape, tf.float32, name="x")))
        with open(os.path.join(out_dir, name + ".pb"), "wb") as f:
            f.write(frozen.graph.as_graph_def().SerializeToString())
        x = np.random.default_rng(2).standard_normal(shape).astype(np.float32)
        np.save(os.path.join(out_dir, name + ".x.npy"), x)
        np.save(os.path.join(out_dir, name + ".want.npy"), model(x, training=False).numpy())
        with open(os.path.join(out_dir, name + ".json"), "w") as f:
            json.dump({"input": frozen.inputs[0].name.split(":")[0], "output": frozen.outputs[0].name.split(":")[0],
                       "shape": list(shape)}, f)


if __name__ == "__main__":
    main(sys.argv[1])
