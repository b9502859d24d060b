"""The batch-norm fold: a five-input FusedBatchNorm reads its data and a folded scale and
offset, on operator lists settled from TensorFlow graphs."""
import numpy as np
import pytest

X = np.random.default_rng(3).standard_normal((1, 4, 4, 3)).astype(np.float32)


def by_name(ops):
    return {op.name: op for op in ops}


def graph_of(params, epsilon, shared_scale=False):
    """x -> FusedBatchNorm "bn" (parameters {"scale": [...], ...}) -> "out"; with
    `shared_scale` a second batch norm "bn2" reads the same scale constant."""
    def build(tf):
        x = tf.placeholder(tf.float32, X.shape, name="x")
        consts = {k: tf.constant(np.asarray(v, np.float32), name=k) for k, v in params.items()}
        args = [consts[k] for k in ("scale", "offset", "mean", "variance")]
        y = tf.nn.fused_batch_norm(x, *args, epsilon=epsilon, is_training=False, name="bn")[0]
        tf.identity(y, name="out")
        if shared_scale:
            others = [tf.constant(np.asarray(params[k], np.float32) + 1, name=k + "2")
                      for k in ("offset", "mean", "variance")]
            y2 = tf.nn.fused_batch_norm(x, consts["scale"], *others, epsilon=epsilon, is_training=False, name="bn2")[0]
            tf.identity(y2, name="out2")
    return build


@pytest.mark.parametrize("scale, offset, mean, variance, epsilon, folded_scale, folded_offset", [
    ([2.0], [1.0], [3.0], [3.0], 1.0, [1.0], [-2.0]),
    ([2.0], [1.0], [3.0], [0.0], 0.25, [4.0], [-11.0]),                # variance 0: scale / sqrt(epsilon)
    ([2.0, -1.0, 0.5], [1.0, 2.0, 3.0], [0.0] * 3, [0.5] * 3, 0.5, [2.0, -1.0, 0.5], [1.0, 2.0, 3.0]),
])
def test_folded_numbers(gf, settle, tracker, scale, offset, mean, variance, epsilon, folded_scale, folded_offset):
    c = len(scale)
    params = {k: np.resize(np.asarray(v, np.float32), 3) if c == 1 else v
              for k, v in dict(scale=scale, offset=offset, mean=mean, variance=variance).items()}
    driver, ops, graph = settle(graph_of(params, epsilon), {"x": list(X.shape)}, ["out"])
    names = by_name(ops)
    bn = names["bn"]
    order = [o.name for o in ops]
    given = {k: list(names[k].value) for k in params}
    assert gf.FoldFusedBatchNorm.replace_func(ops, bn, tracker) is bn
    _, scale, offset = bn.input_ops
    assert bn.input_ops[0] is names["x"] and (scale.name, offset.name) == ("bn/folded_scale", "bn/folded_offset")
    np.testing.assert_allclose(list(scale.value), np.resize(folded_scale, 3), rtol=1e-6)
    np.testing.assert_allclose(list(offset.value), np.resize(folded_offset, 3), rtol=1e-6)
    assert scale.size == 2 * 3 and len(list(scale.hard_value)) == 3
    # The parameters keep the values the model gave them; the folded constants take the
    # scale's and offset's places, and the four parameters, read by nothing now, leave the list.
    assert {k: list(names[k].value) for k in params} == given
    renamed = {"scale": "bn/folded_scale", "offset": "bn/folded_offset"}
    assert [o.name for o in ops] == [renamed.get(n, n) for n in order if n not in ("mean", "variance")]
    assert all(bn not in names[k].output_ops for k in params)


def folded_result(bn, x):
    _, scale, offset = bn.input_ops
    return x * np.asarray(list(scale.value)) + np.asarray(list(offset.value))


def random_params(seed):
    rng = np.random.default_rng(seed)
    return dict(scale=rng.random(3) + 0.5, offset=rng.standard_normal(3), mean=rng.standard_normal(3),
                variance=rng.random(3) + 0.1)


def test_folded_batch_norm_keeps_tensorflow_result(gf, settle, tracker, tf_eval):
    driver, ops, graph = settle(graph_of(random_params(1), 0.001), {"x": list(X.shape)}, ["out"])
    bn = by_name(ops)["bn"]
    gf.FoldFusedBatchNorm.replace_func(ops, bn, tracker)
    np.testing.assert_allclose(folded_result(bn, X), tf_eval(graph, "out", {"x": X}), rtol=1e-5, atol=1e-5)


def test_shared_scale_is_not_overwritten(gf, settle, tracker, tf_eval):
    params = random_params(2)
    driver, ops, graph = settle(graph_of(params, 0.001, shared_scale=True), {"x": list(X.shape)}, ["out", "out2"])
    names = by_name(ops)
    scale, bn, bn2 = names["scale"], names["bn"], names["bn2"]
    original = list(scale.value)
    assert gf.FoldFusedBatchNorm.replace_func(ops, bn, tracker) is bn
    # bn2 still reads the scale: bn's folded scale is a constant of its own, before bn.
    assert list(scale.value) == original and scale.output_ops == [bn2]
    folded = bn.input_ops[1]
    assert folded is not scale and folded in ops and ops.index(folded) < ops.index(bn) and folded.output_ops == [bn]
    # Now the scale is bn2's alone: its fold too makes a constant of its own, in the scale's
    # place, and the scale leaves the list with the values the model gave it.
    at = ops.index(scale)
    assert gf.FoldFusedBatchNorm.replace_func(ops, bn2, tracker) is bn2
    assert bn2.input_ops[1].name == "bn2/folded_scale" and ops.index(bn2.input_ops[1]) == at
    assert scale not in ops and list(scale.value) == original
    for name, out in (("bn", "out"), ("bn2", "out2")):
        np.testing.assert_allclose(folded_result(names[name], X), tf_eval(graph, out, {"x": X}), rtol=1e-5, atol=1e-5)


def test_excluded_batch_norm_is_left(gf, settle, tracker, config):
    driver, ops, graph = settle(graph_of(random_params(4), 0.001), {"x": list(X.shape)}, ["out"])
    config.EXCLUDE_FUSE_BN_OPS = ["bn"]
    bn = by_name(ops)["bn"]
    snapshot = list(ops)
    assert gf.FoldFusedBatchNorm.replace_func(ops, bn, tracker) is None
    assert ops == snapshot and len(bn.input_ops) == 5


def test_folded_batch_norm_compiles(gf, compile_with_folds):
    driver = compile_with_folds(graph_of(random_params(5), 0.001), {"x": list(X.shape)}, ["out"],
                                [gf.FoldFusedBatchNorm])
    bn = by_name(driver._ops)["bn"]
    assert len(bn.input_ops) == 3 and len(bn.cmd) > 0
    assert "mean" not in by_name(driver._ops) and "variance" not in by_name(driver._ops)
