// The memory plan on graphs built in C++: the steps a recipe names run in its order over
// the groups it names, the legacy method keeps every tensor, the trial keeps the normal or
// the buddy plan by their DATA spaces, and the aliases follow the plan that was kept.
#include <map>
#include <string>
#include <vector>

#include "ir/compile_graph.hpp"
#include "memory/memory_plan/memory_plan.hpp"
#include "test_support.hpp"

using namespace npu::ir;
using namespace npu::memory;

namespace {

// A planner that hands out running offsets from `base` in every space (DATA included,
// without reuse) and records every call, in order, in a log it may share with another.
struct RecordingPlanner : PlannerInterface {
    RecordingPlanner(std::string name, std::vector<std::string>& log, int64_t base = 0)
        : name(std::move(name)), log(log), base(base) {}

    std::string name;
    std::vector<std::string>& log;
    int64_t base;
    int64_t data_extra = 0;  // added to the DATA size it reports
    std::map<std::string, int64_t> used;

    void note(const std::string& line) { log.push_back(name + " " + line); }
    int64_t space_size(const std::string& space) const override {
        const auto it = used.find(space);
        return (it == used.end() ? 0 : it->second) + (space == "DATA" ? data_extra : 0);
    }
    int64_t place(int64_t id, const std::string& space, int64_t size, int64_t dep_cnt, bool /*resident*/) override {
        note("place " + space + " id " + std::to_string(id) + " size " + std::to_string(size) + " readers " +
             std::to_string(dep_cnt));
        const int64_t at = base + used[space];
        used[space] += size;
        return at;
    }
    void release(int64_t id, const std::string& space) override { note("release " + space + " id " + std::to_string(id)); }
    int64_t place_scratch(int64_t size) override {
        note("scratch " + std::to_string(size));
        const int64_t at = base + used["DATA"];
        used["DATA"] += size;
        return at;
    }
    void release_scratch() override { note("release scratch"); }
    void place_commands(int64_t size) override { used["CMD"] += size; }
    int64_t place_mcu_struct(int64_t size) override { return used["MCU"] += size; }
    void reset() override {
        note("reset");
        used.clear();
    }
};

// The driver's planner and a buddy planner; records which was asked for and which was kept.
struct TwoPlanners : PlanPlanners {
    RecordingPlanner& first;
    RecordingPlanner& second;
    int buddies_made = 0;
    std::vector<KeptPlan> kept;

    TwoPlanners(RecordingPlanner& first, RecordingPlanner& second) : first(first), second(second) {}
    PlannerInterface& normal() override { return first; }
    PlannerInterface& buddy() override {
        ++buddies_made;
        return second;
    }
    void keep(KeptPlan k) override { kept.push_back(k); }
};

Operator& tensor(CompileGraph& g, const std::string& name, int64_t size, IoRole role, RefMode mode = RefMode::NoRef) {
    Operator& op = g.make<Operator>(name);
    op.uid = static_cast<int64_t>(g.size()) - 1;
    op.size_ = size;
    op.io_type_ = role;
    op.ref_mode = mode;
    return op;
}

//   in (read-only 8) -> conv (scratch 8, table 4, cache 12, read-only 6) <- w
//   conv -> view (alias, offset 16) ; out (separate output) reads conv through the view
struct Model {
    CompileGraph g;
    Operator& in = tensor(g, "in", 32, IoRole::In);
    Operator& w = tensor(g, "w", 16, IoRole::Const);
    Operator& conv = tensor(g, "conv", 64, IoRole::None);
    Operator& view = tensor(g, "view", 64, IoRole::None, RefMode::ValueRef);
    Operator& out = tensor(g, "out", 32, IoRole::SeparateOut);
    GraphDependencies maps{g};
    MemoryGroups groups;

    Model() {
        in.ro_size = 8;
        conv.tmp_size = 8;
        conv.act_table_size = 4;
        conv.cache_size = 12;
        conv.ro_size = 6;
        view.set_alias_target(&conv);
        view.ref_addr_offset = 16;
        g.add_dependency(conv, in);
        g.add_dependency(conv, w);
        g.add_dependency(out, conv);
        groups.inputs = {&in};
        groups.outputs = {&out};
        groups.constants = {&w};
        groups.aliases = {&view};
        groups.other = {&conv};
        groups.all = g.order();
    }
};

using S = PlanStepKind;
using G = PlanGroup;

// The recipes of the compile drivers: GraphDef (tables and caches), the newer TensorFlow
// driver (weights, read-only data before the tensors) and PyTorch (read-only data only).
const std::vector<PlanStep> GRAPHDEF = {{S::Static, G::Inputs},  {S::Static, G::Outputs},
                                        {S::Static, G::Constants}, {S::Tensors, G::Other},
                                        {S::ActivationTables, G::Other}, {S::ReadOnly, G::All},
                                        {S::Caches, G::All}};
const std::vector<PlanStep> WEIGHTS_FIRST = {{S::Static, G::Inputs}, {S::Static, G::Outputs},
                                             {S::Weights, G::Constants}, {S::ReadOnly, G::Other},
                                             {S::Tensors, G::Other}};
const std::vector<PlanStep> READ_ONLY_LAST = {{S::Static, G::Inputs}, {S::Static, G::Outputs},
                                              {S::Static, G::Constants}, {S::Tensors, G::Other},
                                              {S::ReadOnly, G::All}};

// The model planned by a recipe on two recording planners (the buddy one from 1000 on),
// their calls in one log.
struct Planned {
    Model m;
    std::vector<std::string> log;
    RecordingPlanner normal{"n", log}, buddy{"b", log, 1000};
    TwoPlanners planners{normal, buddy};

    explicit Planned(const MemoryPlanRecipe& recipe, int64_t buddy_extra = 0) {
        buddy.data_extra = buddy_extra;
        plan_memory(m.groups, m.maps, planners, recipe);
    }
};

MemoryPlanRecipe recipe_of(std::vector<PlanStep> steps, TensorPlacement tensors, bool trial) {
    MemoryPlanRecipe r;
    r.steps = std::move(steps);
    r.tensors = tensors;
    r.buddy_trial = trial;
    return r;
}

}  // namespace

TEST_CASE("a recipe's steps run in its order over the groups it names") {
    struct Case {
        const char* name;
        std::vector<PlanStep> steps;
        TensorPlacement tensors;
        std::vector<std::string> log;
    };
    const std::vector<Case> cases = {
        {"tables and caches",
         GRAPHDEF,
         TensorPlacement::Dynamic,
         {"n place DATA_IN id 0 size 32 readers 0", "n place DATA_OUT id 4 size 32 readers 0",
          "n place WEIGHT id 1 size 16 readers 0", "n place DATA id 2 size 64 readers 1", "n scratch 8",
          "n release DATA_IN id 0", "n release WEIGHT id 0", "n release scratch", "n place WEIGHT id 0 size 4 readers 0",
          "n place WEIGHT id -2 size 8 readers 0", "n place WEIGHT id -2 size 6 readers 0",
          "n place CACHE id 0 size 12 readers 0"}},
        {"legacy: the tensors are static, nothing is released",
         GRAPHDEF,
         TensorPlacement::Legacy,
         {"n place DATA_IN id 0 size 32 readers 0", "n place DATA_OUT id 4 size 32 readers 0",
          "n place WEIGHT id 1 size 16 readers 0", "n place DATA id 2 size 64 readers 1",
          "n place DATA id -3 size 8 readers 0", "n place WEIGHT id 0 size 4 readers 0",
          "n place WEIGHT id -2 size 8 readers 0", "n place WEIGHT id -2 size 6 readers 0",
          "n place CACHE id 0 size 12 readers 0"}},
        {"weights, then read-only data of the others before their tensors",
         WEIGHTS_FIRST,
         TensorPlacement::Dynamic,
         {"n place DATA_IN id 0 size 32 readers 0", "n place DATA_OUT id 4 size 32 readers 0",
          "n place WEIGHT id 1 size 16 readers 0", "n place WEIGHT id -2 size 6 readers 0",
          "n place DATA id 2 size 64 readers 1", "n scratch 8", "n release DATA_IN id 0", "n release WEIGHT id 0",
          "n release scratch"}},
        {"read-only data of every operator last",
         READ_ONLY_LAST,
         TensorPlacement::Dynamic,
         {"n place DATA_IN id 0 size 32 readers 0", "n place DATA_OUT id 4 size 32 readers 0",
          "n place WEIGHT id 1 size 16 readers 0", "n place DATA id 2 size 64 readers 1", "n scratch 8",
          "n release DATA_IN id 0", "n release WEIGHT id 0", "n release scratch",
          "n place WEIGHT id -2 size 8 readers 0", "n place WEIGHT id -2 size 6 readers 0"}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        const Planned p(recipe_of(c.steps, c.tensors, false));
        CHECK(p.log == c.log);
        CHECK(p.planners.buddies_made == 0);
        CHECK(p.planners.kept == std::vector<KeptPlan>{KeptPlan::Normal});
    }
}

TEST_CASE("where each step's regions lie, by recipe") {
    struct Case {
        const char* name;
        std::vector<PlanStep> steps;
        int64_t conv_ro, in_ro, table, cache;  // -1: not placed; cache: the CACHE space used
    };
    // w takes WEIGHT [0, 16); the table, the read-only data and the caches follow in the
    // recipe's order
    const std::vector<Case> cases = {
        {"tables and caches", GRAPHDEF, 28, 20, 16, 12},
        {"weights first", WEIGHTS_FIRST, 16, -1, -1, 0},
        {"read-only data last", READ_ONLY_LAST, 24, 16, -1, 0},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        Planned p(recipe_of(c.steps, TensorPlacement::Dynamic, false));
        const Model& m = p.m;
        CHECK(m.w.data_addr == 0);
        CHECK(m.conv.ro_addr == c.conv_ro);
        CHECK(m.in.ro_addr == c.in_ro);
        CHECK(m.conv.act_table_addr == c.table);
        CHECK(p.normal.space_size("CACHE") == c.cache);
        CHECK((m.conv.ro_addr < 0 || m.conv.ro_type == "const"));
        // the alias lies in conv's buffer at its offset
        CHECK(m.conv.data_addr == 0);
        CHECK(m.view.data_addr == m.conv.data_addr + 16);
    }
}

TEST_CASE("the trial keeps the buddy plan unless its DATA space is larger") {
    struct Case {
        int64_t buddy_extra;  // the buddy plan's DATA beyond the normal plan's
        KeptPlan kept;
    };
    for (const Case& c : {Case{-8, KeptPlan::Buddy}, Case{0, KeptPlan::Buddy}, Case{8, KeptPlan::Normal}}) {
        CAPTURE(c.buddy_extra);
        Planned p(recipe_of(READ_ONLY_LAST, TensorPlacement::Dynamic, true), c.buddy_extra);
        const Model& m = p.m;
        const std::vector<std::string>& log = p.log;
        const TwoPlanners& planners = p.planners;
        CHECK(planners.buddies_made == 1);
        CHECK(planners.kept == std::vector<KeptPlan>{c.kept});
        // one run on each planner, and when the normal plan is kept, a second run on it
        // after it was emptied: it holds one whole plan, as a single run leaves it
        const std::vector<std::string> one_run(log.begin(), log.begin() + 10);
        std::vector<std::string> expected = one_run;
        for (const std::string& line : one_run) expected.push_back("b" + line.substr(1));
        if (c.kept == KeptPlan::Normal) {
            expected.push_back("n reset");
            expected.insert(expected.end(), one_run.begin(), one_run.end());
        }
        CHECK(log == expected);
        CHECK(p.normal.space_size("WEIGHT") == 16 + 8 + 6);
        // the operators and the aliases hold the addresses of the plan kept
        const int64_t base = c.kept == KeptPlan::Buddy ? 1000 : 0;
        CHECK(m.in.data_addr == base);
        CHECK(m.conv.data_addr == base);
        CHECK(m.view.data_addr == base + 16);
        CHECK(m.conv.tmp_addr == base + 64);
        CHECK(m.in.ro_addr == base + 16);
    }
}

TEST_CASE("the legacy method: tensors kept for the whole plan, made once on the driver's planner") {
    for (const bool legacy : {false, true}) {
        CAPTURE(legacy);
        const MemoryPlanRecipe r = space_method_recipe(GRAPHDEF, legacy);
        CHECK(r.steps.size() == GRAPHDEF.size());
        Planned p(r);
        const Model& m = p.m;
        bool released = false;
        for (const std::string& line : p.log) released = released || line.find("release") != std::string::npos;
        CHECK(released == !legacy);
        CHECK(p.planners.buddies_made == (legacy ? 0 : 1));
        CHECK(p.planners.kept == std::vector<KeptPlan>{legacy ? KeptPlan::Normal : KeptPlan::Buddy});
        // conv's scratch: reserved beside it for the whole plan, or taken and handed back
        const int64_t base = legacy ? 0 : 1000;
        CHECK(m.conv.tmp_addr == base + 64);
        CHECK(p.normal.space_size("DATA") == 64 + 8);
    }
}
