"""The GRU through the PyTorch driver: the converter's inputs and refusals, one SubGru per
output read, a folded GRU's views, the unrolled commands run by a small interpreter against
torch.nn.GRU, and traced GRU models compiled from npuc by both routes."""
import shutil
import subprocess
import sys
import warnings

import numpy as np
import pytest
import torch

from npu_compiler.v150.torch_layers import _UNBUILT_NODE_KINDS

FE_ADDR = 0xFFFFFFFE


def needs(*kinds):
    missing = sorted(set(kinds) & set(_UNBUILT_NODE_KINDS))
    return pytest.mark.skipif(bool(missing), reason="waits for " + ", ".join(missing))


class Gru(torch.nn.Module):
    def __init__(self, layers=2, bias=True, bidirectional=False, batch_first=False, features=8, hidden=16):
        super().__init__()
        self.gru = torch.nn.GRU(features, hidden, layers, bias=bias, bidirectional=bidirectional,
                                batch_first=batch_first)

    def forward(self, x, h):
        return self.gru(x, h)


def by_type(ops, op_type):
    return [op for op in ops if op.op_type == op_type]


def compiled(save_model, driver, module, x, h):
    torch.manual_seed(0)
    save_model(module.eval(), x, h, inputs={"x": list(x.shape), "h": list(h.shape)})
    driver.process_ops()
    (gru,) = by_type(driver._ops, "Gru")
    return gru


@pytest.mark.parametrize("layers, bias, names", [(1, True, 6), (1, False, 4), (2, True, 10)])
def test_the_gru_reads_the_sequence_the_state_and_every_weight_of_the_list(save_model, driver, layers, bias, names):
    module = Gru(layers, bias)
    gru = compiled(save_model, driver, module, torch.randn(3, 1, 8), torch.randn(layers, 1, 16))
    assert len(gru.input_names) == names
    assert gru.attrs["has_biasadd"] is bias and gru.attrs["num_layers"] == layers and gru.attrs["batch_first"] is False
    assert gru.attrs["op_torch_shape"] == [[3, 1, 16], [layers, 1, 16]]
    weights = gru.input_ops[2:]
    assert all(op.op_type == "Const" for op in weights)
    # the list's order: per layer weight_ih, weight_hh (and the two biases), as torch.nn.GRU holds them
    assert [op.shape for op in weights[:2]] == [[48, 8], [48, 16]]
    assert set(gru.attrs["output_tensor_names"]) == {"gru_%s_output" % gru.name, "gru_%s_ho_state" % gru.name}
    # one view per output read: both are model outputs, each behind its own copy
    views = by_type(driver._ops, "SubGru")
    assert [(v.name, v.attrs["sub_index"]) for v in views] == [(n, k) for k, n in
                                                               enumerate(gru.attrs["output_tensor_names"])]
    assert [v.input_ops for v in views] == [[gru], [gru]]
    assert [c.input_ops[0] for c in driver._output_ops] == views
    assert views[1].ref_addr_offset == 3 * 16 * 2 and views[0].ref_addr_offset == 0
    assert gru.tmp_size == 7 * 16 * 2
    assert set(gru._weights_compress_info) == {"weight_%s_l%d" % (w, k) for k in range(layers) for w in ("ih", "hh")}


class SequenceOnly(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.gru = torch.nn.GRU(8, 16, 1)

    def forward(self, x, h):
        return torch.relu(self.gru(x, h)[0])


def test_only_the_outputs_read_get_a_view(save_model, driver):
    gru = compiled(save_model, driver, SequenceOnly(), torch.randn(4, 1, 8), torch.randn(1, 1, 16))
    (view,) = by_type(driver._ops, "SubGru")
    assert view.attrs["sub_index"] == 0 and view.shape == [4, 1, 16]
    (relu,) = by_type(driver._ops, "Relu")
    assert relu.input_ops == [view] and view.input_ops == [gru]


@pytest.mark.parametrize("module, x, h, message", [
    (Gru(1, bidirectional=True), torch.randn(3, 2, 8), torch.randn(2, 2, 16),
     "NPU Compiler GRU operator currently only supports input batch_size == 1!$"),
    (Gru(1, bidirectional=True), torch.randn(3, 1, 8), torch.randn(2, 1, 16),
     r"NPU Compiler does not support bidirectional GRU!: its argument bidirectional is True \(GRU \S+\), where the "
     r"NPU computes one direction \(bidirectional False\) alone$"),
    (Gru(1, batch_first=True), torch.randn(2, 3, 8), torch.randn(1, 2, 16),
     "NPU Compiler GRU operator currently only supports input batch_size == 1!$"),
    (Gru(1), torch.randn(1, 4, 8), torch.randn(1, 4, 16),
     "NPU Compiler GRU operator currently only supports input batch_size == 1!$"),
])
def test_what_the_gru_does_not_compute_is_refused_in_one_line(save_model, driver, module, x, h, message):
    torch.manual_seed(0)
    save_model(module.eval(), x, h, inputs={"x": list(x.shape), "h": list(h.shape)})
    with pytest.raises(AssertionError, match=r"^\[ERROR\] " + message):
        driver.process_ops()


class FoldedGru(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.gru = torch.nn.GRU(4, 8, 2)
        self.register_buffer("seq", torch.randn(3, 1, 4))
        self.register_buffer("h0", torch.randn(2, 1, 8))

    def forward(self, x):
        y, hn = self.gru(self.seq, self.h0)
        return x * hn


def test_a_gru_of_known_inputs_is_torchs_and_its_view_keeps_its_own_output(save_model, driver):
    torch.manual_seed(1)
    module = FoldedGru().eval()
    save_model(module, torch.randn(2, 1, 8))
    driver.process_ops()
    (view,) = by_type(driver._ops, "SubGru")
    (gru,) = view.input_ops
    assert gru.op_type == "Gru" and gru not in driver._ops  # computed while compiling, read by nothing at run time
    with torch.no_grad():
        want_y, want_hn = module.gru(module.seq, module.h0)
    sequence, states = gru.value
    assert np.allclose(sequence, want_y.reshape(-1).numpy(), atol=1e-6)
    assert np.allclose(states, want_hn.reshape(-1).numpy(), atol=1e-6)
    assert view.attrs["sub_index"] == 1 and view.is_content_prepared and view.ref_mode == view.ref_mode.NoRef
    assert np.allclose(np.asarray(view.value), want_hn.reshape(-1).numpy(), atol=1e-6)
    assert len(np.asarray(view.hard_value)) == 16 and view.size == 32
    (mul,) = by_type(driver._ops, "Mul")
    assert view in mul.input_ops


# ---- the interpreter of the lowered commands ----

def _tables():
    import npu_compiler.d180.instr_gen as ig
    return {"fc": ig.MatMulCmd.MATMUL_CMD_LIST, "op": ig.ElementWiseCmd.ELEMENT_WISE_CMD_LIST,
            "active": ig.ActiveCmd.ACTIVE_CMD_LIST, "rscalar": ig.TensorRScalarCmd.TENSOR_TENSOR_CMD_LIST,
            "copy": ig.CopyCmd.COPY_CMD_LIST}


def fields(table, words):
    return {name: (words[w] >> lo) & ((1 << (hi - lo + 1)) - 1) for name, (w, (hi, lo)) in table.items()}


WORDS = {"fc": 9, "op": 17}


def run(op, weights, memory):
    """Runs the operator's commands on `memory` ({relative address: fp16 value}, 2 bytes an
    element): fc as x W^T (+ b), with the weights `weights` gives for its weight address;
    element-wise Add/Sub/Mul (the scalar first where input 0 is the parameter input), the
    Sigmoid and Tanh activations and Copy. Values are rounded to fp16 as the NPU holds them."""
    tables, at = _tables(), 0
    read = lambda addr, n: np.array([memory[addr + 2 * i] for i in range(n)], dtype=np.float32)

    def write(addr, values):
        for i, v in enumerate(np.asarray(values, dtype=np.float16)):
            memory[addr + 2 * i] = np.float32(v)
    for kind in op.cmd_type:
        words = list(op.cmd[at:at + WORDS[kind]])
        at += WORDS[kind]
        if kind == "fc":
            f = fields(tables["fc"], words)
            w, b = weights(f["weight_addr"])
            assert (f["w_total_row"], f["w_total_col"]) == (w.shape[1], w.shape[0]) and f["add_bias"] == (b is not None)
            out = read(f["data_addr"], w.shape[1]) @ w.T + (0 if b is None else b)
            write(f["out_addr"], out)
            continue
        f = fields(tables["op"], words)
        n = f["height"] * f["width"] * f["channel"]
        if f["proc_type"] == 5:
            r = fields(tables["rscalar"], words)
            scalar = np.array([r["para"]], np.uint16).view(np.float16).astype(np.float32)
            a = np.repeat(scalar, n) if r["data0_addr"] == FE_ADDR else read(f["data0_addr"], n)
            b = read(f["data1_addr"], n)
            write(f["out_addr"], [a + b, a - b, a * b][f["tensor_tensor_proc_mode"]])
        elif f["proc_type"] == 0:
            a = fields(tables["active"], words)
            x = read(a["data0_addr"], n)
            write(a["out_addr"], {2: 1 / (1 + np.exp(-x)), 3: np.tanh(x)}[a["active_mode"]])
        elif f["proc_type"] == 2:
            c = fields(tables["copy"], words)
            write(c["out_addr"], read(c["data_addr"], n))
        else:
            raise AssertionError("a command the GRU does not write: proc_type %d" % f["proc_type"])
    assert at == len(op.cmd)


def relative(op):
    from npu_compiler.v122.memory_planner import get_addr_type, get_relative_addr
    return get_relative_addr(get_addr_type(op.io_type), op.data_addr)


@pytest.mark.parametrize("layers, bias, batch_first", [(2, True, False), (1, False, True), (3, True, True)])
def test_the_unrolled_commands_compute_torchs_gru(save_model, driver, layers, bias, batch_first):
    """Over three steps: the commands, run in order, give torch.nn.GRU's output sequence and
    final states."""
    torch.manual_seed(3)
    module = Gru(layers, bias, batch_first=batch_first, features=8, hidden=16).eval()
    x, h = torch.randn(*((1, 3, 8) if batch_first else (3, 1, 8))), torch.randn(layers, 1, 16)
    gru = compiled(save_model, driver, module, x, h)
    assert len(gru.cmd_type) == layers * (13 * 3 + 1)
    memory = {}
    for op, value in ((gru.input_ops[0], x), (gru.input_ops[1], h)):
        base = relative(op)
        for i, v in enumerate(value.reshape(-1).numpy().astype(np.float16)):
            memory[base + 2 * i] = np.float32(v)
    params = dict(module.gru.named_parameters())
    by_addr = {}
    for k in range(layers):
        for j, w in enumerate(("ih", "hh")):
            const = gru.input_ops[2 + (4 if bias else 2) * k + j]
            by_addr[relative(const)] = (params["weight_%s_l%d" % (w, k)].detach().numpy(),
                                        params["bias_%s_l%d" % (w, k)].detach().numpy() if bias else None)
    run(gru, lambda addr: by_addr[addr], memory)
    with torch.no_grad():
        want_y, want_hn = module.gru(x, h)
    out = relative(gru)
    got = np.array([memory[out + 2 * i] for i in range((3 + layers) * 16)])
    assert np.allclose(got[:48], want_y.reshape(-1).numpy(), atol=2e-2)
    assert np.allclose(got[48:], want_hn.reshape(-1).numpy(), atol=2e-2)


# ---- end to end ----

class StatefulGru(torch.nn.Module):
    """A two-layer GRU with a state input and a linear head."""

    def __init__(self):
        super().__init__()
        self.gru = torch.nn.GRU(8, 16, 2)
        self.head = torch.nn.Linear(16, 4)

    def forward(self, x, h):
        y, hn = self.gru(x, h)
        return self.head(y), hn


def save_stateful(tmp_path):
    torch.manual_seed(0)
    traced = torch.jit.trace(StatefulGru().eval(), (torch.randn(5, 1, 8), torch.randn(2, 1, 16)))
    traced.save(str(tmp_path / "gru.pt"))


@pytest.mark.parametrize("route", ["operator", pytest.param("decomposed", marks=needs("aten::split", "aten::cat"))])
def test_a_traced_two_layer_gru_compiles_from_npuc(npuc, tmp_path, route):
    save_stateful(tmp_path)
    settings = []
    if route == "decomposed":
        (tmp_path / "s.yaml").write_text("DECOMPOSE_GRU: true\n")
        settings = ["--settings", "s.yaml"]
    args = ["--model", "gru.pt", "--input", "x=5,1,8", "--input", "h=2,1,16"] + settings
    status, lines = npuc(*args, "-o", "gru.bin")
    assert status == 0, lines
    assert (tmp_path / "gru.bin").read_bytes()[:4] == b"NPUB"
    status, lines = npuc(*args, "--format", "c_code", "-o", "gru.c")
    assert status == 0, lines
    cc = shutil.which("cc")
    if cc:
        subprocess.run([cc, "-c", str(tmp_path / "gru.c"), "-o", str(tmp_path / "gru.o")], check=True, timeout=120)


class GruHead(torch.nn.Module):
    """A GRU from its zero initial state and a linear layer over its sequence: decomposed,
    the products of the first step's state are convolutions of constants, folded while
    compiling over the values the compile holds (read-only arrays)."""

    def __init__(self, layers):
        super().__init__()
        self.gru = torch.nn.GRU(16, 8, layers)
        self.head = torch.nn.Linear(8, 4)

    def forward(self, x):
        return self.head(self.gru(x)[0])


@pytest.mark.parametrize("layers", [1, 2])
@pytest.mark.parametrize("output", [["-o", "m.bin"], ["--calibrate", "feats.txt", "-o", "q.yaml"]],
                         ids=["compile", "calibrate"])
@needs("aten::split", "aten::cat")
def test_a_decomposed_gru_compiles_without_a_raw_warning(tmp_path, layers, output):
    """Each compile in a process of its own: Python and torch print a warning once per process."""
    torch.manual_seed(0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.jit.trace(GruHead(layers).eval(), torch.randn(5, 1, 16)).save(str(tmp_path / "m.pt"))
    (tmp_path / "s.yaml").write_text("DECOMPOSE_GRU: true\n")
    rows = np.random.default_rng(0).standard_normal((4, 5 * 16))
    (tmp_path / "feats.txt").write_text("".join("".join("%r," % float(v) for v in row) + "\n" for row in rows))
    result = subprocess.run([sys.executable, "-m", "npu_compiler", "--settings", "s.yaml", "--model", "m.pt",
                             "--input", "x=5,1,16", *output], capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert result.returncode == 0 and (tmp_path / output[-1]).stat().st_size > 0, result.stdout + result.stderr
    assert "Warning" not in result.stderr, result.stderr
