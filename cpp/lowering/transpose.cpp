/*
 * Reduces an axis permutation to row/column swaps and writes them as transpose commands. The shape
 * helpers normalize a permutation and tell whether it reorders any data; block_swap and
 * hw_exchange then measure the counts a swap needs. From a plan holding such counts,
 * transpose_steps lists one swap, or a chain of two or three through a scratch buffer, and
 * transposes checks that list and writes one command per step into the run.
 */
#include "transpose.hpp"

#include <algorithm>
#include <cstring>

#include "commands/instr_gen/request_traffic.hpp"
#include "commands/instr_gen/transpose_cmd.hpp"
#include "common/errors.hpp"
#include "common/shape_math.hpp"

namespace npu::lower {
namespace {

constexpr const char* FORMAT = "int16";          // a MAC-array kind: 16-bit data
constexpr int64_t MAX_EXTENT = 0xFFFF;           // the total_row / total_col fields

// The product of shape[from, to), 1 for an empty range.
int64_t product(const Shape& shape, size_t from, size_t to) {
    int64_t n = 1;
    for (size_t i = from; i < to && i < shape.size(); ++i) n = checked_mul(n, shape[i]);
    return n;
}

// True when perm[from..to] (inclusive) counts up by one from `first`.
bool counts_up(const Axes& perm, size_t from, size_t to, int64_t first) {
    for (size_t k = from; k <= to; ++k)
        if (perm[k] != first + static_cast<int64_t>(k - from)) return false;
    return true;
}

}  // namespace

// Negative axes count from the back: at rank 3, {0, -1, 1} becomes {0, 2, 1}. With the length
// equal to the rank and repeats refused, a returned list names each axis exactly once.
std::optional<Axes> normalized_axes(const Axes& dims, size_t rank) {
    if (dims.size() != rank) return std::nullopt;
    Axes out(dims);
    std::vector<bool> seen(rank, false);
    for (int64_t& d : out) {
        if (d < 0) d += static_cast<int64_t>(rank);
        if (d < 0 || d >= static_cast<int64_t>(rank) || seen[static_cast<size_t>(d)]) return std::nullopt;
        seen[static_cast<size_t>(d)] = true;
    }
    return out;
}

// Expects axes already normalized, since they index `out` unchecked: {2, 0, 1} gives {1, 2, 0}.
Axes inverse_axes(const Axes& perm) {
    Axes out(perm.size());
    for (size_t i = 0; i < perm.size(); ++i) out[static_cast<size_t>(perm[i])] = static_cast<int64_t>(i);
    return out;
}

Shape permuted_shape(const Shape& shape, const Axes& perm) {
    Shape out;
    for (int64_t axis : perm) out.push_back(shape.at(static_cast<size_t>(axis)));
    return out;
}

// Only the axes longer than 1 must keep their order: shape {2, 1, 3} under {1, 0, 2} moves
// nothing.
bool moves_no_data(const Shape& shape, const Axes& perm) {
    int64_t last = -1;
    for (int64_t axis : perm) {
        if (shape.at(static_cast<size_t>(axis)) == 1) continue;  // where it goes changes no order
        if (axis < last) return false;
        last = axis;
    }
    return true;
}

// Takes the permuted shape, not the input's. For {0, 2, 3, 1} the moved range is [1, 4) and the
// one descent follows index 2, so row is out_shape[3] and col is out_shape[1] * out_shape[2].
BlockSwap block_swap(const Axes& perm, const Shape& out_shape) {
    const int64_t n = static_cast<int64_t>(perm.size());
    int64_t start = -1, stop = -1;
    for (int64_t i = 0; i < n && start < 0; ++i)
        if (perm[static_cast<size_t>(i)] != i) start = i;
    for (int64_t j = n - 1; j >= 0 && stop < 0; --j)
        if (perm[static_cast<size_t>(j)] != j) stop = j + 1;
    // Both stay -1 only for the identity, which callers must have handled before.
    if (start == stop) fail("[BUG] Transpose error: " + list_text(perm));

    int64_t descents = 0, cross = 0;
    for (int64_t i = start; i < stop - 1; ++i)
        if (perm[static_cast<size_t>(i)] > perm[static_cast<size_t>(i + 1)]) {
            ++descents;
            cross = i;
        }
    // Two adjacent blocks changing places give exactly one descent; {2, 1, 0} has two and gets a
    // default BlockSwap without counts.
    if (descents != 1) return {};
    const size_t s = static_cast<size_t>(start), c = static_cast<size_t>(cross), e = static_cast<size_t>(stop);
    BlockSwap b;
    b.batch = product(out_shape, 0, s);
    b.row = product(out_shape, c + 1, e);
    b.col = product(out_shape, s, c + 1);
    b.trailing = product(out_shape, e, out_shape.size());
    // The output's earlier block must be the input's later run of axes, and the other way round.
    const bool runs = counts_up(perm, s, c, perm[s]) && perm[c] == stop - 1 && counts_up(perm, c + 1, e - 1, start);
    // One descent is not enough: {1, 3, 0, 2} has one, yet its blocks are not consecutive axes, so
    // it is Scattered.
    b.kind = runs ? BlockSwap::Swap : BlockSwap::Scattered;
    return b;
}

// The four-axis form matches only with a leading extent of 1, as the chained steps leave no room
// for an outer batch.
std::optional<HwCounts> hw_exchange(const Axes& perm, const Shape& s) {
    if (perm == Axes{1, 0, 2} && s.size() >= 3) return HwCounts{1, s[0], s[1], s[2]};
    if (perm == Axes{0, 2, 1, 3} && s.size() >= 4 && s[0] == 1) return HwCounts{1, s[1], s[2], s[3]};
    return std::nullopt;
}

// The scratch buffer holds the whole tensor, because a chained step moves every element through
// it.
int64_t transpose_tmp_size(const TransposePlan& p, const Shape& out_shape) {
    return p.hw_exchange ? checked_mul(count_at_least_one(out_shape), F16_SIZE) : 0;
}

std::vector<TransposeStep> transpose_steps(const TransposePlan& p, HwSequence hw, int64_t data_addr, int64_t out_addr,
                                           int64_t tmp_addr) {
    if (!p.hw_exchange) return {{data_addr, out_addr, p.batch, p.row, p.col}};
    // Both chains turn [row, col, channel] into [col, row, channel]. For 2 x 3 x 4, ThroughScratch
    // swaps 2 x 12 into [3, 4, 2], then swaps 4 x 2 in each of 3 batches, giving [3, 2, 4].
    const int64_t plane = checked_mul(p.row, p.col);
    if (hw == HwSequence::ThroughScratch)
        return {{data_addr, tmp_addr, 1, p.row, checked_mul(p.col, p.channel)},
                {tmp_addr, out_addr, p.col, p.channel, p.row}};
    // This chain brings channels to the front, swaps each plane, and moves channels back. The
    // output buffer holds the first intermediate result, so it is complete only after the last
    // step.
    return {{data_addr, out_addr, 1, plane, p.channel},
            {out_addr, tmp_addr, p.channel, p.row, p.col},
            {tmp_addr, out_addr, 1, p.channel, plane}};
}

void transpose(CommandRun& run, int64_t data_addr, int64_t out_addr, int64_t batch, int64_t rows, int64_t cols,
               const Settings& s) {
    instr::TransposeRequest r;
    r.cmd_addr = run.next_cmd_addr();
    check_command_address("Transpose", r.cmd_addr);
    r.data_addr = data_addr;
    r.out_addr = out_addr;
    r.batch = batch;
    r.total_row = rows;
    r.total_col = cols;
    r.data_format = FORMAT;
    check_dimensions("Transpose", "batch", {batch});
    check_dimensions("Transpose", "total_row", {rows});
    check_dimensions("Transpose", "total_col", {cols});
    instr::build_transpose(run.stream(), r, s.transpose);
    run.count(instr::traffic::of_transpose(r));
}

void transposes(CommandRun& run, std::vector<TransposeStep>& steps, const std::string& op_name, const Settings& s) {
    // Every step is checked before the first command is written, so an oversized later step leaves
    // no partial chain. Merged extents count: 300 columns of 256 channels make 76800, over the
    // limit.
    for (const TransposeStep& t : steps)
        if (t.total_row > MAX_EXTENT || t.total_col > MAX_EXTENT)
            fail("[ERROR] " + op_name + " Transpose of " + std::to_string(t.total_row) + " x " +
                 std::to_string(t.total_col) + " elements exceeds the transpose command's limit of " +
                 std::to_string(MAX_EXTENT) + " rows and columns");
    for (TransposeStep& t : steps) {
        t.cmd_addr = run.next_cmd_addr();
        transpose(run, t.data_addr, t.out_addr, t.batch, t.total_row, t.total_col, s);
    }
}

}  // namespace npu::lower
