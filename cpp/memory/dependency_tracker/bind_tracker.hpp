// DependencyTracker: which operator outputs each operator reads, and inversely which
// operators read each output, for IR operators. A host view of the dependency maps of an
// ir::CompileGraph: the compile's (a driver builds its trackers over the graph it holds),
// or one of its own. Its lists are handed to the host as live views (`OperatorList`) over
// the graph's C++ lists.
#pragma once

#include <string>

#include "host/compile_graph_host.hpp"
#include "host/ir_host.hpp"
#include "host/operator_list_host.hpp"
#include "bind_dependency_interface.hpp"
#include "ir/compile_graph.hpp"

namespace npu::dependency {

class Tracker : public DependencyInterface {
public:
    // A view of `graph` (a CompileGraph), or of a graph of its own when `graph` is None.
    explicit Tracker(py::object graph) : graph_(std::move(graph)) {}

    void add_op(py::object self, py::object op, py::object dep_op) override;
    py::object get_dep_ops(py::object self, py::object op) override;
    py::object get_inv_dep_ops(py::object self, py::object op) override;
    void merge_op(py::object self, py::object dst_op, py::object src_op) override;
    int64_t reader_count(py::object self, py::object op) override;
    void drop_reader(py::object self, py::object op, py::object reader) override;
    ir::CompileGraph& dependency_graph() override { return graph_.get(); }

    std::string to_text() const;
    // Either map as a host dict of live views, in key order.
    py::dict map_view(py::object self, bool readers);
    ir::CompileGraph& graph() const { return graph_.get(); }
    const py::object& graph_host() const { return graph_.host(); }

private:
    HeldGraph graph_;
};

// Where a view of one list of a tracker's map finds it: the list of `key`, looked up at
// every operation (none while the key has none; the first addition makes it).
struct MapSlot {
    ir::OpListMap* map;
    ir::OpRef key;
    const std::vector<ir::OpRef>* find() const { return map->find(*key); }
    std::vector<ir::OpRef>& made() { return map->at(*key); }
    void changed() {}
};
using OperatorList = OperatorListView<MapSlot>;

void bind_operator_list(py::module_& m);

}  // namespace npu::dependency
