"""TensorFlow imported for a compile leaves out the packages its Keras loads only when present,
and only for that import; the compiler's own modules load nothing a compile does not use."""

import json

import pytest

from npu_compiler.lean_import import packages_refused

# A fresh interpreter: imports TensorFlow the compile's way, then reports which optional
# packages it loaded, and whether they (and TensorFlow) still work afterwards.
FRESH = r'''
import json, sys
from npu_compiler.lean_import import KERAS_OPTIONAL, import_tensorflow
tf = import_tensorflow()
import npu_compiler.v120.graphdef_driver, npu_compiler.v150.graphdef_layers as layers
loaded = sorted(name for name in KERAS_OPTIONAL + ("distutils",) if name in sys.modules)
from distutils.version import LooseVersion
assert layers.LooseVersion is LooseVersion  # the operator module's name, imported when asked for
import numpy as np
import scipy.sparse, matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
after = {"sparse": int(scipy.sparse.csr_matrix(np.eye(3)).nnz), "figure": type(plt.figure()).__name__,
         "tf": float(tf.compat.v1.Session().run(tf.math.add(tf.constant(1.5), tf.constant(2.0))))}
print(json.dumps({"loaded": loaded, "after": after, "finders": [type(f).__name__ for f in sys.meta_path]}))
'''


def test_tensorflow_comes_without_them_and_they_import_afterwards(python):
    done = python(FRESH)
    assert done.returncode == 0, done.stderr[-2000:]
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report["loaded"] == []
    assert report["after"] == {"sparse": 3, "figure": "Figure", "tf": 3.5}
    assert "_Refuse" not in report["finders"]


def test_refusal_is_for_packages_not_yet_imported_and_ends_with_the_block():
    import sys
    name = "npu_lean_import_probe"
    assert name not in sys.modules
    with packages_refused([name, "json"]) as finder:
        with pytest.raises(ModuleNotFoundError) as refused:
            __import__(name + ".sub")
        assert refused.value.name == name
        import json.tool  # a package imported before the block is left alone, its modules too
        assert json.tool.main
    assert finder.refused == {name}
    assert finder not in sys.meta_path
    with pytest.raises(ModuleNotFoundError):  # now the plain answer: it does not exist
        __import__(name)


@pytest.mark.parametrize("enabled", [True, False])
def test_collector_is_off_in_the_block_and_as_it_was_after(enabled):
    import gc
    from npu_compiler.lean_import import collector_paused
    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        with pytest.raises(KeyError):
            with collector_paused():
                assert not gc.isenabled()
                raise KeyError("a failing compile")
        assert gc.isenabled() == enabled
    finally:
        (gc.enable if was else gc.disable)()
