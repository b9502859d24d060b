"""TensorFlow imported for a compile without the optional packages Keras loads when present.

TensorFlow loads its bundled Keras, which imports SciPy (audio datasets, sparse inputs),
Matplotlib (image galleries), Pillow (image files), IPython (notebook detection) and pydot
(model drawings) whenever they are installed, and takes their absence as a normal case (the module keeps a
None in their place). A compile uses none of them through Keras, yet in an environment that
holds them they cost more than a second and tens of MiB of every cold compile.

`import_tensorflow()` imports TensorFlow with those names refused as absent, and only while
that one import runs: afterwards they import as usual, so the histogram drawing, the
benchmarks and anything else that asks for them later gets them. A package already
imported before stays as it is.

A compile reads the frozen graph through message classes of its own
(`platform.graphdef_proto`) and imports TensorFlow only where TensorFlow's own answer is
needed: `tensorflow_for(reason)` is that one door, saying why under `--verbose`.

`freeze_imported()` then takes everything the imports created out of the cycle
collector's reach: TensorFlow's and the compiler's modules live as long as the process,
and without it every full collection during a compile walks them again. npuc imports
with the collector paused and lets that one collection before the freeze free what
garbage the imports left.
`collector_paused()` keeps the collector off while the driver's entries run.

What TensorFlow's C++ writes to the process's standard error while it loads and runs (absl's
"WARNING: All log messages before absl::InitializeLog() ..." and oneDNN's "I0000 ...
port.cc:153] oneDNN custom operations are on ..." lines, which no TF_CPP_MIN_LOG_LEVEL
silences, its kernels' messages) says nothing about the compile: `tensorflow_output_held()`
points descriptor 2 at an unnamed temporary file while its block runs, and afterwards drops
what was written there, or shows it when the settings ask for verbose output. A line of the
compiler's own ("[ERROR] ", "[BUG] ", "[WARN] ", "[INFO] ") that lands there is passed on.
The import holds it so; npuc keeps it held from the import to its end
(`hold_to_the_end`, `release_held_output`), over every TensorFlow call of the compile, its
own lines written apart from descriptor 2 (`cli.run`). Each hold is told to npuc's process
guard (`cli_output.output_held`), which passes on what was held should the process die of
a fatal signal (an abort) before the release.

torch's C++ writes its TorchScript compiler's warnings of a model's load to descriptor 2
too, past the host's warning filters, with the model's source and the installation's paths:
`called_with_output_dropped` holds descriptor 2 the same way while the load runs and drops
what was written there when it returns, whatever the settings say (the compiler's own lines
carry what the user needs), and npuc's guard passes it on should the load die of a fatal
signal (an abort, a fault), so that the line written just before it reaches the user.
"""

import contextlib
import gc
import importlib.abc
import os
import sys
import tempfile

# Top-level packages that TensorFlow's Keras imports only because they are installed.
KERAS_OPTIONAL = ("scipy", "matplotlib", "PIL", "IPython", "pydot")


class _Refuse(importlib.abc.MetaPathFinder):
    """Answers an import of one of `names` (or of a module under them) as not installed."""

    def __init__(self, names):
        self.names = frozenset(names)
        self.refused = set()

    def find_spec(self, fullname, path=None, target=None):
        top = fullname.partition(".")[0]
        if top in self.names:
            self.refused.add(top)
            raise ModuleNotFoundError("No module named %r" % fullname, name=fullname)
        return None


@contextlib.contextmanager
def packages_refused(names):
    """While the block runs, an import of any of `names` not yet imported fails as if the
    package were not installed; yields the finder, whose `refused` names the refused ones."""
    finder = _Refuse(name for name in names if name not in sys.modules)
    sys.meta_path.insert(0, finder)
    try:
        yield finder
    finally:
        sys.meta_path.remove(finder)


# The starts of the compiler's own lines: one that lands in a hold is passed on, not dropped.
OWN_LINE_PREFIXES = (b"[ERROR] ", b"[BUG] ", b"[WARN] ", b"[INFO] ")


def _flush_python_streams():
    for stream in (sys.stdout, sys.stderr, sys.__stderr__):
        try:
            if stream is not None:
                stream.flush()
        except (OSError, ValueError, AttributeError):
            pass


class _Hold:
    """Descriptor 2 pointed at an unnamed temporary file until `release`, which points it
    back where it was and answers what was written meanwhile."""

    def __init__(self):
        _flush_python_streams()
        self._saved = os.dup(2)  # raises OSError when the process has no descriptor 2
        try:
            os.set_inheritable(self._saved, False)
            self._file = tempfile.TemporaryFile()
            os.dup2(self._file.fileno(), 2)
        except BaseException:
            os.close(self._saved)
            raise
        self.show = False

    def held_fd(self):
        return self._file.fileno()

    def saved_fd(self):
        return self._saved

    def release(self):
        _flush_python_streams()
        os.dup2(self._saved, 2)
        os.close(self._saved)
        try:
            self._file.seek(0)
            text = self._file.read()
        finally:
            self._file.close()
        return text


_hold = None       # the hold in force, if any
_to_the_end = []   # set by npuc: a hold lasts until release_held_output()


def _pass_on(text, show):
    """Writes to descriptor 2 (the user's standard error again) the lines of `text` that
    are the compiler's own, or all of it when `show`."""
    if not show:
        text = b"".join(line for line in text.splitlines(keepends=True) if line.startswith(OWN_LINE_PREFIXES))
    while text:
        try:
            text = text[os.write(2, text):]
        except OSError:  # a standard error that takes nothing more drops the rest
            return


def _verbose():
    try:
        from npu_compiler.platform.config import Config
    except ImportError:
        return False
    return bool(getattr(Config, "VERBOSE", False))


@contextlib.contextmanager
def tensorflow_output_held():
    """While the block runs, what is written to descriptor 2 is held in a temporary file;
    afterwards it is dropped (shown under verbose output), but for the compiler's own lines.
    Python's exceptions propagate once descriptor 2 is back, so they reach the user. Inside
    another hold, or where the process has no descriptor 2, the block runs as it is. After
    `hold_to_the_end()` the hold the block starts stays until `release_held_output()`."""
    global _hold
    if _hold is not None:
        yield
        return
    try:
        hold = _Hold()
    except OSError:
        yield
        return
    hold.show = _verbose()
    _hold = hold
    from npu_compiler.cli_output import output_held
    output_held(hold.held_fd(), hold.saved_fd(), hold.show)
    try:
        yield
    finally:
        if not _to_the_end:
            release_held_output()


def hold_to_the_end():
    """From now on a hold of TensorFlow's output lasts until `release_held_output()`: npuc
    holds descriptor 2 from TensorFlow's import to the end of the compile, since the
    sessions and shape functions the compile calls write there too (whatever their
    log level lets through), and writes its own lines apart from it."""
    if not _to_the_end:
        _to_the_end.append(True)


def release_held_output():
    """Ends the hold in force, if any: descriptor 2 is the user's standard error again,
    and what was held is dropped, shown or passed on as `tensorflow_output_held` says."""
    global _hold
    hold, _hold = _hold, None
    if hold is not None:
        from npu_compiler.cli_output import output_released
        output_released()
        _pass_on(hold.release(), hold.show)


class _Dropped:
    """What `output_dropped` holds: a hold of its own, told to npuc's guard, or, inside a hold
    in force, the end of what that hold had kept before the block."""

    def __init__(self):
        global _hold
        _flush_python_streams()
        self.within = _hold
        if _hold is not None:
            self.at = os.lseek(_hold.held_fd(), 0, os.SEEK_END)
            return
        self.own = _Hold()  # raises OSError when the process has no descriptor 2
        _hold = self.own
        from npu_compiler.cli_output import output_held
        output_held(self.own.held_fd(), self.own.saved_fd(), False)

    def end(self):
        """Drops what the block wrote: the hold of its own released (descriptor 2 the user's
        again), or the hold in force cut back to where the block found it. A hold ended
        inside the block (`release_held_output`) is left as it is."""
        global _hold
        if self.within is not None:
            if _hold is self.within:
                _flush_python_streams()
                os.ftruncate(self.within.held_fd(), self.at)
                os.lseek(self.within.held_fd(), self.at, os.SEEK_SET)
            return
        if _hold is self.own:
            _hold = None
            from npu_compiler.cli_output import output_released
            output_released()
            self.own.release()


@contextlib.contextmanager
def output_dropped():
    """While the block runs, what is written to descriptor 2 is held in a temporary file (a
    hold in force takes it), and afterwards dropped, under verbose output too. Should the
    process die of a fatal signal meanwhile, npuc's guard passes on what was held. Where the
    process has no descriptor 2 the block runs as it is. The hold is made and ended with
    interrupts held, so that a signal's KeyboardInterrupt does not cut either short and leave
    descriptor 2 on the held file; one noted meanwhile interrupts the compile once the hold
    has ended."""
    from npu_compiler.cli_output import interrupts_held
    dropped = None
    try:
        with interrupts_held():
            try:
                dropped = _Dropped()
            except OSError:
                pass
        yield
    finally:
        if dropped is not None:
            with interrupts_held():
                dropped.end()


def called_with_output_dropped(function, *args, **kwargs):
    """`function(*args, **kwargs)`, what it writes to descriptor 2 dropped (`output_dropped`):
    the PyTorch driver's load of a TorchScript file."""
    with output_dropped():
        return function(*args, **kwargs)


def import_tensorflow():
    """TensorFlow, imported (once per process) without the packages of KERAS_OPTIONAL, what
    its C++ writes to standard error meanwhile held (`tensorflow_output_held`)."""
    if "tensorflow" in sys.modules:
        return sys.modules["tensorflow"]
    with tensorflow_output_held(), packages_refused(KERAS_OPTIONAL):
        import tensorflow
    return tensorflow


def tensorflow_for(reason):
    """TensorFlow's 1.x API (tensorflow.compat.v1), imported by `import_tensorflow` in graph
    mode, the mode of the compile's evaluations and calibration; the first import in the
    process prints why (`reason`) when the settings ask for verbose output."""
    from npu_compiler.cli_output import interrupts_held
    first = "tensorflow" not in sys.modules
    with interrupts_held(), tensorflow_output_held():
        tf = import_tensorflow()
        if not _graph_mode:
            tf.compat.v1.disable_eager_execution()
            _graph_mode.append(True)
    if first:
        from npu_compiler.platform.config import Config
        if getattr(Config, "VERBOSE", False):
            print("[INFO] TensorFlow imported for %s" % reason, flush=True)
    return tf.compat.v1


_graph_mode = []


_frozen = []


@contextlib.contextmanager
def collector_paused():
    """The cycle collector off while the block runs (as it was before, afterwards). A
    compile's driver entries build long-lived operator graphs and leave next to no cyclic
    garbage (the operators the folds absorbed hold nothing of the parsed file once the
    graph's contents are released; the first generation's compile leaves none), so
    collections during them would only rescan the operators, more often the larger the
    model. The npuc process itself runs with the collector off (`cli.run`)."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


def freeze_imported(collect=True):
    """Collects the garbage there is (with `collect`), then moves every object that exists
    now (the imported modules and what they hold) to the collector's permanent generation,
    so later collections scan only what the compile creates. The collection first, so that
    no garbage of the imports is kept for good (they may have run with the collector
    paused); without it, what garbage the imports left stays with the process. Done once
    per process: in a process that compiles many times (a test run, a host program) a
    later freeze would also keep what earlier compiles made for good."""
    if not _frozen:
        if collect:
            gc.collect()
        gc.freeze()
        _frozen.append(True)
