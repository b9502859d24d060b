// The memory each command of a stream reads, decoded from its words through the kinds'
// field tables: for every address field a command reads from, the address and the bytes
// read from there, as the device walks them. Header-only plain C++, so that a pass that
// checks an image's reads (the pack step's) needs nothing but the words.
//
// What each kind reads:
// - fc: `batch` x `w_total_row` data elements, and the weight stream of `w_total_row` x
//   `w_total_col` elements and, with `add_bias`, `w_total_col` more;
// - conv2d, deconv: `batch` x `data_height` x `data_width` x `in_channel` data elements,
//   and the stream of `filter_height` x `filter_width` x `in_channel` x `out_channel`
//   elements and, with `add_bias`, `out_channel` more;
// - ds_conv2d: `batch` x `channel` x `in_height` x `in_width` data elements, and
//   `channel` x `multi_channel` output channels of `filter_height` x `filter_width` taps
//   (and one bias with `add_bias`);
// - transpose: `batch` x `total_row` x `total_col` elements;
// - the op commands (by their processing type): each input a block of `height` x `width`
//   pixels of `channel` elements at its strides (in elements of its own format); the
//   vector of a tensor-with-vector command and a batch norm's scale and shift `channel`
//   elements; PReLU's slopes as a block, the other activations no second input; an input
//   at BASE_FE_ADDR (a fill, the scalar first) is no read;
// - MCU, TIME and the "mc" kind: no read here (an MCU routine reads through its parameter
//   structure, which the MCU section holds).
// Element sizes come from the format codes the words carry (common/data_formats.hpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "command_kinds.hpp"
#include "common/address_spaces.hpp"
#include "common/data_formats.hpp"
#include "common/errors.hpp"
#include "field_table.hpp"
#include "op_kinds.hpp"
#include "op_words.hpp"
#include "tables_conversion.hpp"
#include "tables_data_move.hpp"
#include "tables_mac.hpp"
#include "tables_op.hpp"

namespace npu::instr {

// One read a command makes: the command's place in its stream, its kind (an op command by
// the table of its processing type), the address field and what it reads from there.
struct CommandRead {
    size_t command = 0;
    std::string_view kind, field;
    int64_t addr = 0, bytes = 0;
};

namespace reads {

inline constexpr int64_t MAX_WORDS = 17;  // the longest command

// A command's words in the chained form, whatever form the stream holds it in.
struct Words {
    uint32_t w[MAX_WORDS] = {};
    int64_t get(const Field& f) const { return unpack(w, f); }
};

// The element size of an op command's format code; a code no format has is a fault of the
// words.
inline int64_t op_element(int64_t code, const std::string& owner) {
    for (const DataFormat& f : DATA_FORMATS)
        if (f.code == code) return f.size;
    fail("[BUG] " + owner + "'s commands carry the op format code " + std::to_string(code) + ", which no format has");
}

// The element size of a MAC-array format code (data, weights, output).
inline int64_t mac_element(int64_t code, const std::string& owner) {
    for (const DataFormat& f : DATA_FORMATS)
        if (f.mac_code == code) return f.size;
    fail("[BUG] " + owner + "'s commands carry the MAC format code " + std::to_string(code) + ", which no format has");
}

// The bytes of a block of `height` x `width` pixels of `channel` elements whose rows lie
// `wc` elements apart and pixels `c_stride` apart: from its first element to its last.
inline int64_t block_bytes(int64_t height, int64_t width, int64_t channel, int64_t wc, int64_t c_stride,
                           int64_t element) {
    if (height <= 0 || width <= 0 || channel <= 0) return 0;
    return ((height - 1) * wc + (width - 1) * c_stride + channel) * element;
}

class Reader {
public:
    Reader(std::vector<CommandRead>& out, size_t command, const std::string& owner)
        : out_(out), command_(command), owner_(owner) {}

    void add(std::string_view kind, std::string_view field, int64_t addr, int64_t bytes) {
        if (bytes <= 0 || addr == BASE_FE_ADDR || addr == BASE_IDLE_ADDR) return;
        out_.push_back({command_, kind, field, addr, bytes});
    }
    const std::string& owner() const { return owner_; }

private:
    std::vector<CommandRead>& out_;
    size_t command_;
    const std::string& owner_;
};

// An op input through table T: a block at the command's input strides.
template <const FieldTable& T>
void op_block(Reader& r, const Words& w, std::string_view kind, const Field& addr, const Field& format) {
    const int64_t bytes = block_bytes(w.get(NPU_FIELD(T, "height")), w.get(NPU_FIELD(T, "width")),
                                      w.get(NPU_FIELD(T, "channel")), w.get(NPU_FIELD(T, "in_wc_stride")),
                                      w.get(NPU_FIELD(T, "in_c_stride")), op_element(w.get(format), r.owner()));
    r.add(kind, addr.name, w.get(addr), bytes);
}

// An op input of `channel` elements (a vector read by channel).
template <const FieldTable& T>
void op_vector(Reader& r, const Words& w, std::string_view kind, const Field& addr, const Field& format) {
    r.add(kind, addr.name, w.get(addr), w.get(NPU_FIELD(T, "channel")) * op_element(w.get(format), r.owner()));
}

// One-input op commands whose input is `data_addr` in `in_format`.
template <const FieldTable& T>
void one_input(Reader& r, const Words& w, std::string_view kind) {
    op_block<T>(r, w, kind, NPU_FIELD(T, "data_addr"), NPU_FIELD(T, "in_format"));
}

[[noreturn]] inline void op_command_fault(Reader& r, const char* what, int64_t value) {
    fail("[BUG] " + r.owner() + "'s commands carry " + what + " " + std::to_string(value) + ", which no op command has");
}

inline void op_command(Reader& r, const Words& w) {
    const int64_t proc = w.get(NPU_FIELD(tables::COPY, "proc_type"));
    switch (proc) {
    case op::ACTIVE_PROC: {
        using tables::ACTIVE;
        op_block<ACTIVE>(r, w, "active", NPU_FIELD(ACTIVE, "data0_addr"), NPU_FIELD(ACTIVE, "in0_format"));
        const ActiveMode* mode = active_mode_by_id(w.get(NPU_FIELD(ACTIVE, "active_mode")));
        if (mode && mode->two_inputs)
            op_block<ACTIVE>(r, w, "active", NPU_FIELD(ACTIVE, "data1_addr"), NPU_FIELD(ACTIVE, "in1_format"));
        return;
    }
    case op::POOL_PROC: return one_input<tables::POOL>(r, w, "pool");
    case op::COPY_PROC: return one_input<tables::COPY>(r, w, "copy");
    case op::REDUCE_PROC: return one_input<tables::REDUCE>(r, w, "reduce");
    case op::TENSOR_VECTOR_PROC: {
        using tables::TENSOR_VECTOR;
        op_block<TENSOR_VECTOR>(r, w, "tensor_vector", NPU_FIELD(TENSOR_VECTOR, "data0_addr"),
                                NPU_FIELD(TENSOR_VECTOR, "in0_format"));
        op_vector<TENSOR_VECTOR>(r, w, "tensor_vector", NPU_FIELD(TENSOR_VECTOR, "data1_addr"),
                                 NPU_FIELD(TENSOR_VECTOR, "in1_format"));
        return;
    }
    case op::TENSOR_TENSOR_PROC: {
        using tables::TENSOR_TENSOR;
        op_block<TENSOR_TENSOR>(r, w, "tensor_tensor", NPU_FIELD(TENSOR_TENSOR, "data0_addr"),
                                NPU_FIELD(TENSOR_TENSOR, "in0_format"));
        op_block<TENSOR_TENSOR>(r, w, "tensor_tensor", NPU_FIELD(TENSOR_TENSOR, "data1_addr"),
                                NPU_FIELD(TENSOR_TENSOR, "in1_format"));
        return;
    }
    case op::TENSOR_SCALAR_PROC: return one_input<tables::TENSOR_SCALAR>(r, w, "tensor_scalar");
    case op::CONVERT_PROC: {
        // The source's element size is the conversion's, by the code the words carry.
        using tables::FP32TOINT16;
        const op::ConversionKind* k = op::conversion_by_mode(w.get(NPU_FIELD(FP32TOINT16, "format_proc_mode")));
        if (!k) return op_command_fault(r, "a conversion code", w.get(NPU_FIELD(FP32TOINT16, "format_proc_mode")));
        const int64_t bytes = block_bytes(w.get(NPU_FIELD(FP32TOINT16, "height")), w.get(NPU_FIELD(FP32TOINT16, "width")),
                                          w.get(NPU_FIELD(FP32TOINT16, "channel")),
                                          w.get(NPU_FIELD(FP32TOINT16, "in_wc_stride")),
                                          w.get(NPU_FIELD(FP32TOINT16, "in_c_stride")), k->in_size);
        r.add("conversion", "data_addr", w.get(NPU_FIELD(FP32TOINT16, "data_addr")), bytes);
        return;
    }
    case op::BATCH_NORM_PROC: {
        using tables::BN;
        op_block<BN>(r, w, "bn", NPU_FIELD(BN, "data0_addr"), NPU_FIELD(BN, "in0_format"));
        op_vector<BN>(r, w, "bn", NPU_FIELD(BN, "data1_addr"), NPU_FIELD(BN, "in1_format"));
        op_vector<BN>(r, w, "bn", NPU_FIELD(BN, "data2_addr"), NPU_FIELD(BN, "in2_format"));
        return;
    }
    default: return op_command_fault(r, "the op processing type", proc);
    }
}

// The weight stream of a MAC-array command: `positions` x `rows` x `cols` elements and,
// with a bias, `cols` more.
template <const FieldTable& T>
void mac_stream(Reader& r, const Words& w, std::string_view kind, int64_t positions, int64_t rows, int64_t cols,
                int64_t bias_count) {
    const int64_t element = mac_element(w.get(NPU_FIELD(T, "weight_format")), r.owner());
    const int64_t count = positions * rows * cols + (w.get(NPU_FIELD(T, "add_bias")) ? bias_count : 0);
    r.add(kind, "weight_addr", w.get(NPU_FIELD(T, "weight_addr")), count * element);
}

template <const FieldTable& T>
void mac_data(Reader& r, const Words& w, std::string_view kind, int64_t count) {
    r.add(kind, "data_addr", w.get(NPU_FIELD(T, "data_addr")),
          count * mac_element(w.get(NPU_FIELD(T, "data_format")), r.owner()));
}

inline void fc_command(Reader& r, const Words& w) {
    using tables::MATMUL;
    const int64_t k = w.get(NPU_FIELD(MATMUL, "w_total_row")), n = w.get(NPU_FIELD(MATMUL, "w_total_col"));
    mac_data<MATMUL>(r, w, "fc", w.get(NPU_FIELD(MATMUL, "batch")) * k);
    mac_stream<MATMUL>(r, w, "fc", 1, k, n, n);
}

template <const FieldTable& T>
void conv_command(Reader& r, const Words& w, std::string_view kind) {
    const int64_t k = w.get(NPU_FIELD(T, "in_channel")), n = w.get(NPU_FIELD(T, "out_channel"));
    mac_data<T>(r, w, kind,
                w.get(NPU_FIELD(T, "batch")) * w.get(NPU_FIELD(T, "data_height")) * w.get(NPU_FIELD(T, "data_width")) * k);
    mac_stream<T>(r, w, kind, w.get(NPU_FIELD(T, "filter_height")) * w.get(NPU_FIELD(T, "filter_width")), k, n, n);
}

inline void ds_conv_command(Reader& r, const Words& w) {
    using tables::DS_CONV2D;
    const int64_t c = w.get(NPU_FIELD(DS_CONV2D, "channel"));
    const int64_t mult = std::max<int64_t>(1, w.get(NPU_FIELD(DS_CONV2D, "multi_channel")));
    mac_data<DS_CONV2D>(r, w, "ds_conv2d",
                        w.get(NPU_FIELD(DS_CONV2D, "batch")) * c * w.get(NPU_FIELD(DS_CONV2D, "in_height")) *
                            w.get(NPU_FIELD(DS_CONV2D, "in_width")));
    const int64_t taps = w.get(NPU_FIELD(DS_CONV2D, "filter_height")) * w.get(NPU_FIELD(DS_CONV2D, "filter_width"));
    mac_stream<DS_CONV2D>(r, w, "ds_conv2d", 1, c * mult, taps, c * mult);
}

inline void transpose_command(Reader& r, const Words& w) {
    using tables::TRANSPOSE;
    const int64_t count = w.get(NPU_FIELD(TRANSPOSE, "batch")) * w.get(NPU_FIELD(TRANSPOSE, "total_row")) *
                          w.get(NPU_FIELD(TRANSPOSE, "total_col"));
    r.add("transpose", "data_addr", w.get(NPU_FIELD(TRANSPOSE, "data_addr")),
          count * mac_element(w.get(NPU_FIELD(TRANSPOSE, "data_format")), r.owner()));
}

// The reads of one command, its words in the chained form.
inline void command(Reader& r, const CommandKind& kind, const Words& w) {
    const std::string_view name = kind.name;
    if (kind.type_id == OP_TYPE_ID) op_command(r, w);
    else if (name == "fc") fc_command(r, w);
    else if (name == "conv2d") conv_command<tables::CONV2D>(r, w, "conv2d");
    else if (name == "deconv") conv_command<tables::DECONV>(r, w, "deconv");
    else if (name == "ds_conv2d") ds_conv_command(r, w);
    else if (name == "transpose") transpose_command(r, w);
    // MCU, TIME and mc: nothing read here
}

}  // namespace reads

// Bit 17 of word 0 marks a command of the packed form: it has no word 1.
inline constexpr uint32_t PACKED_FORM_BIT = 1u << 17;

// Every read of every command of `words` (a stream as an image holds it: each command in
// the chained or the packed form), in order. `owner` names the stream's operator in the
// "[BUG] " line of words that name no command kind or end inside a command.
inline std::vector<CommandRead> command_reads(const uint32_t* words, size_t count, const std::string& owner) {
    std::vector<CommandRead> out;
    size_t index = 0;
    for (size_t pos = 0; pos < count; ++index) {
        const uint32_t head = words[pos];
        const CommandKind* kind = kind_by_id(head & 0xFFu);
        if (!kind)
            fail("[BUG] " + owner + "'s command " + std::to_string(index) + " has the type id " +
                 std::to_string(head & 0xFFu) + ", which no command kind has");
        const bool packed = (head & PACKED_FORM_BIT) != 0;
        const size_t n = static_cast<size_t>(kind->ins_num) - (packed ? 1 : 0);
        if (pos + n > count || kind->ins_num > reads::MAX_WORDS)
            fail("[BUG] " + owner + "'s command words end inside its " + std::string(kind->name) + " command " +
                 std::to_string(index));
        reads::Words w;
        w.w[0] = head;
        for (size_t i = 1; i < n; ++i) w.w[packed ? i + 1 : i] = words[pos + i];
        reads::Reader r(out, index, owner);
        reads::command(r, *kind, w);
        pos += n;
    }
    return out;
}

}  // namespace npu::instr
