"""The SELU negative-branch fold on split SELU graphs: x -> Mul(-1) -> Relu -> Mul(-1) ->
ExpTemp -> Sub(1) -> Mul(-scale*alpha), subtracted from the positive branch."""
import numpy as np
import pytest

NEG_SCALE_ALPHA = np.float64(np.float32(-1.0507009873554805 * 1.6732632423543772))
X = np.array([[-3.0, -0.5, 0.0], [0.25, 2.0, -1.5]], np.float32)


def by_name(ops):
    return {op.name: op for op in ops}


def split_selu(constant_input=True, scale_alpha=NEG_SCALE_ALPHA, negation=-1.0):
    """The split graph, named by step; "out" is the SELU. Returns build(tf)."""
    def build(tf):
        x = tf.constant(X, name="x") if constant_input else tf.placeholder(tf.float32, X.shape, name="x")
        positive = tf.multiply(tf.nn.relu(x, name="pos_relu"), tf.constant(1.0507009873554805, name="lambda"),
                               name="pos")
        neg = tf.multiply(x, tf.constant(negation, name="neg_one"), name="negate")
        r = tf.nn.relu(neg, name="relu")
        back = tf.multiply(r, tf.constant(negation, name="neg_one_back"), name="negate_back")
        e = tf.exp(back, name="exp")
        sub = tf.subtract(e, tf.constant(1.0, name="one"), name="sub_one")
        branch = tf.multiply(sub, tf.constant(scale_alpha, tf.float32, name="scale_alpha"), name="branch")
        tf.subtract(positive, branch, name="out")
    return build


@pytest.fixture
def settle_split(settle_nodes, tf):
    """Settles the split graph with its Exp node renamed ExpTemp, as the SELU split writes it."""
    def run(build, inputs):
        graph = tf.Graph()
        with graph.as_default():
            build(tf)
        nodes = list(graph.as_graph_def().node)
        for n in nodes:
            if n.op == "Exp":
                n.op = "ExpTemp"
        return settle_nodes(nodes, inputs, ["out"]), graph
    return run


def test_fold_keeps_the_selu_result(gf, settle_split, tracker, tf_eval, tf, config):
    config.QUANT_INFO = False
    ops, graph = settle_split(split_selu(), {})
    names = by_name(ops)
    fused = gf.FoldFusedSubSelu.replace_func(ops, names["branch"], tracker)
    assert fused.type == "SeluNeg" and fused.name == "branch" and fused.inner_ops == []
    np.testing.assert_allclose(np.asarray(list(fused.value)).reshape(X.shape), tf_eval(graph, "branch"),
                               rtol=1e-6, atol=1e-6)
    selu = np.asarray(list(names["pos"].value)).reshape(X.shape) - np.asarray(list(fused.value)).reshape(X.shape)
    np.testing.assert_allclose(selu, tf_eval(graph, "out"), rtol=1e-6, atol=1e-6)
    with tf.Graph().as_default(), tf.Session() as sess:
        np.testing.assert_allclose(selu, sess.run(tf.nn.selu(X)), rtol=1e-6, atol=1e-6)


def test_fold_rewires_and_replaces_the_chain(gf, settle_split, tracker, config):
    config.QUANT_INFO = False
    ops, graph = settle_split(split_selu(constant_input=False), {"x": list(X.shape)})
    names = by_name(ops)
    x, root, out = names["x"], names["branch"], names["out"]
    at = ops.index(root)
    before = len(ops)
    fused = gf.FoldFusedSubSelu.replace_func(ops, root, tracker)
    move = fused.input_ops[1]
    assert list(fused.input_ops) == [x, move] and move.name == "x_move_constant"
    assert move.shape == list(X.shape) and set(move.value) == {0.0} and move.output_ops == [fused]
    # The constant and the fused operator stand where the root stood; the six chain
    # operators and their four constants are gone; the positive branch is untouched.
    removed = ["branch", "scale_alpha", "sub_one", "one", "exp", "negate_back", "neg_one_back", "relu", "negate",
               "neg_one"]
    assert len(ops) == before - len(removed) + 2
    assert not set(removed[1:]) & set(by_name(ops)) and root not in ops
    assert ops.index(move) + 1 == ops.index(fused) and ops.index(fused) > ops.index(x)
    assert fused in x.output_ops and names["pos_relu"] in x.output_ops and names["negate"] not in x.output_ops
    assert out.input_ops == [names["pos"], fused] and fused.output_ops == [out]
    assert fused.shape == list(X.shape)


@pytest.mark.parametrize("q, move", [(0, 1.984375), (13, 1.984375), (14, 0.9921875), (15, 0.9921875)])
def test_move_constant_follows_q(gf, settle_split, tracker, config, q, move):
    config.QUANT_INFO = True
    ops, graph = settle_split(split_selu(constant_input=False), {"x": list(X.shape)})
    names = by_name(ops)
    names["x"].Q = q
    fused = gf.FoldFusedSubSelu.replace_func(ops, names["branch"], tracker)
    assert set(fused.input_ops[1].value) == {move}


@pytest.mark.parametrize("q", [-1, 16])
def test_q_out_of_range_is_refused_before_anything_changes(gf, settle_split, tracker, config, q):
    config.QUANT_INFO = True
    ops, graph = settle_split(split_selu(constant_input=False), {"x": list(X.shape)})
    names = by_name(ops)
    names["x"].Q = q
    snapshot = list(ops)
    with pytest.raises(AssertionError, match=rf"^\[BUG\] The Q value of Selu input is error! Q = {q}$"):
        gf.FoldFusedSubSelu.replace_func(ops, names["branch"], tracker)
    assert ops == snapshot and names["out"].input_ops[1] is names["branch"]


@pytest.mark.parametrize("scale_alpha, negation", [
    (np.nextafter(np.float32(NEG_SCALE_ALPHA), np.float32(0)), -1.0),  # one step off -scale*alpha
    (NEG_SCALE_ALPHA, 1.0),          # negations by +1 are no negations
])
def test_other_constants_are_not_folded(gf, settle_split, tracker, config, scale_alpha, negation):
    config.QUANT_INFO = False
    ops, graph = settle_split(split_selu(constant_input=False, scale_alpha=scale_alpha, negation=negation),
                              {"x": list(X.shape)})
    names = by_name(ops)
    snapshot = list(ops)
    assert gf.FoldFusedSubSelu.replace_func(ops, names["branch"], tracker) is None
    assert ops == snapshot


def placeholder_selu(tf):
    tf.nn.selu(tf.placeholder(tf.float32, X.shape, name="x"), name="y")


def test_a_split_selu_compiles_with_its_negative_branch_folded(gf, compile_with_folds, config):
    config.QUANT_INFO = False
    driver = compile_with_folds(placeholder_selu, {"x": list(X.shape)}, ["y"], gf.fold_class_list)
    types = [op.type for op in driver._ops]
    assert "SeluNeg" in types and "ExpTemp" not in types


def test_an_unfused_split_selu_is_refused_naming_its_exponential(compile_with_folds, config):
    """Without the fold the exponential reaches the command writer alone, and the
    generator has no mode for it: the compile stops naming that operator."""
    config.QUANT_INFO = False
    with pytest.raises(AssertionError, match=r"^\[ERROR\] y/exp ExpTemp has no command of its own: "):
        compile_with_folds(placeholder_selu, {"x": list(X.shape)}, ["y"], [])
