"""The depthwise blocking: unit sizing, the units' commands against the command generator's
own entry, and the tiles' results against a whole depthwise convolution."""

import numpy as np
import pytest

import npu_compiler.d180.instr_gen as ig
import npu_compiler.v120.dwconv_tiler as dt
from npu_compiler.v120.memory_planner import get_addr_type, get_relative_addr

HWCM = "HWCM"


def test_module_names():
    assert dt.instr_gen is ig
    assert dt.S16_SIZE == 2
    assert dt.align_4B(5) == 8


def test_the_element_size_and_alignment_are_numeric_supports():
    import npu_compiler.d180.numeric_support as ns
    assert dt.S16_SIZE == ns.S16_SIZE
    values = [0, 1, 3, 4, 5, 8, 1313, -1, -4, -5, 2 ** 62]
    assert [dt.align_4B(v) for v in values] == [ns.align_4B(v) for v in values] == [-(-v // 4) * 4 for v in values]
    for bad in (2 ** 63 - 1, "4"):
        with pytest.raises((OverflowError, TypeError)) as ours:
            dt.align_4B(bad)
        with pytest.raises(ours.type, match="^%s$" % __import__("re").escape(str(ours.value))):
            ns.align_4B(bad)
    assert dt.get_relative_addr("CACHE", 4) == 0x50000004
    assert dt.get_addr_type("in") == "DATA_IN"


@pytest.mark.parametrize("args, expected", [
    (([1, 8, 8, 4], [3, 3, 4, 1], [1, 8, 8, 4], HWCM, [1, 1, 1, 1], 4096),
     (1312, {"out_h": 8, "out_w": 8, "in_h": 10, "in_w": 10})),
    (([1, 112, 112, 32], [3, 3, 32, 1], [1, 112, 112, 32], HWCM, [1, 1, 1, 1], 65536),
     (57984, {"out_h": 3, "out_w": 112, "in_h": 5, "in_w": 114})),
    (([1, 112, 112, 32], [3, 3, 32, 1], [1, 112, 112, 32], HWCM, [1, 1, 1, 1], 8192),
     (8064, {"out_h": 1, "out_w": 30, "in_h": 3, "in_w": 32})),
    (([1, 16, 16, 8], [16, 1, 3, 3], [1, 16, 16, 16], "CMHW", [1, 1, 1, 1], 2048),
     (1376, {"out_h": 1, "out_w": 16, "in_h": 3, "in_w": 18})),
    (([1, 8, 8, 1], [3, 3, 1, 1], [1, 8, 8, 1], HWCM, [1, 1, 1, 1], 23),
     (0, {"out_h": 0, "out_w": 0, "in_h": 0, "in_w": 0})),
])
def test_unit_sizing(args, expected):
    got = dt.dsconv_get_unit_in_out_hw(*args)
    assert got == expected
    assert list(got[1]) == ["out_h", "out_w", "in_h", "in_w"]


LAYER = {
    "cmd_addr": 0x400, "data_addr": 0x30000000, "weight_addr": 0x60000100, "out_addr": 0x10000000,
    "bias_value": [0.5] * 8, "bias_scale": 1.0, "weight_shape": [3, 3, 4, 2], "data_shape": [1, 4, 8, 8],
    "out_shape": [1, 8, 8, 8], "stride_height": 1, "stride_width": 1, "padding_top": 1, "padding_bottom": 1,
    "padding_left": 1, "padding_right": 1,
}


def conv_info(**layer):
    attrs = dict(LAYER, **layer)
    return {"cmd_op": "DepthwiseConv2d", "cmd_attrs": attrs, "in_addr_type": "in", "in_addr": 0x40,
            "out_addr_type": "out", "out_addr": 0x80, "cache_addr": 0x20}


def generator_unit(in_shape, out_shape, channel, multi, unit, cache_in, cache_out, info, cmd_addr):
    """The three requests of one unit under the generator's own keys, asked of gen_op_cmd."""
    layer = info["cmd_attrs"]
    out_channel = channel * multi
    in_offset = (unit["copy_in_h_index"] * in_shape[2] + unit["copy_in_w_index"]) * channel * 2
    out_offset = (unit["copy_out_h_index"] * out_shape[2] + unit["copy_out_w_index"]) * out_channel * 2
    data_format = layer.get("data_format", "int16")
    out_format = layer.get("out_format", "int16")
    kinds, words = [], []

    def ask(op, attrs):
        nonlocal cmd_addr
        attrs["cmd_addr"] = cmd_addr
        k, w = ig.gen_op_cmd(op, attrs)
        kinds.extend(k)
        words.extend(w)
        cmd_addr += 4 * len(w)

    ask("Copy", {"shape": [unit["copy_in_h"], unit["copy_in_w"], channel],
                 "data_channel_bias_width": channel, "data_width_bias_width": in_shape[2],
                 "out_channel_bias_width": channel, "out_width_bias_width": unit["copy_in_w"],
                 "data_addr": get_relative_addr(get_addr_type(info["in_addr_type"]), info["in_addr"] + in_offset),
                 "out_addr": get_relative_addr("CACHE", cache_in),
                 "data_format": data_format, "out_format": data_format, "data_scale": 1.0, "out_scale": 1.0})
    ds = dict(layer)
    ds.update({"data_shape": [1, channel, unit["copy_in_h"], unit["copy_in_w"]],
               "out_shape": [1, out_channel, unit["copy_out_h"], unit["copy_out_w"]],
               "data_addr": get_relative_addr("CACHE", cache_in), "out_addr": get_relative_addr("CACHE", cache_out),
               "padding_top": unit["unit_p_t"], "padding_bottom": unit["unit_p_b"],
               "padding_left": unit["unit_p_l"], "padding_right": unit["unit_p_r"]})
    ask("DepthwiseConv2d", ds)
    ask("Copy", {"shape": [unit["copy_out_h"], unit["copy_out_w"], out_channel],
                 "data_channel_bias_width": out_channel, "data_width_bias_width": unit["copy_out_w"],
                 "out_channel_bias_width": out_channel, "out_width_bias_width": out_shape[2],
                 "data_addr": get_relative_addr("CACHE", cache_out),
                 "out_addr": get_relative_addr(get_addr_type(info["out_addr_type"]), info["out_addr"] + out_offset),
                 "data_format": out_format, "out_format": out_format, "data_scale": 1.0, "out_scale": 1.0})
    return kinds, words, cmd_addr


@pytest.mark.parametrize("layer", [
    {},
    {"data_format": "int8", "out_format": "int8", "weight_format": "int8", "out_scale": 2.0},
    {"weight_format": "CMHW", "weight_shape": [4, 2, 3, 3], "bias_value": None},
], ids=["completed", "int8", "layout-tag"])
def test_units_are_the_generators_requests(layer):
    in_shape, out_shape, w_shape = [1, 8, 8, 4], [1, 8, 8, 8], [3, 3, 4, 2]
    unit_io = {"out_h": 3, "out_w": 5, "in_h": 5, "in_w": 7}
    info = conv_info(**layer)
    units = dt._units(in_shape, w_shape, out_shape, HWCM, [1, 1, 1, 1], [1, 1, 1, 1], unit_io)
    assert len(units) == 6
    cache_out = 0x20 + dt.align_4B(5 * 7 * 4 * 2)

    one = dt.unit_ds_conv(in_shape, w_shape, out_shape, HWCM, units[3], 0x20, cache_out, info)
    kinds, words, _ = generator_unit(in_shape, out_shape, 4, 2, units[3], 0x20, cache_out, info, LAYER["cmd_addr"])
    assert one == (kinds, words)
    assert kinds.count("ds_conv2d") == 1

    # The whole convolution: the units chained, each behind the words before it.
    all_kinds, all_words, cmd_addr = [], [], LAYER["cmd_addr"]
    for u in units:
        k, w, cmd_addr = generator_unit(in_shape, out_shape, 4, 2, u, 0x20, cache_out, info, cmd_addr)
        all_kinds += k
        all_words += w
    assert dt.dwconv_tiler_cmd(in_shape, w_shape, out_shape, HWCM, [1, 1, 1, 1], [1, 1, 1, 1], unit_io, info) == \
        (all_kinds, all_words)


def test_units_of_the_worked_example():
    units = dt._units([1, 8, 8, 4], [3, 3, 4, 1], [1, 8, 8, 4], HWCM, [1, 1, 1, 1], [1, 1, 1, 1],
                      {"out_h": 3, "out_w": 5, "in_h": 5, "in_w": 7})
    assert [list(u.values()) for u in units] == [
        [1, 0, 1, 0, 4, 6, 3, 5, 0, 0, 0, 0], [1, 0, 0, 1, 4, 4, 3, 3, 0, 4, 0, 5],
        [0, 0, 1, 0, 5, 6, 3, 5, 2, 0, 3, 0], [0, 0, 0, 1, 5, 4, 3, 3, 2, 4, 3, 5],
        [0, 1, 1, 0, 3, 6, 2, 5, 5, 0, 6, 0], [0, 1, 0, 1, 3, 4, 2, 3, 5, 4, 6, 5]]
    assert list(units[0]) == ["unit_p_t", "unit_p_b", "unit_p_l", "unit_p_r", "copy_in_h", "copy_in_w", "copy_out_h",
                              "copy_out_w", "copy_in_h_index", "copy_in_w_index", "copy_out_h_index",
                              "copy_out_w_index"]


def depthwise(x, k, stride, pads):
    """NHWC input x [H, W, C], HWCM kernel k, explicit paddings (t, b, l, r), in numpy."""
    t, b, l, r = pads
    x = np.pad(x, ((t, b), (l, r), (0, 0)))
    kh, kw, c, m = k.shape
    oh = (x.shape[0] - kh) // stride + 1
    ow = (x.shape[1] - kw) // stride + 1
    out = np.zeros((oh, ow, c, m))
    for i in range(kh):
        for j in range(kw):
            window = x[i:i + stride * (oh - 1) + 1:stride, j:j + stride * (ow - 1) + 1:stride]
            out += window[..., None] * k[i, j]
    return out.reshape(oh, ow, c * m)


@pytest.mark.parametrize("h, w, c, m, kh, kw, stride, pads, cache", [
    (16, 16, 4, 1, 3, 3, 1, (1, 1, 1, 1), 1200),
    (15, 13, 3, 2, 3, 3, 2, (1, 1, 1, 1), 900),
    (12, 20, 2, 1, 5, 5, 1, (2, 2, 2, 2), 300),
    (12, 12, 8, 1, 3, 3, 2, (0, 1, 0, 1), 800),
])
def test_tiles_give_the_whole_convolution(h, w, c, m, kh, kw, stride, pads, cache):
    import torch
    rng = np.random.default_rng(3)
    x = rng.standard_normal((h, w, c))
    k = rng.standard_normal((kh, kw, c, m))
    # the whole result as torch computes it: a grouped convolution, output channel c * m + j
    xt = torch.nn.functional.pad(torch.from_numpy(x).permute(2, 0, 1)[None], (pads[2], pads[3], pads[0], pads[1]))
    kt = torch.from_numpy(k).permute(2, 3, 0, 1).reshape(c * m, 1, kh, kw)
    whole = torch.nn.functional.conv2d(xt, kt, stride=stride, groups=c)[0].permute(1, 2, 0).numpy()
    in_shape, out_shape = [1, h, w, c], [1, whole.shape[0], whole.shape[1], c * m]
    size, unit_io = dt.dsconv_get_unit_in_out_hw(in_shape, [kh, kw, c, m], out_shape, HWCM, [1, stride, stride, 1],
                                                 cache)
    assert 0 < size <= cache + 6
    units = dt._units(in_shape, [kh, kw, c, m], out_shape, HWCM, [1, stride, stride, 1], list(pads), unit_io)
    assert len(units) > 1
    tiled = np.full(whole.shape, np.nan)
    for u in units:
        tile = x[u["copy_in_h_index"]:u["copy_in_h_index"] + u["copy_in_h"],
                 u["copy_in_w_index"]:u["copy_in_w_index"] + u["copy_in_w"]]
        part = depthwise(tile, k, stride, (u["unit_p_t"], u["unit_p_b"], u["unit_p_l"], u["unit_p_r"]))
        assert part.shape[:2] == (u["copy_out_h"], u["copy_out_w"])
        tiled[u["copy_out_h_index"]:u["copy_out_h_index"] + u["copy_out_h"],
              u["copy_out_w_index"]:u["copy_out_w_index"] + u["copy_out_w"]] = part
    np.testing.assert_allclose(tiled, whole, rtol=1e-12, atol=1e-12)


UNIT = {"unit_p_t": 0, "unit_p_b": 0, "unit_p_l": 0, "unit_p_r": 0, "copy_in_h": 3, "copy_in_w": 3,
        "copy_out_h": 1, "copy_out_w": 1, "copy_in_h_index": 0, "copy_in_w_index": 0, "copy_out_h_index": 0,
        "copy_out_w_index": 0}
SHAPES = ([1, 8, 8, 4], [3, 3, 4, 2], [1, 8, 8, 8])


@pytest.mark.parametrize("call", [
    lambda f: dt.dsconv_get_unit_in_out_hw(SHAPES[0], SHAPES[1], SHAPES[2], f, [1, 1, 1, 1], 4096),
    lambda f: dt.unit_ds_conv(*SHAPES, f, UNIT, 0, 200, conv_info()),
    lambda f: dt.dwconv_tiler_cmd(*SHAPES, f, [1, 1, 1, 1], [1, 1, 1, 1],
                                  {"out_h": 3, "out_w": 5, "in_h": 5, "in_w": 7}, conv_info()),
], ids=["sizing", "unit", "tiler"])
@pytest.mark.parametrize("w_format", ["OIHW", "HWMC"])
def test_weight_formats_refused(call, w_format):
    with pytest.raises(AssertionError, match=r"^\[ERROR\] dsconv weight format: %s unsupport!$" % w_format):
        call(w_format)


def test_refusals():
    unit_io = {"out_h": 3, "out_w": 5, "in_h": 5, "in_w": 7}
    # a missing entry is reported before the weight format
    info = conv_info()
    del info["out_addr"]
    with pytest.raises(KeyError, match="out_addr"):
        dt.unit_ds_conv(*SHAPES, "HWMC", UNIT, 0, 200, info)
    with pytest.raises(KeyError, match="copy_out_w_index"):
        dt.unit_ds_conv(*SHAPES, HWCM, {k: v for k, v in UNIT.items() if k != "copy_out_w_index"}, 0, 200,
                        conv_info())
    info = conv_info()
    del info["cache_addr"]
    with pytest.raises(KeyError, match="cache_addr"):
        dt.dwconv_tiler_cmd(*SHAPES, HWCM, [1, 1, 1, 1], [1, 1, 1, 1], unit_io, info)
    # the sizing's answer for a cache too small computes nothing
    with pytest.raises(AssertionError, match=r"^\[ERROR\] dsconv unit of 0x0 outputs"):
        dt.dwconv_tiler_cmd(*SHAPES, HWCM, [1, 1, 1, 1], [1, 1, 1, 1],
                            {"out_h": 0, "out_w": 0, "in_h": 0, "in_w": 0}, conv_info())
    with pytest.raises(AssertionError, match=r"^\[ERROR\] dsconv units are computed by DepthwiseConv2d commands"):
        dt.unit_ds_conv(*SHAPES, HWCM, UNIT, 0, 200, dict(conv_info(), cmd_op="Conv2D"))
    with pytest.raises(AssertionError, match=r"^\[ERROR\] gen_op_cmd DepthwiseConv2d: cmd_addr -4 is negative"):
        dt.unit_ds_conv(*SHAPES, HWCM, UNIT, 0, 200, conv_info(cmd_addr=-4))
    with pytest.raises(AssertionError, match=r"^\[ERROR\] dsconv stride width must be 1 or more, not 0$"):
        dt.dsconv_get_unit_in_out_hw(SHAPES[0], SHAPES[1], SHAPES[2], HWCM, [1, 1, 0, 1], 4096)
