// The view operators' hook bodies on hand-built graphs: the shapes by PyTorch's rules for
// reshape, squeeze, unsqueeze and flatten and their refusals; the size in the compile's
// element size and the model's layout; a constant's elements kept in their order and type;
// the view registered in the chain graph (a view of a view chains through the inner one).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graph_fixture.hpp"
#include "laid_op.hpp"
#include "test_support.hpp"
#include "torch/torch_layers/view_hooks.hpp"
#include "ir/value_writes.hpp"

using namespace npu;
using namespace npu::torch_ops;
using graph_test::Graph;
using torch_test::LaidOp;
using ir::Shape;

TEST_CASE("view shapes follow PyTorch's rules") {
    // The -1 takes what the other sizes leave: 24 / 6 = 4.
    CHECK(views::reshaped({2, 3, 4}, {-1, 6}) == Shape{4, 6});
    CHECK(views::reshaped({2, 3}, {3, 2}) == Shape{3, 2});
    CHECK(views::reshaped({2, 3}, {6}) == Shape{6});
    // The product of no sizes is 1, so a one-element tensor may become a scalar.
    CHECK(views::reshaped({1}, {}) == Shape{});
    CHECK(views::reshaped({0, 3}, {3, 0}) == Shape{3, 0});
    CHECK(views::squeezed({1, 3, 1, 5}, std::nullopt) == Shape{3, 5});
    CHECK(views::squeezed({1, 3, 1, 5}, std::vector<int64_t>{0}) == Shape{3, 1, 5});
    CHECK(views::squeezed({1, 3, 1, 5}, std::vector<int64_t>{1}) == Shape{1, 3, 1, 5});  // not 1: stays
    CHECK(views::squeezed({1, 3, 1, 5}, std::vector<int64_t>{-2}) == Shape{1, 3, 5});
    // Positions refer to the input's shape, so removing dimension 0 does not shift what 2 means.
    CHECK(views::squeezed({1, 3, 1, 5}, std::vector<int64_t>{0, 2}) == Shape{3, 5});
    CHECK(views::squeezed({1}, std::nullopt) == Shape{});
    // A negative position counts in the result's rank, one more than the input's: -1 in rank 3 is
    // position 2, the end.
    CHECK(views::unsqueezed({2, 3}, -1) == Shape{2, 3, 1});
    CHECK(views::unsqueezed({3, 4}, 0) == Shape{1, 3, 4});
    CHECK(views::unsqueezed({3, 4}, 2) == Shape{3, 4, 1});
    CHECK(views::unsqueezed({}, 0) == Shape{1});
    CHECK(views::flattened({2, 3, 4}, 1, -1) == Shape{2, 12});
    CHECK(views::flattened({1, 3, 4, 5}, 1, -1) == Shape{1, 60});
    CHECK(views::flattened({2, 3, 4}, 0, 1) == Shape{6, 4});
    CHECK(views::flattened({2, 3, 4}, 1, 1) == Shape{2, 3, 4});
    CHECK(views::flattened({}, 0, -1) == Shape{1});
}

TEST_CASE("view shapes PyTorch refuses are refused in its words") {
    CHECK_FAILS_WITH(views::reshaped({2, 3}, {5}), ErrorKind::Value, "shape '[5]' is invalid for input of size 6");
    CHECK_FAILS_WITH(views::reshaped({2, 3}, {-1, 4}), ErrorKind::Value, "shape '[-1, 4]' is invalid for input of size 6");
    CHECK_FAILS_WITH(views::reshaped({2, 3}, {-1, -1}), ErrorKind::Value, "only one dimension can be inferred");
    CHECK_FAILS_WITH(views::reshaped({2, 3}, {-2, 3}), ErrorKind::Value, "invalid shape dimension -2");
    // With no elements any size would fit the -1, so none can be inferred; {0, 3} to {3, 0} passes
    // because it names both sizes.
    CHECK_FAILS_WITH(views::reshaped({0, 3}, {0, -1}), ErrorKind::Value, "cannot reshape tensor of 0 elements");
    CHECK_FAILS_WITH(views::squeezed({1, 3}, std::vector<int64_t>{2}), ErrorKind::Index,
                     "Dimension out of range (expected to be in range of [-2, 1], but got 2)");
    // Repeats are looked for after negative positions are wrapped: -2 in rank 2 is dimension 0,
    // already listed.
    CHECK_FAILS_WITH(views::squeezed({1, 3}, std::vector<int64_t>{0, -2}), ErrorKind::Value,
                     "dim 0 appears multiple times in the list of dims");
    // The range is one wider than for squeezing rank 2, since the new dimension may also go after
    // the last.
    CHECK_FAILS_WITH(views::unsqueezed({2, 3}, 3), ErrorKind::Index,
                     "Dimension out of range (expected to be in range of [-3, 2], but got 3)");
    CHECK_FAILS_WITH(views::flattened({2, 3, 4}, 2, 1), ErrorKind::Value,
                     "flatten() has invalid args: start_dim cannot come after end_dim");
    CHECK_FAILS_WITH(views::flattened({2, 3, 4}, 0, 3), ErrorKind::Index, "Dimension out of range");
}

namespace {

struct ViewGraph {
    // g must stay the first member: members are initialised in declaration order, and data and
    // view are bound to what g.add returns.
    Graph g;
    LaidOp& data;
    LaidOp& view;
    explicit ViewGraph(Shape in)
        : data(g.add(std::make_unique<LaidOp>("x"))), view(g.add(std::make_unique<LaidOp>("v"))) {
        data.shape_ = std::move(in);
        data.io_type_ = "in";
        data.data_addr = 0x100;
        // Six elements in 12 bytes make two bytes an element, the size the views' byte counts
        // below are built on.
        data.size_ = 12;
        // With a layout recorded on the input, the tests can see that the view does not take it
        // over.
        data.record_layout(lower::Axes{0, 2, 1});
        Graph::link(view, {&data});
    }
};

}  // namespace

TEST_CASE("a view's shape step: its size in the compile's element size, the model's layout") {
    ViewGraph vg({2, 3});
    views::set_shape(vg.view, {3, 2});
    CHECK(*vg.view.shape_ == Shape{3, 2});
    CHECK(vg.view.size_ == 12);
    CHECK(vg.view.layout_axes() == std::nullopt);
    // an empty tensor still counts one element, a scalar one
    views::set_shape(vg.view, {0, 3});
    CHECK(vg.view.size_ == 2);
    views::set_shape(vg.view, {});
    CHECK(vg.view.size_ == 2);
}

TEST_CASE("a view of a constant keeps its elements in their order and element type") {
    ViewGraph vg({2, 3});
    // Floats such as 0.1f would come back changed from a narrower type; the check below compares
    // them widened to double, so such a trip would show.
    ir::write_value(vg.data, ir::Bulk(std::vector<float>{0.1f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f}, {2, 3}));
    // The hook needs an input whose value is known, so the flags are set by hand. The subcase
    // below leaves out both flags and value, and the view then stays unprepared.
    vg.data.is_content_prepared_ = vg.data.is_resident_ = true;
    views::prepare_content(vg.view);
    CHECK(vg.view.is_content_prepared_);
    // The view has elements of its own here and refers to no other operator's memory.
    CHECK(vg.view.ref_mode == ir::RefMode::NoRef);
    const ir::Bulk& v = *vg.view.value_slot();
    CHECK(v.element_type() == ir::ElementType::Float32);
    // The elements come out flat, six in a row, although the input's value has dimensions [2, 3].
    CHECK(v.dims() == ir::Bulk::Dims{6});
    CHECK(v.doubles() == std::vector<double>{0.1f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f});
    SUBCASE("an unknown input leaves the view as it is") {
        ViewGraph unknown({2, 3});
        views::prepare_content(unknown.view);
        CHECK_FALSE(unknown.view.is_content_prepared_);
        CHECK(unknown.view.value_slot().is_none());
    }
}

TEST_CASE("a view is registered as its input's memory at offset 0, a view of a view through the inner one") {
    ViewGraph vg({2, 3});
    LaidOp& outer = vg.g.add(std::make_unique<LaidOp>("w"));
    Graph::link(outer, {&vg.view});
    // The inner view is registered first, so that the outer one's chain can run through it to
    // data.
    views::set_ref_info(vg.view);
    views::set_ref_info(outer);
    CHECK(vg.view.ref_mode == ir::RefMode::ValueRef);
    CHECK(outer.ref_mode == ir::RefMode::ValueRef);
    CHECK(vg.view.ref_addr_offset == 0);
    const std::vector<ir::Operator*> chain = vg.g.chains.alias_chain(outer);
    REQUIRE(chain.size() == 2);
    CHECK(chain[0] == &vg.view);
    CHECK(chain[1] == &vg.data);
    // The test gives outer neither a size nor an I/O type; 12 and "in" are what the fixture set on
    // data, the end of the chain.
    CHECK(outer.size() == 12);  // the input's memory
    CHECK(outer.io_type() == "in");
    // registered again: the same chain, offset 0
    views::set_ref_info(outer);
    CHECK(vg.g.chains.alias_chain(outer).size() == 2);
}
