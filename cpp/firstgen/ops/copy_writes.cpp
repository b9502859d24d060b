/*
 * Writes the data-moving commands through the native writer, and each writer follows the same
 * path. It checks the tail cell, asks `place` for the output, scratch and command offsets, emits
 * commands back to back while summing their byte counts, then reports the sizes to the address
 * book and returns a matching record. The running byte sum locates the next command, so the order
 * of emission is also the layout. Only the last-axis join uses scratch space in the common area;
 * the other records carry -1 as their scratch offset.
 */
#include "copy_writes.hpp"

#include "common/errors.hpp"
#include "common/shape_math.hpp"

namespace npu::firstgen {
namespace {

// The native tensor records point at 32-bit dimension arrays, so each list is narrowed element by
// element; `what` names the value for `int32_field`.
std::vector<int32_t> int32_list(const Dims& values, const char* what) {
    std::vector<int32_t> out;
    out.reserve(values.size());
    for (int64_t v : values) out.push_back(int32_field(v, what));
    return out;
}

uint32_t area(int64_t cpu_type) { return static_cast<uint32_t>(cpu_type); }

// Called ahead of `place`, so a missing cell stops the writer before an offset is requested or a
// command is written.
void need_tail(const CommandWriter& op) {
    if (!op.tail) fail("[BUG] a copy command is written without its tail cell");
}

}  // namespace

AddressRecord write_slice(const native::NativeWriter& native, AddressBook& book, const CommandWriter& op,
                          const Region& data, const SliceWindow& window) {
    need_tail(op);
    const AddressTriple at = place(book, op.cpu_type, op.planned, op.resident, 0, op.size);
    // These vectors are named locals because the `CmdTensor` records below keep only raw pointers
    // into them; they must live until `native.slice` returns.
    const std::vector<int32_t> in_shape = int32_list(window.data_shape, "dimension"),
                               out_shape = int32_list(window.no_shrink_shape, "dimension"),
                               begin = int32_list(window.begin, "slice begin"), end = int32_list(window.end, "slice end"),
                               step = int32_list(window.step, "slice step");
    // The rank of the input stands for all five tensors, so the output shape, begin, end and step
    // must each hold at least that many entries. This is why the output is given by the shape that
    // keeps its shrunk axes.
    const int32_t rank = static_cast<int32_t>(in_shape.size());
    const native::CmdTensor input{area(data.cpu_type), int32_field(data.offset, "cpu_offs"), in_shape.data(), rank,
                                  nullptr};
    const native::CmdTensor output{area(op.cpu_type), int32_field(at.cpu_offs, "cpu_offs"), out_shape.data(), rank,
                                   nullptr};
    const native::CmdTensor b{0, 0, begin.data(), rank, nullptr}, e{0, 0, end.data(), rank, nullptr},
        s{0, 0, step.data(), rank, nullptr};
    native::CmdContent content{int32_field(at.npu_offs, "npu_offs"), op.append, op.tail};
    const int32_t npu_size = native.slice(input, output, b, e, s, content);
    AddressRecord record{at.cpu_offs, -1, at.npu_offs, op.size, 0, npu_size};
    report_sizes(book, op.cpu_type, op.planned, op.size, 0, npu_size, at.common_offs);
    return record;
}

AddressRecord write_join_copies(const native::NativeWriter& native, AddressBook& book, const CommandWriter& op,
                                const std::vector<Region>& inputs, const std::vector<Dims>& shapes,
                                const Dims& out_shape, int64_t axis) {
    need_tail(op);
    if (inputs.size() != shapes.size()) fail("[BUG] a join's inputs and their shapes differ in number");
    const AddressTriple at = place(book, op.cpu_type, op.planned, op.resident, 0, op.size);
    const JoinBands plan = concat_bands(shapes, out_shape, axis);
    // One destination record describes the whole output plane; each copy picks its band by the
    // column offset alone, at row 0.
    const native::CmdMatrix destination{area(op.cpu_type), int32_field(at.cpu_offs, "cpu_offs"),
                                        int32_field(plan.height, "rows"), int32_field(plan.width, "columns"), nullptr};
    int64_t npu_size = 0;
    int32_t append = op.append;
    for (size_t k = 0; k < inputs.size(); ++k) {
        const CopyBand& band = plan.bands[k];
        // Skipping happens before `append` changes, so if the first input is empty the caller's
        // flag goes to the first command really written.
        if (band.rows == 0 || band.cols == 0) continue;  // an empty input: nothing to copy
        const native::CmdMatrix source{area(inputs[k].cpu_type), int32_field(inputs[k].offset, "cpu_offs"),
                                       int32_field(band.rows, "rows"), int32_field(band.cols, "columns"), nullptr};
        native::CmdContent content{int32_field(at.npu_offs + npu_size, "npu_offs"), append, op.tail};
        npu_size += native.matrix_copy(source, destination, 0, int32_field(band.col_offset, "column"), content);
        append = 1;
    }
    AddressRecord record{at.cpu_offs, -1, at.npu_offs, op.size, 0, npu_size};
    report_sizes(book, op.cpu_type, op.planned, op.size, 0, npu_size, at.common_offs);
    return record;
}

LastAxisJoin write_last_axis_join(const native::NativeWriter& native, AddressBook& book, const CommandWriter& op,
                                  const std::vector<Region>& inputs, const Dims& out_shape, int64_t type_id,
                                  int64_t float_size) {
    need_tail(op);
    const AddressTriple at = place(book, op.cpu_type, op.planned, op.resident, op.size, op.size);
    // Each input supplies one element along the last axis, so a row holds the product of the other
    // dimensions: an output of [2, 3, 4] takes 4 inputs of 6 elements. The conditional keeps an
    // empty shape from stepping back before its beginning.
    const int64_t row_elements = count_at_least_one(Dims(out_shape.begin(), out_shape.end() - (out_shape.empty() ? 0 : 1)));
    const uint32_t length = static_cast<uint32_t>(int32_field(row_elements, "row length"));
    int64_t npu_size = 0;
    int32_t append = op.append;
    // Captures by reference, so each call sees the current byte sum and append flag; call it again
    // for every command.
    auto cursor = [&]() { return native::CmdContent{int32_field(at.npu_offs + npu_size, "npu_offs"), append, op.tail}; };
    for (size_t i = 0; i < inputs.size(); ++i) {
        const native::CmdVector source{area(inputs[i].cpu_type), int32_field(inputs[i].offset, "cpu_offs"), length,
                                       nullptr};
        // Row i starts i whole rows into the scratch: with 6 elements of 2 bytes, input 2 lands 24
        // bytes after `common_offs`.
        const int64_t row_at = at.common_offs + checked_mul(checked_mul(row_elements, static_cast<int64_t>(i)), float_size);
        const native::CmdVector row{native::CPU_COMMON_ADDR, int32_field(row_at, "scratch offset"), length, nullptr};
        native::CmdContent content = cursor();
        npu_size += native.vector_copy(source, row, content);
        append = 1;
    }
    LastAxisJoin out;
    // For 4 inputs of 6 elements this is [1, 0, 4, 6, common_offs], the shape and place of the
    // scratch matrix just filled.
    out.priv_attr = {1, 0, static_cast<int64_t>(inputs.size()), row_elements, at.common_offs};
    native::CmdContent content = cursor();
    // Must follow the vector copies, since it reads the rows they write.
    npu_size += native.mcu(static_cast<uint32_t>(type_id), content, 0);
    out.record = AddressRecord{at.cpu_offs, at.common_offs, at.npu_offs, op.size, op.size, npu_size};
    report_sizes(book, op.cpu_type, op.planned, op.size, op.size, npu_size, at.common_offs);
    return out;
}

AddressRecord write_chunk_copies(const native::NativeWriter& native, AddressBook& book, const CommandWriter& op,
                                 const Region& data, const std::vector<ChunkCopy>& copies, CopyCommand command,
                                 int64_t float_size, const std::string& unfilled) {
    need_tail(op);
    const AddressTriple at = place(book, op.cpu_type, op.planned, op.resident, 0, op.size);
    int64_t npu_size = 0, copied = 0;
    int32_t append = op.append;
    for (const ChunkCopy& c : copies) {
        // Chunk offsets count elements and the places count bytes, so both ends are scaled by
        // `float_size`; the length stays in elements, as the copy commands take it.
        const int32_t from = int32_field(data.offset + checked_mul(c.source, float_size), "cpu_offs");
        const int32_t to = int32_field(at.cpu_offs + checked_mul(c.target, float_size), "cpu_offs");
        const int32_t length = int32_field(c.length, "copy length");
        native::CmdContent content{int32_field(at.npu_offs + npu_size, "npu_offs"), append, op.tail};
        if (command == CopyCommand::Matrix) {
            const native::CmdMatrix source{area(data.cpu_type), from, 1, length, nullptr};
            const native::CmdMatrix target{area(op.cpu_type), to, 1, length, nullptr};
            npu_size += native.matrix_copy(source, target, 0, 0, content);
        } else {
            const native::CmdVector source{area(data.cpu_type), from, static_cast<uint32_t>(length), nullptr};
            const native::CmdVector target{area(op.cpu_type), to, static_cast<uint32_t>(length), nullptr};
            npu_size += native.vector_copy(source, target, content);
        }
        copied = checked_add(copied, checked_mul(c.length, float_size));
        append = 1;
    }
    // `copied` is a byte total, comparable with `op.size`. The commands are already written here,
    // but a failure still leaves the book without sizes for them.
    if (!unfilled.empty() && copied != op.size) fail(unfilled);
    AddressRecord record{at.cpu_offs, -1, at.npu_offs, op.size, 0, npu_size};
    report_sizes(book, op.cpu_type, op.planned, op.size, 0, npu_size, at.common_offs);
    return record;
}

}  // namespace npu::firstgen
