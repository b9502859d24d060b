// The first generation's operator core on hand-built operators, without an interpreter:
// the base rules place operators in the current compile's order and splice them into the
// graph, take their execution state from their inputs, write an MCU command, link it and
// write the record through the stand-in library, and two compiles' services keep their
// orders apart.
#include <string>
#include <vector>

#include "firstgen/ops/compile_graph.hpp"
#include "firstgen/ops/exec_state.hpp"
#include "firstgen/ops/native_writes.hpp"
#include "firstgen/ops/op_services.hpp"
#include "firstgen/ops/operator.hpp"
#include "ir/compile_graph.hpp"
#include "native_fixture.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::firstgen;
using namespace npu::firstgen::testing;

TEST_CASE("operators take their places in the current compile's order, and two compiles keep theirs apart") {
    ir::CompileGraph owner;  // outlives both compiles, whose orders link its operators
    Operator &a = owner.make<Operator>("a"), &b = owner.make<Operator>("b"), &c = owner.make<Operator>("c");
    CompileServices first, second;
    {
        OpServicesScope scope(&first);
        a.place_in_order(nullptr, Position::After);
        c.place_in_order(&a, Position::After);
        b.place_in_order(&c, Position::Before);
        CHECK(names(first.graph.running_order().links()) == std::vector<std::string>{"a", "b", "c"});
        CHECK(index_in_order(c) == 2);
    }
    {
        OpServicesScope scope(&second);
        b.place_in_order(nullptr, Position::After);
        CHECK(names(second.graph.running_order().links()) == std::vector<std::string>{"b"});
        CHECK_FAILS_WITH(index_in_order(a), ErrorKind::Value, "[BUG] a is not in OpsBase.OPS_SEQUENCE");
    }
    CHECK(names(first.graph.running_order().links()) == std::vector<std::string>{"a", "b", "c"});
}

TEST_CASE("an operator spliced between a producer and its consumer takes its execution state from its inputs") {
    ir::CompileGraph owner;
    Operator &x = owner.make<Operator>("x"), &y = owner.make<Operator>("y"), &m = owner.make<Operator>("m");
    ir::CompileGraph::link(x, y);
    m.insert({&x}, {&y});
    CHECK(names(x.output_links()) == std::vector<std::string>{"m"});
    CHECK(names(y.input_links()) == std::vector<std::string>{"m"});
    CHECK(names(m.input_links()) == std::vector<std::string>{"x"});

    x.exe_info_ = NO_EXE;
    CHECK(m.is_ready());
    CHECK(m.exe_info_ == NO_EXE);
    x.exe_info_ = UNKNOWN_EXE;
    CHECK_FALSE(m.is_ready());
}

TEST_CASE("an MCU operator's steps write its command, its private firmware, its link and its record") {
    ir::CompileGraph owner;  // outlives the compile, whose order links its operators
    CompileServices compile;
    compile.given.nre = true;
    compile.book.at = AreaEnds{0, 0, 64, 32};
    OpServicesScope scope(&compile);
    Image image(standin());

    Operator& x = owner.make<Operator>("x");
    McuOp& s = owner.make<McuOp>("s");
    ir::CompileGraph::link(x, s);
    for (Operator* op : {&x, static_cast<Operator*>(&s)}) op->place_in_order(nullptr, Position::After);
    s.type_ = "Select";
    s.type_id_ = 41;
    s.size_ = 8;
    s.shape_ = ir::Shape{4};
    s.io_type_ = "out";
    s.exe_info_ = "exe";

    s.confirm_cpu_addr_type();
    CHECK(s.addr_para_.cpu_type == native::CPU_OUT_ADDR);
    s.write_op_cmd(true);
    CHECK(s.tail_cmd_offset() == 32);
    CHECK(s.addr_para_.npu_offs == 32);
    CHECK(compile.firmware == std::vector<std::string>{"Select"});
    s.set_next_exec_addr(nullptr, 4096);
    CHECK(s.next_cmd_offset_ == 4096);
    s.write_op_info();
    CHECK(s.vacancy_info_.op_offset >= 0);

    // an operator that does not run writes nothing
    McuOp& idle = owner.make<McuOp>("idle");
    idle.place_in_order(nullptr, Position::After);
    idle.exe_info_ = NO_EXE;
    idle.write_op_cmd(false);
    CHECK(idle.tail_cmd_offset() == -1);
    CHECK(compile.firmware.size() == 1);
}

namespace {

// Operator classes of their own, many of them, each met again after the others.
template <int K>
struct KindOf : Operator {
    using Operator::Operator;
};
// An IR operator of no first-generation class.
struct ForeignOp : ir::Operator {
    using ir::Operator::Operator;
};

}  // namespace

TEST_CASE("the cast to first-generation operators answers as dynamic_cast for every class, however they alternate") {
    ir::CompileGraph owner;
    std::vector<ir::Operator*> ops{&owner.make<KindOf<0>>("k0"), &owner.make<KindOf<1>>("k1"),
                                   &owner.make<KindOf<2>>("k2"), &owner.make<KindOf<3>>("k3"),
                                   &owner.make<KindOf<4>>("k4"), &owner.make<KindOf<5>>("k5"),
                                   &owner.make<KindOf<6>>("k6"), &owner.make<KindOf<7>>("k7"),
                                   &owner.make<KindOf<8>>("k8"), &owner.make<ForeignOp>("foreign"),
                                   &owner.make<Operator>("plain"),   &owner.make<McuOp>("mcu")};
    // orders that revisit a class while it is kept, after it was pushed out, and at once
    const std::vector<std::vector<size_t>> walks{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0, 1, 2, 3},
                                                 {9, 9, 0, 9, 11, 10, 11, 9},
                                                 {11, 10, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 10, 9}};
    for (int round = 0; round < 3; ++round)
        for (const std::vector<size_t>& walk : walks)
            for (size_t k : walk) {
                ir::Operator& op = *ops[k];
                CAPTURE(op.name_);
                if (Operator* expected = dynamic_cast<Operator*>(&op))
                    CHECK(&firstgen_operator(op) == expected);
                else
                    CHECK_FAILS_WITH(firstgen_operator(op), ErrorKind::Type,
                                     "a first-generation operator is expected, not the operator foreign");
            }
}
