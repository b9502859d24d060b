// Memory planning: static, dynamic, activation-table and cache steps; the normal and the
// buddy plan (the smaller DATA space wins, the buddy plan on a tie), or the legacy method;
// then every alias is placed inside its target's buffer.
#include "host_names.hpp"
#include "common/address_spaces.hpp"
#include "passes.hpp"

namespace npu::graphdef_driver {
namespace {

// The space of an operator's own tensor in the static step, by its role.
const char* static_space(const std::string& io_type) {
    if (io_type == "const_cache") return "WEIGHT_CACHE";
    return space_of_role(io_type);
}

// Places `o`'s tensor in `space`; only "DATA" blocks carry an id, a reader count and
// residency.
int64_t place_tensor(Compile& c, Dependencies& dependencies, Planner& planner, const Op& o, const char* space,
                     int64_t size, bool resident) {
    if (std::string(space) != "DATA") return planner.place(0, space, size, 0, resident);
    return planner.place(op::uid(o), space, size, dependencies.reader_count(o), resident);
}

void place_scratch(const Op& o, Planner& planner) {
    const int64_t size = op::tmp_size(o);
    if (size > 0) op::set_tmp_addr(o, planner.place_scratch(size));
}

struct Groups {
    OpList inputs, outputs, constants, other;
};

Groups groups_of(const Compile& c) {
    Groups g;
    const OpList ops = c.op_list();
    g.inputs = input_operators(c);
    g.outputs = output_operators(c);
    g.constants = const_operators(ops);
    OpSet grouped(g.inputs);
    for (const OpList* list : {&g.outputs, &g.constants})
        for (const Op& o : *list) grouped.add(o);
    for (const Op& o : ops)
        if (!grouped.has(o) && op::owns_tensor(o)) g.other.push_back(o);
    return g;
}

void plan_steps(Compile& c, const Groups& g, Planner& planner) {
    place_static(c, g.inputs, planner);
    place_static(c, g.outputs, planner);
    place_static(c, g.constants, planner);
    place_dynamic(c, g.other, planner);
    place_activation_tables(c, g.other, planner);
    place_read_only_data(c, c.op_list(), planner);
    place_caches(c, c.op_list(), planner);
}

void plan_legacy(Compile& c, const Groups& g, Planner& planner) {
    for (const OpList* group : {&g.inputs, &g.outputs, &g.constants, &g.other}) place_static(c, *group, planner);
    place_activation_tables(c, g.other, planner);
    place_read_only_data(c, c.op_list(), planner);
    place_caches(c, c.op_list(), planner);
}

// The normal plan, then the buddy plan from the sizes the normal one handed out; the
// buddy plan stays unless its DATA space is larger.
void plan_normal_or_buddy(Compile& c, const Groups& g) {
    Planner normal = c.planner();
    plan_steps(c, g, normal);
    py::object allocated_info = normal.host().attr("get_tensor_allocated_memory_info")();
    Planner buddy(name("MemoryPlanner")("BUDDY", allocated_info));
    plan_steps(c, g, buddy);
    if (buddy.space_size("DATA") > normal.space_size("DATA")) {
        normal.reset();
        plan_steps(c, g, normal);
    } else {
        c.set_planner(buddy.host());
    }
}

}  // namespace

void place_static(Compile& c, const OpList& ops, Planner& planner) {
    Dependencies dependencies = c.dependencies();
    for (const Op& o : ops) {
        const char* space = static_space(op::io_type(o));
        op::set_data_addr(o, place_tensor(c, dependencies, planner, o, space, op::size(o), op::is_resident(o)));
        place_scratch(o, planner);
    }
}

void place_dynamic(Compile& c, const OpList& ops, Planner& planner) {
    Dependencies dependencies = c.dependencies();
    for (const Op& o : ops) {
        op::set_data_addr(o, place_tensor(c, dependencies, planner, o, "DATA", op::size(o), op::is_resident(o)));
        place_scratch(o, planner);
        for (const Op& producer : dependencies.producers(o)) {
            const char* space = space_of_role(op::io_type(producer));
            planner.release(std::string(space) == "DATA" ? op::uid(producer) : 0, space);
        }
        planner.release_scratch();
    }
}

void place_activation_tables(Compile& c, const OpList& ops, Planner& planner) {
    Dependencies dependencies = c.dependencies();
    for (const Op& o : ops) {
        const int64_t size = op::act_table_size(o);
        if (size > 0) op::set_act_table_addr(o, place_tensor(c, dependencies, planner, o, "WEIGHT", size, true));
    }
}

void place_read_only_data(Compile& c, const OpList& ops, Planner& planner) {
    Dependencies dependencies = c.dependencies();
    for (const Op& o : ops) {
        const int64_t size = op::ro_size(o);
        if (size > 0) op::set_read_only_place(o, place_tensor(c, dependencies, planner, o, "WEIGHT", size, true), "const");
    }
}

void place_caches(Compile& c, const OpList& ops, Planner& planner) {
    Dependencies dependencies = c.dependencies();
    for (const Op& o : ops) {
        const int64_t size = op::cache_size(o);
        if (size > 0) place_tensor(c, dependencies, planner, o, "CACHE", size, true);
    }
}

void plan_memory(Compile& c) {
    const Groups g = groups_of(c);
    if (c.settings().legacy_space_method) {
        Planner planner = c.planner();
        plan_legacy(c, g, planner);
    } else {
        plan_normal_or_buddy(c, g);
    }
    References references = c.references();
    for (const Op& o : c.op_list())
        if (!op::owns_tensor(o)) op::set_data_addr(o, op::data_addr(references.addr_target(o)) + op::ref_addr_offset(o));
}

}  // namespace npu::graphdef_driver
