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
from npu_compiler import cli, cli_output, lean_import, process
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


def hang():
    """Never returns, and holds the interpreter meanwhile (a C call made with it held, which
    a signal does not end), as torch's TorchScript parser did on a hostile code member."""
    import ctypes
    print("hanging", file=sys.__stdout__, flush=True)
    libc = ctypes.PyDLL(None)
    lock = ctypes.create_string_buffer(64)  # a pthread_mutex_t, zeroed: unlocked, of the default kind
    libc.pthread_mutex_lock(lock)
    libc.pthread_mutex_lock(lock)  # locked by this thread already: waits for ever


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
    # The command itself is to take the interrupt once the import has ended, however long the
    # import takes (12-20 s for torch's on a loaded machine): the guard, which would end the
    # process 2 s after the signal, before the import reached its end, waits past the test's
    # own time limit.
    process.SIGNAL_GRACE_SECONDS = 3600.0

    class Signalling(importlib.abc.MetaPathFinder):
        def find_spec(self, name, path=None, target=None):
            if name == moment.split()[0]:
                os.kill(os.getpid(), number)
                time.sleep(0.05)  # the handler runs here: a KeyboardInterrupt would leave the import
            elif name in ("tensorflow.python.platform", "torch.functional"):  # well inside it
                print("imported as far as", name, file=sys.__stdout__, flush=True)
            return None
    sys.meta_path.insert(0, Signalling())
elif moment.startswith("torchscript load"):  # while torch reads the model file
    import time, torch
    original = torch.jit.load

    def load(*args, **kwargs):
        try:
            os.kill(os.getpid(), number)
            time.sleep(0.05)  # the handler raises here
        except KeyboardInterrupt:
            if moment.endswith("swallowed"):  # as torch's loader passes it on: an error of its own, no reason
                raise RuntimeError("")
            raise
        return original(*args, **kwargs)
    torch.jit.load = load
elif moment == "torch loader hangs":
    import torch
    torch.jit.load = lambda *args, **kwargs: hang()
elif moment == "tensorflow import hangs":
    import importlib.abc

    class Hanging(importlib.abc.MetaPathFinder):
        def find_spec(self, name, path=None, target=None):
            if name == "tensorflow":
                hang()
    sys.meta_path.insert(0, Hanging())
elif moment == "d100 compile hangs":  # its image directory made
    import tempfile
    made = tempfile.TemporaryDirectory

    def directory(*args, **kwargs):
        d = made(*args, **kwargs)
        hang()
        return d
    tempfile.TemporaryDirectory = directory
elif moment == "abort after a line":  # TensorFlow imported, descriptor 2 held: a line, then abort()
    original = cli._import_compiler

    def import_compiler(*args, **kwargs):
        result = original(*args, **kwargs)
        lean_import.tensorflow_for("the test")
        os.write(2, b"F0000 fatal.cc:1] a check failed just before the abort\n")
        os.abort()
    cli._import_compiler = import_compiler
cli.run()
'''

IMAGE = ["--example", "-o", "out.bin"]
SCALES = ["--example", "--calibrate", "feats.csv", "--scales", "int8", "-o", "out.bin"]
TORCH = ["--model", "example_model.pt", "--input", "x=1,16,8,8", "-o", "out.bin"]


INTERRUPTING = ("INT", "TERM", "HUP")


def dispositions(ignored=()):
    """For a child's preexec_fn: SIGINT, SIGTERM and SIGHUP at their defaults but for those of
    `ignored`, whatever the test run's own are (a shell's `&` or nohup hands it some ignored)."""
    def set_them():
        for name in INTERRUPTING:
            signal.signal(getattr(signal, "SIG" + name), signal.SIG_IGN if name in ignored else signal.SIG_DFL)
    return set_them


def npuc(cwd, *args, ignored=()):
    env = dict(os.environ, SOURCE_DATE_EPOCH="1", TMPDIR=str(cwd / "tmp"))
    return subprocess.run([sys.executable, "-c", AT_MOMENT, *args, "--quiet"], capture_output=True, text=True,
                          env=env, cwd=cwd, timeout=300, preexec_fn=dispositions(ignored))


@pytest.fixture
def work(tmp_path):
    rng = np.random.default_rng(7)
    (tmp_path / "feats.csv").write_text("".join("".join("%.3f," % v for v in rng.uniform(0, 1, 768)) + "\n"
                                                for _ in range(2)))
    (tmp_path / "tmp").mkdir()
    return tmp_path


@pytest.mark.parametrize("number", ["TERM", "INT"])
@pytest.mark.parametrize("moment", ["torchscript load", "torchscript load swallowed"])
def test_a_signal_while_torch_reads_the_model_ends_as_interrupted_not_as_a_refusal(work, moment, number):
    import npu_compiler
    shutil.copy(os.path.join(os.path.dirname(npu_compiler.__file__), "examples", "example_model.pt"), work)
    (work / "out.bin").write_bytes(b"earlier output")
    done = npuc(work, moment, number, *TORCH)
    assert (done.returncode, done.stderr.splitlines()) == (1, ["[ERROR] interrupted"]), done.stderr[-3000:]
    assert (work / "out.bin").read_bytes() == b"earlier output" and os.listdir(work / "tmp") == []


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


# (moment, flags) of a compile signalled by a signal the process was started with ignored
IGNORED_AT = [("parsing", IMAGE), ("imports", IMAGE), ("module start", SCALES), ("written", IMAGE),
              ("tensorflow import", SCALES), ("torch import", TORCH), ("torchscript load", TORCH)]


@pytest.mark.parametrize("number", ["INT", "HUP"])
@pytest.mark.parametrize("moment, flags", IGNORED_AT, ids=[moment for moment, _ in IGNORED_AT])
def test_a_signal_the_process_inherits_ignored_leaves_the_compile_to_complete(work, moment, flags, number):
    """nohup's SIGHUP, SIGINT under a shell's `&`: the command puts no handler over them, and
    the compile completes with its new output."""
    import npu_compiler
    shutil.copy(os.path.join(os.path.dirname(npu_compiler.__file__), "examples", "example_model.pt"), work)
    (work / "out.bin").write_bytes(b"earlier output")
    done = npuc(work, moment, number, *flags, ignored=(number,))
    assert (done.returncode, done.stderr) == (0, ""), done.stderr[-3000:]
    (work / "out.bin").rename(work / "signalled.bin")
    assert npuc(work, "none", number, *flags).returncode == 0
    assert (work / "out.bin").read_bytes() == (work / "signalled.bin").read_bytes() != b"earlier output"
    assert os.listdir(work / "tmp") == []


# A loader that never returns and holds the interpreter meanwhile (torch's parser on a
# hostile code member; an import), where the handler never runs: the guard ends the compile
# after its grace, as an interrupt ends it.
HANGS = [("torch loader hangs", TORCH), ("tensorflow import hangs", SCALES),
         ("d100 compile hangs", ["--model", "model.pb", "--target", "d100", "--output", "y", "-o", "out.bin"])]


@pytest.mark.parametrize("number", ["TERM", "INT", "HUP"])
@pytest.mark.parametrize("moment, flags", HANGS, ids=[moment for moment, _ in HANGS])
def test_a_signal_ends_a_compile_whose_loader_never_returns(work, moment, flags, number, write_graph):
    import npu_compiler
    shutil.copy(os.path.join(os.path.dirname(npu_compiler.__file__), "examples", "example_model.pt"), work)
    write_graph(work / "model.pb", lambda tf: tf.identity(tf.nn.relu(tf.compat.v1.placeholder(tf.float32, [1, 8],
                                                                                               name="x")), name="y"))
    (work / "out.bin").write_bytes(b"earlier output")
    process = subprocess.Popen([sys.executable, "-c", AT_MOMENT, moment, number, *flags, "--quiet"], cwd=work,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=dispositions(),
                               env=dict(os.environ, SOURCE_DATE_EPOCH="1", TMPDIR=str(work / "tmp")))
    try:
        assert process.stdout.readline() == "hanging\n"
        if moment == "d100 compile hangs":
            assert [name.startswith("npuc-d100-%d-" % process.pid) for name in os.listdir(work / "tmp")] == [True]
        process.send_signal(getattr(signal, "SIG" + number))
        _, stderr = process.communicate(timeout=60)
    finally:
        process.kill()
    assert (process.returncode, stderr.splitlines()) == (1, ["[ERROR] interrupted"]), stderr[-3000:]
    assert (work / "out.bin").read_bytes() == b"earlier output"
    assert sorted(os.listdir(work)) == ["example_model.pt", "feats.csv", "model.pb", "out.bin", "tmp"]
    assert os.listdir(work / "tmp") == []


def test_a_line_written_just_before_an_abort_reaches_the_user(work):
    """Descriptor 2 is held from TensorFlow's import on (its C++ start-up lines are dropped):
    what was held is passed on when the process dies of a fatal signal."""
    (work / "out.bin").write_bytes(b"earlier output")
    done = npuc(work, "abort after a line", "TERM", *SCALES)
    assert done.returncode == -signal.SIGABRT, done.stderr[-3000:]
    assert "F0000 fatal.cc:1] a check failed just before the abort" in done.stderr.splitlines()
    assert (work / "out.bin").read_bytes() == b"earlier output"


# The npuc program's process (its process id in NPUC_COMMAND, which exec keeps: a shell
# that execs the interpreter stands in for it), or `python -m npu_compiler`, signalled while
# the command's modules load, before cli.run puts its handlers in place.
IN_NPUCS_PROCESS = r'''
import os, signal, sys
number = getattr(signal, "SIG" + sys.argv[1])
import npu_compiler
assert "NPUC_COMMAND" not in os.environ  # nothing the command runs inherits it
os.kill(os.getpid(), number)
from npu_compiler import cli
sys.argv[1:] = sys.argv[2:]
cli.run()
'''
AS_PYTHON_M = r'''
import importlib.abc, os, runpy, signal, sys
number = getattr(signal, "SIG" + sys.argv[1])


class Signalling(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name == "npu_compiler.cli":
            os.kill(os.getpid(), number)
sys.meta_path.insert(0, Signalling())
sys.argv[1:] = sys.argv[2:]
runpy.run_module("npu_compiler", run_name="__main__", alter_sys=True)
'''


@pytest.mark.parametrize("number", ["TERM", "INT"])
@pytest.mark.parametrize("process", ["npuc", "python -m"])
def test_a_signal_while_the_modules_load_ends_the_compile_as_interrupted(work, process, number):
    (work / "out.bin").write_bytes(b"earlier output")
    if process == "npuc":
        command = ["sh", "-c", 'NPUC_COMMAND=$$ exec "$0" "$@"', sys.executable, "-c", IN_NPUCS_PROCESS]
    else:
        command = [sys.executable, "-c", AS_PYTHON_M]
    done = subprocess.run([*command, number, *IMAGE], capture_output=True, text=True, cwd=work, timeout=300,
                          env=dict(os.environ, TMPDIR=str(work / "tmp")), preexec_fn=dispositions())
    assert (done.returncode, done.stderr.splitlines()) == (1, ["[ERROR] interrupted"]), done.stderr[-3000:]
    assert (work / "out.bin").read_bytes() == b"earlier output"


# A program of the user's run as `python -m mytool`, whose package imports npu_compiler (in
# an environment that holds another process's NPUC_COMMAND, as a program npuc started
# would, were it inherited): its signals stay Python's own, as the program was started with
# them (the caller's ignored SIGINT, under a shell's `&` or nohup, stays ignored).
DISPOSITIONS = """
import signal
KNOWN = {signal.SIG_IGN: "ignored", signal.SIG_DFL: "default", signal.default_int_handler: "KeyboardInterrupt"}
print(*(KNOWN.get(signal.getsignal(getattr(signal, "SIG" + name)), "another")
        for name in ("INT", "TERM", "HUP")), flush=True)
"""
MYTOOL = DISPOSITIONS + """
import sys
for line in sys.stdin:  # answers each line while it lives
    print("alive", flush=True)
"""


@pytest.mark.parametrize("inherited", ["default", "ignored"])
@pytest.mark.parametrize("number", ["TERM", "INT"])
def test_a_program_that_imports_the_package_keeps_its_own_signals(tmp_path, number, inherited):
    (tmp_path / "mytool").mkdir()
    # imported as `python -m` imports the package, before its __main__ runs
    (tmp_path / "mytool" / "__init__.py").write_text("import npu_compiler\n")
    (tmp_path / "mytool" / "__main__.py").write_text(MYTOOL)
    ignored = (number,) if inherited == "ignored" else ()
    env = dict(os.environ, NPUC_COMMAND=str(os.getpid()))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(tmp_path), os.environ.get("PYTHONPATH")]))
    # what the interpreter itself makes of the dispositions it is started with
    own = subprocess.run([sys.executable, "-c", DISPOSITIONS], capture_output=True, text=True, timeout=60,
                         preexec_fn=dispositions(ignored)).stdout
    assert own.split()[INTERRUPTING.index(number)] == ("ignored" if ignored else
                                                       "KeyboardInterrupt" if number == "INT" else "default")
    process = subprocess.Popen([sys.executable, "-m", "mytool"], cwd=tmp_path, env=env, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               preexec_fn=dispositions(ignored))
    try:
        assert process.stdout.readline() == own
        process.send_signal(getattr(signal, "SIG" + number))
        if ignored:  # the signal was dropped: the program answers, then ends as it would
            process.stdin.write("still there?\n")
            process.stdin.flush()
            assert process.stdout.readline() == "alive\n"
        _, stderr = process.communicate(timeout=60)
    finally:
        process.kill()
    if ignored:
        assert (process.returncode, stderr) == (0, "")
        return
    # Python's own ends: SIGTERM's default death, SIGINT's KeyboardInterrupt (the interpreter
    # then ends by the signal itself)
    assert process.returncode == -getattr(signal, "SIG" + number), stderr[-2000:]
    assert ("KeyboardInterrupt" in stderr) == (number == "INT")


# The suite's callers hand it dispositions of their own: a CI runner, or `nohup pytest ... &`,
# starts it with SIGINT (and SIGHUP) ignored. The test above sets its programs' dispositions
# itself, so that it holds whatever the test run's are: run by a caller of each kind, it passes.
CALLERS = {"default": (), "nohup and &": ("INT", "HUP")}


@pytest.mark.parametrize("caller", CALLERS)
def test_the_tests_of_a_programs_own_signals_hold_whatever_the_callers_dispositions(caller, tmp_path):
    chosen = os.path.abspath(__file__) + "::test_a_program_that_imports_the_package_keeps_its_own_signals"
    probe = subprocess.run([sys.executable, "-c", DISPOSITIONS], capture_output=True, text=True, timeout=60,
                           preexec_fn=dispositions(CALLERS[caller])).stdout
    assert probe.split() == [("ignored" if name in CALLERS[caller] else "KeyboardInterrupt" if name == "INT" else
                              "default") for name in INTERRUPTING]
    done = subprocess.run([sys.executable, "-m", "pytest", chosen, "-q", "-p", "no:cacheprovider", "-p", "no:xdist",
                           "--basetemp", str(tmp_path / "run")], capture_output=True, text=True, timeout=600,
                          cwd=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                          preexec_fn=dispositions(CALLERS[caller]))
    assert done.returncode == 0, done.stdout[-3000:]
    assert done.stdout.splitlines()[-1].startswith("4 passed"), done.stdout[-3000:]


# The npuc program: built from this tree's source for the interpreter of the tests, where a C
# compiler is at hand (in plain C99, with the warnings the build makes errors under
# NPU_WERROR), else the installed one beside the interpreter, as the installer puts them.
LAUNCHER = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "cpp",
                        "platform", "launcher", "npuc.c")


@pytest.fixture(scope="module")
def npuc_program(tmp_path_factory):
    if not shutil.which("cc"):
        return os.path.join(os.path.dirname(sys.executable), "npuc")
    built = str(tmp_path_factory.mktemp("launcher") / "npuc")
    done = subprocess.run(["cc", "-std=c99", "-pedantic", "-Wall", "-Wextra", "-Werror",
                           '-DNPUC_PYTHON="%s"' % sys.executable, LAUNCHER, "-o", built],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return built
def mask_of(*names):
    """The bits of the signals `names` in /proc's masks."""
    return sum(1 << (getattr(signal, "SIG" + name) - 1) for name in names)


HELD = mask_of(*INTERRUPTING)


def masks(pid):
    """Process `pid`'s blocked and ignored signals, as /proc's masks; None once it has ended."""
    try:
        status = open("/proc/%d/status" % pid).read()
    except OSError:
        return None
    fields = dict(line.split(":\t", 1) for line in status.splitlines() if line.startswith(("SigBlk:", "SigIgn:")))
    return int(fields["SigBlk"], 16), int(fields["SigIgn"], 16)


def held_from(pid, held=HELD):
    """Waits until process `pid` blocks the signals of `held` (its first act), and returns how
    long that took; fails after 120 s (the fork, the child's dispositions and the exec took
    more than 5 s on a machine loaded 3.5 times over)."""
    started = time.monotonic()
    while time.monotonic() - started < 120:
        now = masks(pid)
        if now is None:
            break
        if now[0] & held == held:
            return time.monotonic() - started
        time.sleep(0.0001)
    pytest.fail("npuc never held the interrupting signals")


@pytest.mark.parametrize("number", ["TERM", "INT", "HUP"])
def test_a_signal_while_the_interpreter_starts_ends_the_compile_as_interrupted(work, number, npuc_program):
    """From the program's first instructions on, through the interpreter's start and the
    modules' loading (before the package's first line, where a console script's process
    died of the signal itself): status 1, one line, the earlier output as it was."""
    for delay in (0.0, 0.002, 0.005, 0.012, 0.025):
        (work / "out.bin").write_bytes(b"earlier output")
        process = subprocess.Popen([npuc_program, *IMAGE, "--quiet"], cwd=work, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, env=dict(os.environ, TMPDIR=str(work / "tmp")),
                                   preexec_fn=dispositions())
        held_from(process.pid)
        time.sleep(delay)
        process.send_signal(getattr(signal, "SIG" + number))
        _, stderr = process.communicate(timeout=300)
        assert (process.returncode, stderr.splitlines()) == (1, ["[ERROR] interrupted"]), (delay, stderr[-3000:])
        assert (work / "out.bin").read_bytes() == b"earlier output"
        assert sorted(os.listdir(work)) == ["feats.csv", "out.bin", "tmp"] and os.listdir(work / "tmp") == []


@pytest.mark.parametrize("number", ["HUP", "INT"])
def test_a_signal_the_program_inherits_ignored_stays_ignored_from_its_first_instant(work, number, npuc_program):
    """`nohup npuc ...` given a SIGHUP, `npuc ... &` in a script given a SIGINT: the signal is
    ignored, never blocked, from the program's first act through the interpreter's start to
    the end, and the compile completes with its new output, whenever the signal comes."""
    command = ["nohup", npuc_program] if number == "HUP" else [npuc_program]
    env = dict(os.environ, SOURCE_DATE_EPOCH="1", TMPDIR=str(work / "tmp"))
    assert subprocess.run([npuc_program, *IMAGE, "--quiet"], cwd=work, env=env, timeout=300,
                          preexec_fn=dispositions()).returncode == 0
    (work / "out.bin").rename(work / "reference.bin")
    bit = mask_of(number)
    for delay in (0.0, 0.002, 0.005, 0.012, 0.025, 0.3):
        (work / "out.bin").write_bytes(b"earlier output")
        process = subprocess.Popen([*command, *IMAGE, "--quiet"], cwd=work, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, env=env,
                                   preexec_fn=dispositions(() if number == "HUP" else (number,)))
        held_from(process.pid, HELD & ~bit)
        blocked, ignored = masks(process.pid)
        assert (blocked & bit, ignored & bit) == (0, bit), delay
        time.sleep(delay)
        process.send_signal(getattr(signal, "SIG" + number))
        _, stderr = process.communicate(timeout=300)
        assert (process.returncode, stderr) == (0, ""), (delay, stderr[-3000:])
        assert (work / "out.bin").read_bytes() == (work / "reference.bin").read_bytes(), delay
        assert sorted(os.listdir(work)) == ["feats.csv", "out.bin", "reference.bin", "tmp"]
        assert os.listdir(work / "tmp") == []


def test_the_program_runs_the_installed_package_and_passes_its_arguments(tmp_path, npuc_program):
    """In a source tree (the working directory is not searched for the package), with an
    argument holding a blank, and with the signals it held let in again."""
    sources = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    done = subprocess.run([npuc_program, "--version"], capture_output=True, text=True, cwd=sources, timeout=120)
    assert (done.returncode, done.stdout.split()[0], done.stderr) == (0, "npuc", ""), done.stderr
    out = tmp_path / "a b.bin"
    done = subprocess.run([npuc_program, "--example", "-o", str(out), "--quiet"], capture_output=True, text=True,
                          timeout=300)
    assert (done.returncode, done.stderr) == (0, "") and out.stat().st_size > 0
    probe = "import signal; import npu_compiler; print(sorted(signal.pthread_sigmask(signal.SIG_BLOCK, [])))"
    held = subprocess.run(["sh", "-c", 'NPUC_COMMAND=$$ exec "$0" "$@"', sys.executable, "-c", probe],
                          capture_output=True, text=True, timeout=120,
                          preexec_fn=lambda: signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM]))
    assert held.stdout.split() == ["[]"], held.stderr
