"""NPU model compiler: TensorFlow frozen graphs and TorchScript modules to NPU images."""

import sys


def _note_early(number, frame):
    EARLY_SIGNALS.append(number)


# The signals (SIGINT, SIGTERM, SIGHUP) npuc's process took while its modules loaded, before
# `cli.run` put its own handlers in place; run takes them over, and the command ends as
# interrupted rather than with Python's KeyboardInterrupt traceback or a silent death.
# Noted only in that process (the `npuc` program, `python -m npu_compiler`), from this first
# line of the package on. The npuc program starts the interpreter with the three blocked
# (cpp/platform/launcher/npuc.c), so one that came while it started is taken here, once the handler
# is in place.
EARLY_SIGNALS = []
if sys.argv and (sys.argv[0] == "-m" or sys.argv[0].rsplit("/", 1)[-1] == "npuc"):
    import signal as _signal
    _interrupting = (_signal.SIGINT, _signal.SIGTERM, _signal.SIGHUP)
    for _number in _interrupting:
        _signal.signal(_number, _note_early)
    _signal.pthread_sigmask(_signal.SIG_UNBLOCK, _interrupting)
    del _number, _interrupting

import importlib  # noqa: E402
import importlib.abc  # noqa: E402
import importlib.machinery  # noqa: E402

from npu_compiler._modules import target_of
from npu_compiler.platform.version import VERSION

__all__ = ["VERSION"]


class _AliasLoader(importlib.abc.Loader):
    """Serves an import of one name with the module delivered under another."""

    def __init__(self, target):
        self._target = target
        self._own_spec = None

    def create_module(self, module_spec):
        module = importlib.import_module(self._target)
        self._own_spec = module.__spec__
        return module

    def exec_module(self, module):
        # The import system stamps the alias ModuleSpec on the module; give it back its own.
        module.__spec__ = self._own_spec


class _AliasFinder(importlib.abc.MetaPathFinder):
    def find_spec(self, fullname, path=None, target=None):
        served_by = target_of(fullname)
        if served_by is None:
            return None
        return importlib.machinery.ModuleSpec(fullname, _AliasLoader(served_by))


if not any(isinstance(f, _AliasFinder) for f in sys.meta_path):
    sys.meta_path.insert(0, _AliasFinder())
