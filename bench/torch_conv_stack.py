"""Compile time of the traced convolutional encoder-decoder (the model that
tests/cli/test_torch_conv_stack.py compiles) at 224 x 224, by stage and by operator.

Timed, in one run (best of the repeats, torch on one thread):
  * torch: tracing the model (torch.jit.trace), and its forward pass;
  * the whole compile through the PyTorch driver (process_ops), with the driver's own
    seconds per stage (`stage_seconds`);
  * every convolution of the model alone: its hooks on a model input of the layer's
    channels-last shape with its weight constant, placed in memory: gen_shape,
    update_weights (the weight laid out through the lowering), acquire_tmp_size and
    write_op_cmd, beside torch's own convolution of that layer on a tensor of that size
    (the reference scale of the figure).

Run: python bench/torch_conv_stack.py [repeats] [side]
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tests.cli.test_torch_conv_stack import ConvStack  # noqa: E402  the model the end-to-end test compiles
from torch_compile_timing import REPEATS, best_of, print_compile, time_compile  # noqa: E402

nn = torch.nn
SIDE = int(sys.argv[2]) if len(sys.argv) > 2 else 224


def examples():
    torch.manual_seed(0)
    return torch.randn(1, 3, SIDE, SIDE), torch.randn(1, 3, SIDE * 4)


def layers(model, x, t):
    """Every convolution of the model with the input it reads, in running order."""
    seen = []

    def record(module, args, _):
        seen.append((module, args[0]))
    hooks = [m.register_forward_hook(record) for m in model.modules()
             if isinstance(m, (nn.Conv1d, nn.Conv2d, nn.ConvTranspose2d))]
    with torch.no_grad():
        model(x, t)
    for h in hooks:
        h.remove()
    return seen


def form_of(m):
    if isinstance(m, nn.ConvTranspose2d):
        return "TransposedConv2d"
    return ("Depthwise" if m.groups > 1 else "") + type(m).__name__


def hooks_time(tl, tracker, m, x):
    one_d = x.dim() == 3
    form = form_of(m)
    shape = list(x.permute(0, 2, 1).shape) if one_d else list(x.permute(0, 2, 3, 1).shape)
    weight = m.weight.detach().numpy()
    bias = m.bias.detach().numpy()
    attrs = {"stride": list(m.stride), "padding": list(m.padding), "dilation": list(m.dilation),
             "transposed": form == "TransposedConv2d", "output_padding": list(m.output_padding), "groups": m.groups}

    def run():
        data = tl.Placeholder("x", [], {"transpose_dim": [0, 2, 1] if one_d else [0, 3, 1, 2]}, tracker)
        data.data_format = "NS"
        data.gen_shape(shape)
        data.io_type, data.data_addr = "in", 0
        consts = []
        for name, value in (("w", weight), ("b", bias)):
            c = tl.Const(name, [], {"value": value}, tracker)
            c.gen_shape()
            c.prepare_content()
            c.io_type, c.data_addr = "const", 0
            consts.append(c)
        op = getattr(tl, form)("op", ["x", "w", "b"], dict(attrs), tracker, has_biasadd=True)
        op.input_ops = [data] + consts
        op.data_format = "NS"
        op.gen_shape()
        op.update_weights()
        op.acquire_tmp_size()
        op.io_type, op.data_addr, op.cmd_addr, op.tmp_addr = "", 0, 0, 1 << 24
        op.write_op_cmd()
        return op
    return best_of(run), len(run().cmd_type)


def main():
    import npu_compiler.v150.torch_layers as tl
    from npu_compiler.d180.config import Config
    from npu_compiler.v120.reference_tracker import ReferenceTracker
    Config.FLOAT_SIZE = 2
    print("repeats: %d, torch threads: %d, image %d x %d, signal %d" % (REPEATS, torch.get_num_threads(), SIDE, SIDE,
                                                                         SIDE * 4))
    x, t = examples()
    print()
    print_compile(time_compile(ConvStack().eval(), {"x": x, "t": t}))

    tracker = ReferenceTracker()
    model = ConvStack().eval()
    x, t = examples()
    print("\n%-18s %-18s %10s %10s %8s %9s" % ("operator", "input (NHWC/NLC)", "hooks ms", "torch ms", "ratio",
                                               "commands"))
    total_hooks = total_torch = 0.0
    for m, inp in layers(model, x, t):
        with torch.no_grad():
            ref = best_of(lambda: m(inp))
        hooks, commands = hooks_time(tl, tracker, m, inp)
        total_hooks += hooks
        total_torch += ref
        shape = list(inp.permute(0, 2, 1).shape) if inp.dim() == 3 else list(inp.permute(0, 2, 3, 1).shape)
        print("%-18s %-18s %10.3f %10.3f %8.2f %9d" % (form_of(m), "x".join(map(str, shape)), hooks * 1e3, ref * 1e3,
                                                       hooks / ref, commands))
    print("%-18s %-18s %10.3f %10.3f %8.2f" % ("all convolutions", "", total_hooks * 1e3, total_torch * 1e3,
                                               total_hooks / total_torch))


if __name__ == "__main__":
    np.seterr(all="ignore")
    main()
