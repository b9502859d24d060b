"""Each extension module exports its init function alone (cmake/module_exports.map), so
none of its own calls binds through the dynamic linker to another library's copy of a
name: TensorFlow's libraries, loaded first with their symbols global, export many of the
C++ library's template instantiations that the modules hold too."""
import glob
import importlib.machinery
import os
import shutil
import subprocess

import pytest

import npu_compiler
from npu_compiler._modules import HOMES

PACKAGE = os.path.dirname(os.path.abspath(npu_compiler.__file__))
SUFFIX = importlib.machinery.EXTENSION_SUFFIXES[0]
MODULES = sorted(glob.glob(os.path.join(PACKAGE, "*", "*" + SUFFIX)))

pytestmark = pytest.mark.skipif(shutil.which("nm") is None, reason="needs binutils' nm")


def module_name(path):
    return os.path.basename(path)[:-len(SUFFIX)]


def defined_dynamic_symbols(path):
    done = subprocess.run(["nm", "-D", "--defined-only", "--format=posix", path],
                          capture_output=True, text=True, check=True)
    return sorted(line.split()[0] for line in done.stdout.splitlines() if line.strip())


def test_every_built_module_is_checked():
    built = {module_name(p) for p in MODULES}
    delivered = {name for name in HOMES if os.path.exists(os.path.join(PACKAGE, HOMES[name], name + SUFFIX))}
    assert delivered <= built
    assert {"graphdef_layers", "graphdef_driver", "graphdef_rewrite_core", "torch_driver"} <= built


@pytest.mark.parametrize("path", MODULES, ids=module_name)
def test_a_module_exports_its_init_alone(path):
    assert defined_dynamic_symbols(path) == ["PyInit_" + module_name(path)]
