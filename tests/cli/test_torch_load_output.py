"""What is written to descriptor 2 while torch loads a TorchScript file (its TorchScript
compiler's C++ warnings) is held: dropped when the load returns or fails, passed on to the
user's standard error when the load dies of a fatal signal, so that the line written just
before an abort or a fault is seen. Nothing is left in the temporary directory."""

import os
import shutil
import signal
import subprocess
import sys

import pytest

# Put first on the npuc process's path: torch.jit.load, as NPU_TEST_LOAD says, writes a line
# to descriptor 2 as torch's C++ does, then aborts, faults, fails or loads the file.
SITECUSTOMIZE = r'''
import os
behaviour = os.environ.pop("NPU_TEST_LOAD", None)
if behaviour:
    import torch
    original = torch.jit.load

    def load(*args, **kwargs):
        os.write(2, b"[W ir_emitter.cpp:1] Warning: written during the load\n")
        if behaviour == "abort":
            os.abort()
        if behaviour == "fault":
            import ctypes
            ctypes.string_at(0)
        if behaviour == "fail":
            raise RuntimeError("the archive's code does not compile")
        return original(*args, **kwargs)
    torch.jit.load = load
'''

LINE = "[W ir_emitter.cpp:1] Warning: written during the load"
TORCH = ["--model", "example_model.pt", "--input", "x=1,16,8,8", "-o", "out.bin", "--quiet"]


@pytest.fixture
def work(tmp_path):
    import npu_compiler
    shutil.copy(os.path.join(os.path.dirname(npu_compiler.__file__), "examples", "example_model.pt"), tmp_path)
    (tmp_path / "site").mkdir()
    (tmp_path / "site" / "sitecustomize.py").write_text(SITECUSTOMIZE)
    (tmp_path / "tmp").mkdir()
    return tmp_path


def environment(work, behaviour):
    paths = [str(work / "site")] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    return dict(os.environ, SOURCE_DATE_EPOCH="1", TMPDIR=str(work / "tmp"), PYTHONPATH=os.pathsep.join(paths),
                NPU_TEST_LOAD=behaviour)


def npuc(work, behaviour, *flags):
    return subprocess.run([sys.executable, "-m", "npu_compiler", *TORCH, *flags], capture_output=True, text=True,
                          cwd=work, env=environment(work, behaviour), timeout=300)


# (how the load ends, npuc's status, the end of standard error's one line): a crash passes the
# held line on, the process dying of its signal; a load that returns or fails drops it.
CASES = [
    ("abort", -signal.SIGABRT, LINE),
    ("fault", -signal.SIGSEGV, LINE),
    ("fail", 1, "example_model.pt is not a TorchScript model: torch cannot load it: "
                'torch says "the archive\'s code does not compile"'),
    ("load", 0, None),
]


@pytest.mark.parametrize("verbose", [False, True])
@pytest.mark.parametrize("behaviour, status, last", CASES, ids=[case[0] for case in CASES])
def test_a_line_written_during_the_load_reaches_the_user_only_when_the_load_crashes(work, behaviour, status, last,
                                                                                    verbose):
    done = npuc(work, behaviour, *(["--verbose"] if verbose else []))
    assert done.returncode == status, done.stderr[-3000:]
    lines = done.stderr.splitlines()
    if status < 0:  # what was held comes first, then whatever the dying process writes
        assert lines[:1] == [last], done.stderr[-3000:]
    else:
        assert LINE not in lines, done.stderr[-3000:]
        assert [line.startswith("[ERROR] ") and line.endswith(last) for line in lines] == ([True] if last else [])
    assert (work / "out.bin").exists() == (status == 0)
    assert os.listdir(work / "tmp") == []


# A host program that calls the command's entry (`cli.main`) between lines of its own on
# descriptor 2: they all reach its standard error, the load's line does not.
HOST = r'''
import os
os.write(2, b"host before\n")
from npu_compiler import cli
status = cli.main(%r)
os.write(2, b"host after %%d\n" %% status)
'''


def test_a_host_program_keeps_its_standard_error_and_loses_the_loads_line(work):
    done = subprocess.run([sys.executable, "-c", HOST % TORCH], capture_output=True, text=True, cwd=work,
                          env=environment(work, "load"), timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stderr.splitlines() == ["host before", "host after 0"], done.stderr[-3000:]
    assert (work / "out.bin").exists() and os.listdir(work / "tmp") == []


# Inside a hold already in force (npuc's, held from TensorFlow's import on; shown under
# verbose output): the load's line is taken back out of it when the load returns, and passed
# on with what the hold kept before it when the load crashes under npuc's guard.
NESTED = r'''
import os, sys
from npu_compiler import process
from npu_compiler.platform.config import Config
Config.VERBOSE = True
crash = sys.argv[1] == "crash"
process.guard_the_process()
process.hold_to_the_end()
with process.tensorflow_output_held():
    os.write(2, b"I0000 held before the load\n")


def load():
    os.write(2, b"written during the load\n")
    if crash:
        os.abort()
    return 7


assert process.called_with_output_dropped(load) == 7
os.write(2, b"I0000 held after the load\n")
process.release_held_output()
os.write(2, b"released\n")
'''


@pytest.mark.parametrize("crash", [False, True])
def test_a_load_inside_a_hold_in_force_drops_its_lines_from_it(work, crash):
    done = subprocess.run([sys.executable, "-c", NESTED, "crash" if crash else "return"], capture_output=True,
                          text=True, cwd=work, env=dict(os.environ, TMPDIR=str(work / "tmp")), timeout=300)
    lines = done.stderr.splitlines()
    if crash:
        assert done.returncode == -signal.SIGABRT, done.stderr[-3000:]
        assert lines[:2] == ["I0000 held before the load", "written during the load"], lines
    else:
        assert done.returncode == 0, done.stderr[-3000:]
        assert lines == ["I0000 held before the load", "I0000 held after the load", "released"], lines
    assert os.listdir(work / "tmp") == []
