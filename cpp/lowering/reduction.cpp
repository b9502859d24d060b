/*
 * Lowers a reduction over several axes into passes of one axis each. `merge_shape` first folds
 * adjacent axes together, so that a run of them costs a single pass. `reduction` then calls
 * `reduce` once per folded axis, feeding each pass the previous result, while `reduce` picks the
 * command chain that fits the axis and appends it to the run. `reduction_tmp_size` makes the same
 * walk without emitting anything; both take their sizes from `pass_room`, and they must stay in
 * step, or the passes would run beyond the scratch that was sized for them.
 */
#include "reduction.hpp"

#include "commands/instr_gen/reduce_cmd.hpp"
#include "commands/instr_gen/request_traffic.hpp"
#include "common/data_formats.hpp"
#include "common/shape_math.hpp"
#include "commands/instr_gen/tables_data_move.hpp"
#include "dimension_limits.hpp"

namespace npu::lower {
namespace {

constexpr const char* FORMAT = "fp16";

// The shape after a pass along `axis`.
Shape reduced(Shape shape, int64_t axis) {
    // The axis stays as a dimension of 1 instead of being removed, so the positions of the axes
    // still to be reduced remain valid.
    shape.at(static_cast<size_t>(axis)) = 1;
    return shape;
}

// The scratch a pass takes, its result included unless it is the last pass.
struct PassRoom {
    int64_t tmp = 0, result = 0;
};

// `last` must be true for the final pass only: its result goes to the caller's output address and
// needs no room here.
PassRoom pass_room(const Shape& shape, int64_t axis, bool last) {
    PassRoom room;
    room.tmp = reduce_tmp_size(shape, axis);
    if (!last) room.result = checked_mul(count_at_least_one(reduced(shape, axis)), F16_SIZE);
    return room;
}

}  // namespace

// Shape [2, 3, 4, 5] over axes [1, 2] folds to [2, 12, 5] with position [1]; over [0, 2] nothing
// is adjacent, and it stays [2, 3, 4, 5] with positions [0, 2].
std::pair<Shape, Shape> merge_shape(const Shape& shape, const Shape& axes) {
    const int64_t rank = static_cast<int64_t>(shape.size());
    if (axes.empty()) fail("[BUG] merge_shape of " + list_text(shape) + " needs at least one axis");
    for (size_t i = 0; i < axes.size(); ++i)
        if (axes[i] < 0 || axes[i] >= rank || (i > 0 && axes[i] <= axes[i - 1]))
            fail("[BUG] merge_shape of " + list_text(shape) + " over " + list_text(axes) +
                 ": the axes must be ascending, distinct and within the shape");
    std::vector<Shape> runs;
    for (int64_t a : axes) {
        // Comparing with the last axis of the last run is enough because the axes were checked to
        // be ascending.
        if (runs.empty() || a != runs.back().back() + 1) runs.push_back({a});
        else runs.back().push_back(a);
    }
    Shape folded(shape.begin(), shape.begin() + runs.front().front()), positions;
    // An empty range gives 1, which is where the closing 1 comes from when the last axis is
    // reduced: [2, 3] over [1] folds to [2, 3, 1].
    auto product = [&](int64_t from, int64_t to) {  // dimensions [from, to)
        int64_t p = 1;
        for (int64_t i = from; i < to; ++i) p = checked_mul(p, shape[static_cast<size_t>(i)]);
        return p;
    };
    for (size_t r = 0; r < runs.size(); ++r) {
        positions.push_back(static_cast<int64_t>(folded.size()));
        folded.push_back(product(runs[r].front(), runs[r].back() + 1));
        const int64_t next = r + 1 < runs.size() ? runs[r + 1].front() : rank;
        folded.push_back(product(runs[r].back() + 1, next));
    }
    return {folded, positions};
}

int64_t reduce_tmp_size(const Shape& shape, int64_t axis) {
    return instr::tmp_size(instr::dim_type(shape, axis), std::string(FORMAT));
}

void reduce(CommandRun& run, ReduceForm& f, const Settings& s) {
    f.cmd_addr = run.next_cmd_addr();
    check_command_address("Reduce", f.cmd_addr);
    check_dimensions("Reduce", "shape", f.shape);
    // `reduce_tmp_size` classifies the shape and axis by the same call, so the scratch size and
    // the chain chosen below follow one classification.
    const instr::DimType t = instr::dim_type(f.shape, f.axis);
    const char* engine = "the NPU's reduction commands";
    if (t.name == "reduce_width") {  // the values after the reduced axis are the map's channels
        check_reduced_rows(instr::tables::REDUCE, t.w, t.c, engine);
    } else if (t.name == "reduce_channel") {  // the last axis reduced at every place of the others
        const instr::Field& places = NPU_FIELD(instr::tables::REDUCE, "width");
        check_dimension(t.w, places, "it reduces at", "places (the values of the axes it keeps)", engine,
                        "split the input along the axes it keeps into parts of " + std::to_string(largest_in(places)) +
                            " values or fewer, reduce each and concatenate the results");
    }
    instr::ReduceRequest r;
    r.cmd_addr = f.cmd_addr;
    r.data_addr = f.data_addr;
    r.out_addr = f.out_addr;
    r.tmp_addr = f.tmp_addr;
    r.data_format = r.out_format = FORMAT;
    r.data_scale = r.out_scale = 1.0;
    r.mode = instr::reduce_mode(f.reduce_type);
    r.mean = f.reduce_type == "Mean";
    // `reduce_width` also serves as the fallback for a name that is neither of the other two. The
    // chain is built apart from the run's stream so that its words alone can be counted as
    // traffic.
    const instr::CommandStream chain = t.name == "reduce_all"       ? instr::reduce_all(r, t.c, s.op_unit_channel)
                                       : t.name == "reduce_channel" ? instr::reduce_channel(r, t.w, t.c, s.op_unit_channel)
                                                                    : instr::reduce_width(r, t.h, t.w, t.c, s.op_unit_channel);
    run.stream().append(chain);
    run.count(instr::traffic::of_reduce(chain.words()));
}

int64_t reduction_tmp_size(const Shape& shape, const Shape& axes) {
    int64_t total = 0;
    Shape data = shape;
    for (size_t k = 0; k < axes.size(); ++k) {
        const PassRoom room = pass_room(data, axes[k], k + 1 == axes.size());
        // For [4, 6, 8] over axes [0, 1] this adds the first pass's partial results, its 48-value
        // result [1, 6, 8], and the second pass's partial results.
        total = checked_add(total, checked_add(room.tmp, room.result));
        data = reduced(data, axes[k]);
    }
    return total;
}

void reduction(CommandRun& run, const Reduction& r, const Settings& s) {
    auto scratch = [&](int64_t offset) { return space_address("DATA", checked_add(r.tmp_offset, offset)); };
    Shape data = r.shape;
    int64_t used = 0, input = r.data_addr;
    for (size_t k = 0; k < r.axes.size(); ++k) {
        const bool last = k + 1 == r.axes.size();
        const PassRoom room = pass_room(data, r.axes[k], last);
        ReduceForm f;
        f.reduce_type = r.reduce_type;
        f.shape = data;
        f.axis = r.axes[k];
        f.data_addr = input;
        f.tmp_addr = scratch(used);
        // An intermediate result lies directly behind its own pass's partial results, so writing
        // one does not overwrite the other.
        f.out_addr = last ? r.out_addr : scratch(checked_add(used, room.tmp));
        reduce(run, f, s);
        input = f.out_addr;
        // Moves past the result as well as the partial results, because the next pass reads that
        // result while filling its own scratch.
        used = checked_add(used, checked_add(room.tmp, room.result));
        data = reduced(data, r.axes[k]);
    }
}

}  // namespace npu::lower
