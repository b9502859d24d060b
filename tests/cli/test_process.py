"""The command as a process of its own: standard output that cannot be written."""

import os
import re
import subprocess
import sys

import pytest


def test_closed_pipe_keeps_the_image(tmp_path, read_header):
    """`npuc ... | head -1` at its worst: the reading end is closed before the command writes anything."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3")
    try:
        result = subprocess.run([sys.executable, "-m", "npu_compiler", "--example", "-o", "example.bin"],
                                stdout=write_end, stderr=subprocess.PIPE, text=True, env=env, cwd=tmp_path,
                                timeout=300)
    finally:
        os.close(write_end)
    assert result.returncode == 0, result.stderr
    assert "Traceback" not in result.stderr and "Error" not in result.stderr, result.stderr
    h, data = read_header(tmp_path / "example.bin")
    assert h["total_bin_size"] == len(data)
    assert os.listdir(tmp_path) == ["example.bin"]


@pytest.mark.parametrize("closed", [1, 2])
@pytest.mark.parametrize("model, status", [("example", 0), ("missing", 1)])
def test_a_closed_standard_stream_leaves_the_exit_status_to_the_compile(npuc, tmp_path, monkeypatch, closed, model,
                                                                        status):
    """`npuc ... >&-` and `2>&-`: Python starts with that stream None; the lines it would take
    are dropped, the image is the one an open stream gives, and the status is the compile's."""
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    args = ["--example"] if model == "example" else ["--model", "missing.pb"]
    env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3")
    # the shell's own way of closing a descriptor, then the command in its place
    done = subprocess.run(["sh", "-c", 'exec "$@" %d>&-' % closed, "sh", sys.executable, "-m", "npu_compiler", *args,
                           "-o", "closed.bin"], capture_output=True, text=True, env=env, cwd=tmp_path, timeout=300)
    assert done.returncode == status, (done.stdout, done.stderr)
    assert "Traceback" not in done.stdout + done.stderr
    left = done.stderr if closed == 1 else done.stdout
    if status == 0:
        assert left == "" if closed == 1 else left.splitlines()[-1].startswith("[INFO] wrote "), left
        assert npuc(*args, "-o", "open.bin", "--quiet")[0] == 0
        assert (tmp_path / "closed.bin").read_bytes() == (tmp_path / "open.bin").read_bytes()
    else:
        want = [] if closed == 2 else ["[ERROR] --model can't be found: %s" % (tmp_path / "missing.pb")]
        assert left.splitlines() == want, left
        assert not (tmp_path / "closed.bin").exists()


def test_a_source_tree_without_built_modules_says_so(tmp_path):
    """`python -m npu_compiler` in a source root imports the sources, not the installed package."""
    import shutil
    import npu_compiler
    sources = tmp_path / "npu_compiler"
    shutil.copytree(os.path.dirname(npu_compiler.__file__), sources,
                    ignore=shutil.ignore_patterns("*.so", "__pycache__"))
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    result = subprocess.run([sys.executable, "-m", "npu_compiler", "--example", "-o", "example.bin"],
                            capture_output=True, text=True, env=env, cwd=tmp_path, timeout=300)
    assert result.returncode == 1, result.stderr
    # the first compiler module the command imports is named
    assert re.match(r"\[ERROR\] npu_compiler\.\w+\.\w+ is not built: the package imported from %s holds the "
                    r"sources only; run npuc, which imports the installed package in any directory, or build the "
                    r"modules into the sources with tools/build-inplace.sh$" % re.escape(str(sources)),
                    result.stderr.splitlines()[-1]), result.stderr
    assert not (tmp_path / "example.bin").exists()


@pytest.mark.parametrize("into", ["pipe", "file"])
def test_an_image_to_standard_output_comes_alone(tmp_path, read_header, into):
    """`npuc -o /dev/stdout | ...` and `> model.bin`: the lines go to standard error, the image comes alone."""
    env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3")
    command = [sys.executable, "-m", "npu_compiler", "--example", "-o", "/dev/stdout"]
    if into == "pipe":
        result = subprocess.run(command, capture_output=True, env=env, cwd=tmp_path, timeout=300)
        (tmp_path / "model.bin").write_bytes(result.stdout)
    else:
        with open(tmp_path / "model.bin", "wb") as out:
            result = subprocess.run(command, stdout=out, stderr=subprocess.PIPE, env=env, cwd=tmp_path, timeout=300)
    assert result.returncode == 0, result.stderr
    h, data = read_header(tmp_path / "model.bin")
    assert h["total_bin_size"] == len(data)
    assert re.search(r"\[INFO\] wrote \S+: %d bytes" % len(data), result.stderr.decode()), result.stderr
    assert os.listdir(tmp_path) == ["model.bin"]


MESSAGE_PREFIXES = ("[ERROR] ", "[BUG] ", "[WARN] ")


def test_messages_go_to_standard_error_and_progress_to_standard_output(tmp_path):
    """`npuc ... > log` shows a failure: its lines take standard error, the progress and
    the reports standard output; on success nothing but the reports."""
    import torch

    class Unknown(torch.nn.Module):  # a node kind the compiler does not know
        def forward(self, x):
            return torch.logsumexp(x, 1)
    torch.jit.trace(Unknown(), torch.randn(1, 3)).save(str(tmp_path / "model.pt"))
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = os.path.dirname(os.path.dirname(os.path.abspath(__import__("npu_compiler").__file__)))
    runs = {}
    for name, args in (("fails", ["--model", "model.pt", "--input", "x=1,3", "-o", "model.bin"]),
                       ("succeeds", ["--example", "-o", "example.bin"])):
        runs[name] = subprocess.run([sys.executable, "-m", "npu_compiler", *args], capture_output=True, text=True,
                                    env=env, cwd=tmp_path, timeout=300)
    failed, done = runs["fails"], runs["succeeds"]
    assert failed.returncode == 1 and failed.stdout == ""
    first, kind = failed.stderr.splitlines()
    assert first.startswith("[ERROR] NPU Complier does not support type aten::logsumexp operator, name: ")
    assert kind.startswith("[ERROR] aten::logsumexp (1 node): forward (")
    assert done.returncode == 0, done.stderr
    out = done.stdout.splitlines()
    assert out[-1].startswith("[INFO] wrote %s: " % (tmp_path / "example.bin")) and len(out) > 10
    assert not any(line.startswith(MESSAGE_PREFIXES) for line in out)
    assert all(line.startswith(MESSAGE_PREFIXES) for line in done.stderr.splitlines()), done.stderr


def d100_model(tf):
    """x -> MatMul -> BiasAdd -> Relu -> Identity, a d100 model of three families."""
    import numpy as np
    x = tf.placeholder(tf.float32, [2, 8], name="x")
    w = tf.constant(np.linspace(-1, 1, 32, dtype=np.float32).reshape(8, 4), name="w")
    b = tf.constant([0.1, -0.2, 0.3, 0.0], name="b")
    tf.identity(tf.nn.relu(tf.nn.bias_add(tf.matmul(x, w, name="mm"), b, name="ba"), name="r"), name="out")


def test_compiles_in_one_process_give_the_images_of_processes_of_their_own(npuc, tmp_path, write_graph, monkeypatch):
    """The bundled example on v120, then on d180, then a d100 model (twice), all in one process:
    each image is the one `npuc` gives in a process of its own."""
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    model = write_graph(tmp_path / "d100.pb", d100_model)
    runs = {"v120": ["--example", "--target", "v120"], "d180": ["--example", "--target", "d180"],
            "d100": ["--model", str(model), "--input", "x=2,8", "--output", "out", "--target", "d100"]}
    alone = {}
    env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3")
    for name, args in runs.items():
        out = tmp_path / ("alone_%s.bin" % name)
        done = subprocess.run([sys.executable, "-m", "npu_compiler", *args, "-o", str(out), "--quiet"], env=env,
                              cwd=tmp_path, capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr[-2000:]
        alone[name] = out.read_bytes()
    assert len(set(alone.values())) == 3
    for name in ("v120", "d180", "d100", "d100"):
        args = runs[name]
        out = tmp_path / ("together_%s.bin" % name)
        status, lines = npuc(*args, "-o", out, "--quiet")
        assert status == 0, lines[-5:]
        assert out.read_bytes() == alone[name], name


# A process that runs npuc as its script does, with an exit handler that prints a line
# (left in standard output's buffer) and writes a file, and a module object and the
# compile's driver each holding an object that writes a file when it is freed; the
# collections that run once the compiler's imports are frozen are counted.
PROCESS_END = r'''
import atexit, gc, sys
import npu_compiler.cli as cli

class Torn:
    def __init__(self, name):
        self.name = name

    def __del__(self, open=open):  # the builtins may be gone by then
        open(self.name, "w").close()

cli.KEPT_UNTIL_TEARDOWN = Torn("torn_down")
make_driver = cli._driver

def marked_driver(target):
    driver = make_driver(target)
    driver.marker = Torn("driver_freed")
    return driver

cli._driver = marked_driver
after_freeze = []
gc.callbacks.append(lambda phase, info: after_freeze.append(info) if phase == "start" and gc.get_freeze_count() else None)

def handler():
    print("collections after the freeze: %d" % len(after_freeze))
    print("handler ran")
    open("handler_ran", "w").close()

atexit.register(handler)
sys.argv = ["npuc", *sys.argv[1:]]
cli.run()
print("after run")
'''


@pytest.mark.parametrize("args, status", [(["--example", "-o", "example.bin", "--quiet"], 0),
                                          (["--model", "missing.pb", "-o", "example.bin"], 1)])
def test_the_process_ends_with_mains_status_after_its_exit_handlers(tmp_path, args, status):
    """Once main returns, the process ends with its status: the exit handlers run and what
    they print reaches a pipe, but nothing is torn down and nothing after run() runs, nor is
    the compile's driver let go with its operators before the exit. No collection runs once
    the compiler's imports are frozen (the collector is off)."""
    env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3")
    done = subprocess.run([sys.executable, "-c", PROCESS_END, *args], capture_output=True, text=True, env=env,
                          cwd=tmp_path, timeout=300)
    assert done.returncode == status, done.stderr
    assert done.stdout.splitlines()[-2:] == ["collections after the freeze: 0", "handler ran"], done.stdout
    assert "after run" not in done.stdout
    assert (tmp_path / "handler_ran").exists()
    assert not (tmp_path / "torn_down").exists()
    assert not (tmp_path / "driver_freed").exists()
    assert (tmp_path / "example.bin").exists() == (status == 0)


def torch_model(directory):
    import torch
    layers = torch.nn.Sequential(*[torch.nn.Linear(64, 64) for _ in range(6)]).eval()
    torch.jit.trace(layers, torch.randn(1, 64)).save(str(directory / "model.pt"))
    return ["--model", "model.pt", "--input", "x=1,64"]


def d100_graph(directory):
    import tensorflow as tf
    graph = tf.Graph()
    with graph.as_default():
        y = tf.compat.v1.placeholder(tf.float32, [1, 16, 16, 8], name="x")
        for k in range(12):
            y = tf.nn.relu(tf.nn.conv2d(y, tf.ones([3, 3, 8, 8]) / 72.0, 1, "SAME"), name="r%d" % k)
        tf.identity(y, name="y")
    (directory / "model.pb").write_bytes(graph.as_graph_def().SerializeToString())
    return ["--model", "model.pb", "--target", "d100", "--output", "y"]


@pytest.mark.parametrize("make", [torch_model, d100_graph], ids=["graph optimiser's scratch", "d100 image directory"])
def test_a_terminated_compile_leaves_no_temporary_directory(tmp_path, make):
    """SIGTERM while the compile holds its temporary directory: the command ends as an
    interrupt ends it, and the directory goes with it (a d100 image directory the signal
    caught half made or half removed stays, named for the process: the next compile removes
    it, as the test below shows)."""
    import signal
    import time
    args = make(tmp_path)
    temp = tmp_path / "tmp"
    temp.mkdir()
    env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3", TMPDIR=str(temp))
    for _ in range(5):  # a compile that ended before its directory was seen is run again
        proc = subprocess.Popen([sys.executable, "-m", "npu_compiler", *args, "-o", "out.bin"], cwd=tmp_path,
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        while proc.poll() is None and not os.listdir(temp):
            time.sleep(0.001)
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            out = proc.communicate(timeout=120)[0]
            break
        proc.communicate()
        (tmp_path / "out.bin").unlink()
    else:
        pytest.fail("no compile was seen holding its temporary directory")
    assert proc.returncode == 1, out
    assert out.splitlines()[-1] == "[ERROR] interrupted"
    left = os.listdir(temp)
    assert left == [] or (make is d100_graph and left[0].startswith("npuc-d100-%d-" % proc.pid) and len(left) == 1)
    assert not (tmp_path / "out.bin").exists()


SWALLOWED_INTERRUPT = """
import sys, weakref
from npu_compiler import cli, process
class Held:
    pass
held = [Held()]
# the handler raises inside a weakref callback, where Python prints the exception and drops
# it; the callback runs as the compile loads its modules
watch = weakref.ref(held[0], lambda ref: process._interrupt(15, None))
load = cli._import_compiler
def loading(*args):
    del held[:]
    return load(*args)
cli._import_compiler = loading
sys.exit(cli.main(sys.argv[1:]))
"""


def test_a_termination_whose_interrupt_a_callback_dropped_puts_no_image_in_place(tmp_path):
    """A signal that lands while Python runs a callback whose exceptions it drops (a weakref
    callback, a __del__) loses its KeyboardInterrupt and the compile runs on: it still ends
    as interrupted, and the earlier image stays as it was."""
    (tmp_path / "example.bin").write_bytes(b"earlier image")
    done = subprocess.run([sys.executable, "-c", SWALLOWED_INTERRUPT, "--example", "-o", "example.bin"],
                          capture_output=True, text=True, cwd=tmp_path, timeout=300,
                          env=dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3"))
    assert "KeyboardInterrupt" in done.stderr, done.stderr  # the interrupt was dropped indeed
    assert done.returncode == 1, done.stdout + done.stderr
    lines = (done.stdout + done.stderr).splitlines()
    assert "[ERROR] interrupted" in lines and not any(line.startswith("[INFO] wrote") for line in lines), lines
    assert (tmp_path / "example.bin").read_bytes() == b"earlier image"
    assert os.listdir(tmp_path) == ["example.bin"]


def test_a_d100_compile_removes_the_image_directories_of_processes_that_no_longer_run(npuc, tmp_path, monkeypatch,
                                                                                       write_graph):
    """A compile killed where no handler runs leaves its image directory: the next compile
    removes it once its process is gone, and leaves those of running processes."""
    import tempfile
    temp = tmp_path / "tmp"
    temp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temp))
    ended = subprocess.Popen([sys.executable, "-c", "pass"])
    ended.wait()
    stale = temp / ("npuc-d100-%d-abcdefgh" % ended.pid)
    stale.mkdir()
    (stale / "cmd.bin").write_bytes(b"left by a kill")
    running = temp / ("npuc-d100-%d-abcdefgh" % os.getppid())
    running.mkdir()
    other = temp / "npuc-d100-notanumber"
    other.mkdir()
    model = write_graph(tmp_path / "relu.pb", lambda tf: tf.identity(tf.nn.relu(
        tf.placeholder(tf.float32, [1, 8, 8, 4], name="x")), name="y"))
    status, lines = npuc("--model", model, "--target", "d100", "--output", "y", "-o", "out.bin")
    assert status == 0, lines
    assert sorted(os.listdir(temp)) == sorted([running.name, other.name])


def test_a_torch_compile_removes_the_scratch_directories_of_processes_that_no_longer_run(npuc, tmp_path,
                                                                                         monkeypatch):
    """The graph optimiser's scratch directory is named for its process too: one a kill
    left (its model copy inside) goes with the next compile whose optimiser makes one, once
    its process is gone; a running process's stays, and the compile's own goes as it ends."""
    import torch
    temp = tmp_path / "tmp"
    temp.mkdir()
    monkeypatch.setenv("TMPDIR", str(temp))  # where the optimiser makes its directory
    ended = subprocess.Popen([sys.executable, "-c", "pass"])
    ended.wait()
    stale = temp / ("npuc-torch-%d-abcdef" % ended.pid)
    stale.mkdir()
    (stale / "temp_script_module.pth").write_bytes(b"left by a kill")
    running = temp / ("npuc-torch-%d-abcdef" % os.getppid())
    running.mkdir()
    torch.jit.trace(torch.nn.Linear(16, 8).eval(), torch.randn(1, 16)).save(str(tmp_path / "linear.pt"))
    status, lines = npuc("--model", tmp_path / "linear.pt", "--input", "input=1,16", "-o", tmp_path / "out.bin")
    assert status == 0, lines
    assert os.listdir(temp) == [running.name]
