"""NPU model compiler: TensorFlow frozen graphs and TorchScript modules to NPU images."""

import importlib
import importlib.abc
import importlib.machinery
import sys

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
