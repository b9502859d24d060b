// The operator order's placements next to an anchor, merged into the list on the next read:
// after an anchor the last placed comes first, before it in the order placed, each placed
// operator with its own placements around it, however deep they nest; an anchor listed twice
// places at its first place; an unlisted anchor is an internal fault.
#include <string>
#include <vector>

#include "firstgen/ops/operator_order.hpp"
#include "ir/compile_graph.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::firstgen;

namespace {

std::vector<std::string> order_names(const OperatorOrder& order) {
    std::vector<std::string> out;
    for (const ir::OpRef& op : order.links()) out.push_back(op->name_);
    return out;
}

}  // namespace

TEST_CASE("placements next to an anchor merge as one insertion at a time would place them") {
    ir::CompileGraph g;
    auto op = [&g](const char* name) -> ir::Operator& { return g.make<ir::Operator>(name); };
    ir::Operator &a = op("a"), &b = op("b"), &s = op("s"), &t = op("t"), &m = op("m"), &p = op("p"), &q = op("q"),
                 &z = op("z");
    OperatorOrder order;
    order.append(a);
    order.append(b);
    order.append(a);  // listed twice: placements go next to its first place
    order.insert_next_to(a, s, true);
    order.insert_next_to(s, m, true);   // placed after a placed operator, before any read
    order.insert_next_to(a, t, true);   // right behind a, ahead of s
    order.insert_next_to(b, p, false);  // before b, in the order placed
    order.insert_next_to(b, q, false);
    order.append(z);
    CHECK(order.find(m) == 3);
    CHECK(order_names(order) == std::vector<std::string>{"a", "t", "s", "m", "p", "q", "b", "a", "z"});
    CHECK(order.size() == 9);

    // a run each placed after the one before nests as deep as it is long
    std::vector<ir::Operator*> run;
    ir::Operator* anchor = &z;
    for (int i = 0; i < 20000; ++i) {
        ir::Operator& next = g.make<ir::Operator>("r" + std::to_string(i));
        order.insert_next_to(*anchor, next, true);
        anchor = &next;
    }
    CHECK(order.size() == 9 + 20000);
    CHECK(order.find(*anchor) == 9 + 20000 - 1);

    ir::Operator& stray = op("stray");
    CHECK_FAILS_WITH(order.insert_next_to(stray, op("x"), true), ErrorKind::Value,
                     "[BUG] stray is not in OpsBase.OPS_SEQUENCE");
}
