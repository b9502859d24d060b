// A graph of five IR operators built in C++, run through dependencies, aliasing and the
// memory plan's allocators, as a compile driver runs them: inputs and weights in their
// own spaces, tensors in DATA released when their last reader ran, aliases at their
// target's address.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/address_spaces.hpp"
#include "ir/compile_graph.hpp"
#include "memory/memory_planner/best_fit_allocator.hpp"
#include "memory/memory_planner/space_offsets.hpp"
#include "test_support.hpp"

using namespace npu::ir;
using namespace npu::memory;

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

// The static and dynamic placement of the drivers over the graph's order.
struct Plan {
    SpaceOffsets spaces;
    BestFitAllocator data;
    std::map<const Operator*, std::pair<int64_t, int64_t>> live_ranges;  // DATA [start, end) per operator

    void run(CompileGraph& g) {
        for (Operator* op : g.order()) {
            if (op->ref_mode != RefMode::NoRef) continue;
            const std::string space = npu::space_of_role(op->io_type());
            if (space != "DATA") op->data_addr = spaces.place(space, op->size());
        }
        for (Operator* op : g.order()) {
            if (op->ref_mode != RefMode::NoRef || std::string(npu::space_of_role(op->io_type())) != "DATA") continue;
            ZonePtr zone = BestFitAllocator::assign(data.alloc(op->size()), op->uid, false,
                                                    static_cast<int64_t>(g.reader_count(*op)));
            op->data_addr = zone->saddr;
            live_ranges[op] = {zone->saddr, zone->eaddr};
            for (Operator* producer : g.producers(*op))
                if (std::string(npu::space_of_role(producer->io_type())) == "DATA") data.free(producer->uid);
        }
        for (Operator* op : g.order())
            if (op->ref_mode != RefMode::NoRef) op->data_addr = g.value_target(*op)->data_addr + op->ref_addr_offset;
    }
};

}  // namespace

TEST_CASE("five operators: dependencies, an alias and the memory plan") {
    //   input -> conv <- weight ; conv -> reshape (ValueRef) -> act (model output)
    CompileGraph g;
    Operator& input = tensor(g, "input", {1, 4, 4, 8}, IoRole::In);
    Operator& weight = tensor(g, "weight", {3, 3, 8, 8}, IoRole::Const);
    Operator& conv = tensor(g, "conv", {1, 4, 4, 8}, IoRole::None);
    Operator& reshape = tensor(g, "reshape", {1, 128}, IoRole::None, RefMode::ValueRef);
    Operator& act = tensor(g, "act", {1, 128}, IoRole::Out);
    CompileGraph::link(input, conv);
    CompileGraph::link(weight, conv);
    CompileGraph::link(conv, reshape);
    CompileGraph::link(reshape, act);
    g.add_alias(reshape, conv);
    g.build_dependencies();

    // the alias is folded into its target: act reads conv
    CHECK(g.producers(act) == std::vector<Operator*>{&conv});
    CHECK(g.readers(conv) == std::vector<Operator*>{&act});
    CHECK(g.readers(input) == std::vector<Operator*>{&conv});
    CHECK(g.reader_count(act) == 0);
    CHECK(reshape.size() == conv.size());
    CHECK(*reshape.shape() == Shape{1, 128});

    // nothing reads act, but it is the model's output: nothing goes
    CHECK(g.remove_unread().empty());

    Plan plan;
    plan.run(g);
    CHECK(input.data_addr == 0);   // DATA_IN
    CHECK(weight.data_addr == 0);  // WEIGHT, a space of its own
    CHECK(plan.spaces.used("DATA_IN") == input.size());
    CHECK(plan.spaces.used("WEIGHT") == weight.size());
    CHECK(reshape.data_addr == conv.data_addr);  // the alias lives in its target's buffer
    // conv is alive while act runs: their DATA regions must not overlap
    const auto conv_range = plan.live_ranges.at(&conv), act_range = plan.live_ranges.at(&act);
    CHECK((conv_range.second <= act_range.first || act_range.second <= conv_range.first));
    CHECK(plan.data.max_total_size() == conv.size() + act.size());
    // act is the model's output: nobody reads it, so it stays placed; conv was released
    CHECK(!plan.data.find_used_by_id(conv.uid));
    CHECK(static_cast<bool>(plan.data.find_used_by_id(act.uid)));
}
