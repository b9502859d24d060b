"""The include arrows of cpp/ run down the layers only: every stage builds on the stages below it
alone, so every front end's driver links the shared stages without the others. The scan of
which core files reach a host binding is here too; test_host_edge.py holds the tree to it."""
import pathlib
import re

import pytest

CPP = pathlib.Path(__file__).resolve().parents[1] / "cpp"

# The stages of cpp/ bottom up, one tuple per layer. A file includes its own stage and the
# stages of lower layers only: never a higher layer, nor another stage of its own layer (so no
# front end includes another's folder).
LAYERS = (
    ("common",),                           # plain headers
    ("ir",),                               # the compile IR
    ("host",),                             # the host edge's shared helpers (pybind11)
    ("numeric", "commands", "costs"),      # element tables, the command generator, the FLOP formulas
    ("lowering",),                         # operators to command words, over the generator's core
    ("memory", "fusion", "quantize", "output"),
    ("pipeline",),                         # the passes every compile driver shares
    ("tensorflow", "torch", "firstgen"),   # the front ends and their drivers
    ("platform",),                         # the first generation's driver, the platform stand-ins
)
FRONT_ENDS = ("tensorflow", "torch", "firstgen")

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
HOST_EDGE_NAME = re.compile(r"module\.cpp|bind_\w*\.[ch]pp")
BINDING_SYSTEM_HEADER = re.compile(r"pybind11/.*|Python\.h")


def sources(root):
    """The C++ files under root, as paths relative to it."""
    return sorted(pathlib.PurePosixPath(p.relative_to(root).as_posix())
                  for p in root.rglob("*") if p.suffix in (".cpp", ".hpp"))


def is_host_edge(rel):
    """A module's host edge or a header of the host layer; every other file is core."""
    return rel.parts[0] == "host" or HOST_EDGE_NAME.fullmatch(rel.name) is not None


def includes(root, rel):
    """(quoted, name, the project file it names or None) for each include line of rel, in order. A
    quoted name is looked up beside the file, then from cpp/; a bracketed one from cpp/ only,
    as the compiler finds them."""
    found = []
    for bracket, name in INCLUDE.findall((root / rel).read_text()):
        places = (rel.parent / name, pathlib.PurePosixPath(name)) if bracket == '"' else (pathlib.PurePosixPath(name),)
        target = None
        for place in places:
            if (root / place).is_file():
                target = pathlib.PurePosixPath((root / place).resolve().relative_to(root.resolve()).as_posix())
                break
        found.append((bracket == '"', name, target))
    return found


def layer_of(layers):
    return {stage: rank for rank, group in enumerate(layers) for stage in group}


def wrong_arrows(root, layers=LAYERS):
    """Each include that runs up or across the layers, or names no file, as "file: name"."""
    rank = layer_of(layers)
    wrong = []
    for rel in sources(root):
        here = rel.parts[0]
        for quoted, name, target in includes(root, rel):
            if target is None:
                if quoted:
                    wrong.append(f"{rel}: {name} names no file")
            elif target.parts[0] != here and rank.get(target.parts[0], len(layers)) >= rank.get(here, -1):
                wrong.append(f"{rel}: {name}")
    return wrong


def host_bound_core_files(root):
    """{core file: its first include through which it reaches pybind11, Python or a host-edge
    header}, for each core file under root that reaches one, directly or through other files."""
    lines = {rel: includes(root, rel) for rel in sources(root)}

    def binding(name, target):
        return target is not None and is_host_edge(target) or \
            target is None and BINDING_SYSTEM_HEADER.fullmatch(name) is not None

    def reaches(rel, seen):
        seen.add(rel)
        return any(binding(name, target) or target is not None and target not in seen and reaches(target, seen)
                   for _, name, target in lines[rel])

    bound = {}
    for rel in lines:
        if is_host_edge(rel):
            continue
        for _, name, target in lines[rel]:
            if binding(name, target) or target is not None and reaches(target, {rel}):
                bound[str(rel)] = str(target or name)
                break
    return bound


# The real tree.

def test_every_stage_of_the_tree_has_one_layer():
    stages = [s for group in LAYERS for s in group]
    assert len(stages) == len(set(stages))
    assert sorted(p.name for p in CPP.iterdir() if p.is_dir()) == sorted(stages)


@pytest.mark.parametrize("stage", [s for group in LAYERS for s in group])
def test_no_include_runs_up_or_across_the_layers(stage, real_arrows):
    wrong = [line for line in real_arrows if line.startswith(stage + "/")]
    assert not wrong, "includes up or across the layers:\n" + "\n".join(wrong)


@pytest.fixture(scope="module")
def real_arrows():
    return wrong_arrows(CPP)


def test_the_scan_reads_the_real_include_lines():
    # The shared passes' host edge includes the IR's host link.
    [access] = [rel for rel in sources(CPP) if rel.name == "bind_operator_access.hpp"]
    assert pathlib.PurePosixPath("host/ir_host.hpp") in {target for _, _, target in includes(CPP, access)}


# Each refusal against a small tree of its own.

def make_tree(root, files):
    for rel, text in files.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text)
    return root


PLAIN_TREE = {
    "common/errors.hpp": "#pragma once\n#include <string>\n",
    "ir/operator.hpp": '#include "common/errors.hpp"\n',
    "host/python_host.hpp": '#include <pybind11/pybind11.h>\n#include "common/errors.hpp"\n',
    "host/ir_host.hpp": '#include "host/python_host.hpp"\n#include "ir/operator.hpp"\n',
    "lowering/convolution.cpp": '#include "convolution.hpp"\n#include "ir/operator.hpp"\n',
    "lowering/convolution.hpp": '#include "common/errors.hpp"\n',
    "tensorflow/graphdef_layers/module.cpp": '#include "host/ir_host.hpp"\n#include "ops.hpp"\n',
    "tensorflow/graphdef_layers/bind_ops.cpp": '#include <pybind11/numpy.h>\n#include "bind_ops.hpp"\n',
    "tensorflow/graphdef_layers/bind_ops.hpp": '#include "host/ir_host.hpp"\n',
    "tensorflow/graphdef_layers/ops.hpp": '  #  include "lowering/convolution.hpp"\n',
    "platform/d100_driver/driver.cpp": '#include "tensorflow/graphdef_layers/ops.hpp"\n',
}


def test_a_tree_that_keeps_the_rules_passes_both_scans(tmp_path):
    root = make_tree(tmp_path, PLAIN_TREE)
    assert wrong_arrows(root) == []
    assert host_bound_core_files(root) == {}


@pytest.mark.parametrize("rel, text, wrong", [
    ("common/shapes.hpp", '#include "ir/operator.hpp"\n', "common/shapes.hpp: ir/operator.hpp"),
    ("common/shapes.hpp", '#include "host/python_host.hpp"\n', "common/shapes.hpp: host/python_host.hpp"),
    ("ir/graph.hpp", '#include "host/ir_host.hpp"\n', "ir/graph.hpp: host/ir_host.hpp"),
    ("host/list_host.hpp", '#include "lowering/convolution.hpp"\n',
     "host/list_host.hpp: lowering/convolution.hpp"),
    ("lowering/pool.cpp", '#include <tensorflow/graphdef_layers/ops.hpp>\n',
     "lowering/pool.cpp: tensorflow/graphdef_layers/ops.hpp"),
    # Across one layer: a front end never includes another's folder.
    ("torch/torch_layers/ops.cpp", '#include "tensorflow/graphdef_layers/ops.hpp"\n',
     "torch/torch_layers/ops.cpp: tensorflow/graphdef_layers/ops.hpp"),
    ("tensorflow/graphdef_driver/run.cpp", '#include "platform/d100_driver/driver.cpp"\n',
     "tensorflow/graphdef_driver/run.cpp: platform/d100_driver/driver.cpp"),
    ("ir/graph.hpp", '#include "ir/missing.hpp"\n', "ir/graph.hpp: ir/missing.hpp names no file"),
    ("ir/graph.hpp", '#include "extra/tables.hpp"\n', "ir/graph.hpp: extra/tables.hpp"),
])
def test_an_include_up_or_across_the_layers_is_refused(tmp_path, rel, text, wrong):
    files = dict(PLAIN_TREE, **{rel: text, "extra/tables.hpp": "#pragma once\n"})
    assert wrong_arrows(make_tree(tmp_path, files)) == [wrong]


OPS = "tensorflow/graphdef_layers/ops.hpp"
CONV = "tensorflow/graphdef_layers/ops_conv.cpp"
DRIVER = "platform/d100_driver/driver.cpp"


@pytest.mark.parametrize("changed, bound", [
    ({"lowering/pool.cpp": "#include <pybind11/pybind11.h>\n"}, {"lowering/pool.cpp": "pybind11/pybind11.h"}),
    ({"common/shapes.hpp": "#include <Python.h>\n"}, {"common/shapes.hpp": "Python.h"}),
    ({CONV: '#include "ops.hpp"\n#include "host/ir_host.hpp"\n'}, {CONV: "host/ir_host.hpp"}),
    # A module's own host-edge header is host code too.
    ({CONV: '#include "bind_ops.hpp"\n'}, {CONV: "tensorflow/graphdef_layers/bind_ops.hpp"}),
    # Every core file that reaches a host-bound core header, beside it or from cpp/, is bound.
    ({OPS: '#include "lowering/convolution.hpp"\n#include <pybind11/stl.h>\n', CONV: '#include "ops.hpp"\n'},
     {OPS: "pybind11/stl.h", CONV: OPS, DRIVER: OPS}),
    ({"lowering/convolution.hpp": '#include "host/python_host.hpp"\n'},
     {"lowering/convolution.hpp": "host/python_host.hpp", "lowering/convolution.cpp": "lowering/convolution.hpp",
      OPS: "lowering/convolution.hpp", DRIVER: OPS}),
    # An include cycle: each file of it reaches what any of them includes.
    ({"output/a.hpp": '#include "b.hpp"\n#include <Python.h>\n', "output/b.hpp": '#include "a.hpp"\n'},
     {"output/a.hpp": "Python.h", "output/b.hpp": "output/a.hpp"}),
    ({"output/a.hpp": '#include "b.hpp"\n', "output/b.hpp": '#include "a.hpp"\n'}, {}),
])
def test_a_core_file_that_reaches_a_binding_is_refused(tmp_path, changed, bound):
    assert host_bound_core_files(make_tree(tmp_path, dict(PLAIN_TREE, **changed))) == bound


# The first generation's modules (cpp/firstgen/<module>/) include one another's headers; the
# arrows between those folders form no circle, so each module's code rests on the modules
# below it alone (the settings, the firmware placement and the native writer each have one
# owner that includes nothing of the operators).

def folder_arrows(root, stage):
    """{folder: the other folders of `stage` that its files include}, for the folders of
    cpp/<stage>/."""
    arrows = {}
    for rel in sources(root):
        if rel.parts[0] != stage or len(rel.parts) < 3:
            continue
        here = arrows.setdefault(rel.parts[1], set())
        for _, _, target in includes(root, rel):
            if target is not None and target.parts[0] == stage and len(target.parts) >= 3 and target.parts[1] != rel.parts[1]:
                here.add(target.parts[1])
    return arrows


def folder_circle(arrows):
    """One circle of `arrows` as a list of folders (the first repeated at the end), or None."""
    state = {}

    def visit(folder, path):
        state[folder] = "open"
        for to in sorted(arrows.get(folder, ())):
            if state.get(to) == "open":
                return path[path.index(to):] + [to]
            if to not in state:
                found = visit(to, path + [to])
                if found:
                    return found
        state[folder] = "done"
        return None

    for folder in sorted(arrows):
        if folder not in state:
            found = visit(folder, [folder])
            if found:
                return found
    return None


def test_the_first_generation_modules_include_one_another_without_a_circle():
    arrows = folder_arrows(CPP, "firstgen")
    assert {"ops", "native_cmdlib", "firmware_loader", "exec_sequencer"} <= set(arrows)
    assert folder_circle(arrows) is None


def test_a_circle_between_a_stages_folders_is_found(tmp_path):
    tree = dict(PLAIN_TREE)
    tree.update({"firstgen/ops/a.hpp": '#include "firstgen/native/b.hpp"\n',
                 "firstgen/native/b.hpp": '#include "firstgen/settings/c.hpp"\n',
                 "firstgen/settings/c.hpp": '#include "firstgen/ops/a.hpp"\n'})
    root = make_tree(tmp_path, tree)
    assert folder_circle(folder_arrows(root, "firstgen")) == ["native", "settings", "ops", "native"]
    tree["firstgen/settings/c.hpp"] = "\n"
    assert folder_circle(folder_arrows(make_tree(tmp_path / "fixed", tree), "firstgen")) is None


# A constant's values are written by the code that creates it alone: the front ends (their
# content steps, loaders and value fields) reach the header of value writes, and no file of
# another stage does, directly or through other files (lowering, folds and every pass
# below the front ends read a constant's values and never change them).
VALUE_WRITES = pathlib.PurePosixPath("ir/value_writes.hpp")
VALUE_WRITERS = FRONT_ENDS + ("platform",)
# The layout of a weight's values is the weight store's alone, and the release of a value the
# steps' that end its life (the host's release of a laid-out weight, the d100 and torch back
# ends): each header of those keys is included by those files alone.
LAYOUT_WRITES = pathlib.PurePosixPath("ir/layout_writes.hpp")
LAYOUT_WRITERS = ["lowering/weight_request.cpp"]
VALUE_RELEASES = pathlib.PurePosixPath("ir/value_releases.hpp")
VALUE_RELEASERS = ["host/layout_release_host.hpp", "platform/d100_driver/value_release.cpp",
                   "torch/torch_driver/bind_back_end.cpp"]


def files_reaching(root, header, directly=False):
    """The files under root that include header (with `directly` False: or reach it through
    other files), sorted, the header itself left out."""
    lines = {rel: includes(root, rel) for rel in sources(root)}

    def reaches(rel, seen):
        seen.add(rel)
        return any(target == header or not directly and target is not None and target not in seen
                   and reaches(target, seen) for _, _, target in lines.get(rel, ()))

    return sorted(str(rel) for rel in lines if rel != header and reaches(rel, set()))


def value_writing_files(root):
    """The files outside the front ends and the platform that reach the value writes."""
    return [rel for rel in files_reaching(root, VALUE_WRITES)
            if pathlib.PurePosixPath(rel).parts[0] not in VALUE_WRITERS]


def test_only_the_front_ends_reach_the_value_writes():
    assert (CPP / VALUE_WRITES).is_file()
    assert value_writing_files(CPP) == []


@pytest.mark.parametrize("changed, found", [
    ({"lowering/convolution.cpp": '#include "ir/value_writes.hpp"\n'}, ["lowering/convolution.cpp"]),
    # through a header of the IR: every file that includes that header reaches the writes
    ({"ir/operator.hpp": '#include "ir/value_writes.hpp"\n'},
     ["host/ir_host.hpp", "ir/operator.hpp", "lowering/convolution.cpp"]),
    ({"fusion/graphdef_folds/bind_folds.cpp": '#include "ir/value_writes.hpp"\n'},
     ["fusion/graphdef_folds/bind_folds.cpp"]),
    ({"tensorflow/graphdef_layers/ops.hpp": '#include "ir/value_writes.hpp"\n'}, []),
])
def test_a_file_below_the_front_ends_that_reaches_the_value_writes_is_found(tmp_path, changed, found):
    tree = dict(PLAIN_TREE, **{str(VALUE_WRITES): '#include "ir/operator.hpp"\n'})
    tree.update(changed)
    assert value_writing_files(make_tree(tmp_path, tree)) == found


def test_only_the_weight_store_lays_a_value_out():
    assert (CPP / LAYOUT_WRITES).is_file()
    assert files_reaching(CPP, LAYOUT_WRITES) == LAYOUT_WRITERS


def test_only_the_steps_that_end_a_values_life_release_it():
    assert (CPP / VALUE_RELEASES).is_file()
    assert files_reaching(CPP, VALUE_RELEASES, directly=True) == VALUE_RELEASERS
    # through the host's release, the front ends' operator bases reach it, and no other stage
    assert [rel for rel in files_reaching(CPP, VALUE_RELEASES)
            if pathlib.PurePosixPath(rel).parts[0] not in VALUE_WRITERS] == ["host/layout_release_host.hpp"]


@pytest.mark.parametrize("changed, directly, found", [
    ({}, True, ["lowering/convolution.cpp"]),
    # a pass that includes the key's header is found beside the file allowed to
    ({"pipeline/passes/fold.cpp": '#include "ir/layout_writes.hpp"\n'}, True,
     ["lowering/convolution.cpp", "pipeline/passes/fold.cpp"]),
    # through a header of its own stage, directly or not
    ({"lowering/convolution.hpp": '#include "ir/layout_writes.hpp"\n'}, True,
     ["lowering/convolution.cpp", "lowering/convolution.hpp"]),
    ({"lowering/convolution.hpp": '#include "ir/layout_writes.hpp"\n'}, False,
     ["lowering/convolution.cpp", "lowering/convolution.hpp", "platform/d100_driver/driver.cpp",
      "tensorflow/graphdef_layers/module.cpp", "tensorflow/graphdef_layers/ops.hpp"]),
])
def test_a_file_that_reaches_a_keys_header_is_found(tmp_path, changed, directly, found):
    tree = dict(PLAIN_TREE, **{str(LAYOUT_WRITES): '#include "ir/operator.hpp"\n',
                               "lowering/convolution.cpp": PLAIN_TREE["lowering/convolution.cpp"]
                               + '#include "ir/layout_writes.hpp"\n'})
    tree.update(changed)
    assert files_reaching(make_tree(tmp_path, tree), LAYOUT_WRITES, directly) == found
