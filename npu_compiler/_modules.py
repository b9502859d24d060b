"""Where each module of the package lives.

Every module is delivered once, in the subpackage of one hardware generation.
The import hook in ``npu_compiler/__init__.py`` makes ``npu_compiler.<gen>.<name>``
resolve to that one module object for every generation.
"""

GENERATIONS = ("d100", "v120", "v122", "v150", "d180")

# module name -> generation that delivers it
HOMES = {
    # first generation
    "ops": "d100", "ops_join": "d100", "native_cmdlib": "d100", "graph_builder": "d100",
    "rewrite_rules": "d100", "exec_sequencer": "d100", "group": "d100", "group_planner": "d100",
    "firmware_loader": "d100", "optype_table": "d100", "address_manager": "d100",
    "torch_rewrite": "v120", "graphdef_driver": "v120", "layout_permute": "v120",
    "graphdef_qsearch": "v120", "graphdef_folds": "v120", "dwconv_tiler": "v120",
    "graphdef_builder": "v120", "reference_tracker": "v120",
    "graph_plotter": "v122", "torch_qsearch": "v122", "bandwidth_stats": "v122", "memory_planner": "v122",
    "torch_layers": "v150", "graphdef_layers": "v150", "flop_count": "v150", "torch_folds": "v150",
    "dependency_tracker": "v150", "status_info": "v150", "timeline": "v150",
    "instr_gen": "d180", "scale_calib": "d180", "compile_driver": "d180", "pack": "d180",
    "op_folds": "d180", "numeric_support": "d180", "graph_edit": "d180", "firmware_registry": "d180",
}

# Host-side modules that every generation imports under its own name.
PLATFORM = {
    "config": "npu_compiler.platform.config",
    "hex_tools": "npu_compiler.platform.hex_tools",
    "graphdef_rewrite": "npu_compiler.platform.graphdef_rewrite",
    "torch_utils": "npu_compiler.platform.torch_utils",
}

# Names served by another module: the newest generation's imports of the TensorFlow
# operator family, and the first generation's address manager.
RENAMES = {
    "npu_compiler.d180.ops": "npu_compiler.v150.graphdef_layers",
    "npu_compiler.d180.graph_builder": "npu_compiler.v120.graphdef_builder",
    "npu_compiler.d100.memory_planner": "npu_compiler.d100.address_manager",
}


def target_of(fullname):
    """The module that serves ``fullname``, or None when it is served as it stands."""
    if fullname in RENAMES:
        return RENAMES[fullname]
    parts = fullname.split(".")
    if len(parts) != 3 or parts[0] != "npu_compiler" or parts[1] not in GENERATIONS:
        return None
    name = parts[2]
    if name in PLATFORM:
        return PLATFORM[name]
    home = HOMES.get(name)
    if home is None or home == parts[1]:
        return None
    return "npu_compiler.%s.%s" % (home, name)
