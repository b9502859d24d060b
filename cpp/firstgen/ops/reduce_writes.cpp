/*
 * Turns planned steps into native commands. write_reduction places the operator's areas, opens a
 * cursor at the NPU offset it was given, lets write_reduce_chain emit the steps in plan order, and
 * reports the sizes afterwards. write_row_commands emits row lists through the same cursor
 * protocol: take the content with next, write one command, then hand its size to wrote.
 */
#include "reduce_writes.hpp"

#include "common/errors.hpp"
#include "common/shape_math.hpp"

namespace npu::firstgen {
namespace {

native::CmdVector vector_at(Place at, int64_t length) {
    return native::CmdVector{at.addr_type, native_int(at.offset, "operand offset"),
                             static_cast<uint32_t>(native_int(length, "vector length")), nullptr};
}

// Rows come before columns here, whereas CalcShape lists width first; both are plain integers, so
// swapped arguments would still compile.
native::CmdMatrix matrix_at(Place at, int64_t rows, int64_t cols) {
    return native::CmdMatrix{at.addr_type, native_int(at.offset, "operand offset"), native_int(rows, "matrix rows"),
                             native_int(cols, "matrix columns"), nullptr};
}

}  // namespace

ReduceCommand reduce_command(const std::string& type, bool div_first) {
    // A mean over divided copies is a plain sum: 3, 6 and 9 divided by 3 sum to 6. The flag must
    // be the one the plan was built with, or the division would happen twice or not at all.
    if (type == "Mean") return div_first ? ReduceCommand::Sum : ReduceCommand::Mean;
    if (type == "Sum") return ReduceCommand::Sum;
    if (type == "Max" || type == "Any") return ReduceCommand::Max;
    if (type == "Min" || type == "All") return ReduceCommand::Min;
    fail("[BUG] Reduce operators do not support the " + type + " operation!");
}

void write_reduce_chain(CommandCursor& cmds, const reduce::Plan& plan, ReduceCommand command, Place input,
                        Place output, int64_t common_offs) {
    const native::NativeWriter& w = cmds.native();
    // Only scratch operands use their own offset; input and output are taken at the places passed
    // in. Inside this function the name hides the free function place that write_reduction calls.
    auto place = [&](const reduce::Operand& o) -> Place {
        switch (o.area) {
            case reduce::Area::Input: return input;
            case reduce::Area::Output: return output;
            case reduce::Area::Common: break;
        }
        return Place{native::CPU_COMMON_ADDR, checked_add(common_offs, o.offset)};
    };
    for (const reduce::Step& s : plan.steps) {
        native::CmdContent content = cmds.next();
        // The divided copy has to be written before the reduction that reads it, which the plan's
        // order ensures; the reduction command plays no part in this step.
        if (s.divide) {
            cmds.wrote(w.divscalar(vector_at(place(s.in), s.length), static_cast<float>(s.divisor),
                                   vector_at(place(s.out), s.length), content));
            continue;
        }
        const native::CmdMatrix in = matrix_at(place(s.in), s.in_rows, s.in_cols);
        const native::CmdMatrix out = matrix_at(place(s.out), s.out_rows, s.out_cols);
        // One command serves the whole chain. Repeated means stay correct because blocks within a
        // pass have equal size: 1, 2, 3, 6 give 1.5 and 4.5, then 3, which is 12 / 4.
        switch (command) {
            case ReduceCommand::Sum: cmds.wrote(w.sum(in, out, content)); break;
            case ReduceCommand::Mean: cmds.wrote(w.mean(in, out, content)); break;
            case ReduceCommand::Max: cmds.wrote(w.max(in, out, content)); break;
            case ReduceCommand::Min: cmds.wrote(w.min(in, out, content)); break;
        }
    }
}

AddressRecord write_reduction(const native::NativeWriter& native, AddressBook& book, const CommandWriter& op,
                              const std::string& name, const Region& data, const reduce::Plan& plan,
                              ReduceCommand command) {
    if (!op.tail) fail("[BUG] " + name + " writes commands without a tail cell");
    // Placement has to come first, since the cursor starts at the returned NPU offset and the
    // chain needs the output and scratch offsets.
    const AddressTriple at = place(book, op.cpu_type, op.planned, op.resident, plan.common_size, op.size);
    CommandCursor cmds(native, at.npu_offs, op.append, op.tail);
    write_reduce_chain(cmds, plan, command, Place{static_cast<uint32_t>(data.cpu_type), data.offset},
                       Place{static_cast<uint32_t>(op.cpu_type), at.cpu_offs}, at.common_offs);
    if (plan.cpu_size != op.size) fail("[BUG] Reduce " + name + " error");
    // The written total is complete only after the chain has run, so reporting cannot move ahead
    // of it.
    report_sizes(book, op.cpu_type, op.planned, plan.cpu_size, plan.common_size, cmds.written(), at.common_offs);
    return AddressRecord{at.cpu_offs, at.common_offs, at.npu_offs, plan.cpu_size, plan.common_size, cmds.written()};
}

int32_t write_row_commands(CommandCursor& cmds, const std::vector<softmax::RowCommand>& rows, RowOp op,
                           uint32_t in_type, uint32_t out_type, float scalar) {
    const native::NativeWriter& w = cmds.native();
    int32_t last = 0;
    for (const softmax::RowCommand& r : rows) {
        native::CmdContent content = cmds.next();
        // The row's own flag replaces whatever append value the cursor supplied.
        content.append = r.append ? 1 : 0;
        const native::CmdVector in = vector_at({in_type, r.in_offset}, r.in_length);
        const native::CmdVector out = vector_at({out_type, r.out_offset}, r.out_length);
        // The scalar comes last for sumall but between the operands for the division and
        // subtraction; one_max does not take it.
        switch (op) {
            case RowOp::SumAll: last = w.sumall(in, out, scalar, content); break;
            case RowOp::DivScalar: last = w.divscalar(in, scalar, out, content); break;
            case RowOp::SubScalar: last = w.subscalar(in, scalar, out, content); break;
            case RowOp::OneMax: last = w.one_max(in, out, content); break;
        }
        cmds.wrote(last);
    }
    // This is the last command's size, not the sum over the rows, and it stays 0 when there are
    // none.
    return last;
}

}  // namespace npu::firstgen
