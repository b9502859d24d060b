// Memory planning: inputs, outputs and constants in their static spaces, read-only data
// behind the constants, every other tensor in DATA (released after its last reader, or
// never with the legacy method); the normal plan against the buddy plan; the aliases.
#include "bind_module_names.hpp"
#include "bind_passes.hpp"

namespace npu::compile_driver {
namespace {

struct Groups {
    OpList inputs, outputs, constants, aliases, other;
};

Groups groups_of(const Compile& c) {
    Groups g;
    const OpList ops = c.op_list();
    g.inputs = input_operators(c, ops);
    g.outputs = output_operators(c);
    g.constants = driver::const_operators(ops);
    OpSet grouped(g.inputs);
    for (const OpList* list : {&g.outputs, &g.constants})
        for (const Op& o : *list) grouped.add(o);
    for (const Op& o : ops) {
        if (!op::owns_tensor(o)) g.aliases.push_back(o);
        else if (!grouped.has(o)) g.other.push_back(o);
    }
    return g;
}

void plan_run(const Compile& c, const Groups& g, Planner& planner, bool legacy) {
    place_static(c, g.inputs, planner, false);
    place_static(c, g.outputs, planner, false);
    place_static(c, g.constants, planner, true);
    place_read_only(c, g.other, planner);
    if (legacy) place_static(c, g.other, planner, false);
    else place_dynamic(c, g.other, planner);
}

}  // namespace

void place_static(const Compile& c, const OpList& ops, Planner& planner, bool is_weight) {
    Dependencies dependencies = c.dependencies();
    driver::place_static(ops, dependencies, planner, is_weight);
}

void place_read_only(const Compile& c, const OpList& ops, Planner& planner) {
    Dependencies dependencies = c.dependencies();
    driver::place_read_only(ops, dependencies, planner, "const");
}

void place_dynamic(const Compile& c, const OpList& ops, Planner& planner) {
    Dependencies dependencies = c.dependencies();
    driver::place_dynamic(ops, dependencies, planner);
}

void plan_memory(Compile& c) {
    const Groups g = groups_of(c);
    if (c.settings().legacy_space_method) {
        Planner planner = c.planner();
        plan_run(c, g, planner, true);
    } else {
        c.set_planner(driver::plan_normal_or_buddy(c.planner(), name("MemoryPlanner"),
                                                   [&](Planner& planner) { plan_run(c, g, planner, false); }));
    }
    References references = c.references();
    driver::place_aliases(g.aliases, references);
}

}  // namespace npu::compile_driver
