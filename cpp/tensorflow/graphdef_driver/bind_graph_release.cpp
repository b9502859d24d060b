// Once the operators are built, the compile holds the graph without its constants'
// contents: the Const operators hold those values now, and a parsed GraphDef lives in
// one block of memory that any part of it (a node's attribute map an operator keeps)
// holds whole. The lighter graph keeps every node, input and attribute, each constant's
// type and shape; the operators' attribute maps move onto its nodes, so the full graph,
// weights and all, goes as soon as the driver lets it go.
#include "bind_passes.hpp"
#include "pipeline/driver_passes/bind_graph_release.hpp"

namespace npu::graphdef_driver {

void hold_graph_without_contents(Compile& c) {
    if (c.keeps_graph()) return;
    c.hold_graph(driver::release_contents(c.graph_def(), c.op_list(), c.let_absorbed_go()));
    driver::give_back_free_memory();
}

void drop_unlaid_values(Compile& c) {
    if (c.keeps_graph()) return;
    driver::drop_unlaid_values(c.op_list());
}

}  // namespace npu::graphdef_driver
