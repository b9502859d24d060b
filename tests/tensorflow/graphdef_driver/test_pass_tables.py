"""The drivers' pass lists: the pass tables of the architecture documents are the lists the
drivers run, the stages a compile times are the list's, and the driver methods bound from
the list run their pass."""
import pathlib
import re

import pytest

DOCS = pathlib.Path(__file__).resolve().parents[3] / "docs" / "architecture"
# (document, heading of its pass table) -> the driver module whose PASSES it documents
MODULES = {
    ("tensorflow-driver.md", "## Pass list of `process_ops`"): "npu_compiler.v120.graphdef_driver",
    ("d180-driver.md", "## Pass list of the d180 `process_ops`"): "npu_compiler.d180.compile_driver",
    ("torch-operators.md", "## Pass list of the PyTorch `process_ops`"): "npu_compiler.platform.torch_driver",
    ("d100-driver.md", "# The first generation's compile driver (`d100_driver`)"): "npu_compiler.platform.d100_driver",
}


def documented_table(document, heading):
    """The rows (pass, stage or None, host method or None) of the first table under the
    line `heading` of `document`, read by its header's columns: a table without a "host
    method" column lists passes that no method runs alone."""
    text = (DOCS / document).read_text()
    start = re.search("^" + re.escape(heading), text, re.M).start()
    columns, rows = None, []
    for line in text[start:].splitlines()[1:]:
        if columns and not line.startswith("|"):
            break
        if not line.startswith("|") or line.startswith("|---"):
            continue
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if columns is None:
            columns = cells
            assert columns[:2] == ["pass", "stage"], line
            continue
        row = dict(zip(columns, cells))
        method = row.get("host method", "").strip("`")
        rows.append((row["pass"], None if row["stage"] == "-" else row["stage"], method or None))
    return rows


@pytest.mark.parametrize("document, heading", list(MODULES))
def test_architecture_tables_are_the_pass_lists(document, heading):
    import importlib
    module = importlib.import_module(MODULES[document, heading])
    assert documented_table(document, heading) == [tuple(p) for p in module.PASSES]


# The stages a compile charges, in running order (bench/compile_stages.py prints them).
STAGES = ["load", "rewrites", "checks", "shapes", "folds", "roles", "weights", "planning", "commands", "reports"]


def test_compile_times_the_stages_of_its_list(driver_module, identity_graph, compile_settings):
    compile_settings(identity_graph, {"input": [1, 8, 8, 16]}, ["output"])
    driver = driver_module.CompileDriver()
    driver.process_ops()
    assert list(driver.stage_seconds) == STAGES
    assert all(seconds >= 0 for seconds in driver.stage_seconds.values())
    listed = {p[1] for p in driver_module.PASSES if p[1]}
    assert listed <= set(STAGES)


def test_methods_bound_from_the_list_run_their_pass(driver_module, identity_graph, compile_settings):
    compile_settings(identity_graph, {"input": [1, 8, 8, 16]}, ["output"])
    methods = [p[2] for p in driver_module.PASSES if p[2]]
    assert set(methods) == {"_remove_unused_const_ops", "_gen_tensor_dependency", "_remove_no_dep_ops",
                            "_process_memory", "generate_cmd"}
    driver = driver_module.CompileDriver()
    driver.process_ops()
    words = [list(op.cmd) for op in driver._ops]
    for op in driver._ops:
        op.cmd = []
    driver.generate_cmd()
    assert [list(op.cmd) for op in driver._ops] == words and any(words)


def test_d180_compile_times_the_stages_of_its_list(driver_module, identity_graph, compile_settings):
    """The d180 driver compiles a loaded graph it is given: its stages are its list's, and
    the image's MD5 is the loaded file's while PB_MD5 stays unset."""
    import npu_compiler.d180.compile_driver as d180
    config = compile_settings(identity_graph, {"input": [1, 8, 8, 16]}, ["output"], FP16_OUT_OPS=["output"])
    loaded = driver_module.load_frozen_graph(str(identity_graph), config)
    driver = d180.CompileDriver()
    driver.process_ops(loaded.graph_def.node, graph=loaded)
    assert list(driver.stage_seconds) == list(dict.fromkeys(p[1] for p in d180.PASSES))
    assert config.PB_MD5 == "" and driver.pack_into_parcel().head["pb_md5"] == loaded.md5 != ""
