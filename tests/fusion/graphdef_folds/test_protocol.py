"""The fold protocol of graphdef_folds: the base class, the patterns, the fold list."""
import pytest


def test_fold_base_refuses(gf):
    with pytest.raises(NotImplementedError, match="replace_func not implemented"):
        gf.FoldBase.replace_func([], None, None)


@pytest.mark.parametrize("cls, pattern", [
    ("FoldConv2DBiasAdd", {"BiasAdd": [{"Conv2D": ["*", "*"]}, "*"]}),
    ("FoldConv2DBiasAddRelu", {"Relu": [{"BiasAdd": [{"Conv2D": ["*", "*"]}, "*"]}]}),
    ("FoldDepthwiseConv2dBiasAdd", {"BiasAdd": [{"DepthwiseConv2dNative": ["*", "*"]}, "*"]}),
    ("FoldDepthwiseConv2dBiasAddRelu", {"Relu": [{"BiasAdd": [{"DepthwiseConv2dNative": ["*", "*"]}, "*"]}]}),
    ("FoldFusedBatchNorm", {"FusedBatchNorm": ["*", "*", "*", "*", "*"]}),
    ("FoldFusedSubSelu",
     {"Mul": [{"Sub": [{"ExpTemp": [{"Mul": [{"Relu": [{"Mul": ["*", "*"]}]}, "*"]}]}, "*"]}, "*"]}),
])
def test_patterns(gf, cls, pattern):
    assert getattr(gf, cls).pattern == pattern
    assert issubclass(getattr(gf, cls), gf.FoldBase)


LIST = ["FoldConv2DBiasAddRelu", "FoldDepthwiseConv2dBiasAddRelu", "FoldConv2DBiasAdd",
        "FoldDepthwiseConv2dBiasAdd", "FoldFusedSubSelu"]


@pytest.mark.parametrize("fuse_bn, expected", [(False, LIST), (True, LIST)])
def test_fold_list_is_the_same_whatever_fuse_bn_was_at_import(python, fuse_bn, expected):
    # Under FUSE_BN the loader folds batch norms in the GraphDef; a list fixed by the
    # setting at the first import would fold them in every later compile of the process.
    r = python("from npu_compiler.v120.config import Config\n"
               f"Config.FUSE_BN = {fuse_bn}\n"
               "import npu_compiler.v120.graphdef_folds as f\n"
               "print([c.__name__ for c in f.fold_class_list])")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == str(expected)
