// Memory planning: static, dynamic, activation-table and cache steps; the normal and the
// buddy plan (the smaller DATA space wins, the buddy plan on a tie), or the legacy method;
// then every alias is placed inside its target's buffer.
#include "host_names.hpp"
#include "common/address_spaces.hpp"
#include "passes.hpp"

namespace npu::graphdef_driver {
namespace {

// Places `o`'s tensor in `space`; only "DATA" blocks carry an id, a reader count and
// residency.
int64_t place_tensor(Dependencies& dependencies, Planner& planner, const Op& o, const char* space, int64_t size,
                     bool resident) {
    if (std::string(space) != "DATA") return planner.place(0, space, size, 0, resident);
    return planner.place(op::uid(o), space, size, dependencies.reader_count(o), resident);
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
    c.set_planner(driver::plan_normal_or_buddy(c.planner(), name("MemoryPlanner"),
                                               [&](Planner& planner) { plan_steps(c, g, planner); }));
}

}  // namespace

void place_static(Compile& c, const OpList& ops, Planner& planner) {
    Dependencies dependencies = c.dependencies();
    driver::place_static(ops, dependencies, planner);
}

void place_dynamic(Compile& c, const OpList& ops, Planner& planner) {
    Dependencies dependencies = c.dependencies();
    driver::place_dynamic(ops, dependencies, planner);
}

void place_activation_tables(Compile& c, const OpList& ops, Planner& planner) {
    Dependencies dependencies = c.dependencies();
    for (const Op& o : ops) {
        const int64_t size = op::act_table_size(o);
        if (size > 0) op::set_act_table_addr(o, place_tensor(dependencies, planner, o, "WEIGHT", size, true));
    }
}

void place_read_only_data(Compile& c, const OpList& ops, Planner& planner) {
    Dependencies dependencies = c.dependencies();
    driver::place_read_only(ops, dependencies, planner, "const");
}

void place_caches(Compile& c, const OpList& ops, Planner& planner) {
    Dependencies dependencies = c.dependencies();
    for (const Op& o : ops) {
        const int64_t size = op::cache_size(o);
        if (size > 0) place_tensor(dependencies, planner, o, "CACHE", size, true);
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
    driver::place_aliases(c.op_list(), references);
}

}  // namespace npu::graphdef_driver
