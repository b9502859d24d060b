// The Permute operator's hook bodies on hand-built graphs: the compile-time value of a
// constant input in each element type a model gives (bool, int8, float32, float64, int64,
// held in the buffers the host edge makes of them), against the permutation computed here
// index by index; and the view a permute that moves no data makes of its input, registered
// in the chain graph, where one that moves data stays a tensor of its own.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/fp16.hpp"
#include "graph_fixture.hpp"
#include "test_support.hpp"
#include "torch/torch_layers/permute_hooks.hpp"
#include "ir/value_writes.hpp"

using namespace npu;
using namespace npu::torch_ops;
using graph_test::Graph;

namespace {

// The element of `values` (row-major in `shape`) that output position `flat` of the permute
// by `perm` reads: output axis i walks input axis perm[i].
size_t source_of(size_t flat, const ir::Shape& shape, const permute::Axes& perm) {
    const size_t rank = shape.size();
    std::vector<int64_t> out_dims(rank), index(rank);
    for (size_t i = 0; i < rank; ++i) out_dims[i] = shape[static_cast<size_t>(perm[i])];
    for (size_t i = rank; i-- > 0;) {
        index[static_cast<size_t>(perm[i])] = static_cast<int64_t>(flat) % out_dims[i];
        flat /= static_cast<size_t>(out_dims[i]);
    }
    size_t at = 0;
    for (size_t d = 0; d < rank; ++d) at = at * static_cast<size_t>(shape[d]) + static_cast<size_t>(index[d]);
    return at;
}

// A constant of `shape` holding `value`, and a Permute reading it.
struct PermuteGraph {
    Graph g;
    ir::Operator& data;
    ir::Operator& op;
    PermuteGraph(ir::Shape shape, std::optional<ir::Bulk> value = std::nullopt)
        : data(g.tensor("w", std::move(shape), 0x40, value ? "const" : "in")), op(g.tensor("p", {}, 0x400)) {
        op.type_ = "Permute";
        if (value) {
            ir::write_value(data, *value);
            data.is_content_prepared_ = data.is_resident_ = true;
        }
        Graph::link(op, {&data});
    }
};

template <class T>
std::vector<T> elements_of(const ir::Bulk& b) {
    const ir::Values<T>* v = b.as<T>();
    REQUIRE(v);
    return std::vector<T>(v->begin(), v->end());
}

// 24 numbers of the kind `type` names, as the host edge holds them in `Storage`.
template <class Storage>
ir::Bulk numbers(ir::ElementType type) {
    std::vector<Storage> v(24);
    for (size_t i = 0; i < v.size(); ++i) {
        const int64_t k = static_cast<int64_t>(i);
        switch (type) {
            case ir::ElementType::Bool: v[i] = static_cast<Storage>((k * 7) % 3 == 0); break;
            case ir::ElementType::Int8: v[i] = static_cast<Storage>((k * 37) % 256 - 128); break;
            case ir::ElementType::Int64: v[i] = static_cast<Storage>(k * 1000003 - (int64_t{1} << 40)); break;
            default: v[i] = static_cast<Storage>(0.1 * static_cast<double>(k) - 1.3); break;
        }
    }
    return ir::Bulk(std::move(v)).typed(type);
}

template <class Storage>
void check_permuted(ir::ElementType type, const ir::Shape& shape, const permute::Axes& perm) {
    const ir::Bulk in = numbers<Storage>(type);
    PermuteGraph pg(shape, in);
    permute::prepare_content(pg.op, perm);
    REQUIRE(pg.op.value_slot().get());
    const ir::Bulk& out = *pg.op.value_slot();
    CHECK(out.element_type() == type);
    CHECK(out.dims() == ir::Bulk::Dims{24});
    const std::vector<Storage> given = elements_of<Storage>(in), got = elements_of<Storage>(out);
    for (size_t i = 0; i < got.size(); ++i) CHECK(got[i] == given[source_of(i, shape, perm)]);
    // a folded permute is a resident constant of its own, its fp16 form and size following it
    CHECK(pg.op.is_content_prepared_);
    CHECK(pg.op.is_resident_);
    CHECK(pg.op.ref_mode == ir::RefMode::NoRef);
    CHECK(pg.op.size_ == 24 * 2);
    const ir::Bulk& codes = *pg.op.hard_slot();
    for (size_t i = 0; i < got.size(); ++i)
        CHECK(elements_of<uint16_t>(codes)[i] == fp16::from_float(static_cast<float>(got[i])));
}

}  // namespace

TEST_CASE("a permute of a constant holds its input's elements in the permuted order, in their element type") {
    struct Case {
        ir::Shape shape;
        permute::Axes perm;
    };
    const Case cases[] = {{{2, 3, 4}, {2, 0, 1}}, {{4, 6}, {1, 0}}, {{1, 2, 3, 4}, {0, 3, 1, 2}}, {{2, 3, 4}, {1, 2, 0}},
                          {{2, 3, 4}, {0, 1, 2}}};
    for (const Case& c : cases) {
        CAPTURE(list_text(c.shape));
        CAPTURE(list_text(c.perm));
        // bool and int8 as the host edge holds them (doubles) and as a fold makes them
        check_permuted<double>(ir::ElementType::Bool, c.shape, c.perm);
        check_permuted<uint8_t>(ir::ElementType::Bool, c.shape, c.perm);
        check_permuted<double>(ir::ElementType::Int8, c.shape, c.perm);
        check_permuted<int32_t>(ir::ElementType::Int8, c.shape, c.perm);
        check_permuted<float>(ir::ElementType::Float32, c.shape, c.perm);
        check_permuted<double>(ir::ElementType::Float64, c.shape, c.perm);
        check_permuted<int64_t>(ir::ElementType::Int64, c.shape, c.perm);
    }
}

TEST_CASE("a permute folds only a known input, and refuses a value that does not fit the input's shape") {
    PermuteGraph unknown({2, 3});
    permute::prepare_content(unknown.op, {1, 0});
    CHECK_FALSE(unknown.op.is_content_prepared_);
    CHECK(unknown.op.value_slot().is_none());

    PermuteGraph misfit({2, 3}, ir::Bulk(std::vector<float>{1, 2, 3, 4}));
    CHECK_FAILS_WITH(permute::prepare_content(misfit.op, {1, 0}), ErrorKind::Value,
                     "a value of 4 elements does not fit the shape [2, 3]");
}

TEST_CASE("a buffer is refused an element type it cannot hold exactly") {
    CHECK_FAILS_WITH(ir::Bulk(std::vector<float>{1}).typed(ir::ElementType::Int64), ErrorKind::Value, "int64");
    CHECK_FAILS_WITH(ir::Bulk(std::vector<uint8_t>{1}).typed(ir::ElementType::Int8), ErrorKind::Value, "int8");
    CHECK(ir::Bulk(std::vector<double>{1}).typed(ir::ElementType::Int8).element_type() == ir::ElementType::Int8);
    CHECK(ir::Bulk(std::vector<float>{1}).reshaped({1, 1}).element_type() == ir::ElementType::Float32);
    CHECK(ir::Bulk(std::vector<double>{1}).typed(ir::ElementType::Bool).reshaped({1}).element_type() ==
          ir::ElementType::Bool);
}

TEST_CASE("a permute that moves no data becomes a view of its input in the chain graph; one that moves data does not") {
    struct Case {
        ir::Shape shape;
        permute::Axes perm;
        bool view;
    };
    const Case cases[] = {{{1, 8, 1, 16}, {2, 1, 0, 3}, true}, {{4, 1, 5}, {0, 2, 1}, true}, {{2, 3, 4}, {0, 1, 2}, true},
                          {{2, 3, 4}, {0, 2, 1}, false},       {{6, 10}, {1, 0}, false}};
    for (const Case& c : cases) {
        CAPTURE(list_text(c.shape));
        CAPTURE(list_text(c.perm));
        PermuteGraph pg(c.shape);
        const bool moves_none = permute::transpose_omit(c.shape, c.perm);
        CHECK(moves_none == c.view);
        pg.op.ref_addr_offset = 7;
        permute::set_ref_info(pg.op, moves_none);
        if (c.view) {
            CHECK(pg.op.alias_target() == &pg.data);
            CHECK(pg.g.chains.alias_chain(pg.op) == std::vector<ir::Operator*>{&pg.data});
            CHECK(pg.op.ref_mode == ir::RefMode::OptiValueRef);
            CHECK(pg.op.ref_addr_offset == 0);
            CHECK(&pg.op.role_owner() == &pg.data);
        } else {
            CHECK(pg.op.alias_target() == nullptr);
            CHECK(pg.g.chains.alias_chain(pg.op).empty());
            CHECK(pg.op.ref_mode == ir::RefMode::NoRef);
            CHECK(pg.op.ref_addr_offset == 7);
        }
    }
}

TEST_CASE("a view permute of a view reaches the root through the chain; a folded one keeps its own value") {
    PermuteGraph pg({1, 4, 1, 4}, ir::Bulk(std::vector<float>(16, 2.5f)));
    ir::Operator& second = pg.g.tensor("q", {}, 0x800);
    Graph::link(second, {&pg.op});
    // the constant's permute folds first (the hooks' order), then becomes a view
    permute::prepare_content(pg.op, {2, 1, 0, 3});
    permute::set_ref_info(pg.op, true);
    permute::set_ref_info(second, true);
    CHECK(pg.g.chains.alias_chain(second) == std::vector<ir::Operator*>{&pg.op, &pg.data});
    CHECK(&second.role_owner() == &pg.data);
    CHECK(&pg.op.value_owner() == &pg.op);  // OptiValueRef keeps the value its own
    CHECK(elements_of<float>(*pg.op.value_slot()) == std::vector<float>(16, 2.5f));

    Graph lone;
    ir::Operator& orphan = *lone.ops.emplace_back(std::make_unique<graph_test::ValueOp>("orphan"));
    ir::Operator& source = lone.tensor("s", {1}, 0);
    Graph::link(orphan, {&source});
    CHECK_FAILS_WITH(permute::set_ref_info(orphan, true), ErrorKind::Assertion, "orphan has no compile graph");
}
