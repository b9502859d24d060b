"""Stands in for TensorFlow's graph-transform tool (`TransformGraph`), which TensorFlow 2 wheels lack.

Two transforms are provided, with the effect of the tool's own:
- "strip_unused_nodes": keep only what the outputs need, plus the named inputs;
- "fold_constants": evaluate every node whose inputs are all known at compile time and
  put a Const node with its value in its place.

Both are the loader's own C++ transforms (`graphdef_rewrite.RewriteGraph`, over
`graphdef_rewrite_core`), on one reading of the GraphDef: only pure arithmetic and shape
operation types are evaluated, and only when every input, control inputs included, is
itself evaluated, so no file or system operation of a user's graph runs; nothing is
evaluated whose output would not fit an NPU address space. Every value is the compiler's
own evaluator's (TensorFlow's semantics, never TensorFlow itself); a node it cannot compute
is refused in one "[ERROR] " line naming it. The GraphDef helpers the rewrites and the driver share (the
graph's shell and order, the contents held apart, tensor records) are `graphdef_support`'s,
named here too for the driver and the host's modules.
"""

from npu_compiler.platform.graphdef_rewrite import RewriteGraph
from npu_compiler.platform.graphdef_support import (  # noqa: F401 (names of this module)
    content_handles, data_type_of, drop_contents, error_line, graph_shell, make_ndarray,
    ordered_nodes, tensor_array, tensor_content, tensor_proto, tensor_record, write_back_contents)


def TransformGraph(graph_def, inputs, outputs, transforms):
    """Applies the named transforms, in order, to `graph_def` and returns the result, a new
    GraphDef; `graph_def` is not changed."""
    steps = {"strip_unused_nodes": RewriteGraph.strip_unused_nodes, "fold_constants": RewriteGraph.fold_constants}
    names = [transform.split("(")[0].strip() for transform in transforms]
    for name in names:
        if name not in steps:
            raise ValueError("[ERROR] graph transform %s is not available" % name)
    graph = RewriteGraph(graph_def)
    inputs, outputs = list(inputs), list(outputs)
    for name in names:
        steps[name](graph, inputs, outputs)
    return graph.graph_def()
