// The GRU unrolled into matrix multiplies, gates, state updates and copies: the plan every
// front end's GRU runs.
#include "gru.hpp"

#include "common/fp16.hpp"
#include "common/shape_math.hpp"
#include "lowering/command_frame.hpp"
#include "lowering/copy.hpp"
#include "lowering/elementwise.hpp"
#include "lowering/matmul.hpp"
#include "lowering/ops/commands.hpp"
#include "lowering/ops/matmul.hpp"
#include "lowering/ops/operands.hpp"
#include "lowering/stream_keys.hpp"

namespace npu::lower::ops {
namespace {

const int64_t ONE = fp16::from_float(1.0f);

std::string weight_name(const char* which, int64_t layer) {
    return std::string("weight_") + which + "_l" + std::to_string(layer);
}

// One layer's weight: a matrix [3H, in] ("OI"), its bias laid in, asked for by that key as
// every reader asks (lay_out_matrix_weight): the first reader lays the stream out, a reader
// of the same key shares it, and a weight another reader holds in another key becomes one
// of the GRU's own copies in its read-only data.
void lay_out_layer_weight(ir::Operator& op, ir::Operator& weight, ir::Operator* bias, const std::string& label,
                          const GruOverLimitText& over_limit, WeightStore& weights) {
    OverLimitText text;
    if (over_limit) text = [over_limit, label](const AlignedCount& c) { return over_limit(label, c); };
    lay_out_matrix_weight(op, weight, bias, shape_of(weight), "OI", false, text, weights);
}

// The fp16 element `count` rows of `row` elements further on, in bytes.
int64_t rows_bytes(int64_t count, int64_t row) { return checked_mul(checked_mul(count, row), ir::F16_BYTES); }

}  // namespace

int64_t gru_scratch_bytes(const GruRecord& r) { return rows_bytes(GRU_SCRATCH_RUNS, r.hidden_size); }

void check_steps(const ir::Operator& op, const GruRecord& r) {
    if (r.steps <= 0)
        fail("[ERROR] GRU operator " + op.name_ +
             ": its input sequence has no time step, so it has no output and no final state to compute");
}

GruLayer gru_layer(const ir::Operator& op, const GruRecord& r, int64_t layer) {
    const size_t per_layer = r.bias ? 4 : 2;
    const size_t first = 2 + static_cast<size_t>(layer) * per_layer;
    GruLayer l;
    l.ih = &input_of(op, first);
    l.hh = &input_of(op, first + 1);
    if (r.bias) {
        l.bias_ih = &input_of(op, first + 2);
        l.bias_hh = &input_of(op, first + 3);
    }
    return l;
}

void lay_out_gru_weights(ir::Operator& op, const GruRecord& r, const GruOverLimitText& over_limit,
                         WeightStore& weights) {
    // A constant sequence or initial state (a GRU given no state starts from zeros) is read
    // as its values lie, by its key.
    claim_operands(op, {&input_of(op, 0), &input_of(op, 1)}, weights);
    for (int64_t layer = 0; layer < r.layers; ++layer) {
        const GruLayer l = gru_layer(op, r, layer);
        lay_out_layer_weight(op, *l.ih, l.bias_ih, weight_name("ih", layer), over_limit, weights);
        lay_out_layer_weight(op, *l.hh, l.bias_hh, weight_name("hh", layer), over_limit, weights);
    }
}

void gru_step(CommandRun& run, const GruStep& st, const Settings& s) {
    const int64_t H = rows_bytes(1, st.hidden_size);
    auto tmp = [&](int64_t k) { return st.scratch + k * H; };
    const Shape row{1, st.hidden_size};
    auto project = [&](int64_t data, int64_t in_size, int64_t weight, bool bias, int64_t out) {
        MatMulForm m;
        m.data_addr = data;
        m.weight_addr = weight;
        m.out_addr = out;
        m.data_shape = {1, in_size};
        m.weight_shape = {in_size, 3 * st.hidden_size};  // the generator's [K, N]
        m.out_shape = {1, 3 * st.hidden_size};
        m.use_bias = bias;
        matmul(run, m, s);
    };
    auto binary = [&](const char* calc, int64_t a, int64_t b, int64_t out) {
        binary_command(run, false, calc, a, b, out, row, s);
    };
    auto active = [&](const char* calc, int64_t in, int64_t out) {
        ActivationForm f;
        f.calc_type = calc;
        f.data_addr = in;
        f.out_addr = out;
        f.shape = row;
        activation(run, f);
    };
    project(st.input, st.input_size, st.ih_weight, st.ih_bias, tmp(0));  // ih_mm
    project(st.state, st.hidden_size, st.hh_weight, st.hh_bias, tmp(3));  // hh_mm
    binary("Add", tmp(0), tmp(3), tmp(6));                                   // add_r
    active("Sigmoid", tmp(6), tmp(0));                                       // sigmoid_r: r
    binary("Add", tmp(1), tmp(4), tmp(6));                                   // add_z
    active("Sigmoid", tmp(6), tmp(1));                                       // sigmoid_z: z
    binary("Mul", tmp(0), tmp(5), tmp(4));                                   // mul_n
    binary("Add", tmp(2), tmp(4), tmp(3));                                   // add_n
    active("Tanh", tmp(3), tmp(2));                                          // tanh_n: n
    scalar_command(run, true, "Sub", ONE, tmp(1), tmp(0), row);             // rsub_z: 1 - z
    binary("Mul", tmp(2), tmp(0), tmp(5));                                   // mul_nrz
    binary("Mul", st.state, tmp(1), tmp(4));                                 // mul_hz
    binary("Add", tmp(5), tmp(4), st.output);                                // add_o
}

void write_gru_commands(ir::Operator& op, const GruRecord& r, WeightStore& weights) {
    if (writes_nothing(op)) return;
    check_steps(op, r);
    write_commands(op, [&](CommandRun& run, const Settings& s) {
        ir::Operator& data = input_of(op, 0);
        ir::Operator& state = input_of(op, 1);
        for (int64_t layer = 0; layer < r.layers; ++layer) {
            const GruLayer l = gru_layer(op, r, layer);
            GruStep st;
            st.scratch = scratch_address(op);
            // each weight's stream by the key the weights step asked: its own copy or the constant's
            st.ih_weight = stream_address(weights, op, *l.ih);
            st.hh_weight = stream_address(weights, op, *l.hh);
            st.ih_bias = r.bias && !weights.bias_values(*l.bias_ih).empty();
            st.hh_bias = r.bias && !weights.bias_values(*l.bias_hh).empty();
            st.input_size = layer == 0 ? r.input_size : r.hidden_size;
            st.hidden_size = r.hidden_size;
            for (int64_t t = 0; t < r.steps; ++t) {
                st.input = layer == 0 ? operand_address(op, data, rows_bytes(t, r.input_size))
                                      : output_address(op, rows_bytes(t, r.hidden_size));
                st.state = t == 0 ? operand_address(op, state, rows_bytes(layer, r.hidden_size))
                                  : output_address(op, rows_bytes(t - 1, r.hidden_size));
                st.output = output_address(op, rows_bytes(t, r.hidden_size));
                gru_step(run, st, s);
            }
            CopyForm c;  // the layer's final state behind the sequence rows
            c.data_addr = output_address(op, rows_bytes(r.steps - 1, r.hidden_size));
            c.out_addr = output_address(op, rows_bytes(r.steps + layer, r.hidden_size));
            c.shape = {1, 1, r.hidden_size};
            c.data_channel_bias_width = c.out_channel_bias_width = r.hidden_size;
            copy(run, c, s);
        }
    });
}

}  // namespace npu::lower::ops
