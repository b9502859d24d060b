// The first generation's compile graph: each compile's operator list, order, loop frames
// and area ledger are its own, so two compiles alive at once stay apart, and the slot the
// steps read gives the latest compile's, or the process's own once that compile is gone.
#include <string>
#include <vector>

#include "firstgen/ops/compile_graph.hpp"
#include "ir/compile_graph.hpp"
#include "test_support.hpp"

using npu::firstgen::AreaEnds;
using npu::firstgen::FirstGenCompile;
using npu::firstgen::FirstGenCompileSlot;
using npu::firstgen::SizeRequest;
using npu::ir::Operator;

namespace {

std::vector<std::string> names(const std::vector<Operator*>& ops) {
    std::vector<std::string> out;
    for (const Operator* op : ops) out.push_back(op->name_);
    return out;
}

SizeRequest common_bytes(int64_t n) {
    SizeRequest r;
    r.cpu_common_size = n;
    r.cpu_common_offs = -1;
    return r;
}

}  // namespace

TEST_CASE("two compile graphs alive at once keep their own order, frames and ledger") {
    npu::ir::CompileGraph owner;  // owns the operators both compiles list
    Operator &a = owner.make<Operator>("a"), &b = owner.make<Operator>("b"), &c = owner.make<Operator>("c");
    FirstGenCompileSlot slot;
    FirstGenCompile first, second;

    slot.make_current(&first);
    slot.get().running_order().append(a);
    slot.get().running_order().append(b);
    slot.get().append(a);
    slot.get().frames().set("loop", b);
    slot.get().area_ledger().assign(common_bytes(64));

    slot.make_current(&second);  // a second compile starts empty
    CHECK(slot.get().running_order().size() == 0);
    CHECK(slot.get().frames().size() == 0);
    CHECK(slot.get().area_ledger().ends().cpu_common == 0);
    slot.get().running_order().append(c);
    slot.get().running_order().insert(0, a);
    slot.get().area_ledger().assign(common_bytes(16));

    CHECK(names(first.running_order().operators()) == std::vector<std::string>{"a", "b"});
    CHECK(names(second.running_order().operators()) == std::vector<std::string>{"a", "c"});
    CHECK(first.running_order().find(a) == 0);
    CHECK(second.running_order().find(a) == 0);
    CHECK(first.running_order().find(c) == -1);
    CHECK(second.running_order().find(b) == -1);
    CHECK(first.frames().find("loop") == &b);
    CHECK(second.frames().find("loop") == nullptr);
    CHECK(first.area_ledger().ends().cpu_common == 64);
    CHECK(second.area_ledger().ends().cpu_common == 16);
    CHECK(first.size() == 1);
    CHECK(second.size() == 0);
    CHECK_FAILS_WITH(npu::firstgen::place_in(first.running_order(), c), npu::ErrorKind::Value,
                     "[BUG] c is not in OpsBase.OPS_SEQUENCE");
}

TEST_CASE("the slot gives the latest compile's graph, the process's own once that one goes") {
    npu::ir::CompileGraph owner;
    Operator& a = owner.make<Operator>("a");
    FirstGenCompileSlot slot;
    slot.get().running_order().append(a);  // outside any compile: the process's own graph
    FirstGenCompile first, second;
    slot.make_current(&first);
    slot.make_current(&second);
    slot.leave(&first);  // an earlier compile going changes nothing
    CHECK(slot.is_current(&second));
    slot.leave(&second);
    CHECK(slot.get().running_order().find(a) == 0);
    CHECK_FALSE(slot.is_current(&second));
}
