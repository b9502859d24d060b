"""SIGTERM and SIGINT at chosen moments of an npuc process over an earlier output: the
command ends with status 1 and one "[ERROR] interrupted" line exactly when every output is
as it was, with status 0 once the new outputs are in place; never a traceback, never a file
left behind. The signal is sent by the process to itself at the moment, so each moment is
met every time."""

import os
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

# npuc's process (`cli.run`), which signals itself at the moment its first argument names.
AT_MOMENT = r'''
import atexit, os, signal, sys
from npu_compiler import cli, cli_output, lean_import
moment, number = sys.argv[1], getattr(signal, "SIG" + sys.argv[2])
sys.argv = ["npuc"] + sys.argv[3:]


def signalled(owner, name, first):
    """`owner.name`, signalling the process before it runs (first) or after it returned."""
    original = getattr(owner, name)

    def call(*args, **kwargs):
        if first:
            os.kill(os.getpid(), number)
        result = original(*args, **kwargs)
        if not first:
            os.kill(os.getpid(), number)
        return result
    setattr(owner, name, call)


if moment == "parsing":  # before the compile starts
    signalled(cli, "_parser", True)
elif moment == "imports":  # while the compiler's modules load
    signalled(lean_import, "freeze_imported", True)
elif moment == "module start":  # inside a C++ module's start-up, which imports TensorFlow
    signalled(lean_import, "tensorflow_for", True)
elif moment == "written":  # the new output complete but not yet in place
    signalled(cli_output.OutputFile, "size", False)
elif moment == "placing":  # as it is put in place
    signalled(cli_output.OutputFile, "commit", True)
elif moment == "placed":
    signalled(cli_output.OutputFile, "commit", False)
elif moment == "exit handlers":
    atexit.register(os.kill, os.getpid(), number)
elif moment in ("tensorflow import", "torch import"):  # inside the framework's import, which runs on
    import importlib.abc, time                         # to its end before the interrupt is taken

    class Signalling(importlib.abc.MetaPathFinder):
        def find_spec(self, name, path=None, target=None):
            if name == moment.split()[0]:
                os.kill(os.getpid(), number)
                time.sleep(0.05)  # the handler runs here: a KeyboardInterrupt would leave the import
            elif name in ("tensorflow.python.platform", "torch.functional"):  # well inside it
                print("imported as far as", name, file=sys.__stdout__, flush=True)
            return None
    sys.meta_path.insert(0, Signalling())
cli.run()
'''

IMAGE = ["--example", "-o", "out.bin"]
SCALES = ["--example", "--calibrate", "feats.csv", "--scales", "int8", "-o", "out.bin"]
TORCH = ["--model", "example_model.pt", "--input", "x=1,16,8,8", "-o", "out.bin"]


def npuc(cwd, *args):
    env = dict(os.environ, SOURCE_DATE_EPOCH="1", TMPDIR=str(cwd / "tmp"))
    return subprocess.run([sys.executable, "-c", AT_MOMENT, *args, "--quiet"], capture_output=True, text=True,
                          env=env, cwd=cwd, timeout=300)


@pytest.fixture
def work(tmp_path):
    rng = np.random.default_rng(7)
    (tmp_path / "feats.csv").write_text("".join("".join("%.3f," % v for v in rng.uniform(0, 1, 768)) + "\n"
                                                for _ in range(2)))
    (tmp_path / "tmp").mkdir()
    return tmp_path


@pytest.mark.parametrize("number", ["TERM", "INT"])
@pytest.mark.parametrize("framework, flags", [("tensorflow", SCALES), ("torch", TORCH)])
def test_a_signal_while_a_framework_loads_interrupts_the_compile_once_it_has_loaded(work, framework, flags, number):
    """The import runs to its end (a KeyboardInterrupt inside it once ended the process by
    SIGABRT, from C++ that could not pass it on), then the compile ends as interrupted."""
    import npu_compiler
    shutil.copy(os.path.join(os.path.dirname(npu_compiler.__file__), "examples", "example_model.pt"), work)
    (work / "out.bin").write_bytes(b"earlier output")
    done = npuc(work, framework + " import", number, *flags)
    assert (done.returncode, done.stderr.splitlines()) == (1, ["[ERROR] interrupted"]), done.stderr[-3000:]
    assert "imported as far as" in done.stdout
    assert (work / "out.bin").read_bytes() == b"earlier output" and os.listdir(work / "tmp") == []


# (moment, flags, status): interrupted while the output is as it was, succeeded once it is
# being put in place.
MOMENTS = [
    ("parsing", IMAGE, 1),
    ("imports", IMAGE, 1),
    ("module start", SCALES, 1),  # became "[ERROR] initialization failed" on its way
    ("written", IMAGE, 1),
    ("placing", IMAGE, 0),
    ("placed", IMAGE, 0),
    ("exit handlers", IMAGE, 0),
]


@pytest.mark.parametrize("number", ["TERM", "INT"])
@pytest.mark.parametrize("moment, flags, status", MOMENTS)
def test_a_signal_ends_the_compile_as_its_outputs_stand(work, moment, flags, status, number):
    (work / "out.bin").write_bytes(b"earlier output")
    done = npuc(work, moment, number, *flags)
    assert done.returncode == status, done.stderr[-3000:]
    assert done.stderr.splitlines() == (["[ERROR] interrupted"] if status else []), done.stderr[-3000:]
    assert sorted(os.listdir(work)) == ["feats.csv", "out.bin", "tmp"] and os.listdir(work / "tmp") == []
    if status:
        assert (work / "out.bin").read_bytes() == b"earlier output"
    else:
        (work / "out.bin").rename(work / "signalled.bin")
        assert npuc(work, "none", number, *flags).returncode == 0
        assert (work / "out.bin").read_bytes() == (work / "signalled.bin").read_bytes() != b"earlier output"


# The process of the npuc script (or of `python -m npu_compiler`) signalled while its modules
# load, before cli.run puts its handlers in place.
WHILE_LOADING = r'''
import os, signal, sys
number, sys.argv[0] = getattr(signal, "SIG" + sys.argv[1]), sys.argv[2]
import npu_compiler
os.kill(os.getpid(), number)
from npu_compiler import cli
sys.argv[1:] = sys.argv[3:]
cli.run()
'''


@pytest.mark.parametrize("number", ["TERM", "INT"])
@pytest.mark.parametrize("program", ["/usr/local/bin/npuc", "-m"])
def test_a_signal_while_the_modules_load_ends_the_compile_as_interrupted(work, program, number):
    (work / "out.bin").write_bytes(b"earlier output")
    done = subprocess.run([sys.executable, "-c", WHILE_LOADING, number, program, *IMAGE], capture_output=True,
                          text=True, cwd=work, timeout=300, env=dict(os.environ, TMPDIR=str(work / "tmp")))
    assert (done.returncode, done.stderr.splitlines()) == (1, ["[ERROR] interrupted"]), done.stderr[-3000:]
    assert (work / "out.bin").read_bytes() == b"earlier output"


# The installed npuc program: the one beside the interpreter, as the installer puts them.
NPUC = os.path.join(os.path.dirname(sys.executable), "npuc")
HELD = (1 << (2 - 1)) | (1 << (15 - 1)) | (1 << (1 - 1))  # SIGINT, SIGTERM, SIGHUP in /proc's masks


def held_from(pid):
    """Waits until process `pid` blocks SIGINT, SIGTERM and SIGHUP (its first act), and
    returns how long that took; fails after 5 s."""
    started = time.monotonic()
    while time.monotonic() - started < 5:
        try:
            status = open("/proc/%d/status" % pid).read()
        except OSError:
            break
        blocked = int(next(line for line in status.splitlines() if line.startswith("SigBlk:")).split()[1], 16)
        if blocked & HELD == HELD:
            return time.monotonic() - started
        time.sleep(0.0001)
    pytest.fail("npuc never held the interrupting signals")


@pytest.mark.parametrize("number", ["TERM", "INT", "HUP"])
def test_a_signal_while_the_interpreter_starts_ends_the_compile_as_interrupted(work, number):
    """From the program's first instructions on, through the interpreter's start and the
    modules' loading (before the package's first line, where a console script's process
    died of the signal itself): status 1, one line, the earlier output as it was."""
    for delay in (0.0, 0.002, 0.005, 0.012, 0.025):
        (work / "out.bin").write_bytes(b"earlier output")
        process = subprocess.Popen([NPUC, *IMAGE, "--quiet"], cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True, env=dict(os.environ, TMPDIR=str(work / "tmp")))
        held_from(process.pid)
        time.sleep(delay)
        process.send_signal(getattr(signal, "SIG" + number))
        _, stderr = process.communicate(timeout=300)
        assert (process.returncode, stderr.splitlines()) == (1, ["[ERROR] interrupted"]), (delay, stderr[-3000:])
        assert (work / "out.bin").read_bytes() == b"earlier output"
        assert sorted(os.listdir(work)) == ["feats.csv", "out.bin", "tmp"] and os.listdir(work / "tmp") == []


def test_the_program_runs_the_installed_package_and_passes_its_arguments(tmp_path):
    """In a source tree (the working directory is not searched for the package), with an
    argument holding a blank, and with the signals it held let in again."""
    sources = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    done = subprocess.run([NPUC, "--version"], capture_output=True, text=True, cwd=sources, timeout=120)
    assert (done.returncode, done.stdout.split()[0], done.stderr) == (0, "npuc", ""), done.stderr
    out = tmp_path / "a b.bin"
    done = subprocess.run([NPUC, "--example", "-o", str(out), "--quiet"], capture_output=True, text=True, timeout=300)
    assert (done.returncode, done.stderr) == (0, "") and out.stat().st_size > 0
    probe = ("import signal, sys; sys.argv[0] = 'npuc'; import npu_compiler; "
             "print(sorted(signal.pthread_sigmask(signal.SIG_BLOCK, [])))")
    held = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=120,
                          preexec_fn=lambda: signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM]))
    assert held.stdout.split() == ["[]"], held.stderr
