// Stands in for the external native command library (both variants).
//
// One image at a time (Init ... Flush, Exit): every command function writes one
// self-describing command at the content's offset (image_format.hpp) and returns its
// size in bytes; a refused call answers a negative status and writes nothing.
#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>

#include "common/data_formats.hpp"
#include "common/fp16.hpp"

// Checks the operands of the TESSEL_ entry points and writes accepted calls as command words into
// the one image held in image_slot(). A typical command function runs inside guarded: it takes
// current_image(), validates the records through the operand helpers, gathers a CommandWords and
// hands it to image.place, whose result it returns. A failed require leaves the whole call with
// its status, so checks stand before place. The order in which words are appended is the command's
// layout, so a change here must be matched in the decoder. Init has to come before the calls that
// use an image, while the two conversions, GetDownSampleCmdNum and Patch work without one.
#define NPU_NATIVE_API __attribute__((visibility("default")))
#include "firstgen/native_cmdlib/native_api.hpp"
#include "image.hpp"

using namespace npu::native;
using namespace npu::native_image;

namespace {

// Returns its status instead of using require, as the conversions run outside guarded. Null
// pointers are accepted when n is 0, and a negative n is stopped here, before the callers cast it
// to size_t, where it would become a huge count.
int32_t check_conversion(const void* src, const void* dst, int32_t n, int32_t exp_bits) {
    if (n < 0 || (n > 0 && (src == nullptr || dst == nullptr))) return STATUS_BAD_ARGUMENT;
    if (exp_bits != npu::EXP_BITS) return STATUS_BAD_EXPONENT_WIDTH;
    return STATUS_OK;
}

// An element count, refused when it is negative or larger than any area holds.
int64_t count_of(std::initializer_list<int64_t> extents) {
    // The product starts at 1, so {3, 4} gives 12 and an empty list gives 1. A zero extent makes
    // the product 0, and later extents are then only tested for their sign.
    int64_t n = 1;
    for (int64_t e : extents) {
        require(e >= 0, STATUS_BAD_ARGUMENT);
        n *= e;
        // Testing after each factor keeps n at or below NPU_AREA_CAP before the next
        // multiplication, so a further 32-bit extent cannot overflow the 64-bit product. A single
        // test after the loop would not give that.
        require(n <= NPU_AREA_CAP, STATUS_EXTENTS);
    }
    return n;
}

// NPU_ADDR is not in this list: it marks a constant that travels with the call, and a record
// carrying it is refused wherever a run-time operand is expected.
bool memory_type(uint32_t addr_type) {
    return addr_type == MCU_ADDR || addr_type == CPU_COMMON_ADDR || addr_type == CPU_IN_ADDR ||
           addr_type == CPU_OUT_ADDR || addr_type == CPU_SEC_AXI_ADDR;
}

// An operand computed at run time: in memory, at a byte offset.
template <class Record>
const Record& in_memory(const Record* record) {
    const Record& r = deref(record);
    // The offset test also turns away -1, the value that marks a travelling constant, so one
    // record cannot pass both this check and the one in travelling.
    require(memory_type(r.addr_type) && r.offset >= 0, STATUS_BAD_ARGUMENT);
    return r;
}

// A constant that travels with the call: NPU_ADDR, offset -1 and its values.
template <class Record>
const Record& travelling(const Record* record) {
    const Record& r = deref(record);
    require(r.addr_type == NPU_ADDR && r.offset == -1 && r.data != nullptr, STATUS_BAD_ARGUMENT);
    return r;
}

// Looks only at the address type and answers false for null, which leaves the null case to the
// deref in in_memory. The offset and the data pointer are checked afterwards by travelling.
template <class Record>
bool is_inline(const Record* record) {
    return record != nullptr && record->addr_type == NPU_ADDR;
}

// With may_travel set, the record itself decides whether it is a constant or an operand in memory;
// without it, only memory is accepted. count_of is called for its checks alone, refusing negative
// extents and matrices of more elements than the area cap.
const CmdMatrix& matrix_operand(const CmdMatrix* m, bool may_travel) {
    const CmdMatrix& r = may_travel && is_inline(m) ? travelling(m) : in_memory(m);
    count_of({r.row, r.col});
    return r;
}

// Unlike matrix_operand, the caller fixes where the operand lives: convolution weights must travel
// with the call, inputs and outputs must be in memory. The other form is refused, not adapted to.
const CmdArray4D& array_operand(const CmdArray4D* a, bool travels) {
    const CmdArray4D& r = travels ? travelling(a) : in_memory(a);
    count_of({r.dims[0], r.dims[1], r.dims[2], r.dims[3]});
    return r;
}

// Checks four values in batch, channel, height, width order and returns the caller's own pointer,
// so the array must outlive the use. Pool passes its window through here as well, so a window
// cannot span batches or channels either. Values below 1 are a bad argument, which also keeps
// windows from dividing by zero.
const int32_t* four(const int32_t* values) {
    require(values != nullptr, STATUS_BAD_ARGUMENT);
    for (int i = 0; i < 4; ++i) require(values[i] >= 1, STATUS_BAD_ARGUMENT);
    require(values[0] == 1 && values[1] == 1, STATUS_EXTENTS);  // batch and channels are never strided
    return values;
}

// Output extent of a window sliding by `stride` over `extent`.
int64_t windows(int64_t extent, int64_t window, int64_t stride) {
    // There is no padding, so a window larger than the extent has no position and is refused.
    // Otherwise the division drops a remainder at the far edge: extent 8, window 3 and stride 2
    // give (8 - 3) / 2 + 1 = 3, and the last element is not covered.
    require(window <= extent, STATUS_EXTENTS);
    return (extent - window) / stride + 1;
}

// Shared body of MatMul and MatMulAdd. The addend is looked at only for KIND_MATMUL_ADD, so MatMul
// can pass null for it. The flags pointer is optional; when given it must hold one byte for each
// input row.
int32_t matmul(Kind kind, const CmdMatrix* input, const CmdMatrix* weight, const CmdMatrix* addend,
               const CmdMatrix* output, CmdContent* content, const uint8_t* flags, int32_t compress) {
    return guarded([&] {
        Image& image = current_image();
        const CmdMatrix& in = matrix_operand(input, false);
        const CmdMatrix& w = matrix_operand(weight, true);
        const CmdMatrix& out = matrix_operand(output, false);
        require(compress == 0 || compress == 1, STATUS_BAD_ARGUMENT);
        // The usual product shape: an input of 4 x 8 with a weight of 8 x 16 needs 16 output
        // columns. The output's row count is compared later, as the flags can lower it.
        require(w.row == in.col && out.col == w.col, STATUS_EXTENTS);
        int64_t rows = in.row;
        // With flags, only rows marked BATCH_FLAGS_NORMAL or BATCH_FLAGS_NORMAL_ZERO produce an
        // output row; other accepted values drop the row. Four input rows of which one is dropped
        // need out.row == 3. Values above BATCH_FLAGS_NORMAL_ZERO are refused.
        if (flags) {
            rows = 0;
            for (int32_t r = 0; r < in.row; ++r) {
                require(flags[r] <= BATCH_FLAGS_NORMAL_ZERO, STATUS_BAD_ARGUMENT);
                rows += flags[r] == BATCH_FLAGS_NORMAL || flags[r] == BATCH_FLAGS_NORMAL_ZERO;
            }
        }
        require(out.row == rows, STATUS_EXTENTS);
        CommandWords words;
        words.matrix(in);
        words.matrix(w);
        // The addend must match the output, not the input, so with dropped rows it has the reduced
        // row count too. No broadcasting of a single row is accepted.
        if (kind == KIND_MATMUL_ADD) {
            const CmdMatrix& add = matrix_operand(addend, false);
            require(add.row == out.row && add.col == out.col, STATUS_EXTENTS);
            words.matrix(add);
        }
        words.matrix(out);
        // This word says whether flag bytes end the command. It has to come before them, since a
        // reader cannot tell otherwise whether the tail holds flags.
        words.word(flags ? 1u : 0u);
        words.int_word(compress);
        // The variable-length parts come last: first the weight's values if it travels, then one
        // flag byte per input row. Their lengths are not written separately, as they follow from
        // the extents in the matrix records above.
        if (is_inline(weight)) words.elements(w.data, count_of({w.row, w.col}));
        if (flags) words.bytes(flags, in.row);
        return image.place(kind, content, words);
    });
}

// Shared body of Add, Sub and Mul, which differ only in the kind. All three lengths must be equal;
// a one-element operand is not stretched to the other's length.
int32_t binary_vectors(Kind kind, const CmdVector* a, const CmdVector* b, const CmdVector* output,
                       CmdContent* content) {
    return guarded([&] {
        Image& image = current_image();
        const CmdVector &x = in_memory(a), &y = in_memory(b), &out = in_memory(output);
        require(x.length == y.length && y.length == out.length, STATUS_EXTENTS);
        CommandWords words;
        words.vector(x);
        words.vector(y);
        words.vector(out);
        return image.place(kind, content, words);
    });
}

// source -> destination of the same length, or of one element (`to_one`).
int32_t unary_vector(Kind kind, const CmdVector* source, const CmdVector* destination, CmdContent* content,
                     bool to_one = false) {
    return guarded([&] {
        Image& image = current_image();
        const CmdVector &src = in_memory(source), &dst = in_memory(destination);
        // OneMax and OneMin set to_one: they need a destination of exactly one element and at
        // least one source element, since an empty source has no maximum or minimum. Square and
        // VectorCopy require equal lengths.
        if (to_one)
            require(dst.length == 1 && src.length >= 1, STATUS_EXTENTS);
        else
            require(src.length == dst.length, STATUS_EXTENTS);
        CommandWords words;
        words.vector(src);
        words.vector(dst);
        return image.place(kind, content, words);
    });
}

// source -> destination of the same length, the scalar's word between them: a 32-bit float
// written as its bits, or one data element.
template <class Scalar>
int32_t scalar_vector(Kind kind, const CmdVector* source, Scalar scalar, const CmdVector* destination,
                      CmdContent* content) {
    // Without this, another scalar type such as int or double would fall into the else branch
    // below and be converted silently to a word, giving wrong bits in the command.
    static_assert(std::is_same_v<Scalar, float> || std::is_same_v<Scalar, Element>);
    return guarded([&] {
        Image& image = current_image();
        const CmdVector &src = in_memory(source), &dst = in_memory(destination);
        require(src.length == dst.length, STATUS_EXTENTS);
        CommandWords words;
        words.vector(src);
        // The type of the scalar argument picks the branch at compile time. The float entry points
        // write a 32-bit float, while OneMultiplier passes an Element and gets that element in the
        // word. The kind is what tells a reader which of the two it has.
        if constexpr (std::is_same_v<Scalar, float>)
            words.float_word(scalar);
        else
            words.word(scalar);
        words.vector(dst);
        return image.place(kind, content, words);
    });
}

// Shared body of the four convolution entry points; the kind alone decides whether channels are
// multiplied and whether an addend is read. Weights must come with the call, and their values are
// written after the fixed records.
int32_t convolution(Kind kind, const CmdArray4D* input, const CmdArray4D* weights, const int32_t* strides,
                    const CmdArray4D* addend, const CmdArray4D* output, CmdContent* content) {
    return guarded([&] {
        Image& image = current_image();
        const bool depthwise = kind == KIND_DEPTHWISE_CONV2D || kind == KIND_DEPTHWISE_CONV2D_ADD;
        const bool adds = kind == KIND_CONV2D_ADD || kind == KIND_DEPTHWISE_CONV2D_ADD;
        const CmdArray4D& in = array_operand(input, false);
        const CmdArray4D& w = array_operand(weights, true);
        const CmdArray4D& out = array_operand(output, false);
        const int32_t* s = four(strides);
        const int64_t n = in.dims[0], c = in.dims[1], h = in.dims[2], wd = in.dims[3];
        const int64_t kh = w.dims[2], kw = w.dims[3];
        // The second weight extent must equal the input channels for depthwise kinds as well. The
        // kernel must be at least 1 x 1, which windows relies on, as it only tests the upper
        // bound.
        require(w.dims[0] >= 1 && kh >= 1 && kw >= 1 && w.dims[1] == c, STATUS_EXTENTS);
        // In a depthwise convolution the first weight extent multiplies the channels: 8 input
        // channels and w.dims[0] == 2 need 16 output channels. Otherwise that extent is the output
        // channel count itself.
        const int64_t channels = depthwise ? c * w.dims[0] : w.dims[0];
        require(out.dims[0] == n && out.dims[1] == channels && out.dims[2] == windows(h, kh, s[2]) &&
                    out.dims[3] == windows(wd, kw, s[3]),
                STATUS_EXTENTS);
        CommandWords words;
        words.array4d(in);
        words.array4d(w);
        words.ints(s, 4);
        int64_t addend_count = 0;
        const CmdArray4D* add = nullptr;
        if (adds) {
            // Goes to travelling directly instead of array_operand, because the element count
            // needs its own rule for zero extents. Negative extents are still refused, by the
            // count_of calls in the loop.
            add = &travelling(addend);
            // (n, 1, 1, 0) carries n values: an extent 0 counts as 1.
            addend_count = 1;
            for (int32_t d : add->dims) addend_count = count_of({addend_count, d == 0 ? 1 : d});
            // Two sizes are accepted: one value per output channel, or one per output element.
            // With 16 channels, dims of (16, 1, 1, 0) count 16 * 1 * 1 * 1 = 16 and pass as the
            // first form.
            require(addend_count == channels || addend_count == count_of({n, channels, out.dims[2], out.dims[3]}),
                    STATUS_EXTENTS);
            words.array4d(*add);
        }
        words.array4d(out);
        // Values follow all records: weights first, then the addend. The addend's length is the
        // count worked out above with zero extents as 1; the plain product of its dims would give
        // 0 for the (n, 1, 1, 0) form.
        words.elements(w.data, count_of({w.dims[0], w.dims[1], kh, kw}));
        if (add) words.elements(add->data, addend_count);
        return image.place(kind, content, words);
    });
}

// Shared body of Sum, Mean, Max and Min. The output shape alone says what is reduced: each output
// extent must divide the input's, and the quotient is the number of elements folded into one along
// that axis.
int32_t reduction(Kind kind, const CmdMatrix* input, const CmdMatrix* output, CmdContent* content) {
    return guarded([&] {
        Image& image = current_image();
        const CmdMatrix &in = matrix_operand(input, false), &out = matrix_operand(output, false);
        // The outputs are proved to be at least 1 here, before the remainders and the quotient
        // below divide by them. Merging the two checks in another order would risk a division by
        // zero.
        require(out.row >= 1 && out.col >= 1 && in.row >= out.row && in.col >= out.col, STATUS_EXTENTS);
        // Only the column factor is capped. 248 columns into 2 is a factor of 124 and passes; 250
        // into 2 is 125 and is refused, so a larger reduction has to be sent as several commands.
        require(in.row % out.row == 0 && in.col % out.col == 0 && in.col / out.col <= MAX_COLUMN_FACTOR,
                STATUS_EXTENTS);
        CommandWords words;
        words.matrix(in);
        words.matrix(out);
        return image.place(kind, content, words);
    });
}

// Rank 0 is accepted and may have a null shape. The rank is tested before the loop reads the
// shape, and a zero extent is allowed, while a negative one is refused.
const CmdTensor& tensor_operand(const CmdTensor* t) {
    const CmdTensor& r = in_memory(t);
    require(r.dim >= 0 && r.dim <= MAX_RANK && (r.dim == 0 || r.shape != nullptr), STATUS_BAD_ARGUMENT);
    for (int32_t i = 0; i < r.dim; ++i) require(r.shape[i] >= 0, STATUS_BAD_ARGUMENT);
    return r;
}

// Elements of range(begin, end, step).
int64_t range_count(int64_t begin, int64_t end, int64_t step) {
    // Rounds up, so a last partial step counts: 0 to 10 by 3 gives (10 + 2) / 3 = 4, for 0, 3, 6
    // and 9. A range whose end lies on the wrong side of its begin is empty.
    if (step > 0) return end > begin ? (end - begin + step - 1) / step : 0;
    // The mirror case for a negative step: 9 to -1 by -3 gives (9 + 1 + 3 - 1) / 3 = 4, for 9, 6,
    // 3 and 0. A step of 0 would divide by zero here, so the caller must refuse it first.
    return begin > end ? (begin - end - step - 1) / -step : 0;
}

}  // namespace

// Needs no image, so it can be called before Init. The destination is left untouched unless the
// check passes.
NPU_NATIVE_API int32_t TESSEL_PARA_32_TO_16(const uint32_t* src, uint16_t* dst, int32_t n, int32_t exp_bits) {
    const int32_t status = check_conversion(src, dst, n, exp_bits);
    if (status == STATUS_OK) npu::fp16::encode(src, dst, static_cast<size_t>(n));
    return status;
}

NPU_NATIVE_API int32_t TESSEL_PARA_16_TO_32(const uint16_t* src, uint32_t* dst, int32_t n, int32_t exp_bits) {
    const int32_t status = check_conversion(src, dst, n, exp_bits);
    if (status == STATUS_OK) npu::fp16::decode(src, dst, static_cast<size_t>(n));
    return status;
}

NPU_NATIVE_API int32_t TESSEL_CMD_Init(const char* cmd_path, const char* ops_path, const char* data_path,
                                       const CmdConfig* config) {
    return guarded([&] {
        require(cmd_path && ops_path && data_path && config, STATUS_BAD_ARGUMENT);
        // emplace replaces whatever image the slot already holds, so a second Init starts over
        // instead of being refused. The null checks come first and leave an earlier image in place
        // when they fail.
        image_slot().emplace(cmd_path, ops_path, data_path, *config);
        return STATUS_OK;
    });
}

NPU_NATIVE_API int32_t TESSEL_CMD_Flush(CmdFlushInfo* info) {
    return guarded([&] {
        CmdFlushInfo& out = deref(info);
        const Image& image = current_image();
        // The image stays in the slot after a flush, and only Exit empties it. The caller's info
        // is filled in on success alone, so it must not be read after a negative status.
        const int32_t status = image.flush();
        if (status == STATUS_OK) out.tmp_content_size = image.npu_size();
        return status;
    });
}

NPU_NATIVE_API int32_t TESSEL_CMD_Exit() {
    return guarded([&] {
        // Called only for its check: without an image, Exit is refused like the other calls,
        // whereas reset on an empty slot would pass unnoticed.
        current_image();
        image_slot().reset();
        return STATUS_OK;
    });
}

NPU_NATIVE_API int32_t TESSEL_CMD_WriteOP(const CmdCommonOp* op) {
    return guarded([&] {
        current_image().write_record(deref(op));
        return STATUS_OK;
    });
}

NPU_NATIVE_API int32_t TESSEL_CMD_GetVacancyInfo(VacancyInfo* info) {
    return guarded([&] {
        VacancyInfo& out = deref(info);
        const auto last = current_image().last_record();
        // Refused when the image has no last record to describe; the caller's info is then left as
        // it was.
        require(last.has_value(), STATUS_BAD_ARGUMENT);
        out = *last;
        return STATUS_OK;
    });
}

NPU_NATIVE_API int32_t TESSEL_CMD_FillVacancyData(const VacancyData* data) {
    return guarded([&] {
        current_image().fill(deref(data));
        return STATUS_OK;
    });
}

NPU_NATIVE_API int32_t TESSEL_CMD_UpdateNextCmdOffset(const int32_t* tail_cmd_offset, const int32_t* next_offset) {
    return guarded([&] {
        current_image().set_next(deref(tail_cmd_offset), deref(next_offset));
        return STATUS_OK;
    });
}

NPU_NATIVE_API int32_t TESSEL_CMD_Const(const CmdVector* constant) {
    return guarded([&] {
        current_image().add_constant(deref(constant));
        return STATUS_OK;
    });
}

NPU_NATIVE_API int32_t TESSEL_CMD_MatMul(const CmdMatrix* input, const CmdMatrix* weight, const CmdMatrix* output,
                                         CmdContent* content, const uint8_t* batch_flags, int32_t compress) {
    return matmul(KIND_MATMUL, input, weight, nullptr, output, content, batch_flags, compress);
}

NPU_NATIVE_API int32_t TESSEL_CMD_MatMulAdd(const CmdMatrix* input, const CmdMatrix* weight, const CmdMatrix* addend,
                                            const CmdMatrix* output, CmdContent* content, const uint8_t* batch_flags,
                                            int32_t compress) {
    return matmul(KIND_MATMUL_ADD, input, weight, addend, output, content, batch_flags, compress);
}

NPU_NATIVE_API int32_t TESSEL_CMD_Add(const CmdVector* a, const CmdVector* b, const CmdVector* out, CmdContent* c) {
    return binary_vectors(KIND_ADD, a, b, out, c);
}

NPU_NATIVE_API int32_t TESSEL_CMD_Sub(const CmdVector* a, const CmdVector* b, const CmdVector* out, CmdContent* c) {
    return binary_vectors(KIND_SUB, a, b, out, c);
}

NPU_NATIVE_API int32_t TESSEL_CMD_Mul(const CmdVector* a, const CmdVector* b, const CmdVector* out, CmdContent* c) {
    return binary_vectors(KIND_MUL, a, b, out, c);
}

// Answers 1 or 0 for a valid question and a negative status for a refused one, so the result must
// be compared with 1 and not merely tested for being nonzero. A caller can use it to learn whether
// a fit may be sent with zero arrays.
NPU_NATIVE_API int32_t TESSEL_CMD_HasMaclaurinPara(const MaclaurinParaHead* head) {
    return guarded([&] {
        const MaclaurinParaHead& h = deref(head);
        return current_image().holds(h.type_id, h.index) ? 1 : 0;
    });
}

NPU_NATIVE_API int32_t TESSEL_CMD_Maclaurin(const CmdVector* input, const MaclaurinPara* para, const CmdVector* output,
                                            int32_t use_limit, CmdContent* content) {
    return guarded([&] {
        Image& image = current_image();
        const CmdVector &in = in_memory(input), &out = in_memory(output);
        const MaclaurinPara& p = deref(para);
        require(use_limit == 0 || use_limit == 1, STATUS_BAD_ARGUMENT);
        require(in.length == out.length, STATUS_EXTENTS);
        // Yields the set to write, or refuses when the arrays are zero and no such set is held.
        // The command gets span and p_value from this set and not from the caller's arrays, so it
        // stays complete in itself.
        const FitSet set = image.fit_for(p);
        CommandWords words;
        words.vector(in);
        words.int_word(p.type_id);
        words.float_word(p.index);
        words.int_word(set.rank);
        for (Element e : set.span) words.word(e);
        for (float f : set.p_value) words.float_word(f);
        words.vector(out);
        words.int_word(use_limit);
        const int32_t size = image.place(KIND_MACLAURIN, content, words);
        // The set is recorded only once place has returned. Holding it earlier could let a refused
        // command leave a set behind, and a later call with zero arrays would then rely on a fit
        // that was not written.
        image.hold(p, set);
        return size;
    });
}

NPU_NATIVE_API int32_t TESSEL_CMD_Conv2D(const CmdArray4D* input, const CmdArray4D* weights, const int32_t* strides,
                                         const CmdArray4D* output, CmdContent* content) {
    return convolution(KIND_CONV2D, input, weights, strides, nullptr, output, content);
}

NPU_NATIVE_API int32_t TESSEL_CMD_Conv2D_Add(const CmdArray4D* input, const CmdArray4D* weights,
                                             const int32_t* strides, const CmdArray4D* addend,
                                             const CmdArray4D* output, CmdContent* content) {
    return convolution(KIND_CONV2D_ADD, input, weights, strides, addend, output, content);
}

NPU_NATIVE_API int32_t TESSEL_CMD_DepthWise_Conv2D(const CmdArray4D* input, const CmdArray4D* weights,
                                                   const int32_t* strides, const CmdArray4D* output,
                                                   CmdContent* content) {
    return convolution(KIND_DEPTHWISE_CONV2D, input, weights, strides, nullptr, output, content);
}

NPU_NATIVE_API int32_t TESSEL_CMD_DepthWise_Conv2D_Add(const CmdArray4D* input, const CmdArray4D* weights,
                                                       const int32_t* strides, const CmdArray4D* addend,
                                                       const CmdArray4D* output, CmdContent* content) {
    return convolution(KIND_DEPTHWISE_CONV2D_ADD, input, weights, strides, addend, output, content);
}

// Padding is not applied, and the window and strides must be 1 for batch and channels. The output
// record gives the pooled extents, while the placement says where that result lies inside a larger
// area.
NPU_NATIVE_API int32_t TESSEL_CMD_Pool(const CmdArray4D* input, const int32_t* window, const int32_t* strides,
                                       const CmdArray4D* output, uint32_t mode, const CmdBiasInfo* placement,
                                       CmdContent* content) {
    return guarded([&] {
        Image& image = current_image();
        const CmdArray4D &in = array_operand(input, false), &out = array_operand(output, false);
        const int32_t *k = four(window), *s = four(strides);
        const CmdBiasInfo& at = deref(placement);
        require(mode <= POOL_AVG, STATUS_BAD_ARGUMENT);
        const int64_t oh = windows(in.dims[2], k[2], s[2]), ow = windows(in.dims[3], k[3], s[3]);
        require(out.dims[0] == in.dims[0] && out.dims[1] == in.dims[1] && out.dims[2] == oh && out.dims[3] == ow,
                STATUS_EXTENTS);
        // bias_row and bias_col bound the area that the output, shifted by its offset, must fit
        // into. With height 8, window 2 and stride 2, oh is 4, so an offset_row of 3 needs a
        // bias_row of at least 7. Since oh and ow are 64-bit, the sums cannot overflow.
        require(at.offset_row >= 0 && at.offset_col >= 0 && at.bias_row >= at.offset_row + oh &&
                    at.bias_col >= at.offset_col + ow,
                STATUS_EXTENTS);
        CommandWords words;
        words.array4d(in);
        words.ints(k, 4);
        words.ints(s, 4);
        words.array4d(out);
        words.word(mode);
        words.ints(&at.bias_row, 1);
        words.ints(&at.bias_col, 1);
        words.ints(&at.offset_row, 1);
        words.ints(&at.offset_col, 1);
        return image.place(KIND_POOL, content, words);
    });
}

NPU_NATIVE_API int32_t TESSEL_CMD_SumAll(const CmdVector* input, const CmdVector* output, float factor,
                                         CmdContent* content) {
    return guarded([&] {
        Image& image = current_image();
        const CmdVector &in = in_memory(input), &out = in_memory(output);
        require(out.length == 1, STATUS_EXTENTS);
        CommandWords words;
        words.vector(in);
        words.vector(out);
        // Here the factor follows both vectors, whereas scalar_vector puts its scalar between
        // them; a reader of the words must keep the two layouts apart.
        words.float_word(factor);
        return image.place(KIND_SUMALL, content, words);
    });
}

NPU_NATIVE_API int32_t TESSEL_CMD_Sum(const CmdMatrix* input, const CmdMatrix* output, CmdContent* content) {
    return reduction(KIND_SUM, input, output, content);
}

NPU_NATIVE_API int32_t TESSEL_CMD_Mean(const CmdMatrix* input, const CmdMatrix* output, CmdContent* content) {
    return reduction(KIND_MEAN, input, output, content);
}

NPU_NATIVE_API int32_t TESSEL_CMD_Max(const CmdMatrix* input, const CmdMatrix* output, CmdContent* content) {
    return reduction(KIND_MAX, input, output, content);
}

NPU_NATIVE_API int32_t TESSEL_CMD_Min(const CmdMatrix* input, const CmdMatrix* output, CmdContent* content) {
    return reduction(KIND_MIN, input, output, content);
}

NPU_NATIVE_API int32_t TESSEL_CMD_MatrixCopy(const CmdMatrix* source, const CmdMatrix* destination, int32_t row,
                                             int32_t col, CmdContent* content) {
    return guarded([&] {
        Image& image = current_image();
        const CmdMatrix &src = matrix_operand(source, false), &dst = matrix_operand(destination, false);
        require(row >= 0 && col >= 0, STATUS_BAD_ARGUMENT);
        // The source must fit whole at (row, col): 2 x 3 placed at (4, 5) needs a destination of
        // at least 6 x 8. The sums are widened to 64 bits first, as a large row plus src.row could
        // overflow 32.
        require(int64_t{row} + src.row <= dst.row && int64_t{col} + src.col <= dst.col, STATUS_EXTENTS);
        CommandWords words;
        words.matrix(src);
        words.matrix(dst);
        words.int_word(row);
        words.int_word(col);
        return image.place(KIND_MATRIX_COPY, content, words);
    });
}

// Counts the reduction commands needed to bring a row down to one element when each step folds at
// most MAX_COLUMN_FACTOR columns. A length of 1 needs none.
NPU_NATIVE_API int32_t TESSEL_CMD_GetDownSampleCmdNum(int32_t row_length) {
    if (row_length < 1) return STATUS_BAD_ARGUMENT;
    int32_t steps = 0;
    // Each pass divides rounding up: 1000 becomes 9, then 1, so the answer is 2. n is 64-bit
    // because adding the factor to a length near the 32-bit limit would overflow.
    for (int64_t n = row_length; n > 1; n = (n + MAX_COLUMN_FACTOR - 1) / MAX_COLUMN_FACTOR) ++steps;
    return steps;
}

#ifdef NPU_NATIVE_NRE
// AddScalar, SubScalar and Square are built only with NPU_NATIVE_NRE defined. Their kinds are
// numbered in either build, so the other kinds keep the same values in both.
NPU_NATIVE_API int32_t TESSEL_CMD_AddScalar(const CmdVector* source, float scalar, const CmdVector* destination,
                                            CmdContent* content) {
    return scalar_vector(KIND_ADDSCALAR, source, scalar, destination, content);
}

NPU_NATIVE_API int32_t TESSEL_CMD_SubScalar(const CmdVector* source, float scalar, const CmdVector* destination,
                                            CmdContent* content) {
    return scalar_vector(KIND_SUBSCALAR, source, scalar, destination, content);
}

NPU_NATIVE_API int32_t TESSEL_CMD_Square(const CmdVector* source, const CmdVector* destination, CmdContent* content) {
    return unary_vector(KIND_SQUARE, source, destination, content);
}
#endif

NPU_NATIVE_API int32_t TESSEL_CMD_MulScalar(const CmdVector* source, float scalar, const CmdVector* destination,
                                            CmdContent* content) {
    return scalar_vector(KIND_MULSCALAR, source, scalar, destination, content);
}

NPU_NATIVE_API int32_t TESSEL_CMD_DivScalar(const CmdVector* source, float scalar, const CmdVector* destination,
                                            CmdContent* content) {
    return scalar_vector(KIND_DIVSCALAR, source, scalar, destination, content);
}

NPU_NATIVE_API int32_t TESSEL_CMD_VectorCopy(const CmdVector* source, const CmdVector* destination,
                                             CmdContent* content) {
    return unary_vector(KIND_VECTOR_COPY, source, destination, content);
}

NPU_NATIVE_API int32_t TESSEL_CMD_OneMax(const CmdVector* source, const CmdVector* destination, CmdContent* content) {
    return unary_vector(KIND_ONE_MAX, source, destination, content, true);
}

NPU_NATIVE_API int32_t TESSEL_CMD_OneMin(const CmdVector* source, const CmdVector* destination, CmdContent* content) {
    return unary_vector(KIND_ONE_MIN, source, destination, content, true);
}

NPU_NATIVE_API int32_t TESSEL_CMD_Transpose(const CmdMatrix* input, const CmdMatrix* output, CmdContent* content) {
    return guarded([&] {
        Image& image = current_image();
        const CmdMatrix &in = matrix_operand(input, false), &out = matrix_operand(output, false);
        require(out.row == in.col && out.col == in.row, STATUS_EXTENTS);
        CommandWords words;
        words.matrix(in);
        words.matrix(out);
        return image.place(KIND_TRANSPOSE, content, words);
    });
}

// Passing an Element selects the data-element form of scalar_vector, unlike the other scalar entry
// points, which pass a float.
NPU_NATIVE_API int32_t TESSEL_CMD_OneMultiplier(const CmdVector* input, Element factor, const CmdVector* output,
                                                CmdContent* content) {
    return scalar_vector(KIND_ONEMULTIPLIER, input, factor, output, content);
}

NPU_NATIVE_API int32_t TESSEL_CMD_Arith_By_Conv(const CmdVector* data, const CmdVector* constant,
                                                const int32_t* params, const CmdVector* output, CmdContent* content) {
    return guarded([&] {
        Image& image = current_image();
        const CmdVector &x = in_memory(data), &k = in_memory(constant), &out = in_memory(output);
        require(params != nullptr, STATUS_BAD_ARGUMENT);
        require(x.length == out.length, STATUS_EXTENTS);
        CommandWords words;
        words.vector(x);
        words.vector(k);
        // Exactly three values are read from params. The array carries no length, so the caller
        // must provide at least that many.
        words.ints(params, 3);
        words.vector(out);
        return image.place(KIND_ARITH_BY_CONV, content, words);
    });
}

NPU_NATIVE_API int32_t TESSEL_CMD_Broadcast(const CmdTensor* source, const CmdTensor* destination,
                                            CmdContent* content) {
    return guarded([&] {
        Image& image = current_image();
        const CmdTensor &src = tensor_operand(source), &dst = tensor_operand(destination);
        require(src.dim <= dst.dim, STATUS_EXTENTS);
        // Shapes are matched from the last axis backwards, so missing leading axes of the source
        // are free: (3, 1) fits (2, 3, 4), as 1 stretches to 4 and 3 equals 3. A source of rank 0
        // fits any destination.
        for (int32_t i = 1; i <= src.dim; ++i) {
            const int32_t s = src.shape[src.dim - i], d = dst.shape[dst.dim - i];
            require(s == d || s == 1, STATUS_EXTENTS);
        }
        CommandWords words;
        words.tensor(src);
        words.tensor(dst);
        return image.place(KIND_BROADCAST, content, words);
    });
}

NPU_NATIVE_API int32_t TESSEL_CMD_Slice(const CmdTensor* input, const CmdTensor* output, const CmdTensor* begin,
                                        const CmdTensor* end, const CmdTensor* step, CmdContent* content) {
    return guarded([&] {
        Image& image = current_image();
        const CmdTensor &in = tensor_operand(input), &out = tensor_operand(output);
        // begin, end and step are carriers of plain numbers: their shape arrays hold the values
        // for each axis. They go through deref and not tensor_operand, because their address
        // fields are not used and their values may be negative.
        const CmdTensor* bounds[] = {begin, end, step};
        for (const CmdTensor* t : bounds) {
            const CmdTensor& r = deref(t);
            require(r.dim == in.dim && (r.dim == 0 || r.shape != nullptr), STATUS_EXTENTS);
        }
        require(out.dim == in.dim, STATUS_EXTENTS);
        for (int32_t i = 0; i < in.dim; ++i) {
            const int64_t b = begin->shape[i], e = end->shape[i], s = step->shape[i];
            // Must precede range_count, which divides by the step.
            require(s != 0, STATUS_BAD_ARGUMENT);
            const int64_t n = range_count(b, e, s);
            require(out.shape[i] == n, STATUS_EXTENTS);
            // Indices move in one direction, so checking the first and the last covers those
            // between. The end itself is not compared with the extent: on an axis of 10, 0 to 12
            // by 4 takes 0, 4 and 8 and passes, while 0 to 12 by 5 would reach 10 and is refused.
            // Empty ranges skip the check. Negative indices do not count from the end.
            if (n > 0) require(b >= 0 && b < in.shape[i] && b + (n - 1) * s >= 0 && b + (n - 1) * s < in.shape[i],
                               STATUS_EXTENTS);
        }
        CommandWords words;
        words.tensor(in);
        words.tensor(out);
        for (const CmdTensor* t : bounds) words.ints(t->shape, t->dim);
        return image.place(KIND_SLICE, content, words);
    });
}

NPU_NATIVE_API int32_t TESSEL_CMD_Mcu(uint32_t op_type_id, CmdContent* content, int32_t mcu_flag) {
    return guarded([&] {
        Image& image = current_image();
        CommandWords words;
        words.word(op_type_id);
        words.int_word(mcu_flag);
        return image.place(KIND_MCU, content, words);
    });
}

NPU_NATIVE_API int32_t TESSEL_CMD_Firmware(const char* fw_dir, CmdContent* content, int32_t fw_id) {
    return guarded([&] {
        Image& image = current_image();
        require(fw_dir != nullptr && fw_id >= 0, STATUS_BAD_ARGUMENT);
        const std::string dir(fw_dir), suffix(FIRMWARE_DIR_SUFFIX);
        // The length is compared first, because the unsigned subtraction after it would wrap for a
        // shorter name. The closing slash is part of the suffix, so a path ending in gen_cmd/fw is
        // refused.
        require(dir.size() >= suffix.size() && dir.compare(dir.size() - suffix.size(), suffix.size(), suffix) == 0,
                STATUS_FIRMWARE_DIR);
        CommandWords words;
        // Only the id enters the command's words; the directory is checked and then dropped. The
        // id also picks the size of the block placed with the command: 256 bytes for id 0, 128 for
        // others.
        words.int_word(fw_id);
        return image.place_block(KIND_FIRMWARE, content, words,
                                 fw_id == 0 ? PUBLIC_FIRMWARE_BYTES : PRIVATE_FIRMWARE_BYTES);
    });
}

// Answers the same status whether or not an image exists, and does not look at its arguments.
NPU_NATIVE_API int32_t TESSEL_CMD_Patch(const CmdOpInfo*, int32_t) { return STATUS_NOT_AVAILABLE; }
