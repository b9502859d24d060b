"""Host objects only at a module's host edge: no C++ source outside module.cpp, the bind_*.cpp
and bind_*.hpp files and cpp/host reaches pybind11, Python or a host-edge header, directly or
through the project's headers. So every core file compiles without Python (the C++ test program
builds them so), and the compile drivers' passes are plain C++ tested on hand-built graphs."""
import importlib.util
import pathlib
import re

# the include scan of test_include_layers.py, read by its path (the tests are no package)
_SPEC = importlib.util.spec_from_file_location("include_scan", pathlib.Path(__file__).with_name("test_include_layers.py"))
_SCAN = importlib.util.module_from_spec(_SPEC)
_SPEC.loader.exec_module(_SCAN)
CPP, PLAIN_TREE, make_tree, sources = _SCAN.CPP, _SCAN.PLAIN_TREE, _SCAN.make_tree, _SCAN.sources
host_bound_core_files, is_host_edge = _SCAN.host_bound_core_files, _SCAN.is_host_edge

TESTS_CPP = pathlib.Path(__file__).resolve().parent / "cpp"


def core_sources(root):
    return [rel for rel in sources(root) if not is_host_edge(rel)]


def test_no_core_source_reaches_the_host():
    bound = host_bound_core_files(CPP)
    assert not bound, "core files that reach pybind11, Python or a host header (move the host part to a " \
                      "bind_ file):\n" + "\n".join(f"{rel} (through {via})" for rel, via in sorted(bound.items()))


def test_the_scan_covers_the_core_of_every_stage():
    # the scan would pass vacuously on a tree it could not read: every stage has core sources
    stages = {rel.parts[0] for rel in core_sources(CPP)}
    assert stages == {p.name for p in CPP.iterdir() if p.is_dir()} - {"host"}


def core_modules_under_test():
    """(stage, module) of each module core the C++ test program builds."""
    text = (TESTS_CPP / "CMakeLists.txt").read_text()
    return {(stage, module) for stage, modules in re.findall(r"set\(NPU_CORE_MODULES_(\w+)\s+([^)]*)\)", text)
            for module in modules.split() if module != '""'}


def test_the_tensorflow_builder_and_drivers_have_tested_cores():
    tested = core_modules_under_test()
    for module in ("graphdef_builder", "graphdef_driver", "compile_driver"):
        assert ("tensorflow", module) in tested
        assert [rel for rel in core_sources(CPP) if rel.parts[:2] == ("tensorflow", module)]


def test_a_core_source_reaching_the_host_through_a_header_is_found(tmp_path):
    root = make_tree(tmp_path, PLAIN_TREE)
    assert host_bound_core_files(root) == {}
    tree = dict(PLAIN_TREE, **{"tensorflow/graphdef_driver/roles.hpp": '#include "host/ir_host.hpp"\n',
                               "tensorflow/graphdef_driver/roles.cpp": '#include "roles.hpp"\n',
                               "tensorflow/graphdef_driver/bind_roles.cpp": '#include "roles.hpp"\n'})
    bound = host_bound_core_files(make_tree(tmp_path / "bound", tree))
    assert bound == {"tensorflow/graphdef_driver/roles.hpp": "host/ir_host.hpp",
                     "tensorflow/graphdef_driver/roles.cpp": "tensorflow/graphdef_driver/roles.hpp"}
