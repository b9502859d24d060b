// Graphs of IR operators built in C++, run through the shared passes as a compile driver
// runs them: pruning, dependencies with aliases folded in, the constants' role, and the
// memory plan on the memory planner's allocators (inputs and weights in their own spaces,
// tensors in DATA released when their last reader ran, aliases at their holder's address).
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/shape_math.hpp"
#include "ir/compile_graph.hpp"
#include "plan_fixture.hpp"
#include "pipeline/passes/passes.hpp"
#include "test_support.hpp"

using namespace npu::ir;
using namespace npu::memory;
using namespace npu::passes;

using plan_test::CorePlanner;
using plan_test::OnePlanner;

namespace {

Operator& tensor(CompileGraph& g, const std::string& name, Shape shape, IoRole role, RefMode mode = RefMode::NoRef) {
    Operator& op = g.make<Operator>(name);
    op.uid = static_cast<int64_t>(g.size()) - 1;
    op.shape_ = std::move(shape);
    op.size_ = op.element_count() * F16_BYTES;
    op.io_type_ = role;
    op.ref_mode = mode;
    return op;
}

bool disjoint(std::pair<int64_t, int64_t> a, std::pair<int64_t, int64_t> b) {
    return a.second <= b.first || b.second <= a.first;
}

// The memory plan of a driver without tables or caches, on `planner` alone: inputs,
// outputs and constants statically, the rest dynamically, the aliases last.
void plan_on(PlannerInterface& planner, const MemoryGroups& groups, DependencyMaps& maps) {
    MemoryPlanRecipe recipe;
    recipe.steps = {{PlanStepKind::Static, PlanGroup::Inputs},
                    {PlanStepKind::Static, PlanGroup::Outputs},
                    {PlanStepKind::Static, PlanGroup::Constants},
                    {PlanStepKind::Tensors, PlanGroup::Other}};
    recipe.buddy_trial = false;
    OnePlanner planners(planner);
    plan_memory(groups, maps, planners, recipe);
}

// The shared passes in a driver's order, up to the memory plan: prune, map, prune again,
// mark the constants, then place inputs, outputs and constants statically, the rest
// dynamically, the aliases last.
void compile(CompileGraph& g, PlannerInterface& planner, OperatorList inputs, OperatorList outputs) {
    const Settings s;
    GraphDependencies maps(g);
    remove_unused_constants(g, s);
    map_tensor_dependencies(g, s, maps);
    remove_unread_operators(g, s, maps);
    mark_constants(g, s);
    plan_on(planner, memory_groups(g, std::move(inputs), std::move(outputs)), maps);
}

}  // namespace

TEST_CASE("five operators: dependencies, an alias and the memory plan") {
    //   input -> conv <- weight ; conv -> reshape (ValueRef) -> act (model output)
    CompileGraph g;
    Operator& input = tensor(g, "input", {1, 4, 4, 8}, IoRole::In);
    Operator& weight = tensor(g, "weight", {3, 3, 8, 8}, IoRole::None);
    weight.is_content_prepared_ = true;
    Operator& conv = tensor(g, "conv", {1, 4, 4, 8}, IoRole::None);
    Operator& reshape = tensor(g, "reshape", {1, 128}, IoRole::None, RefMode::ValueRef);
    Operator& act = tensor(g, "act", {1, 128}, IoRole::Out);
    CompileGraph::link(input, conv);
    CompileGraph::link(weight, conv);
    CompileGraph::link(conv, reshape);
    CompileGraph::link(reshape, act);
    g.add_alias(reshape, conv);

    CorePlanner planner;
    compile(g, planner, {&input}, {});

    // nothing reads act, but it is the model's output: nothing goes
    CHECK(g.size() == 5);
    // the alias is folded into its target: act reads conv
    CHECK(g.producers(act) == std::vector<Operator*>{&conv});
    CHECK(g.readers(conv) == std::vector<Operator*>{&act});
    CHECK(g.readers(input) == std::vector<Operator*>{&conv});
    CHECK(g.reader_count(act) == 0);
    CHECK(reshape.size() == conv.size());
    CHECK(*reshape.shape() == Shape{1, 128});
    CHECK(weight.io_type() == "const");

    CHECK(input.data_addr == 0);   // DATA_IN
    CHECK(weight.data_addr == 0);  // WEIGHT, a space of its own
    CHECK(planner.spaces.used("DATA_IN") == input.size());
    CHECK(planner.spaces.used("WEIGHT") == weight.size());
    CHECK(reshape.data_addr == conv.data_addr);  // the alias lives in its target's buffer
    // conv is alive while act runs: their DATA regions must not overlap
    CHECK(disjoint(planner.blocks.at(conv.uid), planner.blocks.at(act.uid)));
    CHECK(planner.data.max_total_size() == conv.size() + act.size());
    // act is the model's output: nobody reads it, so it stays placed; conv was released
    CHECK(!planner.data.find_used_by_id(conv.uid));
    CHECK(static_cast<bool>(planner.data.find_used_by_id(act.uid)));
}

TEST_CASE("a whole back end: pruned constants and branches, scratch, a view and a separate output") {
    //   input -> conv (scratch 64) <- weight ; shape -> folded (a compile-time value) -> conv
    //   conv -> view (OptiValueRef, offset 32) -> act -> copy (separate output)
    //   conv -> dead1 -> dead2 (nobody reads them)
    CompileGraph g;
    Operator& input = tensor(g, "input", {1, 8, 8, 4}, IoRole::In);
    Operator& weight = tensor(g, "weight", {1, 1, 4, 4}, IoRole::None);
    Operator& shape = tensor(g, "shape", {4}, IoRole::None);
    Operator& folded = tensor(g, "folded", {4}, IoRole::None);
    for (Operator* c : {&weight, &shape, &folded}) c->is_content_prepared_ = true;
    Operator& conv = tensor(g, "conv", {1, 8, 8, 4}, IoRole::None);
    conv.tmp_size = 64;
    Operator& view = tensor(g, "view", {1, 4, 8, 4}, IoRole::None, RefMode::OptiValueRef);
    view.ref_addr_offset = 32;
    Operator& dead1 = tensor(g, "dead1", {1, 8, 8, 4}, IoRole::None);
    Operator& dead2 = tensor(g, "dead2", {1, 8, 8, 4}, IoRole::None);
    Operator& act = tensor(g, "act", {1, 4, 8, 4}, IoRole::None);
    Operator& copy = tensor(g, "copy", {1, 4, 8, 4}, IoRole::SeparateOut);
    copy.tmp_size = 16;
    for (auto [p, c] : {std::pair<Operator*, Operator*>{&input, &conv}, {&weight, &conv}, {&shape, &folded},
                        {&folded, &conv}, {&conv, &view}, {&view, &act}, {&act, &copy}, {&conv, &dead1},
                        {&dead1, &dead2}})
        CompileGraph::link(*p, *c);
    g.add_alias(view, conv);

    CorePlanner planner;
    compile(g, planner, {&input}, {&copy});

    // the shape went (its one consumer keeps its own value), and so did the dead branch
    std::vector<std::string> kept;
    for (Operator* op : g.order()) kept.push_back(op->name_);
    CHECK(kept == std::vector<std::string>{"input", "weight", "folded", "conv", "view", "act", "copy"});
    CHECK(g.readers(conv) == std::vector<Operator*>{&act});  // through the view; dead1 left the list
    CHECK(g.producers(conv) == std::vector<Operator*>{&input, &weight, &folded});
    CHECK(folded.io_type() == "const");
    CHECK(weight.io_type() == "const");

    // weights back to back, the separate output in DATA_OUT with its scratch reserved in DATA
    CHECK(weight.data_addr == 0);
    CHECK(folded.data_addr == npu::ceil_align(weight.size(), 4));
    CHECK(copy.data_addr == 0);
    CHECK(planner.spaces.used("DATA_OUT") == copy.size());
    // the view sits inside conv's buffer at its offset, and conv lives until act ran
    CHECK(view.data_addr == conv.data_addr + 32);
    CHECK(disjoint(planner.blocks.at(conv.uid), planner.blocks.at(act.uid)));
    // conv's scratch lies beside its output and is handed back before act is placed
    CHECK(conv.tmp_addr >= 0);
    CHECK(disjoint({conv.tmp_addr, conv.tmp_addr + conv.tmp_size}, planner.blocks.at(conv.uid)));
    // the copy's scratch is reserved for the whole plan: it runs after every other operator
    CHECK(disjoint({copy.tmp_addr, copy.tmp_addr + copy.tmp_size}, planner.blocks.at(conv.uid)));
    CHECK(disjoint({copy.tmp_addr, copy.tmp_addr + copy.tmp_size}, planner.blocks.at(act.uid)));
    CHECK(!planner.data.find_used_by_id(conv.uid));
}

TEST_CASE("one graph carries a compile: roles by name, a chain of two aliases, dependencies and the plan") {
    //   input -> conv <- weight ; conv -> same (Identity, ShapeValueRef) -> flat (Reshape, ValueRef) -> act
    // The roles come from the settings' names, the chains, the maps and the order are the
    // graph's own, and the plan reads all three.
    CompileGraph g;
    Operator& input = tensor(g, "input", {1, 4, 4, 8}, IoRole::None);
    Operator& weight = tensor(g, "weight", {1, 1, 8, 8}, IoRole::None);
    weight.is_content_prepared_ = true;
    Operator& conv = tensor(g, "conv", {1, 4, 4, 8}, IoRole::None);
    Operator& same = tensor(g, "same", {1, 4, 4, 8}, IoRole::None, RefMode::ShapeValueRef);
    Operator& flat = tensor(g, "flat", {1, 128}, IoRole::None, RefMode::ValueRef);
    Operator& act = tensor(g, "act", {1, 128}, IoRole::None);
    for (auto [p, c] : {std::pair<Operator*, Operator*>{&input, &conv}, {&weight, &conv}, {&conv, &same},
                        {&same, &flat}, {&flat, &act}})
        CompileGraph::link(*p, *c);
    g.add_alias(same, conv);
    g.add_alias(flat, same);

    Settings s;
    s.input_names = {"input"};
    s.output_names = {"act"};
    assign_io_roles(g, s);
    CHECK(input.io_type() == "in");
    CHECK(act.io_type() == "out");
    CHECK(same.io_type() == conv.io_type());  // an alias takes its root's role

    CorePlanner planner;
    GraphDependencies maps(g);
    map_tensor_dependencies(g, s, maps);
    remove_unread_operators(g, s, maps);
    mark_constants(g, s);
    plan_on(planner, memory_groups(g, {&input}, {}), maps);

    // the chain ends at conv, and both aliases were folded into it in the graph's maps
    CHECK(g.alias_root(flat) == &conv);
    CHECK(g.alias_nearest(flat) == &same);
    CHECK(g.readers(conv) == std::vector<Operator*>{&act});
    CHECK(g.producers(act) == std::vector<Operator*>{&conv});
    CHECK(g.reader_map().find(same) == nullptr);
    CHECK(g.dependency_map().find(flat) == nullptr);
    CHECK(g.size() == 6);
    // the aliases live in conv's buffer, which stays placed until act ran
    CHECK(same.data_addr == conv.data_addr);
    CHECK(flat.data_addr == conv.data_addr);
    CHECK(disjoint(planner.blocks.at(conv.uid), planner.blocks.at(act.uid)));
    CHECK(weight.io_type() == "const");
}
