// The GRU operator's shapes, scratch, weights and commands, and its output views.
#include "gru_hooks.hpp"

#include "common/shape_math.hpp"
#include "gru_refusals.hpp"
#include "held_layout.hpp"
#include "ir/compile_graph.hpp"
#include "lowering/compile_context.hpp"
#include "ir/value_writes.hpp"

namespace npu::torch_ops::gru {
namespace {

[[noreturn]] void refuse(const ir::Operator& op, const std::string& what) {
    fail("[ERROR] GRU operator " + op.name_ + ": " + what);
}

// The sequence [steps, 1, input] (or [1, steps, input] batch first) and the initial
// state [layers, 1, hidden].
struct Geometry {
    int64_t steps = 0, input_size = 0, hidden_size = 0;
};

// The hidden size is read from the state alone, so the state's rank, layer count and batch are
// checked before its last entry is used. With 2 layers, data [10, 1, 16] and state [2, 1, 32] give
// 10 steps, input size 16 and hidden size 32; batch first, the same data would be [1, 10, 16].
Geometry geometry_of(ir::Operator& op, const GruAttrs& a) {
    const Shape data = dims_of(input_at(op, 0));
    const Shape state = dims_of(input_at(op, 1));
    if (data.size() != 3) refuse(op, "its input sequence " + list_text(data) + " must have 3 dimensions");
    if (state.size() != 3 || state[0] != a.num_layers || state[1] != 1)
        refuse(op, "its initial state " + list_text(state) + " must be [" + std::to_string(a.num_layers) +
                       ", 1, hidden size] for " + std::to_string(a.num_layers) + " layers of batch 1");
    const int64_t batch = a.batch_first ? data[0] : data[1];
    if (batch != 1) refuse(op, "its input sequence " + list_text(data) + " has a batch of " + std::to_string(batch) +
                                   ": only a batch of 1 compiles");
    return {a.batch_first ? data[1] : data[0], data[2], state[2]};
}

std::string compress_key(const char* which, int64_t layer) {
    return std::string("weight_") + which + "_l" + std::to_string(layer);
}

// A layer's weight must be [3H, in].
void check_weight(ir::Operator& op, ir::Operator& weight, int64_t hidden, int64_t in) {
    const Shape shape = dims_of(weight);
    if (shape.size() != 2) fail("[ERROR] The weight tensor shape of NPU Gru " + op.name_ + " must be 2-dimensional!");
    // A GRU stacks three gates' rows in one matrix: hidden size 32 reading 16 values needs [96,
    // 16].
    if (shape[0] != 3 * hidden || shape[1] != in)
        refuse(op, "its weight " + weight.name_ + " has shape " + list_text(shape) + ", where a layer of hidden size " +
                       std::to_string(hidden) + " reading " + std::to_string(in) + " values needs [" +
                       std::to_string(3 * hidden) + ", " + std::to_string(in) + "]");
}

ir::Operator& gru_of(ir::Operator& view) { return input_at(view, 0); }

}  // namespace

void check_batch_and_direction(const std::string& gru_name, int64_t batch_size, bool bidirectional) {
    if (batch_size != 1) fail("[ERROR] NPU Compiler GRU operator currently only supports input batch_size == 1!");
    if (bidirectional) fail(bidirectional_gru_refusal(gru_name));
}

lower::ops::GruRecord record_of(ir::Operator& op, const GruAttrs& a) {
    const Geometry g = geometry_of(op, a);
    lower::ops::GruRecord r;
    r.steps = g.steps;
    r.input_size = g.input_size;
    r.hidden_size = g.hidden_size;
    r.layers = a.num_layers;
    r.bias = a.has_biasadd;
    return r;
}

void gen_shape(ir::Operator& op, const GruAttrs& a) {
    // Checked before record_of, because a state of [0, 1, H] would match a count of 0 layers there
    // and pass.
    if (a.num_layers < 1) refuse(op, "it has " + std::to_string(a.num_layers) + " layers; a GRU has at least one");
    const lower::ops::GruRecord r = record_of(op, a);
    lower::ops::check_steps(op, r);
    const Shape sequence = a.batch_first ? Shape{1, r.steps, r.hidden_size} : Shape{r.steps, 1, r.hidden_size};
    const Shape states{r.layers, 1, r.hidden_size};
    op.set_output_shapes({sequence, states});
    // One buffer holds both outputs, the states behind the sequence, so the size is their sum;
    // output_offset relies on this order.
    op.size_ = checked_add(tensor_bytes(op, sequence), tensor_bytes(op, states));
    // Recording "none" still counts as recorded: it states the model's order, whereas reading a
    // layout never recorded is a lookup error.
    held_layout(op).record_layout(std::nullopt);
}

// Reads the hidden size as the state's last entry and leaves the record's other fields at their
// defaults, so the scratch does not depend on steps, layers or bias.
void acquire_tmp_size(ir::Operator& op, const GruAttrs& /*a*/) {
    const Shape state = dims_of(input_at(op, 1));
    if (state.empty()) refuse(op, "its initial state has no shape");
    lower::ops::GruRecord r;
    r.hidden_size = state.back();
    op.tmp_size = lower::ops::gru_scratch_bytes(r);
}

void update_weights(ir::Operator& op, const GruAttrs& a, lower::WeightStore& weights) {
    if (a.num_layers == 0) return;
    const lower::ops::GruRecord r = record_of(op, a);
    // Every layer's shapes are checked before lay_out_gru_weights runs, so a wrong weight in a
    // later layer is refused before an earlier one is laid out.
    for (int64_t layer = 0; layer < r.layers; ++layer) {
        const lower::ops::GruLayer l = lower::ops::gru_layer(op, r, layer);
        // Layer 0 reads the sequence and each later layer the hidden values of the one below: with
        // input size 16 and hidden size 32, layer 0 needs [96, 16] and layer 1 needs [96, 32].
        check_weight(op, *l.ih, r.hidden_size, layer == 0 ? r.input_size : r.hidden_size);
        check_weight(op, *l.hh, r.hidden_size, r.hidden_size);
    }
    const std::string name = op.name_;
    // The name is captured by value, so the callback holds no reference to this function's locals.
    lower::ops::lay_out_gru_weights(op, r, [name](const std::string& weight, const lower::AlignedCount& c) {
        return "[ERROR] GRU operator " + name + ": The weight size of MatMul " + weight + " cannot be greater than " +
               std::to_string(c.limit) + "," +
               " weight co(" + std::to_string(c.out) + "->" + std::to_string(c.out_aligned) +
               "), ci(" + std::to_string(c.in) + "->" + std::to_string(c.in_aligned) + ")";
    }, weights);
}

void write_op_cmd(ir::Operator& op, const GruAttrs& a, lower::WeightStore& weights) {
    if (lower::writes_nothing(op)) return;
    lower::ops::write_gru_commands(op, record_of(op, a), weights);
}

std::vector<CompressionEntry> compression_entries(ir::Operator& op, const GruAttrs& a) {
    std::vector<CompressionEntry> out;
    const size_t per_layer = a.has_biasadd ? 4 : 2;
    const std::vector<ir::Operator*> inputs = op.input_operators();
    for (int64_t layer = 0; layer < a.num_layers; ++layer) {
        // Inputs 0 and 1 are the sequence and the initial state; each layer's weights follow, ih
        // then hh, then its two biases if it has them. With biases, layer 1 starts at 2 + 1 * 4 =
        // 6, so its hh weight is input 7.
        const size_t first = 2 + static_cast<size_t>(layer) * per_layer;
        // An input the operator does not have gives a null weight, but the key is still listed.
        out.push_back({compress_key("ih", layer), first < inputs.size() ? inputs[first] : nullptr});
        out.push_back({compress_key("hh", layer), first + 1 < inputs.size() ? inputs[first + 1] : nullptr});
    }
    return out;
}

// Adds up the elements of the outputs before `index` and turns the sum into fp16 bytes. Behind a
// sequence of [10, 1, 32], output 1 starts at 320 elements, which is byte 640; output 0 starts at
// 0.
int64_t output_offset(ir::Operator& gru, int64_t index) {
    const std::vector<Shape>& shapes = gru.output_shapes();
    if (index < 0 || static_cast<size_t>(index) >= shapes.size())
        fail_index("list index out of range: " + gru.name_ + " has " + std::to_string(shapes.size()) +
                   " outputs, not an output " + std::to_string(index));
    int64_t elements = 0;
    for (int64_t i = 0; i < index; ++i) elements = checked_add(elements, count_at_least_one(shapes[static_cast<size_t>(i)]));
    return checked_mul(elements, ir::F16_BYTES);
}

void sub_gen_shape(ir::Operator& view, int64_t sub_index) {
    ir::Operator& gru = gru_of(view);
    if (gru.type_ != "Gru") fail("[ERROR] NPU Gru Operator structure is wrong!");
    // Called for its range check alone, and needed before the unchecked subscript below, where a
    // negative index would become a huge one.
    output_offset(gru, sub_index);  // an index the GRU has
    const Shape shape = gru.output_shapes()[static_cast<size_t>(sub_index)];
    view.set_own_shape(shape);
    view.size_ = tensor_bytes(view, shape);
    held_layout(view).record_layout(std::nullopt);
}

void sub_prepare_content(ir::Operator& view, int64_t sub_index) {
    ir::Operator& gru = gru_of(view);
    // Without folded values there is nothing to copy; the view stays unprepared and
    // sub_set_ref_info points it into the GRU's buffer.
    if (!gru.is_content_prepared()) return;
    const ir::ValueSlot& value = gru.value_slot();
    if (!value.get()) fail("[BUG] " + gru.name_ + " is computed at compile time but holds no values");
    const std::vector<double> all = value->doubles();
    // The byte offset is turned back into an element index, since the folded values are one flat
    // list of both outputs: byte 640 is element 320, and states of [2, 1, 32] take elements 320 to
    // 383.
    const size_t first = static_cast<size_t>(output_offset(gru, sub_index) / ir::F16_BYTES);
    const size_t count = static_cast<size_t>(count_at_least_one(gru.output_shapes()[static_cast<size_t>(sub_index)]));
    // Keeps the iterators below from running past the end of the list.
    if (first + count > all.size()) fail("[BUG] " + gru.name_ + " holds fewer values than its outputs");
    // Sets the flag by which sub_set_ref_info leaves this view alone.
    mark_prepared(view);
    ir::write_value(view, ir::Bulk(std::vector<float>(all.begin() + static_cast<std::ptrdiff_t>(first),
                                                  all.begin() + static_cast<std::ptrdiff_t>(first + count))));
}

void sub_set_ref_info(ir::Operator& view, int64_t sub_index) {
    // A view of a folded GRU holds its own output's values: as a view of the GRU's buffer it
    // would read the GRU's values of both outputs instead.
    if (view.is_content_prepared_) return;
    ir::Operator& gru = gru_of(view);
    ir::make_view(view, gru, ir::RefMode::ValueRef, output_offset(gru, sub_index));
}

}  // namespace npu::torch_ops::gru
