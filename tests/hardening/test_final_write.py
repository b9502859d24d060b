"""kill -9 around the final write of the image: the directory holds the earlier image or
the new one, whole, under the output's name; a hidden name a kill left between the link and
the rename is removed by the next write of that output."""
import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from npu_compiler.cli_output import OutputFile

OLD, NEW = b"NPUB earlier image" * 4000, b"NPUB new image" * 5000


def _write_forever(path):
    """Writes the new image over `path` again and again (a forked child, never returns)."""
    try:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        while True:
            with OutputFile(path) as out:
                with open(out.write_path, "wb") as f:
                    f.write(NEW)
    finally:
        os._exit(1)


def _after_the_kill(directory, path):
    """What a kill left, checked, then cleaned by the next write: whether a hidden name was left."""
    names = sorted(os.listdir(directory))
    assert "model.bin" in names, names
    with open(path, "rb") as f:
        assert f.read() in (OLD, NEW)
    hidden = [n for n in names if n != "model.bin"]
    assert all(n.startswith(".model.bin.") and n.endswith(".tmp") for n in hidden), names
    for name in hidden:  # a link of the whole new image
        with open(os.path.join(directory, name), "rb") as f:
            assert f.read() == NEW
    OutputFile(path).discard()  # the next write of the output starts
    assert os.listdir(directory) == ["model.bin"]
    return bool(hidden)


def test_a_writer_killed_at_random_moments_leaves_the_old_or_the_new_image(tmp_path):
    """200 kills of a process that writes the image over and over: each kill lands somewhere
    in the open, the write, the link under a hidden name or the rename."""
    path = str(tmp_path / "model.bin")
    rng = random.Random(88)
    left = 0
    for _ in range(200):
        with open(path, "wb") as f:
            f.write(OLD)
        pid = os.fork()
        if pid == 0:
            _write_forever(path)
        time.sleep(rng.uniform(0, 0.004))
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        left += _after_the_kill(str(tmp_path), path)
    assert left < 200


# A writer that kills itself at one step of the final write: before linking the unnamed file
# under its hidden name, between that link and the rename, or right after the rename.
STEP_PATCH = textwrap.dedent("""
    import os, signal
    real_link, real_replace = os.link, os.replace
    def link(*args, **kwargs):
        if step == "before the link" and not str(args[1]).endswith("model.bin"):
            os.kill(os.getpid(), signal.SIGKILL)
        real_link(*args, **kwargs)
        if step == "between the link and the rename":
            os.kill(os.getpid(), signal.SIGKILL)
    def replace(*args, **kwargs):
        real_replace(*args, **kwargs)
        if step == "after the rename":
            os.kill(os.getpid(), signal.SIGKILL)
    os.link, os.replace = link, replace
""")
STEP_KILLER = "import sys\nstep = sys.argv[1]\n" + STEP_PATCH + "from npu_compiler import cli\nsys.exit(cli.main(sys.argv[2:]))\n"

STEPS = ["before the link", "between the link and the rename", "after the rename"]


@pytest.mark.parametrize("step", STEPS)
def test_an_output_file_killed_at_each_step_of_its_final_write(tmp_path, step):
    path = str(tmp_path / "model.bin")
    with open(path, "wb") as f:
        f.write(OLD)
    pid = os.fork()
    if pid == 0:
        try:
            exec(STEP_PATCH, {"step": step})
            with OutputFile(path) as out:
                with open(out.write_path, "wb") as f:
                    f.write(NEW)
        finally:
            os._exit(1)
    _, status = os.waitpid(pid, 0)
    assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL
    left = _after_the_kill(str(tmp_path), path)
    assert left == (step == "between the link and the rename")
    with open(path, "rb") as f:
        assert f.read() == (OLD if step != "after the rename" else NEW)


@pytest.mark.parametrize("model", ["torch", "d100"])
@pytest.mark.parametrize("step", STEPS)
def test_a_compile_killed_at_each_step_of_its_final_write(tmp_path, graph, model, step):
    """npuc compiling a TorchScript file and a frozen graph for d100, killed at one step of
    writing its image over an earlier one."""
    import npu_compiler
    (tmp_path / "models").mkdir()
    if model == "torch":
        examples = os.path.join(os.path.dirname(npu_compiler.__file__), "examples")
        flags = ["--model", os.path.join(examples, "example_model.pt"), "--input", "x=1,16,8,8"]
    else:
        graph.placeholder("x", [1, 8, 8, 4])
        graph.const("c", [4], [0.5, 1.0, 1.5, 2.0])
        graph.node("y", "Mul", ["x", "c"], T=graph.types.DT_FLOAT)
        flags = ["--model", str(graph.write(tmp_path / "models" / "mul.pb")), "--target", "d100"]
    out = tmp_path / "out"
    out.mkdir()
    (out / "model.bin").write_bytes(OLD)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), TF_CPP_MIN_LOG_LEVEL="3")
    done = subprocess.run([sys.executable, "-c", STEP_KILLER, step] + flags + ["-o", "model.bin"], cwd=out,
                          env=env, capture_output=True, timeout=240)
    assert done.returncode == -signal.SIGKILL, (done.stdout + done.stderr).decode()[-2000:]
    names = sorted(os.listdir(out))
    assert len(names) == (2 if step == "between the link and the rename" else 1), names
    image = (out / "model.bin").read_bytes()
    assert (image == OLD) == (step != "after the rename") and image.startswith(b"NPUB")
    OutputFile(str(out / "model.bin")).discard()
    assert os.listdir(out) == ["model.bin"]
