"""NPU model compiler: TensorFlow frozen graphs and TorchScript modules to NPU images."""

import os
import sys


# The npuc program names its own process in NPUC_COMMAND: there the signals are taken from
# this first line of the package on (`process.take_signals`), and the variable goes at once,
# so that nothing the process runs inherits it. Anywhere else (a program of the user's that
# imports the package, `python -m mytool`) the signals stay the program's own;
# `python -m npu_compiler` takes them in the package's __main__.
if os.environ.pop("NPUC_COMMAND", None) == str(os.getpid()):
    from npu_compiler.process import take_signals
    take_signals()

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
