// Layout operators: SpaceToBatchND and BatchToSpaceND (only folded into a dilated
// convolution, never compiled alone) and Pad.
#include "common/hardware_limits.hpp"
#include "lowering/data_move.hpp"
#include "bind_lowered_records.hpp"
#include "tensor_support.hpp"

namespace npu::ops {
namespace {

// SpaceToBatchND and BatchToSpaceND: shapes only, so the convolution between them gets
// its input shape until the dilated-convolution patterns replace the three.
template <const char* Type, bool ToBatch>
class DilationHelper : public Operator {
public:
    // The three inputs are the data, the block shape, and the paddings or crops; gen_shape refuses
    // another count.
    DilationHelper(const OpArgs& args) : Operator(args) {
        input_num_ = 3;
        device_ = "ignore";
        type_ = Type;
        is_resident_ = false;
    }
    // False means an input still has no shape; a malformed operator fails instead. The block shape
    // and the paddings must already hold values, because the output shape is computed from their
    // contents and not just from their shapes.
    bool gen_shape() override {
        if (!every_input_shaped(*this)) return false;
        const std::string head = "[ERROR] " + name_ + " " + Type;
        const char* third = ToBatch ? "paddings" : "crops";
        if (static_cast<int64_t>(input_count()) != input_num_) fail(head + " input_ops error!");
        if (!input(1).is_content_prepared() || !input(2).is_content_prepared())
            fail(head + " block_shape op and " + third + " op must be prepared!");
        const Shape& block_dims = shape_of(input(1));
        const Shape& pad_dims = shape_of(input(2));
        if (block_dims.size() != 1 || pad_dims.empty() || block_dims[0] != pad_dims[0] || pad_dims.size() != 2 ||
            pad_dims[1] != 2)
            fail(head + " block_shape op or " + third + " op shape error!");
        const Shape data = shape_of(input(0));
        const Shape block = input_ints(*this, 1), pads = input_ints(*this, 2);
        // Block entry i applies to data dimension i + 1, so the data needs at least one dimension
        // more than the block has entries; otherwise data[i + 1] below would read past the end.
        // Each entry also owns two padding values, before and after.
        if (block.size() + 1 > data.size() || pads.size() != 2 * block.size())
            fail(head + " block shape " + ints_text(block) + " does not fit data shape " + ints_text(data));
        Shape out = data;
        int64_t product = 1;
        // With data [1, 8, 8, 4], block [2, 2] and zero paddings, ToBatch gives floor_div(8, 2) =
        // 4 per spatial dimension and a batch of 1 * 4, so [4, 4, 4, 4]. The other direction turns
        // that back into [1, 8, 8, 4]. Dimensions behind the blocked ones keep their size.
        for (size_t i = 0; i < block.size(); ++i) {
            const int64_t b = block[i];
            // Refusing entries below 1 also keeps the division by b here, and the remainder and
            // division by product further down, away from zero.
            if (b < 1) fail(head + " block shape " + ints_text(block) + " holds an entry below 1");
            const int64_t d = data[i + 1];
            out[i + 1] = ToBatch ? floor_div(d + pads[2 * i] + pads[2 * i + 1], b) : d * b - pads[2 * i] - pads[2 * i + 1];
            product = checked_mul(product, b);
        }
        // Batch 8 with block [2, 2] gives batch 2, while batch 6 leaves a remainder of 2 and is
        // refused.
        if (!ToBatch && out[0] % product != 0)
            fail(head + " batch " + std::to_string(out[0]) + " is not divisible by the block product " +
                 std::to_string(product));
        out[0] = ToBatch ? checked_mul(out[0], product) : out[0] / product;
        shape_ = out;
        size_ = bytes_of(out);
        return true;
    }
    // Does nothing while an input has no value. Since gen_shape demands the values of inputs 1 and
    // 2, after it the deciding input is the data: constant data leads to this failure.
    void prepare_content() override {
        if (inputs_prepared(*this))
            fail("[ERROR] " + name_ + " " + Type + " of a constant cannot be evaluated at compile time");
    }
    void write_op_cmd() override { unsupported(); }
    int64_t get_weights_num() override { unsupported(); }
    int64_t get_flops() override { unsupported(); }

private:
    // The noreturn attribute lets the int64_t hooks above call this without a return statement of
    // their own.
    [[noreturn]] static void unsupported() { fail_not_implemented(std::string(Type) + " not supported"); }
};

// Named arrays, because a string literal cannot be a template argument; the type name has to be an
// object with static storage.
constexpr char SPACE_TO_BATCH[] = "SpaceToBatchND", BATCH_TO_SPACE[] = "BatchToSpaceND";

// Pad: zeros around the data; on the NPU a fill of the whole output, then one copy of
// each batch item into the interior.
class OpsPad : public Operator {
public:
    OpsPad(const OpArgs& args) : Operator(args) {
        input_num_ = 2;
        device_ = "npu";
        is_resident_ = false;
        type_ = "Pad";
        cmd_op = "Copy";
    }
    // Set by gen_shape and read by write_op_cmd. The suffix 0 counts elements before the data and
    // 1 those after it, for the last three dimensions. dim4_batch takes the batch size only for
    // rank 4; at lower ranks the batch stays 1 and the padding of an absent dimension stays 0.
    int64_t dim4_batch = 1, pad_h0 = 0, pad_h1 = 0, pad_w0 = 0, pad_w1 = 0, pad_c0 = 0, pad_c1 = 0;

    bool gen_shape() override {
        if (!every_input_shaped(*this)) return false;
        if (input_count() != 2) {
            // a control input is an ordinary link here: the model's fault, named with its inputs
            std::string names;
            for (size_t i = 0; i < input_count(); ++i) names += (i ? ", " : "") + input(i).name_;
            fail("[ERROR] " + name_ + " Pad input_ops error: " + std::to_string(input_count()) + " inputs (" + names +
                 "), where a Pad reads its data and its paddings");
        }
        const Shape& pad_dims = shape_of(input(1));
        if (!input(1).is_content_prepared() || pad_dims.size() != 2 || pad_dims[1] != 2)
            fail("[ERROR] " + name_ + " Pad input op1 must be prepared!");
        const Shape data = shape_of(input(0));
        if (static_cast<int64_t>(data.size()) != pad_dims[0]) fail("[ERROR] " + name_ + " Pad input_ops[1] error!");
        const Shape pads = input_ints(*this, 1);
        if (pads.size() != 2 * data.size()) fail("[ERROR] " + name_ + " Pad input_ops[1] error!");
        for (int64_t p : pads)
            if (p < 0) fail("[ERROR] " + name_ + " Pad paddings " + ints_text(pads) + " must not be negative");
        // Data [1, 4, 4, 8] with paddings (0,0), (1,1), (1,1), (0,0) becomes [1, 6, 6, 8].
        Shape out;
        for (size_t i = 0; i < data.size(); ++i) out.push_back(pads[2 * i] + data[i] + pads[2 * i + 1]);
        shape_ = out;
        size_ = bytes_of(out);
        if (shape_count(out) <= 1) fail("[ERROR] pad num must > 1");
        const size_t r = data.size();
        auto row = [&](size_t i, int64_t& before, int64_t& after) {
            before = pads[2 * i];
            after = pads[2 * i + 1];
        };
        // Rows are taken from the last dimension backwards, so the channel padding is found at
        // every rank: for rank 2, row 0 is the width and row 1 the channel. A higher rank still
        // gets its shape here; its rank is checked in write_op_cmd.
        if (r >= 1 && r <= 4) {
            row(r - 1, pad_c0, pad_c1);
            if (r >= 2) row(r - 2, pad_w0, pad_w1);
            if (r >= 3) row(r - 3, pad_h0, pad_h1);
            if (r == 4) {
                // The command copies each batch item to the same place inside its own output item,
                // which works only if input and output have equally many items.
                if (pads[0] != 0 || pads[1] != 0) fail("[ERROR] " + name_ + " Pad 4D batch pad not support");
                dim4_batch = data[0];
            }
        }
        return true;
    }

    // Constant folding: scatters the source values into a zero-filled output, so only the
    // positions holding data are written.
    void prepare_content() override {
        if (!inputs_prepared(*this)) return;
        const Shape& in = shape_of(input(0));
        const Shape pads = input_ints(*this, 1);
        const Shape& out = own_shape(*this);
        const std::vector<double> src = input(0).values();
        const int64_t n_out = product_of(out, 0, out.size()), n_in = product_of(in, 0, in.size());
        if (n_in > static_cast<int64_t>(src.size())) fail("[ERROR] " + name_ + " Pad data holds fewer values than its shape");
        std::vector<double> values(static_cast<size_t>(n_out), 0.0);
        const Shape out_strides = strides_of(out);
        Shape index(in.size(), 0);
        for (int64_t k = 0; k < n_in; ++k) {
            int64_t at = 0;
            // Shifts each coordinate by its leading padding. For data [2, 2] with paddings (1,0),
            // (0,1) the output is [3, 3] with strides [3, 1], and element [0, 1] lands at (0 + 1)
            // * 3 + (1 + 0) * 1 = 4.
            for (size_t d = 0; d < in.size(); ++d) at += (index[d] + pads[2 * d]) * out_strides[d];
            values[static_cast<size_t>(at)] = src[static_cast<size_t>(k)];
            // Advances the index like an odometer, last dimension fastest, in step with the
            // row-major k. A dimension that reaches its end returns to 0 and carries into the one
            // before it.
            for (size_t d = in.size(); d-- > 0;) {
                if (++index[d] < in[d]) break;
                index[d] = 0;
            }
        }
        set_values(std::move(values));
        is_content_prepared_ = is_resident_ = true;
    }

    void write_op_cmd() override {
        if (folded_or_view(*this)) return;
        Operator& data = input(0);
        const Shape in = shape_of(data);
        const Shape& out = own_shape(*this);
        const size_t r = in.size();
        limits::check(limits::Limit::PadRank, static_cast<int64_t>(r),
                      "[ERROR] Pad input shape len > " + std::to_string(limits::high(limits::Limit::PadRank)) +
                          " not supported");
        const int64_t out_base = own_addr(*this);
        const lower::Settings settings = lowering_settings(*this);
        lower::CommandRun run = copy_run(*this);
        // The fill must come before the copies, since it covers the whole output and would
        // otherwise erase the data. It also supplies the trailing padding, so pad_h1, pad_w1 and
        // pad_c1 need no command.
        lower::FillForm zeros;
        zeros.shape = out;
        zeros.out_addr = out_base;
        lower::fill(run, zeros);

        const int64_t c_in = in[r - 1], c_out = out[r - 1];
        // Below rank 3 the width is taken as 1, so a row step in pad_offset is just the channel
        // count.
        const int64_t w_in = r >= 3 ? in[r - 2] : 1, w_out = r >= 3 ? out[r - 2] : 1;
        // Drops the batch dimension only when there are several items; a batch of 1 stays in the
        // shape as a leading 1.
        const Shape item = dim4_batch > 1 ? Shape(in.begin() + 1, in.end()) : in;
        copy_plan::Block preferred;
        preferred.shape = item;
        preferred.data_channel = c_in;
        preferred.data_width = w_in;
        preferred.out_channel = c_out;
        preferred.out_width = w_out;
        const std::vector<copy_plan::Block> blocks = item_blocks(preferred, item);
        // One element size for every byte count: the tensors hold fp16.
        const int64_t pad_offset = checked_mul(pad_h0 * w_out * c_out + pad_w0 * c_out + pad_c0, F16_BYTES);
        const int64_t in_item = floor_div(bytes_of(in), dim4_batch), out_item = floor_div(size_, dim4_batch);
        const int64_t in_base = source_addr(data);
        // Source items are in_item bytes apart and output items out_item bytes apart, the latter
        // being larger by the padding. The same blocks serve every item; only the two base
        // addresses change.
        for (int64_t i = 0; i < dim4_batch; ++i)
            lower::copy_blocks(run, blocks, checked_add(in_base, i * in_item),
                               checked_add(out_base, checked_add(i * out_item, pad_offset)), settings);
        records::append_run(*this, run);
    }
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return 0; }

private:
    // The copy of one batch item: the request as it stands when the command takes it,
    // else its rows (or, with padded channels, each row's pixels) cut to fit.
    std::vector<copy_plan::Block> item_blocks(const copy_plan::Block& preferred, const Shape& item) const {
        if (copy_plan::fits(preferred)) return {preferred};
        const int64_t c_in = preferred.data_channel, c_out = preferred.out_channel;
        const int64_t w_in = item.size() >= 2 ? item[item.size() - 2] : 1;
        // All dimensions before the width multiply into rows, so a leading batch of 1 does no
        // harm.
        const int64_t rows = item.size() >= 3 ? count_of(item, 0, item.size() - 2) : 1;
        const int64_t row_in = checked_mul(preferred.data_width, c_in), row_out = checked_mul(preferred.out_width, c_out);
        // With unpadded channels the pixels of a row are adjacent on both sides, so a whole row is
        // one run of w_in * c_in elements, and only the step from row to row differs.
        if (c_in == c_out)
            return copy_plan::plan({rows, checked_mul(w_in, c_in), row_in, row_out}, copy_plan::Block{});
        std::vector<copy_plan::Block> blocks;
        // Padded channels leave a gap after each pixel in the output, so every pixel is its own
        // run: c_in elements, stepping by c_in in the source and c_out in the destination. Such a
        // plan covers a single row and is repeated for each.
        for (int64_t h = 0; h < rows; ++h)
            for (copy_plan::Block b : copy_plan::plan({w_in, c_in, c_in, c_out}, copy_plan::Block{})) {
                // Moves the row's plan to row h. With input width 4 and 8 channels, output width 6
                // and 10 channels, row 2 starts at 2 * 32 = 64 in the source and 2 * 60 = 120 in
                // the destination.
                b.src_offset = checked_add(b.src_offset, checked_mul(h, row_in));
                b.dst_offset = checked_add(b.dst_offset, checked_mul(h, row_out));
                blocks.push_back(std::move(b));
            }
        return blocks;
    }
};

template <class T>
void bind_dilation_helper(py::module_& m, const char* name) {
    auto cls = op_class<T, Operator>(m, name);
    def_constructor(cls);
    def_hooks(cls, {"gen_shape", "prepare_content", "write_op_cmd", "get_weights_num", "get_flops"});
}

}  // namespace

void bind_layout(py::module_& m) {
    bind_dilation_helper<DilationHelper<SPACE_TO_BATCH, true>>(m, "OpsSpaceToBatchND");
    bind_dilation_helper<DilationHelper<BATCH_TO_SPACE, false>>(m, "OpsBatchToSpaceND");

    auto pad = op_class<OpsPad, Operator>(m, "OpsPad");
    def_constructor(pad);
    def_hooks(pad, {"gen_shape", "prepare_content", "write_op_cmd", "get_weights_num", "get_flops"});
    // Writable from Python, and write_op_cmd reads these fields directly, so a value set after
    // gen_shape changes where the data is placed but not the output shape.
    pad.def_readwrite("_dim4_batch", &OpsPad::dim4_batch);
    pad.def_readwrite("_pad_h0", &OpsPad::pad_h0);
    pad.def_readwrite("_pad_h1", &OpsPad::pad_h1);
    pad.def_readwrite("_pad_w0", &OpsPad::pad_w0);
    pad.def_readwrite("_pad_w1", &OpsPad::pad_w1);
    pad.def_readwrite("_pad_c0", &OpsPad::pad_c0);
    pad.def_readwrite("_pad_c1", &OpsPad::pad_c1);
}

}  // namespace npu::ops
