// DependencyTracker: which operator outputs each operator reads, and inversely which
// operators read each output, for IR operators. A host view of the dependency maps of
// an ir::CompileGraph the tracker owns: its lists are handed to the host as live views
// (`OperatorList`) over the graph's C++ lists.
#pragma once

#include <string>

#include "common/ir_host.hpp"
#include "dependency_interface.hpp"
#include "ir/compile_graph.hpp"

namespace npu::dependency {

class Tracker : public DependencyInterface {
public:
    void add_op(py::object self, py::object op, py::object dep_op) override;
    py::object get_dep_ops(py::object self, py::object op) override;
    py::object get_inv_dep_ops(py::object self, py::object op) override;
    void merge_op(py::object self, py::object dst_op, py::object src_op) override;
    int64_t reader_count(py::object self, py::object op) override;
    void drop_reader(py::object self, py::object op, py::object reader) override;

    std::string to_text() const;
    // Either map as a host dict of live views, in key order.
    py::dict map_view(py::object self, bool readers);
    ir::CompileGraph& graph() { return graph_; }

private:
    ir::CompileGraph graph_;
};

// A live view of one list of a tracker's map: the list of `key`, looked up at every
// operation (empty while the key has none; the first addition makes it).
class OperatorList {
public:
    OperatorList(py::object owner, ir::OpListMap* map, ir::Operator* key) : owner_(std::move(owner)), map_(map), key_(key) {}

    size_t size() const;
    py::object at(int64_t index) const;
    void set(int64_t index, py::handle op);
    py::list items() const;
    bool contains(py::handle op) const;
    int64_t index(py::handle op) const;
    void append(py::handle op);
    void insert(int64_t index, py::handle op);
    void remove(py::handle op);
    void extend(py::handle ops);
    bool equals(py::handle other) const;
    const py::object& owner() const { return owner_; }

private:
    const std::vector<ir::OpRef>* list() const { return map_->find(*key_); }
    std::vector<ir::OpRef>& made() { return map_->at(*key_); }
    size_t checked(int64_t index) const;

    py::object owner_;  // the tracker, which owns the map
    ir::OpListMap* map_;
    ir::OpRef key_;
};

void bind_operator_list(py::module_& m);

}  // namespace npu::dependency
