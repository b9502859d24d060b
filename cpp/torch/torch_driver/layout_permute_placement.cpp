/*
 * Fits layout permutes into a built operator graph: it checks that a tensor is within one
 * transpose command, rewires the links and works out the list position. Links and list order are
 * handled apart: route_through changes only the operators' links, while PermutePlacement only
 * gathers pointers. The operators named by axes_read_from suit place(), which keeps the largest of
 * their list indices. Permutes gathered by place() show up only in the list that order() builds.
 */
#include "layout_permute_placement.hpp"

#include <algorithm>
#include <utility>

#include "commands/instr_gen/tables_mac.hpp"
#include "common/shape_math.hpp"
#include "lowering/dimension_limits.hpp"

namespace npu::torch_driver {

void check_permute_extents(const std::vector<int64_t>& nchw, bool read) {
    // A shape of any other rank has no channel and map axes to measure, so it passes unchecked.
    if (nchw.size() != 4) return;
    const char* engine = "the NPU's transposes between the NCHW and channels-last layouts";
    const std::string whose = read ? "its input" : "its output";
    const instr::Field& columns = NPU_FIELD(instr::tables::TRANSPOSE, "total_col");
    const instr::Field& rows = NPU_FIELD(instr::tables::TRANSPOSE, "total_row");
    const std::string most = std::to_string(lower::largest_in(columns));
    lower::check_dimension(nchw[1], columns, whose + " has", "channels", engine,
                           read ? "split the input into parts of " + most +
                                      " channels or fewer and concatenate the results along the channels"
                                : "split it into layers of " + most +
                                      " output channels or fewer whose outputs are concatenated along the channels");
    // The whole map counts as one row number: a 512 x 512 map is 262144 positions, however modest
    // each side is.
    lower::check_dimension(checked_mul(nchw[2], nchw[3]), rows, whose + "'s map holds",
                           "positions (height " + std::to_string(nchw[2]) + " x width " + std::to_string(nchw[3]) + ")",
                           engine, "give it a smaller map (a pooling or a strided layer before it)");
}

bool is_layout_permute(const ir::Operator& op, const LayoutTagsOf& tags) {
    return op.type_ == "Permute" && tags(op).layout_type == "SpecForbidden";
}

std::vector<const ir::Operator*> axes_read_from(const ir::Operator& producer, const ir::Operator* first_consumer,
                                                const LayoutTagsOf& tags) {
    std::vector<const ir::Operator*> read{&producer};
    if (!first_consumer || tags(producer).data_format != "SAME" ||
        tags(*first_consumer).layout_type != "LayoutIndependent")
        return read;
    // The producer can turn up here a second time as an input of its consumer; that does no harm,
    // since place() takes a maximum.
    for (const ir::Operator* in : first_consumer->input_operators())
        if (!is_layout_permute(*in, tags)) read.push_back(in);
    return read;
}

void route_through(ir::Operator& producer, ir::Operator& permute, const std::vector<ir::Operator*>& consumers) {
    permute.set_input_operators({&producer});
    PointerMap<const ir::Operator, bool> rewired;
    for (ir::Operator* reader : consumers) {
        std::vector<ir::Operator*> inputs = reader->input_operators();
        // Every matching slot is replaced, so a consumer that reads the producer twice reads the
        // permute twice, and its other inputs keep their positions.
        for (ir::Operator*& in : inputs)
            if (in == &producer) in = &permute;
        reader->set_input_operators(inputs);
        rewired.insert(reader, true);
    }
    // With readers A, B, C and consumers {B}, the producer ends with A, C, permute.
    std::vector<ir::Operator*> kept;
    for (ir::Operator* reader : producer.output_operators())
        if (!rewired.contains(reader)) kept.push_back(reader);
    kept.push_back(&permute);
    producer.set_output_operators(kept);
    permute.set_output_operators(consumers);
}

// ops_ is declared before behind_, so it already holds the moved list when its size is taken here.
PermutePlacement::PermutePlacement(std::vector<ir::Operator*> ops) : ops_(std::move(ops)), behind_(ops_.size()) {
    for (size_t i = 0; i < ops_.size(); ++i) index_.insert(ops_[i], i);
}

void PermutePlacement::place(ir::Operator& permute, const std::vector<const ir::Operator*>& read) {
    size_t behind = 0;
    for (const ir::Operator* op : read)
        if (const size_t* at = index_.find(op)) behind = std::max(behind, *at);
    // Without this stop, an empty list would be indexed at 0 below.
    if (behind_.empty()) fail("[BUG] a layout permute is placed in an empty operator list");
    behind_[behind].push_back(&permute);
}

std::vector<ir::Operator*> PermutePlacement::order() const {
    std::vector<ir::Operator*> out;
    for (size_t i = 0; i < ops_.size(); ++i) {
        out.push_back(ops_[i]);
        // Walking backwards gives the order that inserting each permute directly behind the
        // operator would: placing p1 then p2 yields operator, p2, p1.
        for (auto it = behind_[i].rbegin(); it != behind_[i].rend(); ++it) out.push_back(*it);
    }
    return out;
}

}  // namespace npu::torch_driver
