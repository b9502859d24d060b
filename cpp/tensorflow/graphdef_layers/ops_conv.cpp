// Convolutions: Conv2D, DepthwiseConv2dNative and their fused bias and bias-ReLU forms.
#include <algorithm>

#include "attr_parsers.hpp"
#include "compute_support.hpp"
#include "ir/conv_geometry.hpp"
#include "lowered_records.hpp"
#include "lowering/convolution.hpp"
#include "lowering/flops.hpp"
#include "common/hardware_limits.hpp"

namespace npu::ops {

namespace conv = ir::conv;
using limits::Limit;
namespace {

// Takes convolutions from shape inference to stored NPU commands, on either a Conv2D or a
// depthwise engine. Shape inference must run first: it sets the output shape, the pads, out_bytes,
// cmd_op and the width merge, which weight layout, scratch sizing and lowering then read. A plain
// convolution with one input channel and no padding switches to the depthwise engine there, and
// the later conv2d steps follow cmd_op. Lowering appends commands to a run, which its caller
// stores or returns. The Convolution template picks the path through compile-time flags, and the
// binding functions expose the whole and the single steps to Python.
class OpsConv2DBase : public Operator, public ConvFields {
public:
    using Operator::Operator;
    // Both shape inferences accept only "NHWC"; the other methods index shapes, strides and
    // dilations on that assumption.
    std::string data_format;
    const ConvFields* conv_fields() const override { return this; }
    // Decided in conv2d_gen_shape and read by both conv2d_update_weights and conv2d_lower, which
    // have to fold the shapes the same way. The depthwise branches ignore it.
    bool merge_width_channel = false;
    // The output bytes shape inference gave: the depthwise sizing reads it, so a second
    // sizing call finds the same value after the output region has been enlarged.
    int64_t out_bytes = 0;

    // Padding, strides, data format and dilations (graphs written before dilations
    // existed have none: no dilation). A failure is reported and reading stops.
    void parse_attrs() {
        reading_reported([&] {
            try {
                padding = attr_bytes(*this, "padding");
                strides = attr_ints(*this, "strides");
                data_format = attr_bytes(*this, "data_format");
                dilations = has_node_attr(*this, "dilations") ? attr_ints(*this, "dilations") : Shape{1, 1, 1, 1};
            } catch (py::error_already_set& e) {
                // Only a Python AttributeError counts as an absent attribute; any other Python
                // error is rethrown to the surrounding reading_reported.
                if (!e.matches(PyExc_AttributeError)) throw;
                dilations = {1, 1, 1, 1};
            }
        });
    }
    // A convolution runs on the NPU: its output is never computed while compiling.
    void prepare_content() override {
        if (inputs_prepared(*this))
            fail("[ERROR] " + name_ + " " + type_ + ": every input is constant; a convolution of constants is not supported");
    }

    // ---- shape inference ----
    bool conv2d_gen_shape() {
        if (data_format != "NHWC") fail("[ERROR] " + name_ + " data format error");
        // False means that an input has no shape yet; no member has been written at this point, so
        // the call can be repeated later.
        if (!every_input_shaped(*this)) return false;
        check_batch("Conv2D");
        // conv2d_update_weights lays the filter's values out while compiling, so the filter has to
        // be known by now and cannot be a result of the running graph.
        if (!input(1).is_content_prepared()) fail("[ERROR] " + name_ + " Conv2D input op1 must be prepared");
        check_input_count();
        const Shape& filter = shape_of(*this, 1);
        // Sets the output shape and the four pads together. It has to come before the size
        // computation and before the engine choice, which tests the pads.
        place(conv::geometry(shape_of(*this, 0), filter, strides, padding, dilations, "Conv2D", name_));
        // Bytes of the result alone: a [1, 112, 112, 32] output has 401408 elements, each taking
        // F16_BYTES. checked_mul guards the product against overflow.
        size_ = checked_mul(shape_count(own_shape(*this)), F16_BYTES);
        out_bytes = size_;
        const int64_t fh = filter[0], fw = filter[1];
        // One input channel without padding runs on the depthwise engine.
        if (filter[2] == 1 && pad_top == 0 && pad_bottom == 0 && pad_left == 0 && pad_right == 0) {
            // The depthwise engine has limits of its own, so they are tested instead of the Conv2D
            // side limit. A filter of [3, 3, 1, 8] runs there as one input channel with a
            // multiplier of 8, which gives the same 8 output channels.
            check_depthwise_engine(fh, fw, " when Conv2D input_channel is 1, filter height * width should <= ",
                                   " when Conv2D input_channel is 1, filter height and width should <= ",
                                   " when Conv2D input_channel is 1, strides must <= ");
            // From here on this Conv2D is laid out, sized and lowered as a depthwise one: the
            // later conv2d methods branch on cmd_op, not on the operator's type.
            cmd_op = "DepthwiseConv2d";
        } else {
            const std::string message = "[ERROR] " + name_ + " filter H: " + std::to_string(fh) + ", W: " +
                                        std::to_string(fw) + " should not be larger than " +
                                        std::to_string(limits::high(Limit::ConvSide));
            // Testing the larger side bounds both height and width with one check.
            limits::check(Limit::ConvSide, std::max(fh, fw), message);
            cmd_op = "Conv2D";
        }
        set_extra_info();
        // The filter width folds into the channels when one filter row steps over whole input columns.
        const int64_t in_width = shape_of(*this, 0)[2];
        // With filter width equal to stride, neighbouring windows neither overlap nor leave gaps,
        // and in NHWC the channels of adjacent columns already lie one after another, so folding
        // moves no data. Input width 224, 3 channels and filter width 4 at stride 4 become 56
        // columns of 12 channels under a filter of width 1. Side padding, dilation or a width that
        // is no multiple of the stride would break the grouping.
        merge_width_channel = fw == strides[2] && in_width % strides[2] == 0 && dilations[1] == 1 &&
                              dilations[2] == 1 && pad_left == 0 && pad_right == 0;
        return true;
    }

    bool ds_conv2d_gen_shape() {
        if (data_format != "NHWC") fail("[ERROR] " + name_ + " DepthwiseConv2dNative data format must be NHWC");
        if (!every_input_shaped(*this)) return false;
        check_batch("Depthwise");
        if (!input(1).is_content_prepared())
            fail("[ERROR] " + name_ + " DepthwiseConv2dNative input op1 must be prepared");
        check_input_count();
        // Stricter than conv2d_gen_shape: only VALID is accepted here, and the pads that the
        // geometry returns are tested again below before the engine limits.
        if (padding != "VALID") fail("[ERROR] " + name_ + " padding mode: " + padding + " is not supported");
        const Shape& filter = shape_of(*this, 1);
        place(conv::geometry(shape_of(*this, 0), filter, strides, padding, dilations, "DepthwiseConv2dNative", name_));
        if (pad_top != 0 || pad_bottom != 0 || pad_left != 0 || pad_right != 0)
            fail("[ERROR] " + name_ + " DepthwiseConv2dNative padding is not supported");
        check_depthwise_engine(filter[0], filter[1], " DepthwiseConv2dNative filter height * width should <= ",
                               " DepthwiseConv2dNative filter height and width should <= ",
                               " DepthwiseConv2dNative strides must <= ");
        // Resets size_ to the plain result on every shape inference; ds_conv2d_acquire_tmp_size
        // may enlarge it later, while out_bytes keeps this value.
        size_ = checked_mul(shape_count(own_shape(*this)), F16_BYTES);
        out_bytes = size_;
        cmd_op = "DepthwiseConv2d";
        set_extra_info();
        return true;
    }

    // ---- weights ----
    // The request of the weight layout: the shapes the command reads (the filter width
    // folded into the channels when it merges), the filter's layout tag, the bias laid in,
    // and the compression the settings choose for a Conv2D; the layout by the lowering.
    void conv2d_update_weights(bool has_biasadd) {
        Operator& filter = input(1);
        // Null without a bias; the attribute then becomes None and the layout gets no bias
        // operator.
        Operator* bias = has_biasadd ? &input(2) : nullptr;
        py::dict attrs = cmd_attrs();
        attrs["weight_value"] = filter.value();
        attrs["bias_value"] = bias ? bias_values(*bias) : py::none();
        const Shape& data = shape_of(*this, 0);
        const Shape& w = shape_of(*this, 1);
        const auto context = lower::hook_context(*this);  // the settings, read once at the hook's entry
        lower::WeightLayout layout{this, &filter, bias, cmd_op, {}, true};
        // The layout kind follows the engine chosen in shape inference, so a Conv2D with one input
        // channel gets depthwise weights.
        layout.request.kind = cmd_op == "Conv2D" ? lower::WeightKind::Conv2d : lower::WeightKind::Depthwise;
        if (cmd_op == "Conv2D") {
            if (merge_width_channel) {
                // Example: filter [3, 4, 3, 16] over data [1, 224, 224, 3] is laid out as [3, 1,
                // 12, 16] over [1, 224, 56, 12]. conv2d_lower repeats this fold for the command;
                // if the two differ, the command reads the stream in a shape it was not laid out
                // in.
                layout.request.shape = Shape{w[0], 1, w[1] * w[2], w[3]};
                attrs["data_shape"] = to_list(Shape{data[0], data[1], floor_div(data[2], w[1]), w[1] * data[3]});
            } else {
                layout.request.shape = w;
                attrs["data_shape"] = to_list(data);
            }
            attrs["weight_shape"] = to_list(layout.request.shape);
            attrs["weight_format"] = "HWIO";
            attrs["out_shape"] = to_list(own_shape(*this));
            // Compression is requested on this branch only; the depthwise branch leaves the
            // request's default.
            layout.request.compress = context->weights.compresses(true, filter.name_);
        } else {
            // The depthwise engine works channel-planar, so data and output shapes are reported in
            // NCHW order, while the filter keeps its four entries and only its tag changes to
            // HWCM.
            attrs["data_shape"] = to_list(nchw(data));
            attrs["out_shape"] = to_list(nchw(own_shape(*this)));
            layout.request.shape = w;
            attrs["weight_shape"] = to_list(w);
            attrs["weight_format"] = "HWCM";
        }
        // emplace() creates the order inside the request and hands it to weight_order to fill, so
        // the layout call below finds it set.
        lower::weight_order(cmd_op == "Conv2D" ? "HWIO" : "HWCM", layout.request.order.emplace());
        const bool compress = layout.request.compress;
        attrs["compress_enable"] = compress;
        // Checked before anything changes, so a refused filter keeps its value.
        const lower::StreamUse use = lower::lay_out_weight(layout, graphdef_weights(), *context, [&] {
            // Counts with the filter's own shape w, not with the folded shape the request may
            // carry.
            if (compress) check_compress_count(w, has_biasadd, *context);
        });
        // An operator that got its own copy of the stream does not read the filter's compressed
        // one, so the flag set above is withdrawn. conv2d_lower follows the same rule and records
        // the filter's compression only when there is no own stream.
        if (use == lower::StreamUse::OwnCopy) attrs["compress_enable"] = false;
    }

    // The counterpart of conv2d_update_weights for real depthwise operators: always the HWCM
    // layout, never a width merge and never compression, hence no count check is passed to the
    // layout.
    void ds_conv2d_update_weights(bool has_biasadd) {
        Operator& filter = input(1);
        Operator* bias = has_biasadd ? &input(2) : nullptr;
        py::dict attrs = cmd_attrs();
        attrs["data_shape"] = to_list(nchw(shape_of(*this, 0)));
        attrs["weight_shape"] = to_list(shape_of(*this, 1));
        attrs["weight_format"] = "HWCM";
        attrs["out_shape"] = to_list(nchw(own_shape(*this)));
        attrs["weight_value"] = filter.value();
        attrs["bias_value"] = bias ? bias_values(*bias) : py::none();
        attrs["compress_enable"] = false;
        const auto context = lower::hook_context(*this);
        lower::WeightLayout layout{this, &filter, bias, cmd_op, {}, false};
        layout.request.kind = lower::WeightKind::Depthwise;
        layout.request.shape = shape_of(*this, 1);
        lower::weight_order("HWCM", layout.request.order.emplace());
        lower::lay_out_weight(layout, graphdef_weights(), *context);
    }

    // ---- scratch ----
    // The depthwise engine writes a multi-channel result channel-planar into scratch.
    static int64_t ds_tmp_size(Operator&, Operator& weight_op, Operator& out_op) {
        // The fourth filter entry is the number of outputs per input channel. With 1 there is no
        // result scratch; with 8, as in [3, 3, 1, 8], the scratch is as large as the whole output.
        const Shape& w = weight_shape(weight_op);
        return w[3] > 1 ? out_op.size() : 0;
    }
    void conv2d_acquire_tmp_size() {
        // A Conv2D sent to the depthwise engine has one input channel, so it needs no
        // channel-planar input copy and the result scratch is enough.
        tmp_size = cmd_op == "Conv2D" ? 0 : ds_tmp_size(input(0), input(1), *this);
    }
    void ds_conv2d_acquire_tmp_size() {
        const Shape& w = weight_shape(input(1));
        // Several input channels need two channel-planar buffers, one for the input and one for
        // the result. Say the input takes 200704 bytes and the result 186624. With a separate
        // output the scratch holds both, 387328 bytes, and size_ stays 186624. Otherwise the
        // scratch holds the result and size_ grows to 200704, so that the output region can first
        // take the input copy. ds_lower places its buffers by the same split, so both have to
        // change together.
        if (w[2] > 1) {
            tmp_size = out_bytes;
            if (io_type() == "separate_out") {
                // The output lies in DATA_OUT: the channel-planar copy of the input takes
                // its own scratch behind the result, in DATA.
                tmp_size = checked_add(out_bytes, input(0).size());
                size_ = out_bytes;
            } else {
                // The output region holds the channel-planar copy of the input first.
                size_ = std::max(input(0).size(), out_bytes);
            }
        } else {
            // With one input channel NHWC and channel-planar order are the same, so only a result
            // with several channels needs scratch.
            tmp_size = w[3] > 1 ? out_bytes : 0;
        }
    }

    // ---- commands ----
    void conv2d_write_op_cmd(bool has_biasadd) {
        // Builds and stores a complete run for the convolution alone. Convolution::write_op_cmd
        // does not go through here, because a fused ReLU has to join the run before it is stored.
        lower::CommandRun run(cmd_addr);
        conv2d_lower(run, has_biasadd, lowering_settings(*this));
        store_run(*this, run);
    }
    void ds_conv2d_write_op_cmd(bool has_biasadd) {
        lower::CommandRun run(cmd_addr);
        ds_lower(run, input(0), input(1), *this, has_biasadd, lowering_settings(*this));
        store_run(*this, run);
    }

    // Appends to the caller's run without storing it, so that further commands can follow in the
    // same run.
    void conv2d_lower(lower::CommandRun& run, bool has_biasadd, const lower::Settings& settings) {
        // Follows the engine choice of conv2d_gen_shape; the weights were laid out and the scratch
        // sized for that same engine.
        if (cmd_op != "Conv2D") {
            ds_lower(run, input(0), input(1), *this, has_biasadd, settings);
            return;
        }
        Operator& data = input(0);
        Operator& filter = input(1);
        lower::Conv2dOperands c;
        c.data_addr = lower::input_address(data);
        c.weight_addr = stream_addr(filter);
        c.out_addr = lower::output_address(*this);
        const Shape& in = shape_of(data);
        const Shape& w = weight_shape(filter);
        if (merge_width_channel) {
            // Has to match the fold in conv2d_update_weights. With filter width 4, an input of 224
            // columns and 3 channels is read as 56 columns of 12 channels.
            c.weight_shape = {w[0], 1, checked_mul(w[1], w[2]), w[3]};
            c.data_shape = {in.at(0), in.at(1), floor_div(in.at(2), w[1]), checked_mul(w[1], in.at(3))};
        } else {
            c.weight_shape = w;
            c.data_shape = in;
        }
        c.out_shape = own_shape(*this);
        c.use_bias = has_biasadd && c.out_shape.back() > 0;
        // A local copy, so the change for a merged width leaves the strides field as the graph
        // gave it; the attributes recorded below show the changed stride.
        lower::ConvWindow window = this->window();
        // Merged, one horizontal step is one merged column.
        if (merge_width_channel) window.stride_width = 1;
        // Taken before the command is appended; afterwards the run would give the address behind
        // it.
        const int64_t at = run.next_cmd_addr();
        lower::conv2d(run, c, window, settings);
        // The command attributes keep what the command read, as the operator reports them.
        py::dict attrs = cmd_attrs();
        lower::WeightStore& weights = graphdef_weights();
        if (!weights.has_own_stream(*this)) records::record_compression(attrs, filter.weights_compression_);
        record_addresses(attrs, c.data_addr, c.weight_addr, c.out_addr, at);
        attrs["dilation_height"] = window.dilation_height;
        attrs["dilation_width"] = window.dilation_width;
        record_window(attrs, window);
        attrs["weight_len"] = weights.stream_count(*this, filter);
    }

    // The depthwise sequence: the input transposed into channel-planar order when it has
    // several channels, the depthwise command, and the result transposed back to NHWC
    // when it has several channels. Each command's address follows the words before it.
    static void ds_lower(lower::CommandRun& run, Operator& data_op, Operator& weight_op, OpsConv2DBase& out_op,
                         bool has_biasadd, const lower::Settings& settings) {
        // Only undilated windows pass, which is why this path records no dilation attributes,
        // unlike conv2d_lower.
        if (out_op.dilations.at(1) != 1 || out_op.dilations.at(2) != 1)
            fail("[ERROR] " + out_op.name_ + " DepthwiseConv2d dilation is not supported");
        const std::string& out_role = out_op.io_type();
        const bool separate = out_role == "separate_out";
        lower::DepthwiseOperands d;
        d.data_addr = lower::input_address(data_op);
        // Asks out_op, not the weight, because the convolution may own a copy of the stream that
        // has to be read instead.
        d.weight_addr = out_op.stream_addr(weight_op);
        d.out_addr = lower::role_address(out_role, out_op.data_addr);
        d.in_shape = shape_of(data_op);
        d.weight_shape = weight_shape(weight_op);
        d.out_shape = shape_of(out_op);
        d.use_bias = has_biasadd;
        // A separate output lies in DATA_OUT; the channel-planar copy of the input then goes
        // behind the result in the operator's own DATA scratch, else into the output region.
        d.planar_addr = separate ? lower::space_address("DATA", checked_add(out_op.tmp_addr, out_op.out_bytes))
                                 : lower::space_address("DATA", out_op.data_addr);
        const bool several_in = d.weight_shape[2] > 1;
        // When the output region holds the planar input, the engine must not write its result over
        // it, so the result goes to the scratch, addressed under the output's role. In the other
        // cases the scratch is addressed in DATA.
        d.result_addr = several_in && !separate ? lower::role_address(out_role, out_op.tmp_addr)
                                                : lower::space_address("DATA", out_op.tmp_addr);
        const lower::ConvWindow window = out_op.window();
        const lower::DepthwiseCommand ds = lower::depthwise(run, d, window, settings);
        py::dict attrs = out_op.cmd_attrs();
        // Data and output addresses come from the returned command, since the transposes around it
        // can make it read and write other places than the operator's input and output.
        record_addresses(attrs, ds.data_addr, d.weight_addr, ds.out_addr, ds.cmd_addr);
        record_window(attrs, window);
    }

    // The addresses, strides and paddings a command read, under the request's keys.
    static void record_addresses(py::dict& attrs, int64_t data, int64_t weight, int64_t out, int64_t cmd) {
        attrs["data_addr"] = data;
        attrs["weight_addr"] = weight;
        attrs["out_addr"] = out;
        attrs["cmd_addr"] = cmd;
    }
    static void record_window(py::dict& attrs, const lower::ConvWindow& w) {
        attrs["stride_height"] = w.stride_height;
        attrs["stride_width"] = w.stride_width;
        attrs["padding_top"] = w.pad_top;
        attrs["padding_bottom"] = w.pad_bottom;
        attrs["padding_left"] = w.pad_left;
        attrs["padding_right"] = w.pad_right;
    }

    // Entries 1 and 2 are height and width in the NHWC order of strides and dilations; at() throws
    // when a list is too short, instead of reading past its end.
    lower::ConvWindow window() const {
        lower::ConvWindow w;
        w.dilation_height = dilations.at(1);
        w.dilation_width = dilations.at(2);
        w.stride_height = strides.at(1);
        w.stride_width = strides.at(2);
        w.pad_top = pad_top;
        w.pad_bottom = pad_bottom;
        w.pad_left = pad_left;
        w.pad_right = pad_right;
        return w;
    }

    // The weight stream the commands read: this operator's own copy, or the weight's.
    int64_t stream_addr(Operator& weight_op) {
        // The own copy is found through ro_type and ro_addr of this operator. Both engines'
        // lowerings take the weight address from here, so they agree on which stream is read.
        return graphdef_weights().has_own_stream(*this) ? lower::role_address(ro_type, ro_addr) : lower::input_address(weight_op);
    }

    // ---- reports ----
    int64_t weights_num(bool has_biasadd) {
        // Counts elements, not bytes: a [3, 3, 3, 16] filter gives 432, and a bias of 16 makes it
        // 448.
        int64_t n = input(1).element_count();
        if (has_biasadd) n = checked_add(n, input(2).element_count());
        return n;
    }
    int64_t conv2d_flops(bool has_biasadd) { return flops(false, has_biasadd); }
    int64_t ds_conv2d_flops(bool has_biasadd) { return flops(true, has_biasadd); }

private:
    py::dict cmd_attrs() {
        // reinterpret_borrow converts nothing and checks nothing, so the type is tested first. The
        // result refers to the operator's own dict, and entries set through it are seen by Python.
        if (!PyDict_Check(cmd_attrs_.ptr())) fail_type("_cmd_attrs must be a dict");
        return py::reinterpret_borrow<py::dict>(cmd_attrs_);
    }
    void check_batch(const char* what) {
        // An empty shape counts as batch 0 and goes to the limit check, instead of being indexed.
        // The bound in the message is one above the highest allowed batch because the text says
        // "less than".
        const int64_t batch = shape_of(*this, 0).empty() ? 0 : shape_of(*this, 0)[0];
        limits::check(Limit::Batch, batch,
                      std::string("[ERROR] ") + what + " input op0 batch " + std::to_string(batch) +
                          " not supported,             batch should less than " +
                          std::to_string(limits::high(Limit::Batch) + 1));
    }
    // The depthwise engine's window and strides; each message ends in the bound it states.
    void check_depthwise_engine(int64_t fh, int64_t fw, const char* taps, const char* side, const char* stride) {
        auto message = [&](const char* what, Limit id) {
            return "[ERROR] " + name_ + what + std::to_string(limits::high(id));
        };
        // The area and the longer side are bounded separately: a 7x7 filter is tested as 49 taps
        // and then as side 7, while a 1x49 filter has the same taps but side 49. The first bound
        // exceeded decides the message.
        limits::check(Limit::DepthwiseTaps, checked_mul(fh, fw), message(taps, Limit::DepthwiseTaps));
        limits::check(Limit::DepthwiseSide, std::max(fh, fw), message(side, Limit::DepthwiseSide));
        limits::check(Limit::DepthwiseStride, std::max(strides[1], strides[2]), message(stride, Limit::DepthwiseStride));
    }
    void check_input_count() {
        if (static_cast<int64_t>(input_count()) != input_num_) fail("[ERROR] " + name_ + " input num error");
    }
    void place(const conv::Geometry& g) {
        // The pads come as top, bottom, left, right; gen_conv2d_info returns them to Python in
        // this same order.
        shape_ = g.out_shape;
        pad_top = g.pads[0];
        pad_bottom = g.pads[1];
        pad_left = g.pads[2];
        pad_right = g.pads[3];
    }
    void set_extra_info() { extra_info_ = data_format + ", strides: " + ints_text(strides) + ", " + padding; }
    // Example: [1, 56, 56, 32] becomes [1, 32, 56, 56].
    static Shape nchw(const Shape& s) {
        if (s.size() != 4) fail("[BUG] an NHWC shape has 4 entries");
        return {s[0], s[3], s[1], s[2]};
    }
    // Makes sure there are exactly four entries before callers index them. The reference points
    // into the weight operator, so it is valid only as long as that operator keeps its shape.
    static const Shape& weight_shape(Operator& weight_op) {
        const auto& s = weight_op.shape();
        if (!s || s->size() != 4) fail("[BUG] " + weight_op.name_ + " is no 4-D filter");
        return *s;
    }
    void check_compress_count(const Shape& w, bool has_biasadd, const lower::CompileContext& context) {
        const int64_t unit = context.weights.mac_unit.get(), limit = context.weights.compress_limit.get();
        // The bias counts as one more input channel. Were the unit 32, a [3, 3, 3, 16] filter with
        // bias would have ci 3 + 1 = 4, aligned to 32, and co 16, aligned to 32, so 3 * 3 * 32 *
        // 32 = 9216 is compared with the limit. The message shows the counts before and after
        // alignment.
        const int64_t ci = w[2] + (has_biasadd ? 1 : 0), co = w[3];
        const int64_t ci_a = ceil_align(ci, unit), co_a = ceil_align(co, unit);
        if (checked_mul(checked_mul(w[0], w[1]), checked_mul(ci_a, co_a)) > limit)
            fail(name_ + " Conv2D weight num cannot be greater than " + std::to_string(limit) + ", weight h(" +
                 std::to_string(w[0]) + "), w(" + std::to_string(w[1]) + "), ci(" + std::to_string(ci) + "->" +
                 std::to_string(ci_a) + "), co(" + std::to_string(co) + "->" + std::to_string(co_a) + ")");
    }
    int64_t flops(bool depthwise, bool has_biasadd) {
        return lower::conv_flops(shape_of(*this, 1), own_shape(*this), data_format, depthwise, has_biasadd);
    }
};

// Maps the operator hooks to the depthwise or the plain methods of the base. HasBiasAdd makes
// input 2 the bias and is passed to each step that handles weights; HasRelu only affects command
// writing.
template <bool Depthwise, bool HasBiasAdd, bool HasRelu = false>
class Convolution : public OpsConv2DBase {
public:
    Convolution(const OpArgs& args, const char* type) : OpsConv2DBase(args) {
        NPU_NPU_OP(HasBiasAdd ? 3 : 2, type);
        // Read at construction, since gen_shape already needs padding, strides, format and
        // dilations.
        parse_attrs();
        is_resident_ = false;
    }
    bool gen_shape() override { return Depthwise ? ds_conv2d_gen_shape() : conv2d_gen_shape(); }
    void update_weights() override {
        Depthwise ? ds_conv2d_update_weights(HasBiasAdd) : conv2d_update_weights(HasBiasAdd);
    }
    void acquire_tmp_size() override { Depthwise ? ds_conv2d_acquire_tmp_size() : conv2d_acquire_tmp_size(); }
    // Collects the convolution and the optional activation in one run and stores it once at the
    // end; the base's writing methods would store the run before the ReLU could be added.
    void write_op_cmd() override {
        lower::CommandRun run(cmd_addr);
        const lower::Settings settings = lowering_settings(*this);
        // Depthwise is the graph's operator kind, not the engine: a plain Conv2D goes to
        // conv2d_lower, which may still hand over to ds_lower according to cmd_op.
        if (Depthwise) ds_lower(run, input(0), input(1), *this, HasBiasAdd, settings);
        else conv2d_lower(run, HasBiasAdd, settings);
        // The fused ReLU: one activation over the result, in place, behind the convolution.
        if (HasRelu) lower::relu_in_place(run, lower::role_address(io_type(), data_addr), own_shape(*this));
        store_run(*this, run);
    }
    int64_t get_weights_num() override { return weights_num(HasBiasAdd); }
    int64_t get_flops() override { return Depthwise ? ds_conv2d_flops(HasBiasAdd) : conv2d_flops(HasBiasAdd); }
};

// Each fused form is a C++ type of its own, because bind_convolution registers one Python class
// per type; the constructor only supplies the type name.
struct OpsConv2DBiasAddRelu : Convolution<false, true, true> {
    OpsConv2DBiasAddRelu(const OpArgs& args) : Convolution(args, "Conv2DBiasAddRelu") {}
};
struct OpsDepthwiseConv2dBiasAddRelu : Convolution<true, true, true> {
    OpsDepthwiseConv2dBiasAddRelu(const OpArgs& args) : Convolution(args, "DepthwiseConv2dBiasAddRelu") {}
};
struct OpsConv2D : Convolution<false, false> {
    OpsConv2D(const OpArgs& args) : Convolution(args, "Conv2D") {}
};
struct OpsConv2DBiasAdd : Convolution<false, true> {
    OpsConv2DBiasAdd(const OpArgs& args) : Convolution(args, "Conv2DBiasAdd") {}
};
struct OpsDepthwiseConv2dNative : Convolution<true, false> {
    OpsDepthwiseConv2dNative(const OpArgs& args)
        : Convolution(args, "DepthwiseConv2dNative") {}
};
struct OpsDepthwiseConv2dBiasAdd : Convolution<true, true> {
    OpsDepthwiseConv2dBiasAdd(const OpArgs& args)
        : Convolution(args, "DepthwiseConv2dBiasAdd") {}
};

// Registers a concrete operator under OpsConv2DBase, which pybind11 needs to have been registered
// before. The hooks listed are the ones the Convolution template overrides; prepare_content is
// bound on the base.
template <class T>
void bind_convolution(py::module_& m, const char* name) {
    auto cls = op_class<T, OpsConv2DBase>(m, name);
    def_constructor(cls);
    def_hooks(cls, {"gen_shape", "update_weights", "acquire_tmp_size", "write_op_cmd", "get_weights_num", "get_flops"});
}

}  // namespace

// The base class is bound first with the single steps, so Python can call the plain or the
// depthwise path directly; the concrete operators follow and inherit those methods.
void bind_conv(py::module_& m) {
    using B = OpsConv2DBase;
    auto base = op_class<B, Operator>(m, "OpsConv2DBase");
    def_constructor(base);
    base.def("_parse_attrs", &B::parse_attrs);
    def_hooks(base, {"prepare_content"});
    base.def_static(
        "gen_conv2d_info",
        [](py::object data_shape, py::object weight_shape, py::object strides, py::object padding,
           py::object dilations, std::string conv2d_type, std::string name) {
            // Works on plain arguments without an operator. Padding may be bytes or text; bytes
            // are unpacked directly, because their str() form would read b'VALID' with the prefix
            // and quotes included.
            const conv::Geometry g = conv::geometry(
                to_int_vector(data_shape, "data_shape"), to_int_vector(weight_shape, "weight_shape"),
                to_int_vector(strides, "strides"), py::isinstance<py::bytes>(padding) ? std::string(py::bytes(padding)) : py::str(padding).cast<std::string>(),
                to_int_vector(dilations, "dilations"), conv2d_type, name);
            return py::make_tuple(to_list(g.out_shape), to_list(Shape(g.pads.begin(), g.pads.end())));
        },
        py::arg("data_shape"), py::arg("weight_shape"), py::arg("strides"), py::arg("padding"), py::arg("dilations"),
        py::arg("conv2d_type"), py::arg("name") = "");
    base.def_static("ds_acquire_tmp_size", [](py::object data_op, py::object weight_op, py::object out_op) {
        return B::ds_tmp_size(operator_of(data_op), operator_of(weight_op), operator_of(out_op));
    }, py::arg("data_op"), py::arg("weight_op"), py::arg("out_op"));
    base.def_static("dswrite_op_cmd", [](py::object data_op, py::object weight_op, py::object out_op, bool is_real_ds) {
        // ds_lower reads strides, pads, scratch address and out_bytes from the output operator, so
        // any other operator type is refused with a type error.
        auto* conv = dynamic_cast<B*>(&operator_of(out_op));
        if (!conv) fail_type("dswrite_op_cmd needs a convolution operator as out_op");
        lower::CommandRun run(conv->cmd_addr);
        // With no flag given by the caller, a third input on the convolution tells that there is a
        // bias.
        B::ds_lower(run, operator_of(data_op), operator_of(weight_op), *conv, conv->input_count() > 2, lowering_settings(*conv));
        // The commands are returned as names and words, and the run is not stored on the operator,
        // unlike in ds_conv2d_write_op_cmd.
        const auto [names, words] = run_lists(run);
        return py::make_tuple(names, words);
    }, py::arg("data_op"), py::arg("weight_op"), py::arg("out_op"), py::arg("is_real_ds"));
    base.def("conv2d_gen_shape", &B::conv2d_gen_shape);
    base.def("conv2d_update_weights", &B::conv2d_update_weights, py::arg("has_biasadd"));
    base.def("conv2d_acquire_tmp_size", &B::conv2d_acquire_tmp_size);
    base.def("conv2d_write_op_cmd", &B::conv2d_write_op_cmd, py::arg("has_biasadd"));
    base.def("ds_conv2d_gen_shape", &B::ds_conv2d_gen_shape);
    base.def("ds_conv2d_update_weights", &B::ds_conv2d_update_weights, py::arg("has_biasadd"));
    base.def("ds_conv2d_acquire_tmp_size", &B::ds_conv2d_acquire_tmp_size);
    base.def("ds_conv2d_write_op_cmd", &B::ds_conv2d_write_op_cmd, py::arg("has_biasadd"));
    base.def("get_weights_num", &B::weights_num, py::arg("has_biasadd"));
    base.def("get_conv2d_flops", &B::conv2d_flops, py::arg("has_biasadd"));
    base.def("get_ds_conv2d_flops", &B::ds_conv2d_flops, py::arg("has_biasadd"));
    def_bytes(base, "_padding", &B::padding);
    // window() reads strides, dilations and pads anew for each command, so a value written from
    // Python takes effect at the next lowering, while the output shape and size stay as they are
    // until shape inference runs again.
    base.def_readwrite("_strides", &B::strides);
    def_bytes(base, "_data_format", &B::data_format);
    base.def_readwrite("_dilations", &B::dilations);
    base.def_readwrite("_pad_top", &B::pad_top);
    base.def_readwrite("_pad_bottom", &B::pad_bottom);
    base.def_readwrite("_pad_left", &B::pad_left);
    base.def_readwrite("_pad_right", &B::pad_right);
    base.def_readwrite("merge_width_channel", &B::merge_width_channel);

    bind_convolution<OpsConv2D>(m, "OpsConv2D");
    bind_convolution<OpsConv2DBiasAdd>(m, "OpsConv2DBiasAdd");
    bind_convolution<OpsDepthwiseConv2dNative>(m, "OpsDepthwiseConv2dNative");
    bind_convolution<OpsDepthwiseConv2dBiasAdd>(m, "OpsDepthwiseConv2dBiasAdd");
    bind_convolution<OpsConv2DBiasAddRelu>(m, "OpsConv2DBiasAddRelu");
    bind_convolution<OpsDepthwiseConv2dBiasAddRelu>(m, "OpsDepthwiseConv2dBiasAddRelu");
}

}  // namespace npu::ops
