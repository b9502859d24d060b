// Sum and Mean: shapes, passes, numpy's values at compile time, and the Reduce commands.
#include "reduce.hpp"

#include <algorithm>
#include <utility>

#include "common/quoted_text.hpp"
#include "hook_support.hpp"
#include "lowering/command_frame.hpp"
#include "lowering/compile_context.hpp"
#include "lowering/data_move.hpp"
#include "lowering/flops.hpp"
#include "lowering/lowering.hpp"
#include "lowering/reduction.hpp"
#include "lowering/stream_keys.hpp"
#include "ir/value_writes.hpp"

namespace npu::ops {
namespace {

// The axis tensor's entries; a tensor with a 0 extent holds none (whatever value it carries).
std::vector<int64_t> raw_axes(const ir::Operator& op) {
    std::vector<int64_t> out;
    ir::Operator& axes = input_of(op, 1);
    const auto& s = axes.shape();
    if (s && std::find(s->begin(), s->end(), 0) != s->end()) return out;
    for (double v : axes.values()) out.push_back(static_cast<int64_t>(v));
    return out;
}

// The axes in ascending order, each once, negative ones counted from the end; refused
// outside the rank.
Shape normalised_axes(const ir::Operator& op, const Shape& in) {
    Shape axes;
    const int64_t rank = static_cast<int64_t>(in.size());
    for (int64_t a : raw_axes(op)) {
        const int64_t n = a < 0 ? a + rank : a;
        if (n < 0 || n >= rank)
            fail("[ERROR] " + op.name_ + " Reduce axis " + std::to_string(a) + " is outside the input's " +
                 std::to_string(rank) + " dimensions");
        if (std::find(axes.begin(), axes.end(), n) == axes.end()) axes.push_back(n);
    }
    std::sort(axes.begin(), axes.end());
    return axes;
}

constexpr int64_t PAIRWISE_BLOCK = 128;  // numpy's block of the unrolled pairwise sum

// numpy's pairwise sum of n contiguous values: a plain sum below 8, eight running sums up
// to a block, halves (at a multiple of 8) above.
double pairwise_sum(const double* a, int64_t n) {
    if (n < 8) {
        double res = 0.0;
        for (int64_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= PAIRWISE_BLOCK) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        int64_t i = 8;
        for (; i < n - n % 8; i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    int64_t half = n / 2;
    half -= half % 8;
    return pairwise_sum(a, half) + pairwise_sum(a + half, n - half);
}

}  // namespace

std::vector<double> numpy_sum(const std::vector<double>& values, const Shape& shape, const Shape& axes) {
    // numpy walks the input in memory order with runs of equal kind (reduced or kept)
    // merged and dimensions of 1 dropped; a reduced innermost run is summed pairwise into
    // its output element, every other value added in turn, each output starting at 0 (so
    // even no axis at all turns -0.0 into 0.0, as numpy's sum does).
    struct Run {
        int64_t extent;
        bool reduced;
    };
    std::vector<Run> runs;
    for (size_t d = 0; d < shape.size(); ++d) {
        if (shape[d] == 1) continue;
        const bool reduced = std::find(axes.begin(), axes.end(), static_cast<int64_t>(d)) != axes.end();
        if (!runs.empty() && runs.back().reduced == reduced) runs.back().extent = checked_mul(runs.back().extent, shape[d]);
        else runs.push_back({shape[d], reduced});
    }
    int64_t out_count = 1;
    for (const Run& r : runs)
        if (!r.reduced) out_count = checked_mul(out_count, r.extent);
    std::vector<double> out(static_cast<size_t>(out_count), 0.0);
    if (runs.empty()) {
        // one element (dimensions of 1 only)
        if (!values.empty()) out[0] += values[0];
        return out;
    }
    if (out_count == 0) return out;
    const bool pairwise = runs.back().reduced;
    const int64_t inner = pairwise ? runs.back().extent : 1;
    if (pairwise) runs.pop_back();
    // the output stride of each outer run (0 along a reduced one)
    std::vector<int64_t> out_stride(runs.size(), 0);
    for (int64_t i = static_cast<int64_t>(runs.size()) - 1, k = 1; i >= 0; --i)
        if (!runs[i].reduced) {
            out_stride[i] = k;
            k *= runs[i].extent;
        }
    int64_t outer = 1;
    for (const Run& r : runs) outer = checked_mul(outer, r.extent);
    if (outer == 0 || inner == 0) return out;
    std::vector<int64_t> index(runs.size(), 0);
    int64_t at = 0;
    for (int64_t n = 0; n < outer; ++n) {
        const double* block = values.data() + n * inner;
        out[static_cast<size_t>(at)] += pairwise ? pairwise_sum(block, inner) : *block;
        for (int64_t d = static_cast<int64_t>(runs.size()) - 1; d >= 0; --d) {
            at += out_stride[d];
            if (++index[d] < runs[d].extent) break;
            at -= out_stride[d] * runs[d].extent;
            index[d] = 0;
        }
    }
    return out;
}

bool reduce_gen_shape(ir::Operator& op, ReduceFields& f) {
    if (!every_input_shaped(op)) return false;
    require_input_count(op, op.type_, 2);
    if (!input_of(op, 1).is_content_prepared())
        fail("[ERROR] " + op.name_ + " Reduce input_ops[1] error!: its axes " + single_quoted(input_of(op, 1).name_) +
             " are computed when the model runs, not known when it compiles");
    const Shape& in = input_shape(op, 0);
    if (in.size() > 4)
        fail("[ERROR] " + op.name_ + " Reduce shape " + ints_text(in) + " error, dim num greater than 4 is not supported");
    const Shape axes = normalised_axes(op, in);
    Shape out = in;
    if (f.keep_dims.value_or(false)) {
        for (int64_t a : axes) out[static_cast<size_t>(a)] = 1;
    } else {
        for (auto it = axes.rbegin(); it != axes.rend(); ++it) out.erase(out.begin() + *it);
    }
    op.shape_ = out;
    op.size_ = checked_mul(count_at_least_one(out), ir::F16_BYTES);
    if (axes.empty()) {
        // Reducing over no axis is the identity: a copy of the input.
        f.reduce_shape.clear();
        f.reduce_indices.clear();
    } else {
        auto folded = lower::merge_shape(in, axes);
        f.reduce_shape = folded.first;
        f.reduce_indices.assign(folded.second.rbegin(), folded.second.rend());
    }
    return true;
}

void reduce_prepare_content(ir::Operator& op, const std::string& type) {
    if (!inputs_prepared(op)) return;
    if (type != "Sum" && type != "Mean") fail("[BUG] Reduce OP type error: " + type);
    const Shape& in = input_shape(op, 0);
    const std::vector<double> data = input_of(op, 0).values();
    int64_t count = 1;
    for (int64_t d : in) count = checked_mul(count, d);
    if (static_cast<int64_t>(data.size()) != count)
        fail_value("cannot reshape array of size " + std::to_string(data.size()) + " into shape " + ints_text(in));
    const Shape axes = normalised_axes(op, in);
    std::vector<double> result = numpy_sum(data, in, axes);
    if (type == "Mean" && !axes.empty()) {
        int64_t reduced = 1;
        for (int64_t a : axes) reduced = checked_mul(reduced, in[static_cast<size_t>(a)]);
        for (double& v : result) v /= static_cast<double>(reduced);
    }
    ir::write_values(op, std::move(result));
    op.is_content_prepared_ = op.is_resident_ = true;
}

void reduce_acquire_tmp_size(ir::Operator& op, const ReduceFields& f) {
    op.tmp_size = lower::reduction_tmp_size(f.reduce_shape, f.reduce_indices);
}

void reduce_write_op_cmd(ir::Operator& op, const ReduceFields& f) {
    lower::write_commands(op, [&](lower::CommandRun& run, const lower::Settings& settings) {
        const int64_t data = lower::operand_address(op, input_of(op, 0)), out = lower::output_address(op);
        if (f.reduce_indices.empty()) {
            // Reducing over no axis is the identity: the input copied whole into the output.
            lower::CopyForm c = lower::whole_copy(data, out, input_shape(op, 0));
            lower::copy(run, c, settings);
        } else {
            lower::Reduction r;
            r.reduce_type = op.type_;
            r.data_addr = data;
            r.out_addr = out;
            r.tmp_offset = op.tmp_addr;
            r.shape = f.reduce_shape;
            r.axes = f.reduce_indices;
            lower::reduction(run, r, settings);
        }
    });
}

int64_t reduce_op_flops(const ir::Operator& op) { return lower::reduce_flops(input_shape(op, 0), raw_axes(op)); }

}  // namespace npu::ops
