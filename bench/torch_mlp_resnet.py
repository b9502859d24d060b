"""Compile time of the traced MLP and ResNet-like network (the models that
tests/cli/test_torch_mlp_resnet.py compiles), by stage and by operator, beside their trace.

Timed, in one run (best of the repeats, torch on one thread):
  * torch: tracing the model (torch.jit.trace), and its forward pass;
  * the whole compile through the PyTorch driver (process_ops), with the driver's own
    seconds per stage (`stage_seconds`);
  * every Linear and batch norm of the model alone, as the driver runs its hooks: gen_shape,
    prepare_content, update_weights (the weight laid out through the lowering),
    acquire_tmp_size and write_op_cmd on a model input of the layer's shape with its
    constants placed, beside torch's own layer on a tensor of that size.

Run: python bench/torch_mlp_resnet.py [repeats] [side]

Closing note (one run on the shared 15-core machine, best of 3): the MLP compiles in about
10 ms against a 36 ms trace, the ResNet-like network at 224 x 224 in about 51 ms against a
174 ms trace (0.3 x the trace for both); loading and shape inference (torch's own
evaluation of every node's record) take most of it. One Linear's or batch norm's hooks take
0.12-0.26 ms, 3-17 x torch's own layer on one tensor: that layer is microseconds of
arithmetic, the hooks build the operator, lay its weight out and write its words.
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tests.cli.test_torch_mlp_resnet import Mlp, ResNetLike, randomised  # noqa: E402  the models the test compiles
from torch_compile_timing import REPEATS, best_of, print_compile, time_compile  # noqa: E402

nn = torch.nn
SIDE = int(sys.argv[2]) if len(sys.argv) > 2 else 224


def operator_types(driver):
    """{operator type: count} of the compiled list."""
    types = {}
    for op in driver._ops:
        types[op.op_type] = types.get(op.op_type, 0) + 1
    return types


def layers(model, x):
    """Every Linear and BatchNorm2d of the model with the input it reads, in running order."""
    seen = []
    hooks = [m.register_forward_hook(lambda module, args, _: seen.append((module, args[0])))
             for m in model.modules() if isinstance(m, (nn.Linear, nn.BatchNorm2d))]
    with torch.no_grad():
        model(x)
    for h in hooks:
        h.remove()
    return seen


def const(tl, tracker, name, value):
    c = tl.Const(name, [], {"value": np.asarray(value, np.float32)}, tracker)
    c.gen_shape()
    c.prepare_content()
    c.io_type, c.data_addr = "const", 0
    return c


def hooks_time(tl, tracker, m, x):
    """The driver's hooks of one layer, as it builds and places it."""
    def run():
        if isinstance(m, nn.Linear):
            data = tl.Placeholder("x", [], {"transpose_dim": None}, tracker)
            data.gen_shape(list(x.shape))
            inputs = [data, const(tl, tracker, "w", m.weight.detach().numpy())]
            if m.bias is not None:
                inputs.append(const(tl, tracker, "b", m.bias.detach().numpy()))
            op = tl.Linear("op", [i.name for i in inputs], {}, tracker, has_biasadd=m.bias is not None)
        else:
            data = tl.Placeholder("x", [], {"transpose_dim": [0, 3, 1, 2]}, tracker)
            data.gen_shape(list(x.permute(0, 2, 3, 1).shape))
            scale = (m.weight / torch.sqrt(m.running_var + m.eps)).detach()
            inputs = [data, const(tl, tracker, "g", scale), const(tl, tracker, "b", (m.bias - m.running_mean * scale).detach())]
            op = tl.FusedBatchNorm("op", ["x", "g", "b"], {"eps": m.eps}, tracker)
        data.io_type, data.data_addr = "in", 0
        op.input_ops = inputs
        op.gen_shape()
        op.prepare_content()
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
    print("repeats: %d, torch threads: %d" % (REPEATS, torch.get_num_threads()))
    tracker = ReferenceTracker()
    torch.manual_seed(0)
    for name, model, x in (("MLP", randomised(Mlp()), torch.randn(1, 32)),
                           ("ResNet-like %d x %d" % (SIDE, SIDE), randomised(ResNetLike()), torch.randn(1, 3, SIDE, SIDE))):
        times = time_compile(model, {"x": x}, after=operator_types)
        print("\n== %s: %s" % (name, ", ".join("%d %s" % (n, t) for t, n in sorted(times.after.items()))))
        print_compile(times)
        print("%-14s %-16s %10s %10s %8s %9s" % ("operator", "input", "hooks ms", "torch ms", "ratio", "commands"))
        for m, inp in layers(model, x):
            with torch.no_grad():
                ref = best_of(lambda: m(inp))
            hooks, commands = hooks_time(tl, tracker, m, inp)
            print("%-14s %-16s %10.3f %10.3f %8.1f %9d" % (type(m).__name__, "x".join(map(str, inp.shape)), hooks * 1e3,
                                                           ref * 1e3, hooks / ref, commands))


if __name__ == "__main__":
    np.seterr(all="ignore")
    main()
    print("\nnote: the compile against the trace is the figure to hold; an operator's hooks against torch's layer "
          "compare building, laying out and writing one operator with microseconds of arithmetic.")
