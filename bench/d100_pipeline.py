"""The first-generation compile of a model of 10,000 operators, by stage, next to the same
jobs written as plain Python loops over the same operators.

    python bench/d100_pipeline.py [operators]
    python bench/d100_pipeline.py --scale     (1,000, 10,000 and 30,000 operators of the chain
                                               and of the wide model, each in a process of its
                                               own: microseconds per operator by stage, which
                                               should stay flat within 20%, and a repeat
                                               compile against the first)

The model is a Placeholder, a one-element constant and a chain of Selects, each reading
the one before (every Select writes one MCU command and one record). The d100 driver
compiles it once; its `stage_seconds` give the stages: checks, graph (the operator list by
`graph_builder.VXOpsGraph`), shapes, write (data, commands, records, the flush), sequence
(`exec_sequencer` and the groups). Then, on fresh operators of the same nodes, two
alternatives doing the builder's and the sequencer's jobs in Python: operators made and
linked by name through a dict, ordered by an explicit-stack walk; and every tail command
linked to the next operator's entry in a loop of `set_next_exec_addr` calls. Each pair is
shown as seconds and the alternative's time over the compiler's.

With --scale, each size is compiled as npuc compiles (what the imports made taken out of the
cycle collector's scans, the collector paused while the entries run), best of three compiles,
and the per-operator time of each size is set against the smallest's as a ratio. Besides the
chain, the wide model: the Placeholder read by every Select, each Select a model output (the
model's many outputs and one operator read by all, where the parcel's output records and the
operator records' input numbers are found).

Closing note on compiles one after another in one process (the shared machine under a load
of 20 to 35, medians of 3 rounds interleaved with 3f867fc, three compiles a process as
--per-operator runs them): a compile's operators link to one another, each link holding
its target, so a driver let go left its whole graph in reference cycles until a full
collection, which came during a later compile; each repeat at 30,000 operators grew the
process by about 72 MiB and met 14,000 new page faults where one that reuses the freed
memory meets about 1,000. The driver now clears the links of a graph nothing else holds
as it goes: repeat against first compile at 30k 0.98 (chain) and 0.81 (wide), where it was
1.08 and 1.05; the whole compile per operator 30k / 1k 1.00 (chain) and 1.23 (wide), where it
was 1.47 and 1.38 (the 1k figures are noisy under such a load: the chain's 13.3 us per
operator in the older tree, 19.5 in this one, so the whole-compile ratios say less than the
repeats do). The shapes and sequence stages still grow per operator from 1k to 30k
(about 1.5 to 2.8 and 0.8 to 1.8-2.5 us per operator in either tree).

Where the chain's stages grow, pass by pass (microseconds per operator, the best of 3 to 5
repeat compiles in one process per size, the machine under a load of 10 to 30):

    pass                          1k     3k    10k    30k    90k
    build the operator list     6.35   7.46   8.62   9.92  11.20
    settle shapes and contents  0.95   0.94   1.14   1.29   1.42
    merge operator patterns     0.15   0.19   0.24   0.39   0.53
    expand, place and prune     0.23   0.31   0.39   0.49   0.75
    write data, commands ...    1.32   1.53   2.18   2.56   2.87
    sequence the command chain  0.41   0.53   0.88   1.05   1.13
    plan groups                 0.21   0.20   0.40   0.46   0.48
    the whole compile          16.99  12.45  14.91  17.15  19.42

Each pass grows by a step per tripling that shrinks as the graph grows (the sequence 1.05 ->
1.13 from 30k to 90k, where a walk of the square would triple), the growth of a graph whose
operators, host objects and records no longer fit the caches, not a walk that is not linear;
the whole compile's 30k / 1k stays about 1.0 because the fixed costs (the reset of the
compile state, the image's flush: 2.8 us per operator at 1k, 0.5 at 30k) shrink as much. A
repeat compile was no slower than the first at any size (30k: 17.6 us against 22.9 for the
first compile, whose imports' first calls it pays). `--scale` at 1k / 10k / 30k (load average
14-23): chain 12.1 / 13.9 / 15.2 us per operator (30k / 1k 1.25; graph 1.44, shapes 1.55,
write 1.23, sequence 2.41), a repeat against the first compile 0.53 / 0.87 / 0.87; wide 13.4 /
16.2 / 17.2 (1.29), repeat / first 0.65 / 0.84 / 0.92.

Medians of 3 rounds, sizes interleaved, each compile in a process of its own as --scale runs
it (load average 17-19): chain 11.86 / 12.73 / 15.39 us per operator at 1k / 10k / 30k (30k /
1k 1.30: graph 5.71 -> 8.83, 1.55; shapes 1.30 -> 1.94, 1.49; write 2.18 -> 2.80, 1.28;
sequence 0.63 -> 1.51, 2.40), repeat / first 0.61 / 0.75 / 0.85; wide 13.73 / 14.74 / 16.69
(1.22: graph 1.47, shapes 1.38, write 1.16, sequence 2.13), repeat / first 0.66 / 0.81 /
0.88. A sampled profile of `process_ops` alone (perf record -e cpu-clock, started and stopped
around the call through perf's control fifo, the modules built for Release with -g and left
unstripped: CMAKE_STRIP=/bin/true; a RelWithDebInfo build does not load, since the d100
driver then refers to an operator function only the link-time optimisation inlines), 100
compiles of 1k operators against 4 of 30k, grouped by what the samples ran (us per
operator): pybind11's table of registered instances, probed and filled as host objects are
made, found and let go, 0.10 -> 0.94, the one cost that grows by more than half per
operator, since every probe misses the caches once the table holds tens of thousands of
entries; malloc and free 1.69 -> 2.72; comparisons and copies of names and type strings 2.70
-> 3.37; the compiler's own walks, each over every operator once (as_firstgen, the operator
lists made of links, placed_resident, fill_vacancy_data_of, steers_sequence,
next_with_commands, plan_groups) 5.80 -> 8.93, each function by its own small step; page
faults and Python fell (2.17 -> 0.81, 1.09 -> 0.64). No pass walks more than its operators;
what grows is the cost of touching an operator's fields, its host object and its record once
they no longer fit the caches. The next step: fewer host objects made, found and let go per
operator (each costs the registry probes that miss) and the fields those walks read packed
together.

With the catalogue's operators made in C++ from the nodes' records (no host call of the
class, no attribute map host object per node), the tree before and this one side by side,
medians of 3 interleaved rounds of --per-operator in one run (load average 7 to 15), us per
operator at 1k / 30k and 30k / 1k: chain whole compile 11.10 / 12.29 (1.11) before, 10.52 /
11.57 (1.10) now; its graph stage 4.71 / 6.84 (1.45) -> 3.61 / 5.55 (1.54), shapes 1.40 ->
1.42, write 1.14 -> 1.10, sequence 1.87 -> 1.87; wide 12.30 / 14.37 (1.17) -> 11.30 / 13.46
(1.19), graph 1.50 -> 1.64. The best compile of a process against its first: 0.61-0.94
before, 0.53-0.94 now (a repeat is never the slower). The graph stage is faster at every
size by about the same microseconds, so its ratio grows: what grows with the graph is still
each operator's host object and record touched once they outgrow the caches.
"""
import json
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import d100_chain  # noqa: E402


def graph_def(n, wide=False):
    from tensorflow.core.framework import graph_pb2, types_pb2
    import tensorflow as tf
    g = graph_pb2.GraphDef()
    x = g.node.add(name="x", op="Placeholder")
    x.attr["dtype"].type = types_pb2.DT_FLOAT
    x.attr["shape"].shape.CopyFrom(tf.TensorShape([1, 4]).as_proto())
    c = g.node.add(name="c", op="Const")
    c.attr["dtype"].type = types_pb2.DT_BOOL
    c.attr["value"].tensor.CopyFrom(tf.make_tensor_proto([True]))
    prev = "x"
    for i in range(n - 2):
        s = g.node.add(name="s%d" % i, op="Select", input=["c", "x" if wide else prev, "x"])
        s.attr["T"].type = types_pb2.DT_FLOAT
        prev = s.name
    return g, ["s%d" % i for i in range(n - 2)] if wide else [prev]


def python_build(nodes, outputs):
    """Operators made through the factory, linked by name, ordered producers first."""
    from npu_compiler.d100.ops import OpsFactory
    made = {}
    for node in nodes:
        made[node.name] = OpsFactory.get_op_by_type(node.op)(node.name, node.attr)
    for node in nodes:
        op = made[node.name]
        for name in node.input:
            producer = made[name.lstrip("^").split(":")[0]]
            op.input_ops.append(producer)
            producer.output_ops.append(op)
    ordered, placed = [], set()
    for root in made.values():
        stack = [(root, iter(root.input_ops))]
        while stack:
            op, inputs = stack[-1]
            nxt = next((i for i in inputs if id(i) not in placed), None)
            if nxt is None:
                stack.pop()
                if id(op) not in placed:
                    placed.add(id(op))
                    ordered.append(op)
            else:
                stack.append((nxt, iter(nxt.input_ops)))
    return ordered


def python_sequence(ops):
    with_commands = [op for op in ops if op.tail_cmd_offset.value != -1]
    for op, nxt in zip(with_commands, with_commands[1:] + [None]):
        op.set_next_exec_addr(nxt)


SIZES = (1000, 10000, 30000)


def write_model(n, wide=False):
    """Writes the model of `n` operators and sets Config to compile it."""
    from npu_compiler.platform.config import Config
    g, outputs = graph_def(n, wide)
    directory = tempfile.mkdtemp()
    with open(os.path.join(directory, "chain.pb"), "wb") as f:
        f.write(g.SerializeToString())
    Config.CONFIG_DIR, Config.MODEL_FILE = directory, "chain.pb"
    Config.INPUT_OPS, Config.OUTPUT_OPS, Config.NRE = {"x": [1, 4]}, outputs, False


def per_operator(n, wide):
    """Microseconds per operator of `process_ops`, of each stage and of `pack_into_parcel`,
    best of three compiles."""
    from npu_compiler.lean_import import import_tensorflow
    import_tensorflow()
    from npu_compiler.platform.config import Config
    write_model(n, wide)
    return d100_chain.best_compile(os.path.join(Config.CONFIG_DIR, Config.MODEL_FILE), n)[0]


def scale():
    for model in ("chain", "wide"):
        d100_chain.show(d100_chain.rows_by_size(__file__, SIZES, model), SIZES, "%-6s us/op     " % model)


def main():
    if sys.argv[1:2] == ["--scale"]:
        return scale()
    if sys.argv[1:2] == ["--per-operator"]:
        print(json.dumps(per_operator(int(sys.argv[2]), sys.argv[3] == "wide")))
        return
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    from npu_compiler.platform.config import Config
    write_model(n)
    directory = Config.CONFIG_DIR
    path = os.path.join(directory, Config.MODEL_FILE)
    from npu_compiler.d100.ops import OpsFactory
    from npu_compiler.platform.d100_driver import CompileDriver
    from npu_compiler.v120.graphdef_driver import load_frozen_graph
    t = time.perf_counter()
    loaded = load_frozen_graph(path, Config, factory=OpsFactory, target="d100")
    load = time.perf_counter() - t
    driver = CompileDriver()
    t = time.perf_counter()
    driver.process_ops(graph=loaded)
    total = time.perf_counter() - t
    t = time.perf_counter()
    driver.pack_into_parcel()
    parcel = time.perf_counter() - t
    stages = dict(driver.stage_seconds)
    print("%d operators, %d with commands" % (len(driver._ops), driver.operators_with_commands()))
    print("%-10s %8.3f s" % ("load", load))
    for stage, seconds in stages.items():
        print("%-10s %8.3f s" % (stage, seconds))
    print("%-10s %8.3f s\n%-10s %8.3f s" % ("parcel", parcel, "compile", total))

    nodes = list(loaded.graph_def.node)
    t = time.perf_counter()
    ordered = python_build(nodes, Config.OUTPUT_OPS)
    py_build = time.perf_counter() - t
    ops = driver._ops
    t = time.perf_counter()
    import npu_compiler.d100.native_cmdlib as nc
    import ctypes
    buffers = [ctypes.create_string_buffer(os.path.join(directory, name).encode()) for name in ("c", "o", "d")]
    config = nc.get_cmd_para()
    nc.tessel_cmd_init(*buffers, ctypes.byref(config))
    for i, op in enumerate(o for o in ops if o.tail_cmd_offset.value != -1):
        op._calc_mcu_addr(0)
    t = time.perf_counter()
    python_sequence(ops)
    py_sequence = time.perf_counter() - t
    nc.tessel_cmd_exit()
    print("\n%-28s %8s %8s %6s" % ("job", "compiler", "python", "ratio"))
    for job, ours, theirs in (("build the operator list", stages.get("graph", 0.0), py_build),
                              ("sequence the command chain", stages.get("sequence", 0.0), py_sequence)):
        print("%-28s %8.3f %8.3f %6.2f" % (job, ours, theirs, theirs / ours if ours else float("nan")))
    assert len(ordered) == len(ops)


if __name__ == "__main__":
    main()
