"""ARCHITECTURE.md's map names every module the build makes: each `npu_add_module(<stage> <name>
<gen>)` of CMakeLists.txt has a row of the table under its stage, with the package path the
module is installed at, so the map never falls behind the build."""
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[1]
MODULE_CALL = re.compile(r"^\s*npu_add_module\(\s*(\w+)\s+(\w+)\s+(\w+)\s*\)", re.M)
TICKED = re.compile(r"`([^`]+)`")


def built_modules():
    """(stage, name, package path) of every module CMakeLists.txt builds."""
    text = ROOT.joinpath("CMakeLists.txt").read_text()
    return [(stage, name, "npu_compiler.%s.%s" % (gen, name)) for stage, name, gen in MODULE_CALL.findall(text)]


def map_rows():
    """(stage, the module cell's ticked names, the path cell's ticked names) of each row of the
    map table; a row with an empty stage cell continues the stage above it."""
    text = ROOT.joinpath("ARCHITECTURE.md").read_text()
    table = text.split("## Map", 1)[1].split("\n## ", 1)[0]
    rows, stage = [], None
    for line in table.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")] if line.startswith("|") else None
        if not cells or len(cells) != 3 or set(cells[0]) <= set("-") and cells[0]:
            continue
        if cells[0].startswith("stage"):
            continue
        if cells[0]:
            stage = cells[0].split(":", 1)[0]
        rows.append((stage, set(TICKED.findall(cells[1])), set(TICKED.findall(cells[2]))))
    return rows


def test_the_build_makes_the_modules_the_map_is_checked_against():
    modules = built_modules()
    assert len(modules) > 40
    assert ("torch", "torch_driver", "npu_compiler.platform.torch_driver") in modules


def missing(modules, rows):
    """The modules without a row naming them and their package path under their stage."""
    return [(stage, name, path) for stage, name, path in modules
            if not any(s == stage and name in names and path in paths for s, names, paths in rows)]


def test_every_built_module_has_its_row_under_its_stage():
    assert missing(built_modules(), map_rows()) == []


def test_a_lost_row_a_wrong_stage_and_a_wrong_path_are_each_found():
    module = ("torch", "torch_driver", "npu_compiler.platform.torch_driver")
    rows = [r for r in map_rows() if "torch_driver" not in r[1]]
    assert missing([module], rows) == [module]
    assert missing([module], rows + [("tensorflow", {"torch_driver"}, {module[2]})]) == [module]
    assert missing([module], rows + [("torch", {"torch_driver"}, {"npu_compiler.v150.torch_driver"})]) == [module]
    assert missing([module], rows + [("torch", {"torch_driver"}, {module[2]})]) == []
