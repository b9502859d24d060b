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

What TensorFlow's C++ writes to standard error while it is imported is held
(`process.tensorflow_output_held`, the process state's module, which owns the holds of
descriptor 2), and a signal meanwhile is only noted (`process.interrupts_held`).
"""

import contextlib
import gc
import importlib.abc
import sys

from npu_compiler import process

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


def import_tensorflow():
    """TensorFlow, imported (once per process) without the packages of KERAS_OPTIONAL, what
    its C++ writes to standard error meanwhile held (`process.tensorflow_output_held`)."""
    if "tensorflow" in sys.modules:
        return sys.modules["tensorflow"]
    with process.tensorflow_output_held(), packages_refused(KERAS_OPTIONAL):
        import tensorflow
    return tensorflow


def tensorflow_for(reason):
    """TensorFlow's 1.x API (tensorflow.compat.v1), imported by `import_tensorflow` in graph
    mode, the mode of the compile's evaluations and calibration; the first import in the
    process prints why (`reason`) when the settings ask for verbose output."""
    first = "tensorflow" not in sys.modules
    with process.interrupts_held(), process.tensorflow_output_held():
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
