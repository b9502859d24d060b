// Memory planning: static, dynamic, activation-table and cache steps; the normal and the
// buddy plan (the smaller DATA space wins, the buddy plan on a tie), or the legacy method;
// then every alias is placed inside its target's buffer.
#include "driver_names.hpp"
#include "methods.hpp"

namespace npu::graphdef_driver {
namespace {

int64_t dep_count(py::handle self, py::handle op) {
    return static_cast<int64_t>(py::len(self.attr("_dependency_tracker").attr("get_inv_dep_ops")(op)));
}

int64_t int_attr(py::handle op, const char* field) { return to_int(op.attr(field), field); }

const char* static_space(const std::string& io_type) {
    if (io_type == "in") return "DATA_IN";
    if (io_type == "separate_out") return "DATA_OUT";
    if (io_type == "const") return "WEIGHT";
    if (io_type == "const_cache") return "WEIGHT_CACHE";
    return "DATA";
}

void place_scratch(py::handle op, py::handle planner) {
    if (int_attr(op, "tmp_size") > 0) py::setattr(op, "tmp_addr", planner.attr("alloc_tmp_mem")(op.attr("tmp_size")));
}

void static_step(py::object self, py::object ops, py::object planner) {
    for (py::handle op : items(ops)) {
        const int64_t deps = dep_count(self, op);
        py::str space(static_space(text(op.attr("io_type"))));
        py::setattr(op, "data_addr",
                    planner.attr("alloc_data_mem")(op.attr("uid"), space, op.attr("size"), deps, op.attr("is_resident")));
        place_scratch(op, planner);
    }
}

void dynamic_step(py::object self, py::object ops, py::object planner) {
    py::object tracker = self.attr("_dependency_tracker");
    for (py::handle op : items(ops)) {
        const int64_t deps = dep_count(self, op);
        py::setattr(op, "data_addr",
                    planner.attr("alloc_data_mem")(op.attr("uid"), "DATA", op.attr("size"), deps, op.attr("is_resident")));
        place_scratch(op, planner);
        for (py::handle producer : items(tracker.attr("get_dep_ops")(op)))
            planner.attr("free_data_mem")(producer.attr("uid"), name("get_addr_type")(producer.attr("io_type")));
        planner.attr("free_tmp_mem")();
    }
}

void active_table_step(py::object self, py::object ops, py::object planner) {
    for (py::handle op : items(ops))
        if (int_attr(op, "act_table_size") > 0)
            py::setattr(op, "act_table_addr",
                        planner.attr("alloc_data_mem")(op.attr("uid"), "WEIGHT", op.attr("act_table_size"),
                                                       dep_count(self, op), true));
}

void cache_step(py::object self, py::object ops, py::object planner) {
    for (py::handle op : items(ops))
        if (int_attr(op, "cache_size") > 0)
            planner.attr("alloc_data_mem")(op.attr("uid"), "CACHE", op.attr("cache_size"), dep_count(self, op), true);
}

struct Lists {
    py::list input_ops, output_ops, const_ops, ref_ops, other_ops;
};

Lists lists_of(py::handle self) {
    Lists l;
    py::object ops = self.attr("_ops");
    l.input_ops = call(self, "_get_input_ops", ops);
    l.output_ops = call(self, "_get_output_ops", ops);
    l.const_ops = call(self, "_get_const_ops", ops);
    for (py::handle op : ops)
        if (!is_no_ref(op)) l.ref_ops.append(op);
    for (py::handle op : ops)
        if (!contains(l.input_ops, op) && !contains(l.output_ops, op) && !contains(l.const_ops, op) &&
            !contains(l.ref_ops, op))
            l.other_ops.append(op);
    return l;
}

void six_steps(py::handle self, const Lists& l, py::handle planner) {
    call(self, "_process_ops_static_data_memory", l.input_ops, planner);
    call(self, "_process_ops_static_data_memory", l.output_ops, planner);
    call(self, "_process_ops_static_data_memory", l.const_ops, planner);
    call(self, "_process_ops_dynamic_data_memory", l.other_ops, planner);
    call(self, "_process_ops_active_table_memory", l.other_ops, planner);
    call(self, "_process_ops_cache_memory", self.attr("_ops"), planner);
}

void process_memory(py::object self) {
    const Lists l = lists_of(self);
    py::object planner = self.attr("_memory_planner");
    if (truthy(config_value("LEGACY_SPACE_METHOD"))) {
        for (const py::list* group : {&l.input_ops, &l.output_ops, &l.const_ops, &l.other_ops})
            call(self, "_process_ops_static_data_memory", *group, planner);
        call(self, "_process_ops_active_table_memory", l.other_ops, planner);
        call(self, "_process_ops_cache_memory", self.attr("_ops"), planner);
    } else {
        six_steps(self, l, planner);
        py::object allocated_info = planner.attr("get_tensor_allocated_memory_info")();
        const int64_t normal_total = to_int(planner.attr("get_addr")("DATA"), "DATA size");
        py::object buddy = name("MemoryPlanner")("BUDDY", allocated_info);
        six_steps(self, l, buddy);
        const int64_t buddy_total = to_int(buddy.attr("get_addr")("DATA"), "DATA size");
        if (buddy_total > normal_total) {
            planner.attr("clean")();
            six_steps(self, l, planner);
        } else {
            py::setattr(self, "_memory_planner", buddy);
        }
    }
    py::object references = self.attr("_reference_tracker");
    for (py::handle op : l.ref_ops) {
        py::object target = references.attr("get_target_addr_op")(op);
        py::setattr(op, "data_addr", py::int_(to_int(target.attr("data_addr"), "data_addr") +
                                              to_int(op.attr("ref_addr_offset"), "ref_addr_offset")));
    }
}

}  // namespace

void bind_memory_plan(py::handle cls) {
    def_method(cls, "_process_ops_static_data_memory", &static_step, py::arg("ops"), py::arg("memory_planner"));
    def_method(cls, "_process_ops_dynamic_data_memory", &dynamic_step, py::arg("ops"), py::arg("memory_planner"));
    def_method(cls, "_process_ops_active_table_memory", &active_table_step, py::arg("ops"), py::arg("memory_planner"));
    def_method(cls, "_process_ops_cache_memory", &cache_step, py::arg("ops"), py::arg("memory_planner"));
    def_method(cls, "_process_memory", &process_memory);
}

}  // namespace npu::graphdef_driver
