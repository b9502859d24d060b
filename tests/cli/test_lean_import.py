"""TensorFlow imported for a compile leaves out the packages its Keras loads only when present,
and only for that import; the compiler's own modules load nothing a compile does not use."""

import json

import pytest

from npu_compiler._modules import HOMES
from npu_compiler.cli import EXAMPLE_MODEL
from npu_compiler.lean_import import packages_refused

# A fresh interpreter: imports TensorFlow the compile's way, then reports which optional
# packages it loaded, and whether they (and TensorFlow) still work afterwards.
FRESH = r'''
import json, sys
from npu_compiler.lean_import import KERAS_OPTIONAL, tensorflow_for
tf = tensorflow_for("the test")  # TensorFlow's 1.x API in graph mode
import npu_compiler.v120.graphdef_driver, npu_compiler.v150.graphdef_layers as layers
loaded = sorted(name for name in KERAS_OPTIONAL + ("distutils",) if name in sys.modules)
from distutils.version import LooseVersion
assert layers.LooseVersion is LooseVersion  # the operator module's name, imported when asked for
# the FLOP formulas' names likewise: their module loads when one is first read
flops_loaded = "npu_compiler.v150.flop_count" in sys.modules
import npu_compiler.v150.flop_count as flop_count
assert layers.flops_conv2d is flop_count.flops_conv2d and layers.flops_pool is flop_count.flops_pool
import numpy as np
import scipy.sparse, matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
after = {"sparse": int(scipy.sparse.csr_matrix(np.eye(3)).nnz), "figure": type(plt.figure()).__name__,
         "tf": float(tf.Session().run(tf.math.add(tf.constant(1.5), tf.constant(2.0))))}
print(json.dumps({"loaded": loaded, "after": after, "finders": [type(f).__name__ for f in sys.meta_path],
                  "flops_loaded": flops_loaded}))
'''


def test_tensorflow_comes_without_them_and_they_import_afterwards(python):
    done = python(FRESH)
    assert done.returncode == 0, done.stderr[-2000:]
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report["loaded"] == []
    assert report["after"] == {"sparse": 3, "figure": "Figure", "tf": 3.5}
    assert "_Refuse" not in report["finders"]
    assert report["flops_loaded"] is False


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


# npuc's imports in a fresh interpreter: the collections they ran (by generation), what
# the freeze took and the garbage left outside it.
IMPORTS = r'''
import gc, json
ran = []
gc.callbacks.append(lambda phase, info: ran.append(info["generation"]) if phase == "start" else None)
from npu_compiler import cli, lean_import
gc.collect()
del ran[:]
cli._import_compiler()
ran_in_imports = list(ran)
print(json.dumps({"ran": ran_in_imports, "frozen": gc.get_freeze_count(), "left": gc.collect(),
                  "enabled": gc.isenabled()}))
'''


def test_the_imports_run_one_collection_and_freeze_no_garbage(python):
    """npuc imports with the collector paused: one full collection afterwards frees what
    the imports left, before the freeze keeps everything else out of later scans."""
    done = python(IMPORTS)
    assert done.returncode == 0, done.stderr[-2000:]
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report["ran"] == [2] and report["frozen"] > 10000
    assert report["left"] == 0 and report["enabled"]


# A compile in a fresh interpreter, as npuc runs it; reports every module loaded by the
# name of its home (the generations' other names are aliases of it).
COMPILE = r'''
import json, sys
from npu_compiler import cli
status = cli.main(%r)
names = {getattr(module, "__name__", key) for key, module in list(sys.modules.items())}
print(json.dumps({"status": status, "modules": sorted(names)}))
'''
# What only one target's compile runs.
D180_ONLY = ["npu_compiler.d180.compile_driver", "npu_compiler.d180.op_folds", "npu_compiler.d180.scale_calib",
             "npu_compiler.d180.firmware_registry", "npu_compiler.v150.timeline"]
V120_ONLY = ["npu_compiler.v120.graphdef_folds", "npu_compiler.v120.graphdef_qsearch"]
# Modules whose names the operator module serves but whose code a compile does not run: the
# operators count FLOPs through the formulas' C++ library.
NOT_RUN = ["npu_compiler.v150.flop_count"]
# The first generation's modules but its native binding, which numeric_support loads for every target.
FIRST_GENERATION = ["npu_compiler.d100." + name for name, home in HOMES.items() if home == "d100" and name != "native_cmdlib"]
FIRST_GENERATION += ["npu_compiler.platform.d100_driver"]
# Packages no compile from a frozen graph reads, unless it prints a report or reads a settings file.
REPORT_PRINTERS = ["humanize", "prettytable", "wcwidth"]
# hashlib maps OpenSSL's libcrypto (3.4 MiB resident) for the model's one digest, which the
# loader takes itself; the graph is read and held as the compiler's own records, so neither
# TensorFlow nor protobuf's Python layer loads
NEVER = ["torch", "PIL", "scipy", "matplotlib", "distutils", "hashlib", "tensorflow", "google.protobuf"]


def select_model(tf):
    x = tf.placeholder(tf.float32, [1, 4], name="x")
    tf.where(tf.constant([True], name="c"), x, tf.fill([1, 4], 0.25, name="quarter"), name="out")


def loaded_within(module, names):
    """The names among `names` that are `module` or a package holding it."""
    return [n for n in names if module == n or module.startswith(n + ".")]


@pytest.mark.parametrize("target, flags, used, unused", [
    # v120 prints its bandwidth table (PrettyTable) even when quiet
    ("v120", ["--quiet"], ["npu_compiler.v120.graphdef_folds", "prettytable"],
     D180_ONLY + FIRST_GENERATION + NOT_RUN + ["humanize", "yaml", "six"]),
    ("d180", ["--quiet"], ["npu_compiler.d180.compile_driver", "npu_compiler.d180.op_folds"],
     V120_ONLY + FIRST_GENERATION + NOT_RUN + REPORT_PRINTERS + ["yaml"]),
    # the memory report writes its sizes itself
    ("d180", ["--meminfo"], ["npu_compiler.d180.compile_driver"], V120_ONLY + FIRST_GENERATION + ["humanize"]),
    # the loader serves every target; the TensorFlow operators and the command generator are the compile's
    ("d100", ["--quiet"], ["npu_compiler.d100.ops", "npu_compiler.v120.graphdef_driver"],
     D180_ONLY + V120_ONLY + NOT_RUN + ["npu_compiler.v150.graphdef_layers", "npu_compiler.d180.instr_gen", "yaml"]),
])
def test_a_compile_imports_only_what_its_target_runs(python, tmp_path, write_graph, target, flags, used, unused):
    if target == "d100":
        model = ["--model", str(write_graph(tmp_path / "select.pb", select_model)), "--input", "x=1,4", "--output", "out"]
    else:
        model = ["--model", EXAMPLE_MODEL, "--input", "input=1,16,16,3", "--output", "output"]
    argv = model + ["--target", target, "-o", str(tmp_path / "m.bin")] + flags
    done = python(COMPILE % argv)
    assert done.returncode == 0, done.stderr[-2000:]
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report["status"] == 0, done.stdout[-2000:]
    modules = report["modules"]
    for name in used:
        assert any(loaded_within(m, [name]) for m in modules), name
    assert sorted({n for m in modules for n in loaded_within(m, unused + NEVER)}) == []


def test_a_settings_file_still_reads(python, tmp_path):
    settings = tmp_path / "s.yaml"
    settings.write_text("MODEL_FILE: %s\nINPUT_OPS:\n  input: [1, 16, 16, 3]\nOUTPUT_OPS: [output]\n" % EXAMPLE_MODEL)
    done = python(COMPILE % ["--settings", str(settings), "-o", str(tmp_path / "m.bin"), "--quiet"])
    assert done.returncode == 0, done.stderr[-2000:]
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report["status"] == 0 and "yaml" in report["modules"], done.stdout[-2000:]
