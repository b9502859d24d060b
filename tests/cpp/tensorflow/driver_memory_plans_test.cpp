// The two TensorFlow drivers' memory plans on one hand-built graph, each driver's recipe
// run by the memory plan's pass on the memory planner's allocators: the static spaces,
// WEIGHT's order, DATA, the caches and the buddy trial, as each recipe states them.
#include <string>

#include "driver_fixture.hpp"
#include "pipeline/passes/passes.hpp"
#include "plan_fixture.hpp"
#include "tensorflow/compile_driver/memory_plan.hpp"
#include "tensorflow/graphdef_driver/memory_plan.hpp"
#include "test_support.hpp"

using namespace npu;
using driver_test::CountedOp;
using driver_test::tensor;

namespace {

//   input -> conv (scratch, activation table, read-only table, cache) <- weight
//   conv -> relu -> out (separate output, fp32)
struct ConvModel {
    ir::CompileGraph g;
    CountedOp& input = tensor(g, "input", "Placeholder", {1, 4, 4, 8}, "in");
    CountedOp& weight = tensor(g, "weight", "Const", {3, 3, 8, 8});
    CountedOp& conv = tensor(g, "conv", "Conv2D", {1, 4, 4, 8});
    CountedOp& relu = tensor(g, "relu", "Relu", {1, 4, 4, 8});
    CountedOp& out = tensor(g, "relu", "Fp16ToFp32", {1, 4, 4, 8}, "separate_out");
    memory::GraphDependencies maps{g};

    ConvModel() {
        weight.is_content_prepared_ = true;
        conv.act_table_size = 64;
        conv.ro_size = 96;
        conv.cache_size = 256;
        conv.tmp_size = 32;
        out.size_ = out.element_count() * 4;
        ir::CompileGraph::link(input, conv);
        ir::CompileGraph::link(weight, conv);
        ir::CompileGraph::link(conv, relu);
        ir::CompileGraph::link(relu, out);
        const passes::Settings s;
        passes::map_tensor_dependencies(g, s, maps);
        passes::mark_constants(g, s);
    }
};

}  // namespace

TEST_CASE("the drivers' memory plans: static spaces, WEIGHT in order, DATA, caches, the buddy trial") {
    struct Case {
        const char* driver;
        memory::MemoryPlanRecipe (*recipe)(bool legacy_space_method);
        bool activation_tables, caches;  // the steps its recipe has besides weights and read-only data
    };
    const Case cases[] = {
        // tables and read-only data behind the weights, caches in CACHE
        {"v120", &graphdef_driver::memory_plan_recipe, true, true},
        // read-only data behind the weights; no table or cache step
        {"d180", &compile_driver::memory_plan_recipe, false, false},
    };
    for (const Case& c : cases) {
        for (bool legacy : {false, true}) {
            CAPTURE(c.driver);
            CAPTURE(legacy);
            ConvModel m;
            REQUIRE(m.weight.io_type() == "const");
            const int64_t unplaced_table = m.conv.act_table_addr;
            const memory::MemoryPlanRecipe recipe = c.recipe(legacy);
            CHECK(recipe.buddy_trial == !legacy);
            plan_test::CorePlanner normal, buddy;
            plan_test::TwoPlanners planners(normal, buddy);
            memory::plan_memory(passes::memory_groups(m.g, {&m.input}, {&m.out}), m.maps, planners, recipe);
            CHECK(planners.buddy_calls == (legacy ? 0 : 1));
            const plan_test::CorePlanner& kept = planners.kept == memory::KeptPlan::Buddy ? buddy : normal;
            CHECK(kept.spaces.used("DATA_IN") == m.input.size());
            CHECK(kept.spaces.used("DATA_OUT") == m.out.size());
            // the weights first, then the activation table, then the read-only table
            const int64_t table = c.activation_tables ? m.conv.act_table_size : 0;
            CHECK(m.weight.data_addr == 0);
            CHECK(m.conv.act_table_addr == (c.activation_tables ? m.weight.size() : unplaced_table));
            CHECK(m.conv.ro_addr == m.weight.size() + table);
            CHECK(m.conv.ro_type == std::string("const"));
            CHECK(kept.spaces.used("WEIGHT") == m.weight.size() + table + m.conv.ro_size);
            CHECK(kept.spaces.used("CACHE") == (c.caches ? m.conv.cache_size : 0));
            // conv and relu live together in DATA
            const auto conv = kept.blocks.at(m.conv.uid), relu = kept.blocks.at(m.relu.uid);
            CHECK((conv.second <= relu.first || relu.second <= conv.first));
        }
    }
}
