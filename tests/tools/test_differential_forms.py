"""Models found wrong by hand, each tied to a case of the differential check that draws its
form (tools/differential_forms.py): the case of the family's run (seed, plan size, case)
is drawn again, must hold the form, and must compile on this tree to an image equal to the
framework's or be refused in one "[ERROR] " line. Each case was found wrong (or a bug, or
refused where it is now equal) on the build the models were found on, so the check draws
the fault it missed.

Every row runs with NPU_DIFFERENTIAL_TIES=all; by default one row per folder of models."""
import os
import sys

import pytest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, os.path.abspath(TOOLS))
import differential_forms  # noqa: E402

# (the model found by hand, the form it holds, the run's seed, its plan size, the case, in the
# default run)
TIES = [
    # first generation (d100): the fits family, under NPU_UNIT x NRE x ACT_FUNC_USE_NPU
    ("d100/sqrt_npu32", "d100-sqrt-fit", 1, 40, 11, False),
    ("d100/norm_npu32", "d100-sqrt-fit", 1, 40, 11, False),  # (the norm's Sqrt under NPU32 is the fault)
    ("d100/exp_mpw_positive", "d100-exp-fit", 1, 40, 1, False),
    ("d100/log_npu_edges", "d100-log-fit", 1, 40, 0, True),
    ("d100/relu_inf", "d100-relu-of-overflow", 1, 40, 15, False),  # (relu6 of +inf was NaN)
    ("d100/relu-of-overflow", "d100-relu-of-overflow", 1, 40, 6, False),  # (relu of -inf was NaN)
    ("d100/swish_tail", "d100-swish-fit", 1, 40, 38, False),  # (the sigmoid's tail held at 3.5e-5, times x)
    # first generation (d100): an input listed in FP32_IN_OPS, which the C form declares float
    # and the image read as fp16 (the emulator writes it as the struct declares it)
    ("d100/relu_affine", "d100-fp32-input", 1, 40, 10, False),
    # TensorFlow on v120 and d180: a bias computed at run time, or given as a second input
    ("tf-constants/18-conv-biasadd-bias-computed-at-run-time", "tf-conv-bias-at-run-time", 2, 30, 10, False),
    ("tf-constants/19-depthwise-biasadd-bias-computed-at-run-time", "tf-depthwise-bias-at-run-time", 1, 30, 13,
     False),
    ("tf-constants/20-d180-matmul-biasadd-bias-computed-at-run-time", "tf-matmul-bias-at-run-time", 1, 30, 10,
     False),
    ("tf-constants/21-d180-conv-biasadd-bias-second-input", "tf-conv-bias-second-input", 2, 30, 4, False),
    # TensorFlow on v120 and d180: a constant itself read by a bias, a batch norm or a copy beside
    # being a graph output or a copy's operand (the sharing family)
    ("tf-constants/1-bias-conv-biasadd-also-output", "tf-bias-conv-also-output", 52, 500, 242, False),
    ("tf-constants/2-bias-depthwise-biasadd-also-output", "tf-bias-depthwise-also-output", 35, 500, 451, False),
    ("tf-constants/3-d180-bias-matmul-biasadd-also-output", "tf-bias-matmul-also-output", 63, 500, 77, False),
    ("tf-constants/5-d180-fbn-scale-also-output", "tf-batchnorm-scale-also-output", 5, 500, 166, False),
    ("tf-constants/15-d180-fbn-mean-also-output-refused", "tf-batchnorm-mean-also-output", 70, 500, 261, False),
    ("tf-constants/16-bias-conv-biasadd-and-concat", "tf-bias-conv-and-concat", 5, 500, 452, False),
    # TensorFlow on v120 and d180: a convolution named as an output before its BiasAdd
    ("tf-constants/22-conv-before-its-biasadd-named-as-output-refused", "tf-conv-output-before-bias", 1, 60, 56,
     True),
    ("tf-constants/23-depthwise-before-its-biasadd-named-as-output-refused", "tf-depthwise-output-before-bias", 2,
     60, 11, False),
    # TensorFlow: integer element types (the attributes family)
    ("tf-attributes/7-int32-div", "tf-int32-div", 1, 600, 217, True),
    ("tf-attributes/8-int32-mean", "tf-int32-mean", 1, 600, 12, False),
    ("tf-attributes/9-int64-div", "tf-int64-div", 1, 600, 32, False),
    ("tf-attributes/10-int32-mul-past-fp16", "tf-int32-mul-past-fp16", 1, 600, 84, False),
    # TensorFlow: a MaxPool window across the channels (the attributes family)
    ("tf-attributes/11-maxpool-depth-window", "tf-maxpool-depth-window", 1, 600, 63, False),
    # PyTorch: one parameter read by two kinds (the sharing family)
    ("torch-constants/cat_and_conv_weight", "torch-conv-weight-and-cat", 1, 400, 177, True),
    ("torch-constants/cat_conv_bias", "torch-conv-bias-and-cat", 6, 400, 292, False),
    ("torch-constants/conv_weight_slice_mul", "torch-conv-weight-view-product", 4, 400, 156, False),
    ("torch-constants/conv_weight_select_add", "torch-conv-weight-view-operand", 3, 400, 173, False),
    ("torch-constants/fc_weight_slice_operand_compress", "torch-linear-weight-view-operand", 9, 400, 313, False),
    ("torch-constants/cat_gru_weight", "torch-gru-weight-and-cat", 3, 400, 129, False),
    ("torch-constants/cat_fc_weight_compress", "torch-linear-weight-and-cat", 1, 400, 28, False),
    ("torch-constants/cat_prelu_weight", "torch-prelu-weight-and-cat", 1, 400, 13, False),
    ("torch-constants/cat_convT_weight", "torch-transposed-conv-weight-and-cat", 14, 800, 690, False),
]

ALL = os.environ.get("NPU_DIFFERENTIAL_TIES") == "all"


@pytest.mark.parametrize("model, form, seed, cases, case, default", TIES, ids=[t[0] for t in TIES])
def test_a_model_found_by_hand_is_drawn_by_a_family_and_is_equal_or_refused(model, form, seed, cases, case,
                                                                            default, tmp_path, monkeypatch):
    if not (default or ALL):
        pytest.skip("one row per folder by default; NPU_DIFFERENTIAL_TIES=all runs every row")
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    monkeypatch.setenv("TF_CPP_MIN_LOG_LEVEL", "3")
    path, family, target, _, _ = differential_forms.FORMS[form]
    verdict, text, held = differential_forms.run_case(path, family, target, seed, cases, case, held=form)
    assert held, "the run's case no longer draws the form: find another (tools/differential_forms.py)\n" + text[-3000:]
    assert verdict in ("equal", "refused"), text[-4000:]


def test_every_form_of_the_table_names_a_family_and_target_the_check_has():
    import differential
    for name, (path, family, target, test, what) in differential_forms.FORMS.items():
        assert family in differential.FAMILIES[path], name
        assert (target is None) == (path == "torch") and (target is None or target in differential.TARGETS), name
        assert callable(test) and what, name


@pytest.mark.parametrize("before, now, tied", [
    ("wrong", "equal", True), ("bug", "refused", True), ("refused", "equal", True), ("crashed", "equal", True),
    ("refused", "refused", False), ("equal", "equal", False), ("wrong", "wrong", False), ("wrong", "bug", False),
])
def test_a_case_ties_a_fault_the_earlier_build_had_and_this_one_mends(before, now, tied):
    assert differential_forms.tied(before, now) == tied
