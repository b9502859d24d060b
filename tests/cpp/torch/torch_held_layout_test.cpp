// The held layout (`transpose_dim`) as shape inference passes it down a hand-built chain of
// PyTorch-like operators: each follower takes its input's axes, a model-order input gives
// none, an input whose shape step has not recorded one is refused before anything is
// recorded, and an operator of another front end is no holder of a layout.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graph_fixture.hpp"
#include "laid_op.hpp"
#include "test_support.hpp"
#include "torch/torch_layers/held_layout.hpp"

using namespace npu;
using namespace npu::torch_ops;
using graph_test::Graph;
using graph_test::ValueOp;
using torch_test::LaidOp;

namespace {

LaidOp& laid(Graph& g, const std::string& name, std::vector<ir::Operator*> inputs = {}) {
    LaidOp& op = g.add(std::make_unique<LaidOp>(name));
    op.shape_ = ir::Shape{1, 8, 8, 3};
    Graph::link(op, inputs);
    return op;
}

}  // namespace

TEST_CASE("a chain of followers passes its source's layout down typed") {
    const std::vector<LayoutAxes> sources = {lower::Axes{0, 3, 1, 2}, lower::Axes{0, 2, 1}, lower::Axes{}, std::nullopt};
    for (const LayoutAxes& held : sources) {
        Graph g;
        LaidOp& x = laid(g, "x");
        x.record_layout(held);
        LaidOp& relu = laid(g, "relu", {&x});
        LaidOp& tanh = laid(g, "tanh", {&relu});
        follow_input_layout(relu, 0);
        follow_input_layout(tanh, 0);
        CHECK(relu.layout_axes() == held);
        CHECK(tanh.layout_axes() == held);
        // a later change of the source reaches a follower at its next shape step only
        x.record_layout(lower::Axes{0, 1, 2, 3});
        CHECK(tanh.layout_axes() == held);
        follow_input_layout(relu, 0);
        CHECK(relu.layout_axes() == LayoutAxes(lower::Axes{0, 1, 2, 3}));
    }
}

TEST_CASE("a follower takes the input at its position") {
    Graph g;
    LaidOp& a = laid(g, "a");
    LaidOp& b = laid(g, "b");
    a.record_layout(std::nullopt);
    b.record_layout(lower::Axes{0, 3, 1, 2});
    LaidOp& add = laid(g, "add", {&a, &b});
    follow_input_layout(add, 1);
    CHECK(add.layout_axes() == LayoutAxes(lower::Axes{0, 3, 1, 2}));
    follow_input_layout(add, 0);
    CHECK(add.layout_axes() == std::nullopt);
    CHECK_FAILS_WITH(follow_input_layout(add, 2), ErrorKind::Index, "add has 2 input operators");
}

TEST_CASE("an input without a recorded layout is refused and the follower records none") {
    Graph g;
    LaidOp& unshaped = laid(g, "unshaped");
    LaidOp& relu = laid(g, "relu", {&unshaped});
    CHECK_FAILS_WITH(follow_input_layout(relu, 0), ErrorKind::Key, "transpose_dim");
    CHECK_FAILS_WITH(relu.layout_axes(), ErrorKind::Key, "transpose_dim");
}

TEST_CASE("an operator of another front end holds no layout") {
    Graph g;
    ir::Operator& plain = g.tensor("tf_input", {1, 3}, 0x40);
    LaidOp& relu = laid(g, "relu", {&plain});
    CHECK_FAILS_WITH(held_layout(plain), ErrorKind::Type, "a PyTorch operator is expected, not tf_input");
    CHECK_FAILS_WITH(follow_input_layout(relu, 0), ErrorKind::Type, "not tf_input");
    CHECK_FAILS_WITH(follow_input_layout(plain, 0), ErrorKind::Type, "not tf_input");
}
