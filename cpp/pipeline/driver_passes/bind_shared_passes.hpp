// The passes every driver's list takes from the shared ones: the element-size check,
// pruning, the dependency maps and the constants' role, each the plain pass of
// pipeline/passes run on the driver's fields with the settings its Compile read at the entry.
#pragma once

#include <vector>

#include "bind_driver_fields.hpp"
#include "host/python_host.hpp"
#include "pass_list.hpp"
#include "pipeline/passes/passes.hpp"

namespace npu::driver {

// The settings check every compile starts with.
template <class Compile>
Pass<Compile> element_size_check(const char* stage) {
    return {"check the element size", stage, [](Compile& c) { passes::check_element_size(c.settings()); }};
}

template <class Compile>
PassList<Compile> dependency_passes(const char* stage) {
    return {
        {"remove unused constants", stage, [](Compile& c) { remove_unused_constants(c, c.settings()); },
         "_remove_unused_const_ops"},
        {"map tensor dependencies", stage, [](Compile& c) { map_tensor_dependencies(c, c.settings()); },
         "_gen_tensor_dependency"},
        {"remove unread operators", stage, [](Compile& c) { remove_unread_operators(c, c.settings()); },
         "_remove_no_dep_ops"},
    };
}

template <class Compile>
Pass<Compile> constant_marking(const char* stage) {
    return {"mark constants", stage, [](Compile& c) { mark_constants(c, c.settings()); }};
}

// The check of every weight-stream read that the written and chained commands make
// (check_stream_reads): a read of no stream, of a stream of another key or past its end
// ends the compile as an internal fault.
template <class Compile>
Pass<Compile> stream_read_check(const char* stage) {
    return {"check the weight-stream reads", stage, [](Compile& c) {
        std::vector<ir::Operator*> models;
        for (const Op& o : c.op_list()) models.push_back(&o.model());
        passes::check_stream_reads(models);
    }};
}

// The check of the settings that name weights (PRUNE_OPS_RATIO, WEIGHT_MIN_MAX, the
// exclusions from compression): once every weight is laid out and every command written,
// a name that none of the compile's weights has is refused (check_setting_names.cpp).
template <class Compile>
Pass<Compile> named_weight_check(const char* stage) {
    return {"check the settings' weight names", stage, [](Compile& c) { passes::check_named_weights(c.graph()); }};
}

// Runs `passes` on `c` and leaves the seconds of each stage on the driver as
// `stage_seconds`, a dict by stage in running order, and as `stage_memory` the process's
// resident size and its peak so far where each stage last ended ((MiB, MiB) by stage;
// empty where the system gives no such figures).
template <class Compile>
void run_timed(Compile& c, const PassList<Compile>& passes, StageClock& clock) {
    run_passes(c, passes, clock);
    py::dict out, memory;
    for (const auto& [stage, seconds] : clock.seconds()) out[py::str(stage)] = seconds;
    for (const auto& [stage, r] : clock.resident()) memory[py::str(stage)] = py::make_tuple(r.now_mib, r.peak_mib);
    py::setattr(c.driver(), "stage_seconds", out);
    py::setattr(c.driver(), "stage_memory", memory);
}

// The driver methods that run one pass of `passes` alone, bound on `cls`; and the list
// as the module's PASSES: (name, stage or None, method or None) in running order.
template <class Compile>
void bind_passes(py::module_& m, py::handle cls, const PassList<Compile>& passes) {
    py::list table;
    for (const Pass<Compile>& pass : passes) {
        table.append(py::make_tuple(pass.name, pass.stage ? py::object(py::str(pass.stage)) : py::object(py::none()),
                                    pass.method ? py::object(py::str(pass.method)) : py::object(py::none())));
        if (!pass.method) continue;
        auto run = pass.run;
        def_method(cls, pass.method, [run](py::object self) {
            Compile c(self);
            run(c);
        });
    }
    m.attr("PASSES") = table;
}

// The driver's `operators_with_commands()`: how many operators of its compiled list write
// commands, the count npuc reports for every target.
inline void bind_operator_count(py::handle cls) {
    def_method(cls, "operators_with_commands", [](py::object self) {
        int64_t n = 0;
        for (py::handle op : self.attr("_ops")) {
            py::object cmd = py::getattr(op, "cmd", py::none());
            n += !cmd.is_none() && py::len(cmd) > 0 ? 1 : 0;
        }
        return n;
    });
}

}  // namespace npu::driver
