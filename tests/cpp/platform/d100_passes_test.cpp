// The d100 driver's plain passes on hand-built compile graphs: the list the graph builder's
// operators become with the model's interface (places, roles, output marks, the inputs'
// shapes and fed data, an input the interface gives no shape refused), and the sweeps that
// settle every shape whatever the list's order (an operator that never settles refused,
// naming those left, and one of more dimensions than the records hold).
#include <optional>
#include <string>
#include <vector>

#include "firstgen/hand_built.hpp"
#include "firstgen/native_fixture.hpp"
#include "firstgen/ops/exec_state.hpp"
#include "firstgen/ops/ops_arith.hpp"
#include "firstgen/ops/ops_control.hpp"
#include "firstgen/ops/ops_inputs.hpp"
#include "platform/d100_driver/list_operators.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::firstgen;
using namespace npu::firstgen::testing;
using npu::d100::ModelInterface;

namespace {

// A compile graph whose operators write into the test's services, and the model
// out = Identity(Add(x, y)) of two inputs, its operators made in the order given.
struct Model {
    CompileServices services;
    OpServicesScope scope{&services};  // the process's services too, for steps of no compile
    OpsPlaceholder *x, *y;
    OpsAdd* add;
    OpsIdentity* out;

    Model() {
        services.graph.attach(&services);
        services.given.float_size = 2;
        FirstGenCompile& g = services.graph;
        x = &family_op<OpsPlaceholder>(g, "x", "Placeholder", 0);
        y = &family_op<OpsPlaceholder>(g, "y", "Placeholder", 0);
        add = &family_op<OpsAdd>(g, "add", "Add", 2);
        out = &family_op<OpsIdentity>(g, "out", "Identity", 1);
        ir::CompileGraph::link(*x, *add);
        ir::CompileGraph::link(*y, *add);
        ir::CompileGraph::link(*add, *out);
    }
    ~Model() { services.graph.attach(nullptr); }
    FirstGenCompile& graph() { return services.graph; }
    // The builder's operators, readers before what they read.
    std::vector<Operator*> built() { return {out, add, x, y}; }
};

ModelInterface interface_of(std::vector<std::string> shaped, std::vector<std::string> outputs) {
    ModelInterface io;
    io.input_shape = [shaped](const std::string& name) -> std::optional<ir::Shape> {
        for (const std::string& s : shaped)
            if (s == name) return ir::Shape{2, 3};
        return std::nullopt;
    };
    io.outputs = std::move(outputs);
    return io;
}

}  // namespace

TEST_CASE("the builder's operators become the list, placed, the inputs shaped and fed, the outputs marked") {
    Model m;
    ModelInterface io = interface_of({"x", "y"}, {"out", "absent"});
    io.fed = [](const std::string& name) -> std::optional<ir::Bulk> {
        if (name != "y") return std::nullopt;
        return ir::Bulk(std::vector<double>{1, 2, 3, 4, 5, 6});
    };
    const d100::OutputMarks marks = list_operators(m.graph(), m.built(), io);
    CHECK(names(m.graph().order()) == std::vector<std::string>{"out", "add", "x", "y"});
    CHECK(names(m.graph().running_order().links()) == std::vector<std::string>{"out", "add", "x", "y"});
    CHECK(m.x->io_type_.role() == ir::IoRole::In);
    CHECK(m.y->io_type_.role() == ir::IoRole::In);
    CHECK(m.out->io_type_.role() == ir::IoRole::Out);
    CHECK(m.add->io_type_.role() == ir::IoRole::None);
    CHECK(marks.holders() == std::vector<ir::Operator*>{m.out, nullptr});  // no operator is named "absent"
    CHECK(m.x->shape_ == ir::Shape{2, 3});
    CHECK(m.x->size_ == 12);
    CHECK_FALSE(m.x->is_const_);
    CHECK(m.y->is_const_);  // fed while compiling
    REQUIRE(m.y->value_state.value().get());
    CHECK(m.y->value_state.value().get()->doubles() == std::vector<double>{1, 2, 3, 4, 5, 6});

    Model unshaped;
    CHECK_FAILS_WITH(list_operators(unshaped.graph(), unshaped.built(), interface_of({"x"}, {"out"})),
                     ErrorKind::Assertion, "[ERROR] config INPUT_OPS error, input op y has no shape");
}

TEST_CASE("the sweeps settle every operator of the list whatever its order, and name those that never settle") {
    Model m;
    list_operators(m.graph(), m.built(), interface_of({"x", "y"}, {"out"}));
    d100::settle_listed(m.graph(), passes::Settings{});
    CHECK(m.add->shape_ == ir::Shape{2, 3});
    CHECK(m.out->shape_ == ir::Shape{2, 3});
    for (Operator* op : m.built()) CHECK(op->exe_info_ != UNKNOWN_EXE);

    // an input the list never fed keeps its readers from settling
    Model unfed;
    unfed.graph().assign_order({unfed.out, unfed.add, unfed.x, unfed.y});
    unfed.x->feed_input({2, 3}, std::nullopt);
    CHECK_FAILS_WITH(d100::settle_listed(unfed.graph(), passes::Settings{}), ErrorKind::Assertion,
                     "[ERROR] the shapes of 3 operators never settle: out, add, y");
}

TEST_CASE("the sweeps refuse a shape of more dimensions than the native records hold, naming its operator") {
    for (const size_t rank : {size_t(16), size_t(17)}) {
        CAPTURE(rank);
        Model m;
        ModelInterface io = interface_of({"x"}, {"out"});
        const auto shaped = io.input_shape;
        io.input_shape = [shaped, rank](const std::string& name) -> std::optional<ir::Shape> {
            if (name != "y") return shaped(name);
            ir::Shape deep(rank - 2, 1);
            deep.insert(deep.end(), {2, 3});
            return deep;
        };
        list_operators(m.graph(), m.built(), io);
        if (rank == 16) {
            d100::settle_listed(m.graph(), passes::Settings{});
            CHECK(m.out->shape_->size() == 16);
        } else {
            CHECK_FAILS_WITH(d100::settle_listed(m.graph(), passes::Settings{}), ErrorKind::Assertion,
                             "[ERROR] add Add output has 17 dimensions: the d100 takes at most 16");  // first in the order
        }
    }
}
