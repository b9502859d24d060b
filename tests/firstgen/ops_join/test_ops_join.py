"""The merged-operator module on the host: its classes under `ops`' classes, the patterns'
class attributes and the protocol's class-level entries, `init` of the moments operator
with its two output operators, and PReLU's fit as the host receives it."""
import ctypes

import pytest

from npu_compiler.d100 import ops
from npu_compiler.d100 import ops_join as join


def named(*names):
    # operators that only carry a name (the patterns read names alone)
    return [ops.OpsLoopWait(n, {}) for n in names]


@pytest.mark.parametrize("cls, base, type_, type_id, inputs", [
    (join.OpsMoments, ops.OpsBase, "Moments", 8002, 3),
    (join.OpsMomentsMean, ops.OpsBase, "MomentsMean", 8003, 1),
    (join.OpsMomentsVariance, ops.OpsBase, "MomentsVariance", 8004, 1),
    (join.OpsPrelu, ops.OpsBase, "Prelu", 8008, 1),
    (join.OpsDilatedConv2D, ops.OpsConv2DBase, "DilatedConv2D", 8009, 2),
])
def test_the_classes_derive_from_ops_and_count_on_its_counter(cls, base, type_, type_id, inputs):
    assert cls.__bases__ == (base,)
    before = ops.OpsBase.UID
    op = cls("m", {})
    assert (op.type, op._type_id, op.input_num, op.device) == (type_, type_id, inputs, "npu")
    assert op.uid == before and ops.OpsBase.UID == before + 1
    # the next operator of `ops` takes the next number
    assert ops.OpsLoopWait("after", {}).uid == before + 1


def test_the_patterns_begin_and_gather_by_name():
    assert join.OpsMoments.match_begin_op(named("net/moments_12/sufficient_statistics/Sub_1")[0]) == "net/moments_12/"
    assert join.OpsMoments.match_begin_op(named("net/Moments/sufficient_statistics/Sub")[0]) == ""
    assert join.OpsPrelu.match_begin_op(named("prelu_1/Neg")[0]) == ""
    assert join.OpsPrelu._match_op(join.OpsPrelu.BEGIN_PATTERN_STR, "PReLU3/neg") == "PReLU3"
    assert join.OpsDilatedConv2D.match_begin_op(named("a/b/SpaceToBatchND/block_shape_x")[0]) == "a/b/"
    assert join.OpsDilatedConv2D.match_begin_op(named("SpaceToBatchND/block_shape")[0]) == ""
    members = named(*["s/moments/" + n for n in reversed(join.OpsMoments.MOMENTS_MERGED_NAMES)])
    got = join.OpsMoments.get_material_ops("s/moments/", members)
    assert [op.name for op in got] == ["s/moments/" + n for n in join.OpsMoments.MOMENTS_MERGED_NAMES]
    assert join.OpsMoments.get_material_ops("s/moments/", members[1:]) == []
    assert join.OpsDilatedConv2D.get_material_ops("d/", named("d/SpaceToBatchND/block_shape")) == ([], [])


def test_moments_init_makes_its_output_operators_after_the_variance_member():
    prefix = "m/moments/"
    members = [ops.OpsLoopWait(prefix + n, {}) for n in join.OpsMoments.MOMENTS_MERGED_NAMES]
    data, mean_in = named("x", "mu")
    reader = ops.OpsLoopWait("reader", {})
    sub, mean, var = members[0], members[13], members[14]
    sub.input_ops = [data, mean_in]
    mean._shape, var._shape = [8], [8]
    mean.output_ops = [reader]
    reader.input_ops = [mean, var]
    var.output_ops = [reader]
    ops.OpsBase.OPS_SEQUENCE = [data, mean_in] + members + [reader]
    merged = join.OpsMoments("m/moments/Moments", {})
    merged.init(members)
    mean_out, var_out = merged.zt_expand_ops()
    assert (mean_out.name, var_out.name) == ("m/moments/Moments_mean", "m/moments/Moments_variance")
    order = list(ops.OpsBase.OPS_SEQUENCE)
    assert order[order.index(var) + 1:order.index(var) + 4] == [merged, mean_out, var_out]
    assert list(merged.input_ops) == [data, mean_in, members[3]]
    assert list(merged.output_ops) == [mean_out, var_out]
    assert list(reader.input_ops) == [mean_out, var_out]
    assert (mean_out.shape, mean_out.size) == ([8], 8 * 2)
    assert not merged.need_expand and merged._expand_mean_op is mean_out


def test_prelu_fit_as_the_host_receives_it():
    span, p_value, rank = join.OpsPrelu("p", {})._gen_maclaurin_para(0.25)
    assert list(p_value) == [0.0, 0.25] + [0.0] * 10 + [0.0, 1.0] + [0.0] * 10 + [0.0, 1.0] + [0.0] * 10
    assert rank == 12 and len(span) == 4
    assert isinstance(p_value, ctypes.Array) and p_value._type_ is ctypes.c_float
