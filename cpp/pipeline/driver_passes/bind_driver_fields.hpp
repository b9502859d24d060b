// The fields of a compile driver that both drivers' passes work on: its operator list and
// its service objects. They stay the driver's (the host reads them); a pass that replaces
// one publishes the new value on the driver at once. Each driver's Compile adds its own
// settings and fields on top.
#pragma once

#include <optional>
#include <iterator>
#include <utility>

#include "bind_operator_access.hpp"
#include "bind_services.hpp"
#include "host/compile_graph_host.hpp"
#include "ir/compile_graph.hpp"
#include "lowering/compile_context.hpp"
#include "pipeline/passes/settings.hpp"

namespace npu::driver {

class DriverFields {
public:
    explicit DriverFields(py::object driver) : driver_(std::move(driver)) {}
    DriverFields(const DriverFields&) = delete;
    DriverFields& operator=(const DriverFields&) = delete;

    const py::object& driver() const { return driver_; }

    py::list ops() const;
    OpList op_list() const;
    // The operators of the list that `keep(ir::Operator&)` keeps, in list order; over a list
    // that is the graph's order, only the kept ones are made into Ops.
    template <class Keep>
    OpList selected(Keep keep) const;
    void set_ops(py::list ops);

    // The compile graph the shared passes run on: the driver's `_compile_graph`, whose
    // reference chains and dependency maps its trackers are views of, with the driver's
    // operator list as its order, read again at every call (the host and the front-end
    // passes edit the list). A driver that holds no graph gets one of this compile's own.
    ir::CompileGraph& graph();
    // Writes the graph's order back into the driver's list, in place (the host may hold it).
    void publish_order();
    // The compile's settings, read from `config` once at the compile's entry, given to its
    // graph: the operators' hooks read them there (lowering/compile_context.hpp). A value
    // the settings table refuses, or one the compile of `compile_kind` ("v120", "d180",
    // "torch") cannot carry out, is refused first.
    void fill_compile_context(const py::object& config, const char* compile_kind);
    // The settings fill_compile_context gave this compile's graph (the defaults before then).
    const lower::CompileContext& compile_context() const;

    // Whether the driver's last compile entry keeps the graph whole for its host (a new
    // driver: yes); else (`keep_graph=False`, npuc's) it holds the graph without the
    // constants' contents once the operators are built, lets the weights' values go as they
    // are laid out, and its pack lets the constants' codes go as the weight bytes take them.
    bool keeps_graph() const;
    void keep_graph(bool keep);

    // The operators the folds absorbed (taken out of the list, linked to one another), held
    // from the fusion to the release of the graph's contents (release_contents moves their
    // attribute maps too). An absorbed operator keeps its attribute map, a part of the
    // loaded graph, and its links to the other operators of its fold: let go before the
    // release, the cycle they are in would hold the whole parsed graph, weights and all,
    // until a cycle collection. The list goes with this entry.
    void hold_absorbed(OpList ops) {
        absorbed_.insert(absorbed_.end(), std::make_move_iterator(ops.begin()), std::make_move_iterator(ops.end()));
    }
    OpList let_absorbed_go() { return std::move(absorbed_); }

    Planner planner() const;
    void set_planner(py::object planner);
    Dependencies dependencies() const;
    References references() const;

protected:
    py::object driver_;

private:
    ir::CompileGraph& held_graph();  // the graph as it stands, order and all
    ir::CompileGraph* held_graph_if_any() const;  // the driver's `_compile_graph`, or null
    // The driver's graph with its order made the list's, or null when the driver holds none
    // or the list holds something other than an operator (the order then stays as it was).
    const ir::CompileGraph* graph_following_list() const;
    // Makes `g`'s order the list `ops`, unless it is already; false, changing nothing, when
    // the list holds something other than an operator.
    bool follow_list(const py::list& ops, ir::CompileGraph& g) const;
    // Whether the list `ops` holds the host objects of `g`'s order, one for one.
    bool lists_order(const py::list& ops, const ir::CompileGraph& g) const;
    // `ops` is `g`'s order now: its items are kept, with the order's stamp.
    void listed(const py::list& ops, const ir::CompileGraph& g) const;

    ir::CompileGraph own_graph_;
    OpList absorbed_;
    // The list's items when it last was the order, and the order's stamp then: while the
    // list holds the same items and the order keeps its stamp, the list is the order, found
    // without a read of any operator.
    mutable std::vector<PyObject*> listed_;
    mutable uint64_t listed_stamp_ = 0;
};

template <class Keep>
OpList DriverFields::selected(Keep keep) const {
    OpList out;
    if (const ir::CompileGraph* g = graph_following_list()) {
        for (const ir::OpRef& op : g->order_links())
            if (keep(*op)) out.emplace_back(*op);
        return out;
    }
    for (const Op& o : driver::op_list(ops()))
        if (keep(o.model())) out.push_back(o);
    return out;
}

// New, empty services on `driver`: one compile graph (`_compile_graph`), the reference and
// dependency trackers built over it (`_reference_tracker`, `_dependency_tracker`), and a
// "NORMAL" planner (`_memory_planner`), of the classes given. Every compile starts from them.
void renew_services(py::handle driver, py::handle reference_tracker, py::handle dependency_tracker,
                    py::handle memory_planner);

// ---- the shared passes on a driver's fields (bind_driver_fields.cpp): each runs the plain
// pass of pipeline/passes on the driver's graph, its tracker and its planner.
void remove_unused_constants(DriverFields& d, const passes::Settings& s);
void map_tensor_dependencies(DriverFields& d, const passes::Settings& s);
void remove_unread_operators(DriverFields& d, const passes::Settings& s);
void mark_constants(DriverFields& d, const passes::Settings& s);

// The settings the shared passes read, from a host Config (bind_settings.cpp): every
// driver fills them once, at its entry.
passes::Settings read_settings(py::handle config);

// The model's interface a driver compiles by: that of the loaded graph it was given (a host
// ModelInterface, which the load found), in place of Config's INPUT_OPS and OUTPUT_OPS.
// `inputs` and `outputs` are its host values (input name -> shape, the output names).
struct HostInterface {
    py::object inputs;
    py::object outputs;
};
// The interface `interface` (a host ModelInterface, or None: Config's, as read) put in place
// of what `s` read from Config: its input names (in file order) and outputs.
std::optional<HostInterface> use_interface(py::handle interface, passes::Settings& s);

}  // namespace npu::driver
