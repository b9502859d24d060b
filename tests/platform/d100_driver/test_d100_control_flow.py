"""`npuc --target d100` end to end on TensorFlow's control flow as `tf.compat.v1` graph
code writes it (control flow v1): a counter loop (`tf.while_loop`) and a conditional
(`tf.cond` on `tf.less`), both with predicates known only at run time. The image's
records show the Switch behind its loop wait point, its two port offsets and the wait's
exit offset patched in, and the Merge's record naming its copies."""
import subprocess
import sys

import pytest

from npu_compiler.platform import native_image

BUILD = """
import sys
import tensorflow as tf
tf.compat.v1.disable_eager_execution()
tf.compat.v1.disable_control_flow_v2()
which, out = sys.argv[1], sys.argv[2]
g = tf.Graph()
with g.as_default():
    x = tf.compat.v1.placeholder(tf.float32, [1, 4], name="x")
    if which == "loop":
        _, y = tf.while_loop(lambda i, v: tf.less(i, 3), lambda i, v: (i + 1, v * 2.0 + 1.0), [tf.constant(0), x])
    else:
        y = tf.cond(tf.less(tf.reduce_sum(x), 0.0), lambda: x * 2.0, lambda: x + 1.0)
    tf.identity(y, name="out")
open(out, "wb").write(g.as_graph_def().SerializeToString())
"""


def build(tmp_path, which):
    path = tmp_path / (which + ".pb")
    done = subprocess.run([sys.executable, "-c", BUILD, which, str(path)], capture_output=True, text=True, timeout=300,
                          cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr[-3000:]
    return path


@pytest.mark.parametrize("nre", [True, False], ids=["NRE", "MPW"])
@pytest.mark.parametrize("which", ["loop", "cond"])
def test_a_run_time_branch_compiles_behind_its_wait_point(npuc, tmp_path, which, nre):
    from npu_compiler.d100.config import Config
    from npu_compiler.d100.ops import OptypeTable
    model = build(tmp_path, which)
    Config.NRE = nre
    status, lines = npuc("--model", model, "--input", "x=1,4", "--output", "out", "--target", "d100", "-o", "m.c")
    assert status == 0, lines
    records = native_image.decode_records((tmp_path / "ops.bin").read_bytes())
    commands = native_image.decode_commands((tmp_path / "cmd.bin").read_bytes())
    type_of = {v: k for k, v in OptypeTable.OPS_MAP.items()}
    by_type = {}
    for r in records:
        by_type.setdefault(type_of[r["op_type_id"]], []).append(r)
    at = {c["offset"]: c for c in commands}
    for switch in by_type["Switch"]:
        ports = switch["attr"]
        assert len(ports) == 2 and all(p in at for p in ports)  # both branches' commands
        assert sorted(ports) == sorted(r["cmd_addr"] for r in by_type["Switch_1"] if r["cmd_addr"] in ports)
        # the wait point stands right before the Switch and is its third input
        wait = next(r for r in records if r["op_id"] == switch["op_id"] - 1)
        assert type_of[wait["op_type_id"]] == "LoopWait"
        assert switch["input_ops_id"][2] == wait["op_id"]
        assert len(wait["attr"]) == 1 and at[wait["cmd_addr"]]["next"] == wait["cmd_addr"]
    merges = by_type["Merge"]
    copies = {r["op_id"] for r in by_type["Merge_1"]}
    assert merges and all(set(m["input_ops_id"]) <= copies and m["input_ops_num"] == 2 for m in merges)
