// The GRU operator's and its views' hook bodies on hand-built graphs: the two output shapes
// and the scratch, the views' offsets inside the GRU's buffer, a folded GRU's view keeping
// its own values, the weights' checks and the compression limit in the GRU's words, and the
// converter's refusals.
#include <memory>
#include <string>
#include <vector>

#include "graph_fixture.hpp"
#include "laid_op.hpp"
#include "lowering/compile_context.hpp"
#include "tensorflow/graph_fixture.hpp"
#include "test_support.hpp"
#include "weight_settings.hpp"
#include "torch/torch_layers/gru_hooks.hpp"
#include "ir/value_writes.hpp"

using namespace npu;
using namespace npu::torch_ops;
using graph_test::Graph;
using torch_test::LaidOp;
using torch_test::laid;

namespace {

// A GRU reading a sequence of `data` and a state of `state`, with biases, its weights
// [3H, in] of each layer.
struct Gru {
    // The graph owns its operators, so op and weights are borrowed pointers that are valid as long
    // as this g lives. Both shapes must have three dimensions, because the constructor reads
    // data[2] and state[2].
    Graph g;
    LaidOp* op = nullptr;
    std::vector<ir::Operator*> weights;
    gru::GruAttrs a;
    Gru(ir::Shape data, ir::Shape state, bool batch_first = false) {
        // The layer count comes from the state's first dimension, so the two agree at
        // construction. A test of a mismatch has to change a.num_layers afterwards.
        a = {true, state[0], batch_first};
        const int64_t hidden = state[2];
        std::vector<ir::Operator*> inputs{&laid(g, "x", data), &laid(g, "h", state)};
        for (int64_t l = 0; l < a.num_layers; ++l) {
            // Layer 0 reads the sequence's features and each later layer reads the hidden values
            // of the one below. With data [5, 1, 8] and state [2, 1, 16] the weights are w0 [48,
            // 8], then w1, w2 and w3, each [48, 16].
            const int64_t in = l == 0 ? data[2] : hidden;
            for (int64_t cols : {in, hidden})
                weights.push_back(&g.constant("w" + std::to_string(weights.size()), {3 * hidden, cols},
                                              tf_test::distinct(static_cast<size_t>(3 * hidden * cols), 0.5)));
            // Both weights of the layer have just been pushed, so the last two entries are its
            // input and hidden weights, in that order. The operator's inputs for two layers become
            // x, h, w0, w1, b00, b01, w2, w3, b10, b11.
            inputs.insert(inputs.end(), {weights[weights.size() - 2], weights.back()});
            for (int k = 0; k < 2; ++k)
                inputs.push_back(&g.constant("b" + std::to_string(l) + std::to_string(k), {3 * hidden},
                                             tf_test::distinct(static_cast<size_t>(3 * hidden), 1.0)));
        }
        op = &laid(g, "y_hn", {}, inputs);
        op->type_ = "Gru";
    }
};

}  // namespace

// The sequence holds 5 * 1 * 16 = 80 values and the states 2 * 1 * 16 = 32, two bytes each, which
// makes 224 bytes for both outputs in one buffer. The scratch also comes to 224, from 7 * 16 * 2.
TEST_CASE("gru shapes: the output sequence and every layer's final state, and seven runs of scratch") {
    Gru gru({5, 1, 8}, {2, 1, 16});
    gru::gen_shape(*gru.op, gru.a);
    CHECK(gru.op->output_shapes_ == std::vector<ir::Shape>{{5, 1, 16}, {2, 1, 16}});
    CHECK(gru.op->size_ == (80 + 32) * 2);
    CHECK_FALSE(gru.op->layout_axes());
    gru::acquire_tmp_size(*gru.op, gru.a);
    CHECK(gru.op->tmp_size == 7 * 16 * 2);
    // With batch_first the input [1, 5, 8] is one batch of 5 steps, and the output sequence keeps
    // that order. The final state does not follow it and stays [layers, 1, hidden].
    Gru first({1, 5, 8}, {2, 1, 16}, true);
    gru::gen_shape(*first.op, first.a);
    CHECK(first.op->output_shapes_ == std::vector<ir::Shape>{{1, 5, 16}, {2, 1, 16}});
}

TEST_CASE("gru shapes: a sequence of no step, a batch, or a state of the wrong form are refused by name") {
    struct Case {
        ir::Shape data, state;
        std::string message;
    };
    const Case cases[] = {
        {{0, 1, 8}, {1, 1, 16}, "[ERROR] GRU operator y_hn: its input sequence has no time step"},
        {{5, 2, 8}, {1, 1, 16}, "[ERROR] GRU operator y_hn: its input sequence [5, 2, 8] has a batch of 2"},
        {{5, 8}, {1, 1, 16}, "its input sequence [5, 8] must have 3 dimensions"},
        {{5, 1, 8}, {1, 1, 16}, "its initial state [1, 1, 16] must be [2, 1, hidden size]"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.message);
        // The constructor would read past the end of the two-dimensional [5, 8], so the graph is
        // built from [5, 1, 8] and the input's shape is replaced afterwards.
        Gru gru(c.data.size() == 3 ? c.data : ir::Shape{5, 1, 8}, {1, 1, 16});
        input_at(*gru.op, 0).shape_ = c.data;
        // The state [1, 1, 16] belongs to one layer. Raising the attribute to 2 after the graph is
        // built gives the disagreement that this case's message describes.
        if (c.message.find("[2, 1,") != std::string::npos) gru.a.num_layers = 2;
        CHECK_FAILS_WITH(gru::gen_shape(*gru.op, gru.a), ErrorKind::Assertion, c.message);
        // A refusal comes before anything is recorded, so the operator is left without output
        // shapes.
        CHECK(gru.op->output_shapes_.empty());
    }
}

TEST_CASE("gru views: each output's shape and its offset in the GRU's buffer, in fp16") {
    Graph g;
    LaidOp& gru = laid(g, "y_hn", {});
    gru.type_ = "Gru";
    gru.set_output_shapes({{1, 5, 8}, {2, 1, 8}});
    // The hooks run in the order shape, content, reference. Output 0 has 1 * 5 * 8 = 40 values and
    // starts at byte 0; output 1 has 2 * 1 * 8 = 16 values and starts where the first ends, at 40
    // * 2 = 80 bytes.
    for (int64_t k : {0, 1}) {
        LaidOp& view = laid(g, "v" + std::to_string(k), {}, {&gru});
        gru::sub_gen_shape(view, k);
        CHECK(*view.shape_ == gru.output_shapes_[static_cast<size_t>(k)]);
        CHECK(view.size_ == (k == 0 ? 40 : 16) * 2);
        gru::sub_prepare_content(view, k);  // the GRU is computed at run time
        CHECK_FALSE(view.is_content_prepared_);
        gru::sub_set_ref_info(view, k);
        CHECK(view.ref_mode == ir::RefMode::ValueRef);
        CHECK(view.ref_addr_offset == (k == 0 ? 0 : 80));
        // A view of a GRU computed at run time holds no values itself: it resolves to the GRU,
        // whose buffer it reads at its offset.
        CHECK(&view.value_owner() == &gru);
    }
    LaidOp& past = laid(g, "v2", {}, {&gru});
    // Output numbers start at 0, so with two outputs the number 2 is the first one out of range.
    CHECK_FAILS_WITH(gru::sub_gen_shape(past, 2), ErrorKind::Index, "has 2 outputs, not an output 2");
    LaidOp& split = laid(g, "s", {4});
    split.type_ = "gru";  // the type is compared exactly
    LaidOp& wrong = laid(g, "v3", {}, {&split});
    CHECK_FAILS_WITH(gru::sub_gen_shape(wrong, 0), ErrorKind::Assertion, "[ERROR] NPU Gru Operator structure is wrong!");
    CHECK_FALSE(wrong.shape_);
}

TEST_CASE("gru views: the view of a folded GRU keeps serving its own output's values") {
    Graph g;
    LaidOp& gru = laid(g, "y_hn", {});
    gru.type_ = "Gru";
    gru.set_output_shapes({{3, 1, 2}, {1, 1, 2}});
    // These two flags and the values written below put the GRU in the state of one whose result is
    // already known, in contrast to the run-time GRU of the previous test.
    gru.is_content_prepared_ = gru.is_resident_ = true;
    ir::write_value(gru, ir::Bulk(std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
    LaidOp& state = laid(g, "hn", {}, {&gru});
    gru::sub_gen_shape(state, 1);
    gru::sub_prepare_content(state, 1);
    gru::sub_set_ref_info(state, 1);
    CHECK(state.ref_mode == ir::RefMode::NoRef);
    CHECK(&state.value_owner() == &state);
    // The eight values are the two outputs end to end: 3 * 1 * 2 = 6 for the sequence and 1 * 1 *
    // 2 = 2 for the state. View 1 therefore skips six and keeps 7 and 8, which take 4 bytes in
    // fp16.
    CHECK(state.value_slot()->doubles() == std::vector<double>{7, 8});
    CHECK(state.size() == 4);
}

TEST_CASE("gru weights: a weight of other than two dimensions or of the wrong shape is refused naming the GRU") {
    tf_test::Weights weights;
    Gru flat({5, 1, 8}, {1, 1, 16});
    // The shape [48, 8, 1] still counts 384 values, so the number of dimensions is all that is
    // wrong.
    flat.weights[0]->shape_ = ir::Shape{48, 8, 1};
    CHECK_FAILS_WITH(gru::update_weights(*flat.op, flat.a, weights), ErrorKind::Assertion,
                     "[ERROR] The weight tensor shape of NPU Gru y_hn must be 2-dimensional!");
    Gru wide({5, 1, 8}, {1, 1, 16});
    wide.weights[1]->shape_ = ir::Shape{48, 8};
    CHECK_FAILS_WITH(gru::update_weights(*wide.op, wide.a, weights), ErrorKind::Assertion,
                     "its weight w1 has shape [48, 8], where a layer of hidden size 16 reading 16 values needs [48, 16]");
    // The fault is in w1 and w0 is valid, yet w0 is untouched too: both weights are checked before
    // either is laid out.
    CHECK_FALSE(wide.weights[0]->weights_processed_);  // nothing of the layer laid out
}

TEST_CASE("gru weights: the compression limit counts each weight with its bias row, MAC-aligned") {
    // hidden 8, MAC unit 16, limit 512: input 4 gives ci 5 -> 16, co 24 -> 32, 512 values (passes);
    // input 20 gives ci 21 -> 32, 1024.
    Gru fits({3, 1, 4}, {1, 1, 8});
    fits.op->set_graph_context(graph_test::compressing_matmuls(16, 512));
    tf_test::Weights weights;
    // The hidden weight passes as well: its ci is 8 + 1 = 9 -> 16, and 16 * 32 is again 512. A
    // product equal to the limit is accepted; a greater one is refused.
    gru::update_weights(*fits.op, fits.a, weights);
    const auto entries = gru::compression_entries(*fits.op, fits.a);
    REQUIRE(entries.size() == 2);
    // The entries carry the layer's parameter names, not the graph names w0 and w1, and the
    // refusal further down uses the same names.
    CHECK(entries[0].key == "weight_ih_l0");
    CHECK(entries[1].key == "weight_hh_l0");
    CHECK(entries[0].weight->weights_compression_);
    CHECK(entries[1].weight->weights_compression_);
    Gru over({3, 1, 20}, {1, 1, 8});
    over.op->set_graph_context(graph_test::compressing_matmuls(16, 512));
    CHECK_FAILS_WITH(gru::update_weights(*over.op, over.a, weights), ErrorKind::Assertion,
                     "[ERROR] GRU operator y_hn: The weight size of MatMul weight_ih_l0 cannot be greater than 512, weight co(24->32), ci(21->32)");
}

TEST_CASE("gru converter: a batch other than 1 is refused first, then a bidirectional GRU") {
    // This call breaks both rules, so the message it gives shows which is tested first.
    CHECK_FAILS_WITH(gru::check_batch_and_direction("y_hn", 2, true), ErrorKind::Assertion,
                     "[ERROR] NPU Compiler GRU operator currently only supports input batch_size == 1!");
    CHECK_FAILS_WITH(gru::check_batch_and_direction("y_hn", 1, true), ErrorKind::Assertion,
                     "[ERROR] NPU Compiler does not support bidirectional GRU!: its argument bidirectional is True (GRU "
                     "y_hn), where the NPU computes one direction (bidirectional False) alone");
    gru::check_batch_and_direction("y_hn", 1, false);
}
