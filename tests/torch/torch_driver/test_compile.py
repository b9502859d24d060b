"""Whole compiles through the driver's entries: the commands move the data as torch
computes it (run on a model of the address spaces), and a channel-last input takes its
layout permute."""
import importlib.util
import pathlib

import numpy as np
import pytest
import torch

MODEL_PATH = pathlib.Path(__file__).parents[2] / "tensorflow" / "graphdef_layers" / "memory_model.py"
_spec = importlib.util.spec_from_file_location("torch_driver_memory_model", MODEL_PATH)
memory_model = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(memory_model)

SHAPE = [1, 16, 8, 8]


class ChannelsLast(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.dropout = torch.nn.Dropout(0.1)

    def forward(self, x):
        return self.dropout(x.detach()).permute(0, 2, 3, 1).contiguous()


def run_commands(driver, recorder, data):
    """The model's recorded requests and the data moves of its words run on the memory model
    with `data` as its input."""
    memory = memory_model.Memory()
    (placeholder,) = driver._input_ops
    memory.write(0x30000000 | placeholder.data_addr, data)
    for kind, request in memory_model.in_command_order(recorder.requests, driver._ops):
        memory.run(kind, request)
    (copy,) = driver._output_ops
    return memory.read(0x40000000 | copy.data_addr, data.size)


@pytest.mark.parametrize("channel_last", [False, True])
def test_commands_compute_what_torch_computes(save_model, config, tl, monkeypatch, channel_last):
    module = ChannelsLast().eval()
    save_model(module, torch.randn(*SHAPE), inputs={"x": SHAPE})
    config.CHANNEL_LAST_INPUTS = ["x"] if channel_last else []
    recorder = memory_model.Recorder(tl.instr_gen)
    monkeypatch.setattr(tl, "instr_gen", recorder)
    from npu_compiler.platform.torch_driver import CompileDriver
    driver = CompileDriver()
    driver.process_ops()
    driver.pack_into_parcel()
    x = torch.arange(float(np.prod(SHAPE))).reshape(SHAPE)
    fed = x.permute(0, 2, 3, 1) if channel_last else x
    out = run_commands(driver, recorder, fed.numpy().ravel())
    assert (out == module(x).numpy().ravel()).all()
    types = [op.op_type for op in driver._ops]
    (copy,) = driver._output_ops
    if channel_last:  # the input's layout permute stands before the model's own permute
        assert types == ["Placeholder", "Permute", "Permute", "Copy"]
        assert driver._ops[1].layout_type == "SpecForbidden" and driver._ops[1].attrs["dims"] == [0, 3, 1, 2]
    else:
        assert types == ["Placeholder", "Permute", "Copy"]


def test_channel_last_input_gets_a_permute_before_its_output_copy(save_model, config):
    save_model(torch.nn.Dropout(0.2).eval(), torch.randn(*SHAPE), inputs={"x": SHAPE})
    config.CHANNEL_LAST_INPUTS = ["x"]
    from npu_compiler.platform.torch_driver import CompileDriver
    driver = CompileDriver()
    driver.process_ops()
    placeholder, permute, copy = driver._ops
    assert (placeholder.op_type, permute.op_type, copy.op_type) == ("Placeholder", "Permute", "Copy")
    assert placeholder.shape == [1, 8, 8, 16] and permute.shape == SHAPE and copy.shape == SHAPE
    assert copy.input_ops == [permute] and permute.input_ops == [placeholder]
    parcel = driver.pack_into_parcel()
    assert parcel is not None




class Arith(torch.nn.Module):
    """One arithmetic node of `x` and a constant, in the form a user writes it."""

    def __init__(self, fn):
        super().__init__()
        self.fn = fn

    def forward(self, x):
        return self.fn(x)


VECTOR = torch.tensor([0.5, 1.5, 2.0, 4.0])
COLUMN = torch.tensor([[1.0], [2.0], [4.0], [0.5]])


@pytest.mark.parametrize("fn, kind, form", [
    (lambda x: x - 3.0, "Sub", "TensorScalar"),
    (lambda x: 3.0 - x, "Sub", "TensorRScalar"),              # aten::rsub of a Python number
    (lambda x: torch.rsub(x, 2.0), "Sub", "TensorRScalar"),
    (lambda x: x * torch.tensor(2.0), "Mul", "TensorScalar"),
    (lambda x: x + VECTOR, "Add", "TensorVector"),            # along the last dimension
    (lambda x: VECTOR - x, "Sub", "TensorVector"),            # the vector first: c - x
    (lambda x: x / COLUMN, "Div", "ElementWise"),             # broadcast while compiling
    (lambda x: COLUMN / x, "Div", "ElementWise"),
], ids=["x - 3", "3 - x", "rsub", "x * 2", "x + vector", "vector - x", "x / column", "column / x"])
def test_a_broadcast_operand_compiles_and_runs_as_torch_computes(save_model, config, tl, fn, kind, form):
    from tests.torch.torch_layers.test_eltwise_ops import Machine
    shape = [1, 2, 4, 4]
    x = (torch.rand(*shape, generator=torch.Generator().manual_seed(3)) + 0.5).half().float()
    save_model(Arith(fn), x, inputs={"x": shape})
    from npu_compiler.platform.torch_driver import CompileDriver
    driver = CompileDriver()
    driver.process_ops()
    (op,) = [o for o in driver._ops if o.op_type == kind]
    assert op.cmd_op == form
    machine = Machine()
    for source in op.input_ops:
        value = x.numpy() if source.op_type == "Placeholder" else np.asarray(source.value, np.float32)
        machine.write(memory_model.relative(source), value)
    machine.run(op)
    got = machine.read(memory_model.relative(op), x.numel()).astype(np.float32)
    np.testing.assert_allclose(got, fn(x).reshape(-1).numpy(), rtol=2e-3, atol=2e-3)
    assert driver.pack_into_parcel() is not None


def test_rsub_with_a_factor_is_refused_by_its_own_name(save_model, config):
    save_model(Arith(lambda x: torch.rsub(x, 2.0, alpha=2)), torch.rand(1, 8), inputs={"x": [1, 8]})
    from npu_compiler.platform.torch_driver import CompileDriver
    with pytest.raises(ValueError, match=r"^\[ERROR\] The NPU Sub operator does not support the 'alpha' parameter in "
                                         r"torch\.rsub if it is not equal to 1\. This one has alpha 2\.$"):
        CompileDriver().process_ops()


@pytest.mark.parametrize("fails", [False, True])
def test_the_compile_runs_torch_on_one_thread_without_collections_and_restores_both(save_model, config, driver,
                                                                                   monkeypatch, fails):
    """The shape stage's torch calls run on one thread, the collector off; afterwards, a
    refused compile too, both are as the caller had them."""
    import gc

    import npu_compiler.platform.torch_utils as torch_utils
    save_model(torch.nn.ReLU(), torch.randn(SHAPE))
    seen = []
    real = torch_utils.argument_name

    def argument_name(value):
        seen.append((torch.get_num_threads(), gc.isenabled()))
        if fails:
            raise ValueError("a refused input")
        return real(value)

    monkeypatch.setattr(torch_utils, "argument_name", argument_name)
    threads, enabled = torch.get_num_threads(), gc.isenabled()
    torch.set_num_threads(3)
    gc.enable()
    try:
        if fails:
            with pytest.raises(ValueError, match="a refused input"):
                driver.process_ops()
        else:
            driver.process_ops()
        assert seen and set(seen) == {(1, False)}
        assert (torch.get_num_threads(), gc.isenabled()) == (3, True)
    finally:
        torch.set_num_threads(threads)
        (gc.enable if enabled else gc.disable)()


class ConvHead(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.a, self.b = torch.nn.Conv2d(3, 16, 3, padding=1), torch.nn.Conv2d(16, 16, 3, padding=1)
        self.head = torch.nn.Linear(16, 10)

    def forward(self, x):
        return self.head(torch.relu(self.b(torch.relu(self.a(x)))).mean([2, 3]))


def test_a_compile_that_keeps_no_graph_packs_the_same_parcel_and_lets_the_float_values_go(save_model):
    """With keep_graph=False (npuc's compile), each weight's float values and its readers'
    request copies go once it is laid out, its codes alone staying; the parcel is the same."""
    from npu_compiler.platform.torch_driver import CompileDriver
    torch.manual_seed(0)
    save_model(ConvHead().eval(), torch.randn(1, 3, 8, 8))
    parcels, weights = [], []
    for keep in (True, False):
        driver = CompileDriver()
        driver.process_ops(keep_graph=keep)
        convs = [op for op in driver._ops if op.op_type == "Conv2d"][:2]  # the linear head may be one too
        weights.append([op.input_ops[1] for op in convs])
        assert len(convs) == 2 and all(("weight_value" in op._cmd_attrs) is keep for op in convs)
        parcels.append(driver.pack_into_parcel())
    kept, released = weights
    assert all(w.value is not None for w in kept) and all(w.value is None for w in released)
    codes = [len(w.hard_value) for w in kept]
    assert [len(w.hard_value) for w in released] == codes and min(codes) >= 3 * 3 * 3 * 16
    heads = [{k: v for k, v in p.head.items() if k != "model_info"} for p in parcels]  # model_info: the packing clock
    assert heads[0] == heads[1] and len(heads[0]["weight_content"]) > 0


def reachable_operators(ops):
    """The listed operators and every operator they read, directly or through others."""
    seen, work = {}, list(ops)
    while work:
        op = work.pop()
        if id(op) not in seen:
            seen[id(op)] = op
            work.extend(op.input_ops)
    return list(seen.values())


@pytest.mark.parametrize("rows", [1, 16], ids=["one row", "many rows"])
def test_a_compile_that_keeps_no_graph_holds_the_weights_codes_alone_at_its_end(save_model, rows):
    """A product of many rows reads its weight through the transpose and reshape that make
    it a convolution's: with keep_graph=False no operator, listed or read by one, and no value
    record holds float values of a weight once the commands are written (the weights' codes
    alone stay), and the parcel is the one a compile that keeps everything packs."""
    from npu_compiler.platform.torch_driver import CompileDriver
    torch.manual_seed(0)
    module = torch.nn.Sequential(torch.nn.Linear(16, 32), torch.nn.ReLU(), torch.nn.Linear(32, 8)).eval()
    save_model(module, torch.randn(rows, 16))
    smallest = min(p.numel() for name, p in module.named_parameters() if name.endswith("weight"))
    parcels = []
    for keep in (True, False):
        driver = CompileDriver()
        driver.process_ops(keep_graph=keep)
        held = [(op.name, field) for op in reachable_operators(driver._ops) for field in ("_value", "value")
                if getattr(op, field) is not None and np.asarray(getattr(op, field)).size >= smallest]
        arrays = [name for name, record in driver.outputs.items()
                  if isinstance(record, dict) and isinstance(record.get("value"), np.ndarray)]
        codes = [op.name for op in reachable_operators(driver._ops)
                 if op.hard_value is not None and np.asarray(op.hard_value).size >= smallest]
        assert (held == [] and arrays == []) is not keep, (held, arrays)
        assert len(codes) >= 2
        parcels.append(driver.pack_into_parcel())
    heads = [{k: v for k, v in p.head.items() if k != "model_info"} for p in parcels]  # model_info: the packing clock
    assert heads[0] == heads[1] and len(heads[0]["weight_content"]) >= 2 * (16 * 32 + 32 * 8)


def test_a_batch_norms_scale_and_offset_are_in_the_weight_content(save_model):
    """The folded scale and offset the BN command reads where they lie are packed as their
    fp16 codes (they were zeros in the image: no layout had given them codes)."""
    from npu_compiler.platform.torch_driver import CompileDriver
    torch.manual_seed(0)
    bn = torch.nn.BatchNorm2d(8)
    with torch.no_grad():
        bn.weight.uniform_(0.5, 2), bn.bias.uniform_(-1, 1)
        bn.running_mean.uniform_(-1, 1), bn.running_var.uniform_(0.5, 2)
    module = torch.nn.Sequential(torch.nn.Conv2d(3, 8, 3, padding=1), bn).eval()
    save_model(module, torch.randn(1, 3, 8, 8))
    for keep in (True, False):
        driver = CompileDriver()
        driver.process_ops(keep_graph=keep)
        (fused,) = [op for op in driver._ops if op.op_type == "FusedBatchNorm"]
        scale_op, offset_op = fused.input_ops[1:]
        weight = driver.pack_into_parcel().head["weight_content"]
        with torch.no_grad():
            scale = (bn.weight / torch.sqrt(bn.running_var + bn.eps)).numpy()
            offset = (bn.bias - bn.running_mean * scale).numpy()
        for op, want in ((scale_op, scale), (offset_op, offset)):
            packed = np.frombuffer(weight[op.data_addr:op.data_addr + 2 * 8], np.uint16).view(np.float16)
            np.testing.assert_allclose(packed.astype(np.float32), want, rtol=2e-3, atol=1e-3)


class ParameterAdd(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.l, self.b = torch.nn.Linear(8, 6, bias=False), torch.nn.Parameter(torch.randn(6))

    def forward(self, x):
        return self.l(x) + self.b


class GruWithoutState(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.g = torch.nn.GRU(6, 5, batch_first=True)

    def forward(self, x):
        return self.g(x)[0]


def _prelu():
    prelu = torch.nn.PReLU(4)
    with torch.no_grad():
        prelu.weight.uniform_(-1, 1)
    return prelu


# (module, example input, the constant's name, its values as torch holds them, or None: the
# values the constant's operator holds, as a command reads them where they lie)
READ_WHERE_THEY_LIE = [
    (lambda: torch.nn.Linear(8, 6), (1, 8), "bias", lambda m: m.bias),
    (ParameterAdd, (1, 8), "b", lambda m: m.b),
    (_prelu, (1, 4, 5, 5), "weight", None),
    (GruWithoutState, (1, 4, 6), "hx", lambda m: torch.zeros(5)),
]


@pytest.mark.parametrize("make, shape, name, values", READ_WHERE_THEY_LIE,
                         ids=["linear bias", "parameter operand", "prelu slopes", "gru initial state"])
def test_a_constant_a_command_reads_where_it_lies_is_in_the_weight_content(save_model, make, shape, name, values):
    """A bias a linear layer adds after its product, a parameter operand, PReLU's slopes and a
    GRU's implicit initial state are read by their commands at their own addresses: the weight
    content holds their fp16 codes there (it held zeros, or ended before them)."""
    from npu_compiler.platform.torch_driver import CompileDriver
    torch.manual_seed(0)
    module = make().eval()
    save_model(module, torch.randn(*shape))
    driver = CompileDriver()
    driver.process_ops(keep_graph=True)
    (constant,) = [op for op in driver._ops if op.op_type == "Const" and op.name.split(".")[0] == name]
    want = np.asarray(constant.value if values is None else values(module).detach().numpy(), np.float32).ravel()
    weight = driver.pack_into_parcel().head["weight_content"]
    packed = np.frombuffer(weight[constant.data_addr:constant.data_addr + 2 * want.size], np.float16)
    assert packed.size == want.size
    np.testing.assert_allclose(packed.astype(np.float32), want, rtol=1e-3, atol=1e-4)


def status_mib(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1]) / 1024
    raise KeyError(key)


@pytest.mark.skipif(not pathlib.Path("/proc/self/status").exists(), reason="the system gives no resident sizes")
def test_each_stage_leaves_the_resident_size_and_peak_where_it_ended(save_model, driver):
    """stage_memory gives, by stage in running order, the process's resident size and its peak
    so far (MiB) where each stage last ended: none is below the peak before the compile or
    above the one after it, and the stage that ends the compile holds the highest (each within
    the system's own lag)."""
    torch.manual_seed(0)
    save_model(ConvHead().eval(), torch.randn(1, 3, 8, 8))
    before = status_mib("VmHWM")
    driver.process_ops(keep_graph=False)
    after = status_mib("VmHWM")
    memory = driver.stage_memory
    assert list(memory) == list(driver.stage_seconds)
    peaks = [peak for _, peak in memory.values()]
    assert all(0 < resident <= peak for resident, peak in memory.values())
    # the system's counts lag by some pages (it gathers each thread's count now and then)
    slack = 2.0
    assert all(before - slack <= peak <= after + slack for peak in peaks), (before, peaks, after)
    assert memory["commands"][1] >= max(peaks) - slack
