// torch_layers' core: the factory tables.
#include <set>
#include <string>

#include "test_support.hpp"
#include "torch/torch_layers/op_tables.hpp"

using namespace npu::torch_ops::tables;

// The count of rows without a converter is fixed at seven and they must stand at the end, so a new
// kind that has a converter goes in front of them.
TEST_CASE("node kinds: each once, the kinds without an operator last") {
    std::set<std::string> kinds, converters, inferences;
    for (size_t i = 0; i < NODE_KIND_COUNT; ++i) {
        CHECK(kinds.insert(NODE_KINDS[i].kind).second);
        CHECK((NODE_KINDS[i].converter == nullptr) == (i >= NODE_KIND_COUNT - 7));
        // A null converter must be skipped, because building a std::string from a null pointer is
        // undefined. The inference name is inserted without a test, so each row needs one.
        if (NODE_KINDS[i].converter) converters.insert(NODE_KINDS[i].converter);
        inferences.insert(NODE_KINDS[i].inference);
    }
    // The sets hold distinct names, not rows, since several kinds may share a converter or an
    // inference. A row that brings a new name has to raise these numbers.
    CHECK(converters.size() == 51);
    CHECK(inferences.size() == 58);
}

TEST_CASE("operand roles: named up to the last, the constants a reader lays out or folds together") {
    for (size_t i = 0; i < NODE_KIND_COUNT; ++i) {
        const NodeKind& k = NODE_KINDS[i];
        CAPTURE(k.kind);
        // The count stops at the first operand without a role, and the loop after it requires the
        // rest to be empty too, so a gap between named operands fails.
        size_t count = 0;
        while (count < MAX_OPERANDS && k.operands[count].role) ++count;
        for (size_t j = count; j < MAX_OPERANDS; ++j) CHECK(k.operands[j].role == nullptr);
        // the laid-out or folded operands stand in one run, all of one kind of taking: the
        // driver reads them as one range of the operator's inputs
        std::string takes;
        for (size_t j = 0; j < count; ++j) {
            const Takes t = k.operands[j].takes;
            takes += t == Takes::Laid ? 'L' : t == Takes::Folded ? 'F' : '.';
        }
        // For takes of ".LL." first is 1 and last is 2, and the run "LL" passes. "L.L" fails on
        // the dot in the middle and "LF" on the change of letter.
        const size_t first = takes.find_first_not_of('.'), last = takes.find_last_not_of('.');
        // Without a laid-out or folded operand there is no run to test, and the substr below would
        // throw on npos.
        if (first == std::string::npos) continue;
        CHECK(takes.substr(first, last - first + 1).find_first_not_of(takes[first]) == std::string::npos);
        CHECK(k.converter != nullptr);
    }
    // The lookup must return the table's own row, so addresses are compared and not contents.
    for (size_t i = 0; i < NODE_KIND_COUNT; ++i) CHECK(node_kind(NODE_KINDS[i].kind) == &NODE_KINDS[i]);
    // A kind without a row gives a null pointer and not an error, so a caller has to test the
    // result.
    CHECK(node_kind("aten::mul_") == nullptr);
}

TEST_CASE("NPU types name their classes; notes are line lists") {
    std::set<std::string> types;
    for (size_t i = 0; i < NPU_TYPE_COUNT; ++i) {
        CHECK(types.insert(NPU_TYPES[i].type).second);
        const std::string type = NPU_TYPES[i].type, cls = NPU_TYPES[i].class_name;
        // Neg is the one type whose class is named differently; for the others the two texts are
        // equal.
        CHECK(cls == (type == "Neg" ? std::string("Negative") : type));
    }
    for (size_t i = 0; i < OPERATOR_NOTE_COUNT; ++i) {
        const std::string api = OPERATOR_NOTES[i].api, note = OPERATOR_NOTES[i].note;
        CHECK(api.rfind("1. ", 0) == 0);
        CHECK(api.back() == '\n');
        // rfind with position 0 is a prefix test. A note may be empty, and Log's is exempt from
        // the list form; any other has to begin as a list.
        if (!note.empty() && std::string(OPERATOR_NOTES[i].name) != "Log") CHECK(note.rfind("- ", 0) == 0);
    }
}

// ---- Permute: axis lists, the transpose forms, their commands, the layout choice ----

#include <algorithm>
#include <numeric>
#include <optional>
#include <vector>

#include "common/shape_math.hpp"
#include "ir/value_folds.hpp"
#include "torch/torch_layers/permute_axes.hpp"

namespace permute = npu::torch_ops::permute;
using permute::Axes;
using permute::Shape;

namespace {

// Each value is its own row-major position, so comparing the values before and after a permute
// shows whether any element moved.
std::vector<int> iota_values(const Shape& shape) {
    int64_t n = 1;
    for (int64_t d : shape) n *= d;
    std::vector<int> v(static_cast<size_t>(n));
    std::iota(v.begin(), v.end(), 0);
    return v;
}

// The input is converted to int32_t so that the result can be taken from the variant as that type;
// std::get would throw on another. The values are copied out because moved is destroyed on return.
std::vector<int> permuted(const std::vector<int>& in, const Shape& shape, const Axes& perm) {
    const npu::ir::Bulk moved = npu::ir::transposed(npu::ir::Bulk(std::vector<int32_t>(in.begin(), in.end()), shape), perm);
    const auto& out = std::get<npu::ir::Values<int32_t>>(moved.data());
    return std::vector<int>(out.data(), out.data() + out.size());
}

}  // namespace

// The order of the axes longer than 1 decides. In [1, 8, 1, 16] they are 1 and 3, and [2, 1, 0, 3]
// keeps them in that order. In [2, 1, 4] they are 0 and 2, and [2, 1, 0] reverses them.
TEST_CASE("permute: a permutation that moves only axes of length 1 moves no data") {
    CHECK(permute::transpose_omit({1, 8, 1, 16}, {2, 1, 0, 3}));
    CHECK(permute::transpose_omit({4, 1, 5}, {0, 2, 1}));
    CHECK(permute::transpose_omit({1, 1, 1}, {2, 0, 1}));
    CHECK(permute::transpose_omit({2, 3, 4}, {0, 1, 2}));
    CHECK(permute::transpose_omit({2, 3, 4}, {0, -2, -1}));
    CHECK_FALSE(permute::transpose_omit({2, 3, 4}, {0, 2, 1}));
    CHECK_FALSE(permute::transpose_omit({2, 1, 4}, {2, 1, 0}));
    // against the data: omitted exactly when the elements keep their order
    const Shape shape{1, 3, 1, 2};
    // next_permutation stops after the last list in sorted order, so starting from the sorted one
    // covers all 24. Axes 1 and 3 are the long ones, and the 12 lists with 1 before 3 are omitted.
    Axes perm{0, 1, 2, 3};
    do {
        const std::vector<int> v = iota_values(shape);
        CHECK(permute::transpose_omit(shape, perm) == (permuted(v, shape, perm) == v));
    } while (std::next_permutation(perm.begin(), perm.end()));
}

// The counts are batch, first run, second run and trailing size. For [0, 2, 3, 1] on [2, 16, 8, 8]
// the batch is 2, the first run 16 and the second 8 * 8 = 64. Where applies is false but counts
// are present, they describe the H/W exchange: [1, 0, 2, 3] on [2, 3, 4, 5] gives 2 and 3 with 4 *
// 5 = 20 behind them. Empty counts mean that neither form fits.
TEST_CASE("permute: the transpose per batch, worked examples") {
    struct Case { Axes dims; Shape in; bool applies; std::vector<int64_t> counts; };
    const Case cases[] = {
        {{0, 2, 3, 1}, {2, 16, 8, 8}, true, {2, 16, 64, 1}},
        {{0, 3, 1, 2}, {1, 8, 8, 16}, true, {1, 64, 16, 1}},
        {{0, 2, 1}, {3, 5, 7}, true, {3, 5, 7, 1}},
        {{1, 0}, {6, 10}, true, {1, 6, 10, 1}},
        {{2, 0, 1}, {4, 5, 6}, true, {1, 20, 6, 1}},
        {{1, 0, 2}, {4, 6, 3}, false, {1, 4, 6, 3}},
        {{2, 1, 0}, {4, 5, 6}, false, {}},
        {{0, 2, 1, 3}, {1, 5, 7, 2}, false, {1, 5, 7, 2}},
        {{0, 2, 1, 3}, {1, 5, 7, 1}, true, {1, 5, 7, 1}},
        {{1, 0, 3, 2}, {2, 3, 4, 5}, false, {}},
        {{1, 0, 2, 3}, {2, 3, 4, 5}, false, {1, 2, 3, 20}},
        {{-1, 1, 2, 0}, {2, 3, 4, 5}, false, {}},
    };
    for (const Case& c : cases) {
        CAPTURE(npu::list_text(c.dims));
        // The output shape is computed from axes already counted from the front, while
        // transpose_2dim gets the list as written, so the case starting with -1 also tests its own
        // handling of negative axes.
        const Axes perm = *npu::lower::normalized_axes(c.dims, c.in.size());
        const permute::TransposeForm form = permute::transpose_2dim(c.dims, c.in, npu::lower::permuted_shape(c.in, perm));
        CHECK(form.applies == c.applies);
        CHECK(form.counts == c.counts);
    }
    // An identity has no two runs to swap, so it is reported as a program error and must be
    // dropped before this call.
    CHECK_THROWS_WITH(permute::transpose_2dim({0, 1, 2}, {4, 5, 6}, {4, 5, 6}), "[BUG] Transpose error: [0, 1, 2]");
}

// A swap of two neighbouring runs falls once, as [2, 0, 1] does. [1, 3, 0, 2] also falls once,
// from 3 to 0, but 1 and 3 are not consecutive axes, so counting falls alone would accept it
// wrongly.
TEST_CASE("permute: one descent that is no swap of two runs of axes is refused, naming it") {
    for (const Axes& dims : {Axes{1, 3, 0, 2}, Axes{0, 2, 4, 1, 3}, Axes{1, 4, 0, 2, 3}}) {
        Shape in(dims.size());
        // The lengths start at 2, so no axis has length 1 and none can be left out to make the
        // list simpler.
        std::iota(in.begin(), in.end(), 2);
        CHECK_FAILS_WITH(permute::transpose_2dim(dims, in, npu::lower::permuted_shape(in, dims)), npu::ErrorKind::Assertion,
                         "[ERROR] Transpose of the axes " + npu::list_text(dims) + " is not supported");
    }
}

TEST_CASE("permute: the H/W exchange form") {
    CHECK(permute::transpose_hwc_2_whc({1, 0, 2}, {4, 6, 3}).counts == std::vector<int64_t>{1, 4, 6, 3});
    // negative axes count from the end
    CHECK(permute::transpose_hwc_2_whc({-2, -3, -1}, {4, 6, 3}).counts == std::vector<int64_t>{1, 4, 6, 3});
    // A fourth axis is allowed in front when it stays in place and has length 1. The next check
    // has a batch of 2 and is refused, and the one after moves the last axis, which has to stay.
    CHECK(permute::transpose_hwc_2_whc({0, -2, -3, -1}, {1, 5, 7, 2}).counts == std::vector<int64_t>{1, 5, 7, 2});
    CHECK_FALSE(permute::transpose_hwc_2_whc({0, 2, 1, 3}, {2, 5, 7, 2}).applies);
    CHECK_FALSE(permute::transpose_hwc_2_whc({0, 2, 1}, {1, 5, 7}).applies);
}

TEST_CASE("permute: batch and channel limits of the Transpose command") {
    // The last member marks the exchange form and selects the limit: the per-batch transpose is
    // limited in its first count, the exchange in its fourth. For both, 255 is the largest value
    // accepted.
    permute::check_transpose_counts("t", {255, 2, 2, 1, false});
    CHECK_THROWS_WITH(permute::check_transpose_counts("t", {256, 2, 2, 1, false}),
                      "[ERROR] Transpose operator t with an input batch size of 256 is unsupported."
                      " The batch size should be less than 256");
    permute::check_transpose_counts("t", {1, 2, 2, 255, true});
    permute::check_transpose_counts("t", {900, 2, 2, 3, true});  // the exchange has no batch limit
    CHECK_THROWS_WITH(permute::check_transpose_counts("t", {1, 2, 2, 256, true}),
                      "[ERROR] Transpose input channel 256 not supported, channel should less than 256");
}

TEST_CASE("permute: the axis list of a layout permute") {
    using permute::LayoutChoice;
    // The operand shapes are passed as a function so that they are read when needed. This one
    // fails the test if called, which proves that the choices below are made without them.
    auto no_shapes = []() -> permute::OperandShapes { FAIL("operand shapes asked"); return {}; };
    auto query = [](size_t rank, std::string format, std::string layout, std::string type,
                    std::vector<permute::ConsumerInput> inputs) {
        return permute::LayoutQuery{rank, format, layout, type, "c", inputs};
    };
    // These are the three sorts of consumer input: another layout permute, an operator in NS
    // format and a constant in SAME format.
    const permute::ConsumerInput lp{true, "Permute", "", "lp"}, ns{false, "Conv2d", "NS", "conv"},
        same{false, "Const", "SAME", "w"};

    // A layout-related consumer fixes the list by rank alone, moving axis 1 to the end, and
    // accepts a SAME producer of rank 3 or 4.
    CHECK(permute::choose_layout_axes(query(4, "SAME", "LayoutRelate", "Conv2d", {lp}), no_shapes).axes ==
          Axes{0, 2, 3, 1});
    CHECK(permute::choose_layout_axes(query(3, "SAME", "LayoutRelate", "Conv1d", {lp}), no_shapes).axes ==
          Axes{0, 2, 1});
    CHECK_THROWS_WITH(permute::choose_layout_axes(query(5, "SAME", "LayoutRelate", "Conv2d", {lp}), no_shapes),
                      "[ERROR] When the output layout type of the layout permute operator is LayoutRelate,"
                      " the input dimensions of the layout permute operator must be 3 or 4!");
    CHECK_FAILS_WITH(permute::choose_layout_axes(query(2, "NS", "LayoutRelate", "Conv2d", {lp}), no_shapes),
                     npu::ErrorKind::Assertion, "must be SAME");
    // Both layout types follow the same rule and share one message, which says Forbidden for
    // either.
    for (const char* layout : {"Forbidden", "SpecForbidden"}) {
        CHECK(permute::choose_layout_axes(query(4, "NS", layout, "Copy", {lp}), no_shapes).kind ==
              LayoutChoice::ProducerAxes);
        CHECK_THROWS_WITH(permute::choose_layout_axes(query(4, "SAME", layout, "Copy", {lp}), no_shapes),
                          "[ERROR] When the output layout type of layout permute operator is Forbidden,"
                          " the input data format of layout permute operator must be NS!");
    }
    CHECK_THROWS_WITH(permute::choose_layout_axes(query(4, "NS", "LayoutIndependent", "Add", {lp}), no_shapes),
                      "[ERROR] The dim attribute of layout permute operator inference failed!"
                      " When the output layout type of layout permute operator is Independent,"
                      " the number of input operators must be at least 2");
    // A suitable sibling is present here, so the refusal is due to the consumer's type.
    CHECK_THROWS_WITH(permute::choose_layout_axes(query(4, "NS", "LayoutIndependent", "Pow", {lp, ns}), no_shapes),
                      "[ERROR] NPU Pow operator inference the dim attribute of the layout permute failed!");
    // With an NS producer the permute takes the producer's own axes, and the sibling's SAME format
    // does not prevent it.
    CHECK(permute::choose_layout_axes(query(4, "NS", "LayoutIndependent", "Concat", {lp, same}), no_shapes).kind ==
          LayoutChoice::ProducerAxes);
    CHECK_FAILS_WITH(permute::choose_layout_axes(query(4, "", "LayoutIndependent", "Concat", {lp, ns}), no_shapes),
                     npu::ErrorKind::Value, "[ERROR] Layout type:  is wrong!");
    const LayoutChoice sibling =
        permute::choose_layout_axes(query(4, "SAME", "LayoutIndependent", "Concat", {lp, ns, same}), no_shapes);
    // The sibling is given as its position among the consumer's inputs, where 0 is the layout
    // permute itself and 1 the NS convolution.
    CHECK((sibling.kind == LayoutChoice::SiblingInverse && sibling.sibling == 1));
    // The constant w stands before the NS input and is the one named in the refusal; the
    // convolution behind it does not rescue the choice.
    CHECK_THROWS_WITH(permute::choose_layout_axes(query(4, "SAME", "LayoutIndependent", "Mul", {lp, same, ns}), no_shapes),
                      "[ERROR] The data format of Const operator w wrong!");
    // Concat is refused as soon as all its inputs are layout permutes, without its operand shapes
    // being asked for.
    CHECK_THROWS_WITH(permute::choose_layout_axes(query(4, "SAME", "LayoutIndependent", "Concat", {lp, lp}), no_shapes),
                      "[ERROR] All the inputs of c operator is layout permute!");

    // every input a layout permute: the small operand's reported shape, ones in front to the
    // large one's rank, must be a vector ([batch, size] or [batch, size, 1, ...])
    auto shapes = [](Shape small, Shape large) { return [=]() { return permute::OperandShapes{small, large}; }; };
    struct Case {
        Shape small, large;
        std::optional<Axes> axes;  // none: refused
    };
    // Filling puts ones in front: [64, 1] becomes [1, 1, 64, 1], which has its 64 on axis 2 and
    // not on axis 1, so it is refused. [64, 1, 1] becomes [1, 64, 1, 1] and passes.
    for (const Case& c : std::vector<Case>{
             {{1, 64, 1, 1}, {1, 64, 8, 8}, Axes{0, 2, 3, 1}},
             {{64, 1, 1}, {1, 64, 8, 8}, Axes{0, 2, 3, 1}},   // [1, 64, 1, 1] once filled
             {{1, 8, 1}, {1, 8, 5}, Axes{0, 2, 1}},
             {{64}, {1, 64, 8, 8}, std::nullopt},             // [1, 1, 1, 64]
             {{1, 64}, {1, 64, 8, 8}, std::nullopt},          // a vector alone, not once filled
             {{64, 1}, {1, 64, 8, 8}, std::nullopt},
             {{1, 4, 8, 8}, {1, 4, 8, 8}, std::nullopt},
         }) {
        CAPTURE(c.small);
        const auto q = query(c.large.size(), "SAME", "LayoutIndependent", "Div", {lp, lp});
        if (c.axes)
            CHECK(permute::choose_layout_axes(q, shapes(c.small, c.large)).axes == *c.axes);
        else
            CHECK_THROWS_WITH(permute::choose_layout_axes(q, shapes(c.small, c.large)),
                              "[ERROR] Operator Div (name c) unsupport!");
    }
    // Filled to rank 2 the small shape is [1, 8], which would be a vector, but there is no axis
    // list for that rank, so it gets a message of its own.
    CHECK_THROWS_WITH(permute::choose_layout_axes(query(2, "SAME", "LayoutIndependent", "Add", {lp, lp}), shapes({8}, {4, 8})),
                      "[ERROR] The small input shape dimension of Add operator (name c) must be 3 or 4!");
}
