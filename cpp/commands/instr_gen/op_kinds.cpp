/*
 * Turns typed op requests into command words for activation, pooling, fill, scalar, vector, batch
 * norm and fp32 conversion commands. A builder cuts its tensor into blocks that fit the tiling
 * units, then adds one command per block to the caller's stream and packs it through a field table
 * resolved at compile time. Flat blocks treat the tensor as one run of elements, while channel
 * blocks are described by strides as well. The name lookups beside the builders supply the mode
 * numbers or mode entries that requests carry, so they are called before the builder.
 */
#include "op_kinds.hpp"

#include <utility>
#include <vector>

#include "common/shape_math.hpp"
#include "op_tiler.hpp"
#include "op_words.hpp"
#include "tables_conversion.hpp"
#include "tables_data_move.hpp"
#include "tables_op.hpp"

namespace npu::instr {
namespace {

using op::ACTIVE_PROC;
using op::BATCH_NORM_PROC;
using op::CONVERT_PROC;
using op::POOL_PROC;
using op::TENSOR_SCALAR_PROC;
using op::TENSOR_VECTOR_PROC;






// The words every one-input op command over block `b` opens with: formats, head and the
// block's input and output addresses.
template <const FieldTable& T>
void put_one_input(uint32_t* w, const tiling::Block& b, int64_t cmd_addr, const op::Format& in, int64_t data_addr,
                   const op::Format& out, int64_t out_addr) {
    pack(w, NPU_FIELD(T, "in_format"), in.code);
    pack(w, NPU_FIELD(T, "out_format"), out.code);
    op::put_head<T>(w, b.index, cmd_addr);
    // The block offset counts elements, so each address is formed with the element size of its own
    // side. At offset 100, a 1-byte input moves on by 100 bytes and a 2-byte output by 200.
    pack(w, NPU_FIELD(T, "data_addr"), op::element_address(data_addr, b.offset, in.size));
    pack(w, NPU_FIELD(T, "out_addr"), op::element_address(out_addr, b.offset, out.size));
}

// The conversions (op_words.hpp) stand in the order of F32Conversion.
using op::ConversionKind;
using op::CONVERSION_KINDS;

// One body serves all the conversions: the table T fixes the field positions, and `kind` supplies
// the element sizes and the processing mode. T and `kind` must belong to the same conversion,
// which build_f32_conversion sees to.
template <const FieldTable& T>
void build_conversion(CommandStream& out, const ConversionKind& kind, const ConversionRequest& r) {
    // These blocks use the fp32 channel unit, not the UNIT_CHANNEL of the other flat commands.
    const auto blocks =
        tiling::flat_blocks(r.length, tiling::F32_UNIT_CHANNEL, tiling::UNIT_WIDTH, tiling::UNIT_HEIGHT);
    for (const tiling::Block& b : blocks) {
        uint32_t* w = op::add_op(out);
        op::put_head<T>(w, b.index, r.cmd_addr);
        pack(w, NPU_FIELD(T, "data_addr"), op::element_address(r.data_addr, b.offset, kind.in_size));
        pack(w, NPU_FIELD(T, "out_addr"), op::element_address(r.out_addr, b.offset, kind.out_size));
        pack(w, NPU_FIELD(T, "format_proc_mode"), kind.format_proc_mode);
        pack(w, NPU_FIELD(T, "proc_type"), CONVERT_PROC);
        op::put_dense_block<T>(w, b.height, b.width, b.channel);
        // Some tables need not have scale fields; for those this branch is dropped during
        // compilation, and the scales of the request are not read.
        if constexpr (has_field(T, "in_scale")) {
            const uint32_t in_scale = op::scale_word(r.data_scale);
            const uint32_t out_scale = op::scale_word(r.out_scale);
            pack(w, NPU_FIELD(T, "in_scale"), in_scale);
            pack(w, NPU_FIELD(T, "out_scale"), out_scale);
        }
    }
}


// One operand: its request keys, its field names, and what the request gave.
struct Plane {
    // A shape folded to three dimensions: the last one is the channel, and the product of the
    // others is split into height and width.
    int64_t height, width, channel;
};

// For shape {2, 3, 4, 64} the leading dimensions hold 24 positions, which are split into a height
// and a width within the units, and the channel is 64. The original split of the leading
// dimensions is lost, which is fine for commands that treat every position alike.
Plane plane_of(const std::vector<int64_t>& shape) {
    // The conditional keeps the end iterator valid for an empty shape, which is refused two lines
    // further on, before back() is called.
    const std::vector<int64_t> leading(shape.begin(), shape.end() - (shape.empty() ? 0 : 1));
    const auto hw = tiling::require_height_width(count_at_least_one(leading), tiling::UNIT_WIDTH, tiling::UNIT_HEIGHT);
    if (shape.empty()) fail_index("list index out of range: the shape has no channel dimension");
    return {hw.first, hw.second, shape.back()};
}

// The place in `table` of field `name`, or table.size; usable in constant expressions.
constexpr std::size_t field_index_of(const FieldTable& table, std::string_view name) {
    for (std::size_t i = 0; i < table.size; ++i)
        if (table.fields[i].name == name) return i;
    // This index is one past the last field and marks an absent name. It must be tested before it
    // is used to index the fields.
    return table.size;
}

// Shared builder of the commands that combine up to three inputs channel by channel. The inputs
// keep their order in the request: input i goes to the i-th address, format and scale field of the
// table. The formats and in_scales vectors are filled in the same order, so one index serves them
// all.
template <const FieldTable& T>
void build_channel(CommandStream& out, const ChannelRequest& r, int64_t proc_type, int64_t unit) {
    // The per-input fields, by input, resolved while compiling (a table with two inputs has no third).
    static constexpr std::size_t ADDR[3] = {field_index_of(T, "data0_addr"), field_index_of(T, "data1_addr"),
                                            field_index_of(T, "data2_addr")};
    static constexpr std::size_t FORMAT[3] = {field_index_of(T, "in0_format"), field_index_of(T, "in1_format"),
                                              field_index_of(T, "in2_format")};
    static constexpr std::size_t SCALE[3] = {field_index_of(T, "in0_scale"), field_index_of(T, "in1_scale"),
                                             field_index_of(T, "in2_scale")};
    // This check protects the T.fields lookups below. With three inputs and a table that has no
    // data2_addr, ADDR[2] equals T.size and the request fails, naming input 2.
    if (r.inputs.size() > 3 || (r.inputs.size() == 3 && ADDR[2] == T.size))
        fail("[BUG] " + std::string(T.attr) + " has no place for input " + std::to_string(r.inputs.size() - 1));
    const Plane p = plane_of(r.shape);
    const auto blocks = tiling::channel_blocks(p.height, p.width, p.channel, unit, tiling::UNIT_WIDTH,
                                               tiling::UNIT_HEIGHT);
    // A tensor without blocks adds nothing, and its formats and scales are not looked at.
    if (blocks.empty()) return;
    // Formats and scales are the same for every block, so they are resolved once. Doing it before
    // the first add_op also means that a refused one leaves no half-filled command in the stream.
    std::vector<op::Format> formats;
    for (const Operand& in : r.inputs) formats.push_back(op::require_format(in.format, in.format_field));
    const op::Format out_format = op::require_format(r.output.format, "out_format");
    const uint32_t out_scale = op::scale_word(r.output.scale);
    std::vector<uint32_t> in_scales;
    for (const Operand& in : r.inputs) in_scales.push_back(op::scale_word(in.scale));

    for (const tiling::Block& b : blocks) {
        uint32_t* w = op::add_op(out);
        for (size_t i = 0; i < r.inputs.size(); ++i) pack(w, T.fields[FORMAT[i]], formats[i].code);
        pack(w, NPU_FIELD(T, "out_format"), out_format.code);
        op::put_head<T>(w, b.index, r.cmd_addr);
        // All inputs take the same block offset, each with its own element size, so inputs of
        // different formats stay aligned on the same elements.
        for (size_t i = 0; i < r.inputs.size(); ++i)
            pack(w, T.fields[ADDR[i]], op::element_address(r.inputs[i].addr, b.offset, formats[i].size));
        pack(w, NPU_FIELD(T, "out_addr"), op::element_address(r.output.addr, b.offset, out_format.size));
        if constexpr (has_field(T, "tensor_vector_proc_mode")) {
            // A negative mode means that the request has none, and the field is left as add_op set
            // it up.
            if (r.mode >= 0) pack(w, NPU_FIELD(T, "tensor_vector_proc_mode"), r.mode);
        }
        pack(w, NPU_FIELD(T, "proc_type"), proc_type);
        pack(w, NPU_FIELD(T, "height"), b.height);
        pack(w, NPU_FIELD(T, "width"), b.width);
        // The channel field is the part this block handles, while the strides use the full step
        // between positions. With width 10, channel 100 and cur_channel 36, the command takes 36
        // values at each position, moves 100 elements to the next position and 1000 to the next
        // row.
        pack(w, NPU_FIELD(T, "channel"), b.cur_channel);
        pack(w, NPU_FIELD(T, "in_wc_stride"), checked_mul(b.width, b.channel));
        pack(w, NPU_FIELD(T, "in_c_stride"), b.channel);
        pack(w, NPU_FIELD(T, "out_wc_stride"), checked_mul(b.width, b.channel));
        pack(w, NPU_FIELD(T, "out_c_stride"), b.channel);
        pack(w, NPU_FIELD(T, "out_scale"), out_scale);
        for (size_t i = 0; i < r.inputs.size(); ++i) pack(w, T.fields[SCALE[i]], in_scales[i]);
    }
}

// The tensor and the output move whole; each per-channel vector once.
}  // namespace

// The match is exact and case-sensitive. The result points into the table itself, or is null for
// an unknown name; build_active reads the mode without a null test, so the caller has to check.
const ActiveMode* find_active_mode(const std::string& name) {
    for (const ActiveMode& m : ACTIVE_MODES)
        if (name == m.name) return &m;
    return nullptr;
}

// One table serves modes with one and with two inputs, and the mode entry decides which fields are
// filled. r.mode must not be null unless the request has no blocks.
void build_active(CommandStream& out, const ActiveRequest& r) {
    const auto blocks = tiling::flat_blocks(r.length, tiling::UNIT_CHANNEL, tiling::UNIT_WIDTH, tiling::UNIT_HEIGHT);
    if (blocks.empty()) return;
    const bool two = r.mode->two_inputs;
    const op::Format f0 = op::require_format(r.data0_format, "in0_format");
    // The second format is looked up only for a mode with two inputs, so a one-input request may
    // leave it unset without failing.
    const op::Format f1 = two ? op::require_format(r.data1_format, "in1_format") : op::Format{};
    const op::Format fo = op::require_format(r.out_format, "out_format");
    const uint32_t out_scale = op::scale_word(r.out_scale);
    const uint32_t in0_scale = op::scale_word(r.data0_scale);
    const uint32_t in1_scale = two ? op::scale_word(r.data1_scale) : 0;
    for (const tiling::Block& b : blocks) {
        uint32_t* w = op::add_op(out);
        pack(w, NPU_FIELD(tables::ACTIVE, "in0_format"), f0.code);
        if (two) pack(w, NPU_FIELD(tables::ACTIVE, "in1_format"), f1.code);
        pack(w, NPU_FIELD(tables::ACTIVE, "out_format"), fo.code);
        // The kind of cache clearing follows the number of inputs, so it has to change together
        // with the data1 fields.
        if (two) op::put_head<tables::ACTIVE>(w, b.index, r.cmd_addr, op::Clear::TwoInputs);
        else op::put_head<tables::ACTIVE>(w, b.index, r.cmd_addr, op::Clear::OneInput);
        pack(w, NPU_FIELD(tables::ACTIVE, "data0_addr"), op::element_address(r.data0_addr, b.offset, f0.size));
        if (two) pack(w, NPU_FIELD(tables::ACTIVE, "data1_addr"), op::element_address(r.data1_addr, b.offset, f1.size));
        pack(w, NPU_FIELD(tables::ACTIVE, "out_addr"), op::element_address(r.out_addr, b.offset, fo.size));
        pack(w, NPU_FIELD(tables::ACTIVE, "active_mode"), r.mode->id);
        pack(w, NPU_FIELD(tables::ACTIVE, "proc_type"), ACTIVE_PROC);
        op::put_dense_block<tables::ACTIVE>(w, b.height, b.width, b.channel);
        pack(w, NPU_FIELD(tables::ACTIVE, "relu_max_value"), r.relu_max_value);
        // The three parameters come from the mode entry, not from the request, and are packed only
        // for one input; data1_addr, in1_format and in1_scale are packed only for two.
        // relu_max_value above is packed for both.
        if (!two) {
            pack(w, NPU_FIELD(tables::ACTIVE, "para"), op::half_word(r.mode->para));
            pack(w, NPU_FIELD(tables::ACTIVE, "para2"), op::half_word(r.mode->para2));
            pack(w, NPU_FIELD(tables::ACTIVE, "para3"), op::half_word(r.mode->para3));
        }
        pack(w, NPU_FIELD(tables::ACTIVE, "out_scale"), out_scale);
        pack(w, NPU_FIELD(tables::ACTIVE, "in0_scale"), in0_scale);
        if (two) pack(w, NPU_FIELD(tables::ACTIVE, "in1_scale"), in1_scale);
    }
}

// Pools one window; only the channels are cut into several commands. Height and width must fit one
// command, because a window cut in two would need values from both sides of the cut.
void build_pool(CommandStream& out, const PoolRequest& r, int64_t unit) {
    if (r.height > tiling::UNIT_HEIGHT || r.width > tiling::UNIT_WIDTH)
        fail("[ERROR] height " + std::to_string(r.height) + " or width " + std::to_string(r.width) + " error");
    const auto blocks = tiling::channel_blocks(r.height, r.width, r.channel, unit, tiling::UNIT_WIDTH, tiling::UNIT_HEIGHT);
    if (blocks.empty()) return;
    const op::Format fi = op::require_format(r.data_format, "in_format");
    const op::Format fo = op::require_format(r.out_format, "out_format");
    const uint32_t out_scale = op::scale_word(r.out_scale);
    const uint32_t in_scale = op::scale_word(r.data_scale);
    for (const tiling::Block& b : blocks) {
        uint32_t* w = op::add_op(out);
        put_one_input<tables::POOL>(w, b, r.cmd_addr, fi, r.data_addr, fo, r.out_addr);
        pack(w, NPU_FIELD(tables::POOL, "proc_type"), POOL_PROC);
        pack(w, NPU_FIELD(tables::POOL, "height"), b.height);
        pack(w, NPU_FIELD(tables::POOL, "width"), b.width);
        pack(w, NPU_FIELD(tables::POOL, "channel"), b.cur_channel);
        // The strides come from the request instead of the block, so the window may be part of a
        // larger tensor. With a channel step of 64 and a row of 20 positions, the next row starts
        // 1280 elements on, whatever the width of the window.
        pack(w, NPU_FIELD(tables::POOL, "in_wc_stride"), checked_mul(r.data_channel_bias_width, r.data_width_bias_width));
        pack(w, NPU_FIELD(tables::POOL, "in_c_stride"), r.data_channel_bias_width);
        pack(w, NPU_FIELD(tables::POOL, "out_wc_stride"), checked_mul(r.out_channel_bias_width, r.out_width_bias_width));
        pack(w, NPU_FIELD(tables::POOL, "out_c_stride"), r.out_channel_bias_width);
        pack(w, NPU_FIELD(tables::POOL, "pool_mode"), r.mode);
        pack(w, NPU_FIELD(tables::POOL, "pool_height"), r.pool_height);
        pack(w, NPU_FIELD(tables::POOL, "pool_width"), r.pool_width);
        pack(w, NPU_FIELD(tables::POOL, "para"), r.para);
        pack(w, NPU_FIELD(tables::POOL, "out_scale"), out_scale);
        pack(w, NPU_FIELD(tables::POOL, "in_scale"), in_scale);
    }
}

// Fill runs as a copy whose source is the parameter input. The request's value is not packed here:
// para is 0, and the command only names the address to read from.
void build_fill(CommandStream& out, const FillRequest& r, int64_t para_input_addr) {
    const auto blocks = tiling::flat_blocks(r.length, tiling::UNIT_CHANNEL, tiling::UNIT_WIDTH, tiling::UNIT_HEIGHT);
    if (blocks.empty()) return;
    const op::Format fo = op::require_format(r.out_format, "out_format");
    for (const tiling::Block& b : blocks) {
        uint32_t* w = op::add_op(out);
        pack(w, NPU_FIELD(tables::FILL, "out_format"), fo.code);
        op::put_head<tables::FILL>(w, b.index, r.cmd_addr);
        // The source address is the same for every block; only out_addr moves on with the block
        // offset.
        pack(w, NPU_FIELD(tables::FILL, "data_addr"), para_input_addr);
        pack(w, NPU_FIELD(tables::FILL, "out_addr"), op::element_address(r.out_addr, b.offset, fo.size));
        pack(w, NPU_FIELD(tables::FILL, "proc_type"), op::COPY_PROC);
        op::put_dense_block<tables::FILL>(w, b.height, b.width, b.channel);
        pack(w, NPU_FIELD(tables::FILL, "para"), 0);
        pack(w, NPU_FIELD(tables::FILL, "in_format"), 0);
    }
}

// Several names share a mode: Add, AddV2 and BiasAdd are all 0. A name that is not in the list
// fails, so no default mode is ever packed.
int64_t tensor_scalar_mode(const std::string& calc_type) {
    static const std::pair<const char*, int64_t> modes[] = {
        {"Add", 0}, {"AddV2", 0}, {"BiasAdd", 0}, {"Sub", 1}, {"Mul", 2}, {"Div", 3},
        {"Pow", 4}, {"Exp", 5},   {"Log", 6},     {"Maximum", 7}, {"Minimum", 8},
    };
    for (const auto& [name, mode] : modes)
        if (calc_type == name) return mode;
    fail("");
}

// Covers the operations where the order of the operands matters. Each takes the same number as its
// forward form in tensor_scalar_mode, 1 for subtraction and 3 for division; the reversal comes
// from build_reversed_scalar, which puts the scalar first. Other names fail.
int64_t reversed_scalar_mode(const std::string& calc_type) {
    if (calc_type == "RSub" || calc_type == "Sub") return 1;
    if (calc_type == "RDiv" || calc_type == "Div" || calc_type == "RealDiv") return 3;
    fail("");
}

// Both scalar builders cut through this one function, so a tensor gets the same blocks in either
// operand order.
static std::vector<tiling::Block> scalar_blocks(int64_t length) {
    return tiling::flat_blocks(length, tiling::UNIT_CHANNEL, tiling::UNIT_WIDTH, tiling::UNIT_HEIGHT);
}

// The tensor is the only input read from memory here; the scalar travels in the command itself, in
// para, and is repeated in every block's command.
void build_tensor_scalar(CommandStream& out, const ScalarRequest& r) {
    const auto blocks = scalar_blocks(r.length);
    if (blocks.empty()) return;
    const op::Format fi = op::require_format(r.data_format, "in_format");
    const op::Format fo = op::require_format(r.out_format, "out_format");
    const uint32_t out_scale = op::scale_word(r.out_scale);
    const uint32_t in_scale = op::scale_word(r.data_scale);
    for (const tiling::Block& b : blocks) {
        uint32_t* w = op::add_op(out);
        put_one_input<tables::TENSOR_SCALAR>(w, b, r.cmd_addr, fi, r.data_addr, fo, r.out_addr);
        pack(w, NPU_FIELD(tables::TENSOR_SCALAR, "tensor_proc_mode"), r.mode);
        pack(w, NPU_FIELD(tables::TENSOR_SCALAR, "proc_type"), TENSOR_SCALAR_PROC);
        op::put_dense_block<tables::TENSOR_SCALAR>(w, b.height, b.width, b.channel);
        pack(w, NPU_FIELD(tables::TENSOR_SCALAR, "para"), r.scalar);
        pack(w, NPU_FIELD(tables::TENSOR_SCALAR, "out_scale"), out_scale);
        pack(w, NPU_FIELD(tables::TENSOR_SCALAR, "in_scale"), in_scale);
    }
}

// Computes scalar-op-tensor, such as 5 - x, with the tensor-tensor command: the scalar takes the
// place of input 0 and the tensor that of input 1. This is why the tensor's format and scale go to
// the in1 fields.
void build_reversed_scalar(CommandStream& out, const ScalarRequest& r, int64_t para_input_addr) {
    const auto blocks = scalar_blocks(r.length);
    if (blocks.empty()) return;
    const op::Format fi = op::require_format(r.data_format, "in1_format");
    const op::Format fo = op::require_format(r.out_format, "out_format");
    const uint32_t out_scale = op::scale_word(r.out_scale);
    const uint32_t in1_scale = op::scale_word(r.data_scale);
    for (const tiling::Block& b : blocks) {
        uint32_t* w = op::add_op(out);
        pack(w, NPU_FIELD(tables::TENSOR_TENSOR, "in0_format"), 0);  // the scalar is fp16
        pack(w, NPU_FIELD(tables::TENSOR_TENSOR, "in1_format"), fi.code);
        pack(w, NPU_FIELD(tables::TENSOR_TENSOR, "out_format"), fo.code);
        op::put_head<tables::TENSOR_TENSOR>(w, b.index, r.cmd_addr);
        // No block offset is added, since every block reads the same scalar.
        pack(w, NPU_FIELD(tables::TENSOR_TENSOR, "data0_addr"), para_input_addr);
        pack(w, NPU_FIELD(tables::TENSOR_TENSOR, "data1_addr"), op::element_address(r.data_addr, b.offset, fi.size));
        pack(w, NPU_FIELD(tables::TENSOR_TENSOR, "out_addr"), op::element_address(r.out_addr, b.offset, fo.size));
        pack(w, NPU_FIELD(tables::TENSOR_TENSOR, "tensor_tensor_proc_mode"), r.mode);
        pack(w, NPU_FIELD(tables::TENSOR_TENSOR, "proc_type"), op::TENSOR_TENSOR_PROC);
        op::put_dense_block<tables::TENSOR_TENSOR>(w, b.height, b.width, b.channel);
        pack(w, NPU_FIELD(tables::TENSOR_TENSOR, "para"), r.scalar);
        pack(w, NPU_FIELD(tables::TENSOR_TENSOR, "out_scale"), out_scale);
        pack(w, NPU_FIELD(tables::TENSOR_TENSOR, "in1_scale"), in1_scale);  // input 0 has no scale
    }
}

void build_f32_conversion(CommandStream& out, F32Conversion kind, const ConversionRequest& r) {
    // The enum value is the index, so a new conversion needs its entry at the matching place in
    // CONVERSION_KINDS and a case below.
    const ConversionKind& k = CONVERSION_KINDS[static_cast<int>(kind)];
    // The switch turns the run-time kind into a compile-time table. It has no default, so a kind
    // without a case would append nothing.
    switch (kind) {
        case F32Conversion::Fp32ToInt8: return build_conversion<tables::FP32TOINT8>(out, k, r);
        case F32Conversion::Fp32ToInt16: return build_conversion<tables::FP32TOINT16>(out, k, r);
        case F32Conversion::Int8ToFp32: return build_conversion<tables::INT8TOFP32>(out, k, r);
        case F32Conversion::Int16ToFp32: return build_conversion<tables::INT16TOFP32>(out, k, r);
        case F32Conversion::Fp16ToFp32: return build_conversion<tables::FP16TOFP32>(out, k, r);
    }
}

// Gives the names of input i; the address, format and scale start out empty for the caller to
// fill. The request and the table name some things differently: for input 1 the format is
// data1_format in the request and in1_format in the table, while data1_addr is used for both.
Operand channel_input(int i) {
    static const char* addr[] = {"data0_addr", "data1_addr", "data2_addr"};
    static const char* format[] = {"data0_format", "data1_format", "data2_format"};
    static const char* scale[] = {"data0_scale", "data1_scale", "data2_scale"};
    static const char* format_field[] = {"in0_format", "in1_format", "in2_format"};
    static const char* scale_field[] = {"in0_scale", "in1_scale", "in2_scale"};
    // The range is checked before `i` indexes the name arrays.
    if (i < 0 || i > 2) fail("[BUG] a channel request has at most three inputs");
    return {addr[i], format[i], scale[i], addr[i], format_field[i], scale_field[i], 0, {}, 0.0};
}

// The four modes carry the same numbers as in tensor_scalar_mode, but the further scalar
// operations, such as Pow or Maximum, have no vector form here and fail.
int64_t tensor_vector_mode(const std::string& calc_type) {
    if (calc_type == "Add" || calc_type == "AddV2" || calc_type == "BiasAdd") return 0;
    if (calc_type == "Sub") return 1;
    if (calc_type == "Mul") return 2;
    if (calc_type == "Div") return 3;
    fail("");
}

// r.mode should come from tensor_vector_mode; `unit` limits the channels per command.
void build_tensor_vector(CommandStream& out, const ChannelRequest& r, int64_t unit) {
    build_channel<tables::TENSOR_VECTOR>(out, r, TENSOR_VECTOR_PROC, unit);
}

// Takes the same path as the vector command with its own table and processing type, so a change in
// build_channel affects both.
void build_batch_norm(CommandStream& out, const ChannelRequest& r, int64_t unit) {
    build_channel<tables::BN>(out, r, BATCH_NORM_PROC, unit);
}

}  // namespace npu::instr
