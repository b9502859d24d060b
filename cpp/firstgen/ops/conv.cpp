// The padding, convolution and pooling families: shape steps, the expansion that places a
// layout companion, and the commands (the plane copy, the MCU's padded channel-first copy,
// the convolution command, or one matrix multiply per filter tap). Plain C++
// (bind_ops_conv.cpp decodes the node's attributes and registers the host members).
#include <algorithm>
#include <string>
#include <vector>

#include "common/quoted_text.hpp"
#include "common/shape_math.hpp"
#include "ir/value_writes.hpp"
#include "native_writes.hpp"
#include "op_catalogue.hpp"
#include "op_protocol.hpp"
#include "op_services.hpp"
#include "operator_writes.hpp"
#include "ops_conv.hpp"

namespace npu::firstgen {
namespace {

// Whether `reader` is a convolution that reads `filter` as its filter (and as nothing else):
// it writes the filter's values into its own commands, reading them as they stand.
bool reads_as_filter(Operator* reader, const Operator& filter) {
    // A depthwise convolution and a Conv2DBackpropInput do not count as filter readers, even where
    // they pass the test for the base class. check_own_constant therefore refuses a filter that a
    // convolution shares with one of them.
    if (!dynamic_cast<OpsConv2DBase*>(reader) || dynamic_cast<OpsDepthwiseConv2dNative*>(reader) ||
        dynamic_cast<OpsConv2DBackpropInput*>(reader))
        return false;
    const InputList in = inputs_of(*reader);
    if (in.size() < 2 || in[1] != &filter) return false;
    // The filter may stand once among the reader's inputs. Inputs {x, f, f} count 2 for f, so f is
    // also read as something other than the filter, and the answer is false.
    return std::count(in.begin(), in.end(), &filter) == 1;
}

// A convolution's filter (its input `what`, in the `role` it plays) must be a constant that
// convolutions alone read, each as its filter: each writes the filter's values into its own
// commands. One computed when the model runs is refused, and so is one another node reads
// too (a control input reads it as well), naming those readers.
void check_own_constant(const Operator& op, const std::string& what, const char* role, Operator& filter) {
    const std::string head = "[ERROR] " + op.name_ + " " + what + " must be prepared: its " + role + " " +
                             single_quoted(filter.name_);
    if (!content_prepared_of(filter)) fail(head + RUN_TIME);
    const std::vector<Operator*> readers = filter.outputs();
    // One reader is the convolution asking, reading the filter once, so there is nothing to
    // compare. The longer test below is for shared filters and for double reads.
    if (readers.size() == 1) return;
    std::string others;
    bool filters_alone = true;
    // Collects the other readers' names for the message and, in the same pass, whether every
    // reader takes the constant as its filter. `filters_alone` stays false once one reader fails
    // the test.
    for (Operator* reader : readers) {
        if (reader != &op) others += (others.empty() ? "" : ", ") + single_quoted(reader->name_);
        filters_alone = filters_alone && reads_as_filter(reader, filter);
    }
    // Sharing among convolutions passes, but this operator must appear once among the readers. If
    // it appears twice and nobody else reads the filter, `others` stays empty and the message says
    // "it more than once".
    if (filters_alone && std::count(readers.begin(), readers.end(), &op) == 1) return;
    fail(head + " is read by " + (others.empty() ? "it more than once" : others + " too") +
         ", where a convolution takes a filter that convolutions alone read");
}

int32_t& tail_of(Operator& op) { return op.tail_cmd_offset_; }

// An offset of -1 means no block. The address records use the same mark, so a step that takes no
// common block records -1 for it.
struct Addresses {
    int64_t cpu = -1, common = -1, npu = -1;
};

// Asks for the offsets of the operator's output, of its common block of `common_size` bytes and of
// its commands. A step must know its common size before it calls this, which is why the sizes
// below are worked out first.
Addresses addresses(Operator& op, int64_t common_size) {
    const AddressTriple t = address_of(op, common_size);
    return {t.cpu_offs, t.common_offs, t.npu_offs};
}

// Reads the offset from the operator's address record, so the operator must have had its own
// address step before a consumer calls this for its input.
Place place_of(Operator& op) {
    return {static_cast<uint32_t>(op.addr_para_.cpu_type), op.addr_para_.cpu_offs};
}

void record_addresses(Operator& op, int64_t cpu_offs, int64_t common_offs, int64_t npu_offs, int64_t cpu_size,
            int64_t common_size, int64_t npu_size) {
    op.addr_para_.record(cpu_offs, common_offs, npu_offs, cpu_size, common_size, npu_size);
}

// Counterpart of record_addresses, called right after it at the end of an address step with the
// same sizes. It takes the common offset as address_of gave it, even where the record holds -1 for
// a step without a common block.
void book_sizes(Operator& op, int64_t cpu_size, int64_t common_size, int64_t npu_size, int64_t common_offs) {
    report_addr(op, cpu_size, common_size, npu_size, common_offs);
}

const Dims& shape_of_input(Operator& op, Operator& input) {
    const auto& shape = shown_shape(input);
    require(op, shape.has_value(), "input " + input.name_ + " has no shape yet");
    return *shape;
}

// The native library's codes of `values` for `op` (the element type its compile's CTYPES_FLOAT names).
std::vector<native::Element> element_codes(const Operator& op, std::vector<double> values) {
    const std::string& node = op.name_;
    // The conversion follows the compile's configured element type, and codes of another type are
    // refused, not converted. A null result fails the same way, so the callers can rely on getting
    // one 16-bit code for each converted value.
    const ir::ValueSlot formed = hardware_form(op, ir::ValueSlot(ir::Bulk(std::move(values))));
    const ir::Values<uint16_t>* codes = formed.get() ? formed->as<uint16_t>() : nullptr;
    if (!codes) fail("[BUG] " + node + " weights need 16-bit codes: Config.CTYPES_FLOAT must be ctypes.c_uint16");
    return std::vector<native::Element>(codes->begin(), codes->end());
}




// A layout companion of class `cls` (the producer's name and attributes) placed right
// after `producer`, between it and its consumers.
void place_companion(Operator& producer, const char* cls) {
    const ir::OpRef made = op_services().make_operator(cls, producer);
    // The producer's consumers are read as an argument, before init_in_graph changes any link, so
    // the companion takes over the whole list. It reads the producer alone.
    init_in_graph(firstgen_operator(*made), {&producer}, producer.outputs(), &producer, Position::After);
}

int32_t append_flag(bool need_append) { return need_append ? 1 : 0; }

// A zero element among the common area's initial data, which the fill of a padded tensor
// in the area `to_type` broadcasts; none where that border is loaded as zeros or absent.
Place zero_element_for(Operator& op, uint32_t to_type, const std::array<int64_t, 4>& pads) {
    // The callers ask for this before they have their own addresses, so the test goes by the area
    // and the pads, with 0 standing in the offset's place. An empty Place as result means that no
    // element was written.
    if (!border_needs_zero_element({to_type, 0}, pads)) return {};
    // Static storage keeps the element's address valid after this function returns.
    static const native::Element zero = 0;
    const AddressRecord placed = write_constant_data(parts_of(op).writer(), address_book(op), float_size(op), &zero, 1);
    return {native::CPU_COMMON_ADDR, placed.cpu_offs};
}

}  // namespace

// Writes the copy of the planes without filling the border around them, and returns the length of
// the commands written from `npu_offs` on. The pads come from `pads_`, which must be set before
// the call.
int64_t OpsPadBase::padding_copy(Place from, Place to, int64_t npu_offs, const Dims& view, int32_t need_append) {
    CommandCursor cmds(parts_of(*this).writer(), npu_offs, need_append, &tail_of(*this));
    write_padding_copy(cmds, from, to, view, pads_, float_size(*this));
    return cmds.written();
}

// Worked out afresh by the shape step and by the address step: the first keeps the pads and the
// shape, the second needs the view. It indexes input 1 without a test, so gen_shape checks the
// input count before calling it.
PadPlan OpsPad::plan() {
    const InputList in = inputs_of(*this);
    Operator& paddings = *in[1];
    const Dims& amounts_shape = shape_of_input(*this, paddings);
    require(*this, content_prepared_of(paddings),
            "Pad input op1 must be prepared: its paddings " + single_quoted(paddings.name_) + RUN_TIME_PLURAL);
    require(*this, amounts_shape.size() == 2 && amounts_shape[1] == 2,
            "Pad paddings " + single_quoted(paddings.name_) + " of shape " + list_text(amounts_shape) +
                " are no table of two amounts per dimension");
    const std::vector<double> amounts = numbers_of(shown_value(paddings), name_);
    std::vector<std::array<int64_t, 2>> pairs;
    // Values pair up in row order: {0, 0, 0, 0, 1, 2, 3, 4} gives {0, 0}, {0, 0}, {1, 2}, {3, 4}.
    // The bound `i + 1` keeps an odd last value from being read past the end; the count test below
    // then refuses such a list.
    for (size_t i = 0; i + 1 < amounts.size(); i += 2)
        pairs.push_back({static_cast<int64_t>(amounts[i]), static_cast<int64_t>(amounts[i + 1])});
    // The shape and the value are separate facts about the input: a shape of {4, 2} calls for 8
    // values, and any other number is refused before pad_plan sees the pairs.
    if (amounts.size() != 2 * static_cast<size_t>(amounts_shape[0]))
        fail("[ERROR] " + name_ + " Pad paddings hold " + std::to_string(amounts.size()) + " values for " +
             dims_text(amounts_shape));
    return pad_plan(name_, shape_of_input(*this, *in[0]), pairs);
}

bool OpsPad::gen_shape() {
    // An input that does not run ends the step as done, with no shape set. An input still without
    // a shape gives false, before plan() would stop the compile over it.
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    require(*this, static_cast<int64_t>(inputs_of(*this).size()) == input_num_, "Pad input_ops error!");
    const PadPlan p = plan();
    pads_ = p.pads;
    shape_ = p.shape;
    size_ = output_bytes(*this, p.shape);
    return true;
}

void OpsPad::calc_common_addr(bool need_append) {
    const PadPlan p = plan();
    const uint32_t area = static_cast<uint32_t>(addr_para_.cpu_type);
    const Place zero = zero_element_for(*this, area, pads_);
    const Addresses at = addresses(*this, 0);
    Operator& data = *inputs_of(*this)[0];
    const Place to{area, at.cpu};
    CommandCursor cmds(parts_of(*this).writer(), at.npu, append_flag(need_append), &tail_of(*this));
    // the copies write the planes alone: the zeros around them are written first
    write_border_zeros(cmds, to, zero, p.view, pads_, float_size(*this));
    write_padding_copy(cmds, place_of(data), to, p.view, pads_, float_size(*this));
    // Read after the last command, so that the border's fill counts in the recorded length as well
    // as the copy.
    const int64_t npu_size = cmds.written();
    record_addresses(*this, at.cpu, -1, at.npu, size_, 0, npu_size);
    book_sizes(*this, size_, 0, npu_size, at.common);
}



// The attributes are optionals and the steps below dereference them without a test, so this has to
// run before the first use of any of them.
void OpsConv2DBase::require_attrs() {
    if (!padding_ || !strides_ || !data_format_) refuse_unread_attrs(*this, "padding, strides and data_format");
}

void OpsConv2DBase::take_dilations() {
    // Without the attribute the factors keep the values they have. The layout comes from
    // `data_format_`, so require_attrs must have passed before this call.
    if (!dilations_) return;
    const auto [h, w] = dilation_factors(name_, type_, *dilations_, layout_of(*data_format_, name_, type_));
    dilation_h_ = h;
    dilation_w_ = w;
}

bool OpsConv2DBase::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const InputList in = inputs_of(*this);
    if (static_cast<int64_t>(in.size()) != input_num_)
        fail("[ERROR] " + name_ + " " + input_count_error(*this, type_, static_cast<size_t>(input_num_)));
    require_attrs();
    // The dilation factors must be in place before the request is built, since conv_shape gets
    // them from there along with the strides and the two input shapes.
    take_dilations();
    ConvRequest r{name_, type_, *data_format_, *padding_, shape_of_input(*this, *in[0]),
                  shape_of_input(*this, *in[1]), *strides_, dilation_h_, dilation_w_};
    const ConvShape s = conv_shape(r);
    nhwc_ = s.nhwc;
    pads_ = s.pads;
    shape_ = s.shape;
    size_ = output_bytes(*this, s.shape);
    // These choices are switched on here and not off: running the step again keeps what an earlier
    // run chose. use_fc_ later sends the address step to the matrix multiplies, and device_
    // "cpu_npu" sends it to the MCU's padded copy.
    if (s.use_fc) use_fc_ = true;
    if (s.cpu_npu) device_ = "cpu_npu";
    if (s.padding_copy) need_ds_padding_copy_ = true;
    if (s.need_expand) need_expand_ = true;
    extra_info_ = *data_format_ + ", strides: " + dims_text(*strides_) + ", " + *padding_;
    // OpsConv2DAdd::init_merged reads these entries back by the same keys when it replaces this
    // convolution. Keys and kinds of value have to agree on both sides: a pad that reads as None
    // is taken for 0 there.
    extra_attr_.set("conv_type", type_);
    extra_attr_.set("pad_top", pads_[0]);
    extra_attr_.set("pad_bottom", pads_[1]);
    extra_attr_.set("pad_left", pads_[2]);
    extra_attr_.set("pad_right", pads_[3]);
    extra_attr_.set("extra_info", extra_info_);
    extra_attr_.set("need_ds_padding_copy", need_ds_padding_copy_);
    return true;
}

bool OpsDepthwiseConv2dNative::gen_shape() {
    // The format is dereferenced in the next line, so the attributes are tested here although the
    // base step tests them again.
    require_attrs();
    require(*this, *data_format_ == "NCHW", layout_refusal("DepthwiseConv2dNative data format must be NCHW", *data_format_));
    return OpsConv2DBase::gen_shape();
}

// What the shape step refuses of the attributes alone, in its order (conv_shape): the
// window's layout, its strides, the padding mode and the dilations.
void OpsConv2DBase::check_own_form() {
    // a merged convolution takes its attributes from the convolution it merged
    if (type_ != "Conv2D" && type_ != "DepthwiseConv2dNative" && type_ != "DilatedConv2D") return;
    require_attrs();
    const bool depthwise = type_ == "DepthwiseConv2dNative";
    // The depthwise layout is fixed: height at index 2 and width at index 3, so strides {1, 1, 2,
    // 2} give sh = 2 and sw = 2. Other types take their indices from the node's own format.
    const Layout l = depthwise ? Layout{false, 2, 3, 1} : layout_of(*data_format_, name_, type_);
    // The length is tested before the strides are indexed by the layout. A list of two entries
    // would otherwise be read past its end.
    if (strides_->size() != 4) fail("[ERROR] " + name_ + " strides must have 4 entries, not " + dims_text(*strides_));
    const int64_t sh = (*strides_)[l.h], sw = (*strides_)[l.w];
    check_stride_limit(name_, sh, sw);
    check_window_attr(name_, type_, "strides", *strides_, l);
    // Called for its refusal of an unknown mode; the result is dropped. The same goes for the
    // dilation factors in the next line, which take_dilations computes again and stores in the
    // shape step.
    pad_mode(*padding_, name_, type_);
    if (dilations_) dilation_factors(name_, type_, *dilations_, layout_of(*data_format_, name_, type_));
}

void OpsDepthwiseConv2dNative::check_own_form() {
    require_attrs();
    // The base check uses the channel-first layout for this type whatever the node says, so
    // another format has to be refused before it runs.
    require(*this, *data_format_ == "NCHW", layout_refusal("DepthwiseConv2dNative data format must be NCHW", *data_format_));
    OpsConv2DBase::check_own_form();
}

namespace {

// Every link of `links` to `from` leads to `to` instead.
void replace_in(std::vector<ir::OpRef>& links, const Operator& from, Operator& to) {
    // Replaces every matching link where it stands. Order and length stay the same, so a consumer
    // that read the old operator at input 1 reads the new one at input 1.
    for (ir::OpRef& link : links)
        if (link == &from) link = ir::OpRef(&to);
}

std::vector<ir::OpRef> links_of(const std::vector<Operator*>& ops) { return ir::links_to({ops.begin(), ops.end()}); }





}  // namespace



namespace {

// The text of an extra attribute (a text or a byte string), none for None.
std::optional<std::string> extra_text(const Operator& op, const ExtraValue& v, const char* key) {
    if (is_none(v)) return std::nullopt;
    if (const auto* text = std::get_if<std::string>(&v)) return *text;
    if (const auto* bytes = std::get_if<ExtraBytes>(&v)) return bytes->bytes;
    fail("[BUG] " + op.name_ + " Conv2DAdd: the convolution's " + key + " is no text");
}

// The integer of an extra attribute (an integer or a truth value), `none` for None.
int64_t extra_integer(const Operator& op, const ExtraValue& v, const char* key, int64_t none) {
    if (is_none(v)) return none;
    if (const auto* i = std::get_if<int64_t>(&v)) return *i;
    // need_ds_padding_copy is stored as a truth value by the convolution's shape step and the pads
    // as integers. Both pass through here, with true read as 1.
    if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
    fail("[BUG] " + op.name_ + " Conv2DAdd: the convolution's " + key + " is no integer");
}

}  // namespace

// Builds the merged operator from the two it replaces: first the convolution's attributes, then
// the links, then the shape and content of the add, whose result this operator now gives.
void OpsConv2DAdd::init_merged(Operator& conv, Operator& add, Operator* relative, Position position) {
    // type_ names the merged operator itself, so the convolution's kind is kept apart.
    // calc_common_addr hands it to write_convolution, which chooses between the plain and the
    // depthwise command by it.
    conv_type_ = extra_text(*this, conv.extra_attr("conv_type"), "conv_type");
    need_ds_padding_copy_ = extra_integer(*this, conv.extra_attr("need_ds_padding_copy"), "need_ds_padding_copy", 0) != 0;
    const char* pad_keys[] = {"pad_top", "pad_bottom", "pad_left", "pad_right"};
    for (size_t i = 0; i < 4; ++i) pads_[i] = extra_integer(*this, conv.extra_attr(pad_keys[i]), pad_keys[i], 0);
    padding_ = extra_text(*this, conv.extra_attr("padding"), "padding");
    const ExtraValue strides = conv.extra_attr("strides");
    if (is_none(strides)) strides_ = std::nullopt;
    else if (const auto* list = std::get_if<std::vector<int64_t>>(&strides)) strides_ = *list;
    else fail("[BUG] " + name_ + " Conv2DAdd: the convolution's strides are no list of integers");
    data_format_ = extra_text(*this, conv.extra_attr("data_format"), "data_format");
    extra_info_ = extra_text(*this, conv.extra_attr("extra_info"), "extra_info").value_or("");
    // The shape step puts no dilation among the extra attributes, so the factors are taken from
    // the convolution object itself. For an operator of another class they keep their present
    // values.
    if (const auto* dilated = dyn_cast<OpsConv2DBase>(&conv)) {
        dilation_h_ = dilated->dilation_h_;
        dilation_w_ = dilated->dilation_w_;
    }
    replace_ref_target_op(*this, conv);
    if (relative) place_in_order(relative, position);
    else place_in_order(nullptr, Position::After);
    // The links must be in place before the next two calls, which test this operator's own inputs
    // for being run and shaped.
    insert_merged(conv, add);
    shape_from(add);
    content_from(add);
    exe_info_ = conv.exe_info_;
}

void OpsConv2DAdd::insert_merged(Operator& conv, Operator& add) {
    std::vector<Operator*> inputs = conv.inputs(), others;
    // The merged inputs are the convolution's, followed by those of the add that are no
    // convolution by type. With conv(x, f) and add(conv, c) the list becomes {x, f, c}, the three
    // inputs the address step requires.
    for (Operator* in : add.inputs())
        if (!is_convolution_type(in->type_)) {
            inputs.push_back(in);
            others.push_back(in);
        }
    input_links() = links_of(inputs);
    output_links() = links_of(add.outputs());
    // Links run both ways, so the neighbours are turned too: producers of the convolution's
    // inputs, the add's other producers, then the consumers. outputs() gives the consumers taken
    // over from the add just above, so this has to follow that assignment.
    for (Operator* in : conv.inputs()) replace_in(in->output_links(), conv, *this);
    for (Operator* in : others) replace_in(in->output_links(), add, *this);
    for (Operator* out : outputs()) replace_in(out->input_links(), add, *this);
}

// The add's shape is taken as it stands, not derived from the convolution again. With an input
// still unshaped nothing is set, and gen_shape then reports false.
bool OpsConv2DAdd::shape_from(Operator& add) {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const auto& shape = shown_shape(add);
    require(*this, shape.has_value(), "Conv2DAdd: the add " + add.name_ + " has no shape");
    shape_ = *shape;
    size_ = output_bytes(*this, *shape);
    return true;
}

void OpsConv2DAdd::content_from(Operator& add) {
    if (input_not_executed(*this)) return;
    is_content_prepared_ = content_prepared_of(add);
    ir::write_value_field(value_state, shown_value(add));
}

// Derives nothing: the shape was taken from the add during the merge, and this step reports
// whether it is there. The convolution's own shape step does not run for the merged operator.
bool OpsConv2DAdd::gen_shape() { return shape_.has_value() || input_not_executed(*this); }

void OpsConv2DAdd::calc_common_addr(bool need_append_arg) {
    const int32_t need_append = append_flag(need_append_arg);
    const InputList in = inputs_of(*this);
    require(*this, in.size() == 3, "Conv2DAdd needs the feature map, the filter and the constant");
    Operator& constant = *in[2];
    check_own_constant(*this, "Conv2DAdd input1", "filter", *in[1]);
    if (!content_prepared_of(constant))
        fail("[ERROR] " + name_ + " Conv2DAdd input1 must be prepared: its addend " + single_quoted(constant.name_) +
             RUN_TIME);
    Dims add_shape = shape_of_input(*this, constant);
    // An addend of one dimension is a value per channel: {64} becomes {64, 1, 1}, and the resize
    // below makes it {64, 1, 1, 0}, with 0 filling each dimension the constant does not have.
    if (add_shape.size() == 1) add_shape = {add_shape[0], 1, 1};
    if (add_shape.size() > 4) fail("[ERROR] " + name_ + " Conv2DAdd constant shape " + dims_text(add_shape) +
                                   " has more than 4 dimensions");
    ConvAddend addend;
    addend.dims = add_shape;
    addend.dims.resize(4, 0);
    addend.codes = element_codes(*this, numbers_of(shown_value(constant), constant.name_));
    // The addend lives on this stack frame and is passed by pointer, so its codes are there until
    // the command is written. A missing convolution kind goes in as empty text, which
    // write_convolution refuses.
    write_convolution(need_append, conv_type_.value_or(""), "Conv2DAdd", in[0]->name_, &addend);
}

// Called by a pooling that is this convolution's sole consumer-side partner, to write its output
// straight into the padded input. An empty result means there is nothing to take over and the
// pooling keeps its plain output.
Dims OpsConv2DBase::padding_optimize() {
    if (!need_ds_padding_copy_) return {};
    // Clearing the flag hands the padding over: the convolution then makes no padded copy and
    // reads its input as already padded. A caller that gets a non-empty result must therefore
    // write the plane in that form. A second call gives nothing.
    need_ds_padding_copy_ = false;
    require_attrs();
    const Layout l = layout_of(*data_format_, name_, type_);
    const InputList inputs = inputs_of(*this);
    require(*this, !inputs.empty(), "padding_optimize needs the data input");
    const Dims& in = shape_of_input(*this, *inputs.front());
    require(*this, in.size() > std::max(l.h, l.w), "padding_optimize needs a data input of rank 4, not " +
                                                       std::to_string(in.size()));
    // The padded height and width, then the row and column where the data starts. An input of 14
    // by 14 with pads of 1 on each side gives {16, 16, 1, 1}.
    return {in[l.h] + pads_[0] + pads_[1], in[l.w] + pads_[2] + pads_[3], pads_[0], pads_[2]};
}

void OpsConv2DBase::zt_expand_ops() {
    place_companion(*this, "OpsConv2D_1");
    // Marks the expansion as done, so that it places no second companion. The pooling's address
    // step also tests its own flag of this name.
    need_expand_ = false;
}

void OpsConv2DBase::calc_common_addr(bool need_append_arg) {
    const int32_t need_append = append_flag(need_append_arg);
    const InputList in = inputs_of(*this);
    require(*this, in.size() >= 2, "Conv2D needs its data and filter inputs");
    // Tested before the two ways part, because both the matrix multiplies and the convolution
    // command write the filter's values into the commands.
    check_own_constant(*this, "Conv2D input op1", "filter", *in[1]);
    if (use_fc_) {
        write_conv2d_1x1(need_append);
        return;
    }
    write_convolution(need_append, type_, "Conv2D", name_, nullptr);
}

// Common to the plain, depthwise and merged convolutions. One of four branches settles where the
// command reads its input: the MCU's padded copy, a padded plane copy, a plain copy of the model
// input, or the producer's output itself. `kind` selects the command, while `label` and
// `area_node` serve the checks and their messages.
void OpsConv2DBase::write_convolution(int32_t need_append, const std::string& kind, const std::string& label,
                                      const std::string& area_node, const ConvAddend* addend) {
    const InputList in = inputs_of(*this);
    Operator &data = *in[0], &filter = *in[1];
    require_attrs();
    require(*this, shape_.has_value(), label + " has no shape yet");
    const Layout l = layout_of(*data_format_, name_, type_);
    // Shapes and strides are brought to channel-first order, so that index 2 is the height and 3
    // the width from here on: {1, 224, 224, 3} becomes {1, 3, 224, 224}.
    auto nchw = [&](const Dims& d) { return l.nhwc ? Dims{d.at(0), d.at(3), d.at(1), d.at(2)} : d; };
    Dims input_shape = nchw(shape_of_input(*this, data));
    const Dims output_shape = nchw(*shape_), strides = nchw(*strides_);
    check_conv_output_area(area_node, label, output_shape);
    const Dims& filter_hwio = shape_of_input(*this, filter);
    const Dims filter_dims = conv_filter_dims(name_, label, filter_hwio, dilation_h_, dilation_w_);
    const int64_t fh = filter_dims[2], fw = filter_dims[3];
    // True where either side of the kernel is 1 or even: 3 by 3 gives false, 3 by 1 and 2 by 2
    // give true. It matters just for data read from the model's input area, which is then copied
    // to the common block first.
    const bool need_filter_padding = fh == 1 || fh % 2 == 0 || fw == 1 || fw % 2 == 0;
    const std::vector<double> values = numbers_of(shown_value(filter), filter.name_);
    // The values are rearranged with the same dilation factors that conv_filter_dims got above,
    // since the codes and the filter's dimensions go into one command and must describe the same
    // kernel.
    const std::vector<native::Element> codes = element_codes(
        *this, filter_transfer(filter_hwio, values.data(), values.size(), false, dilation_h_, dilation_w_));

    const Place source = place_of(data);
    // Size of the padded input, taken while `input_shape` is still unpadded. For 1x3x224x224 with
    // pads of 1 and two bytes an element it is 1 * 3 * 226 * 226 * 2 = 306456 bytes. Adding the
    // pads to the shape before this line would count them twice.
    const int64_t padded_bytes =
        checked_mul(checked_mul(checked_mul(input_shape[0], input_shape[1]), input_shape[2] + pads_[0] + pads_[1]),
                    checked_mul(input_shape[3] + pads_[2] + pads_[3], float_size(*this)));
    // Despite its name, cpu_size holds the bytes of the common block. It goes into the common size
    // of the record at the end, while the output's own bytes are size_.
    int64_t cpu_size = 0, record_common = -1;
    Addresses at;
    Place input = source;
    std::optional<CommandCursor> cmds;
    // The cursor can start once the command offset is known, and the addresses depend on the
    // common size that each branch chooses. Every branch therefore calls this once, before its
    // first command.
    auto start = [&](int64_t common_size) {
        at = addresses(*this, common_size);
        cmds.emplace(parts_of(*this).writer(), at.npu, need_append, &tail_of(*this));
    };
    const Place common{native::CPU_COMMON_ADDR, 0};
    if (device_ == "cpu_npu") {
        // the MCU writes the input, padded and channel first, into the common block
        cpu_size = padded_bytes;
        start(cpu_size);
        record_common = at.common;
        // The MCU step's parameters: the layout flag, the four pads and the offset to write to.
        // The offset exists after start() has run, so the list cannot be filled earlier.
        priv_attr_ = {nhwc_, pads_[0], pads_[1], pads_[2], pads_[3], at.common};
        need_fw_ = true;
        native::CmdContent content = cmds->next();
        cmds->wrote(parts_of(*this).writer().mcu(static_cast<uint32_t>(type_id_), content, 0));
        input = {common.addr_type, at.common};
    } else if (need_ds_padding_copy_) {
        is_resident_ = true;
        cpu_size = padded_bytes;
        start(cpu_size);
        record_common = at.common;
        write_border_zeros(*cmds, {common.addr_type, at.common}, {}, input_shape, pads_, float_size(*this));
        write_padding_copy(*cmds, source, {common.addr_type, at.common}, input_shape, pads_, float_size(*this));
        input = {common.addr_type, at.common};
    } else if (source.addr_type == native::CPU_IN_ADDR && need_filter_padding) {
        // a copy of the model input in the common block, of its elements' bytes (a view of
        // the input, a Reshape say, holds no bytes of its own)
        is_resident_ = true;
        const int64_t elements = count_at_least_one(shape_of_input(*this, data));
        // A view has a size_ of 0, so the bytes are also counted from the shape: 1x3x8x8 at two
        // bytes an element gives 384. The larger of the two is taken, so the block holds at least
        // the elements copied.
        cpu_size = std::max(data.size_, checked_mul(elements, float_size(*this)));
        start(cpu_size);
        record_common = at.common;
        const uint32_t count = static_cast<uint32_t>(native_int(elements, "copy"));
        const native::CmdVector from{source.addr_type, native_int(source.offset, "offset"), count, nullptr};
        const native::CmdVector to{common.addr_type, native_int(at.common, "offset"), count, nullptr};
        native::CmdContent content = cmds->next();
        cmds->wrote(parts_of(*this).writer().vector_copy(from, to, content));
        input = {common.addr_type, at.common};
    } else {
        // The command reads the producer's output where it lies. This is also the way taken after
        // padding_optimize, when a pooling has already written the padded plane there.
        start(0);
    }
    // The convolution command gets the padded input size: a height of 14 with pads 1 and 1 becomes
    // 16. This has to come after the branches above, whose copies and border zeros are given the
    // unpadded planes.
    if (*padding_ == "SAME") {
        input_shape[2] += pads_[0] + pads_[1];
        input_shape[3] += pads_[2] + pads_[3];
    }
    if (kind != "Conv2D" && kind != "DilatedConv2D" && kind != "DepthwiseConv2dNative")
        fail("[BUG] Convolution operators do not support the " + kind + " operation!");
    ConvCommand c;
    c.depthwise = kind == "DepthwiseConv2dNative";
    c.addend = addend;
    c.input = input;
    c.output = {static_cast<uint32_t>(addr_para_.cpu_type), at.cpu};
    c.input_dims = input_shape;
    c.filter_dims = filter_dims;
    c.strides = strides;
    c.output_dims = output_shape;
    // The command description points into `codes` and does not own them, so the vector must live
    // until write_conv_command returns.
    c.filter_codes = codes.data();
    c.filter_count = codes.size();
    write_conv_command(*cmds, c);
    record_addresses(*this, at.cpu, record_common, at.npu, size_, cpu_size, cmds->written());
    book_sizes(*this, size_, cpu_size, cmds->written(), at.common);
}

// Writes the convolution as matrix multiplies over channel-last data. NHWC data is read and
// written in place; NCHW data is turned to channel-last in the common block, multiplied there, and
// turned back into the output.
void OpsConv2DBase::write_conv2d_1x1(int32_t need_append) {
    require_attrs();
    const InputList in = inputs_of(*this);
    Operator &data = *in[0], &filter = *in[1];
    const Dims& data_shape = shape_of_input(*this, data);
    const Dims& filter_hwio = shape_of_input(*this, filter);
    const std::vector<native::Element> codes = element_codes(*this, numbers_of(shown_value(filter), filter.name_));
    ConvAsMatmuls m;
    m.filter_hwio = filter_hwio;
    m.pads = pads_;
    m.dilation_h = dilation_h_;
    m.dilation_w = dilation_w_;
    m.weight_codes = codes.data();
    m.weight_count = codes.size();
    m.compress = static_cast<int32_t>(parts_of(*this).settings().conv2d_compress.get());
    const Place output{static_cast<uint32_t>(addr_para_.cpu_type), 0};
    if (*data_format_ == "NHWC") {
        // No conversion is needed, so there is no common block: the multiplies read the producer's
        // output and write this operator's own. The strides' height and width stand at 1 and 2 in
        // this layout.
        const Addresses at = addresses(*this, 0);
        CommandCursor cmds(parts_of(*this).writer(), at.npu, need_append, &tail_of(*this));
        m.input = place_of(data);
        m.output = {output.addr_type, at.cpu};
        m.input_nhwc = data_shape;
        m.output_nhwc = *shape_;
        m.stride_h = strides_->at(1);
        m.stride_w = strides_->at(2);
        write_conv_as_matmuls(cmds, m);
        record_addresses(*this, at.cpu, -1, at.npu, size_, 0, cmds.written());
        book_sizes(*this, size_, 0, cmds.written(), at.common);
        return;
    }
    if (*data_format_ != "NCHW") return;
    device_ = "cpu_npu_cpu";
    // The operator changes its type for good, and later tests of type_ see the new name:
    // check_own_form, for one, returns at once for it. The id is changed along with the name so
    // that the two agree.
    type_ = "Conv2D_1x1_Transpose";
    type_id_ = known_type_id("Conv2D_1x1_Transpose");
    // the channel-last copy of the data: its elements' bytes (a view of the data, a Reshape
    // of the model input say, holds no bytes of its own)
    const int64_t data_bytes = std::max(data.size_, checked_mul(count_at_least_one(data_shape), float_size(*this)));
    // The common block holds the channel-last data followed by the channel-last result. With 384
    // bytes of data and a result of 2048 bytes it takes 2432.
    const int64_t common_size = checked_add(size_, data_bytes);
    const Addresses at = addresses(*this, common_size);
    need_fw_ = true;
    CommandCursor cmds(parts_of(*this).writer(), at.npu, need_append, &tail_of(*this));
    native::CmdContent content = cmds.next();
    cmds.wrote(parts_of(*this).writer().mcu(static_cast<uint32_t>(known_type_id("Conv2D_1x1_TO_NHWC")), content, 0));
    // The result starts right behind the data copy: a block at 1000 with 384 bytes of data puts it
    // at 1384. The multiplies read the first part while they write the second, so the two must not
    // overlap.
    const int64_t nhwc_offs = at.common, fc_offs = checked_add(at.common, data_bytes);
    m.input = {native::CPU_COMMON_ADDR, nhwc_offs};
    m.output = {native::CPU_COMMON_ADDR, fc_offs};
    const Dims& o = *shape_;
    // Describes the copy, not the node's own shapes: data of {1, 3, 8, 8} is given as {1, 8, 8,
    // 3}. The strides below still follow the node's order, with height at 2 and width at 3.
    m.input_nhwc = {data_shape[0], data_shape[2], data_shape[3], data_shape[1]};
    m.output_nhwc = {o[0], o[2], o[3], o[1]};
    m.stride_h = strides_->at(2);
    m.stride_w = strides_->at(3);
    const MatmulRows rows = write_conv_as_matmuls(cmds, m);
    // This conversion comes last, since it turns the finished result into the output. The
    // multiplies themselves write to the common block alone.
    content = cmds.next();
    cmds.wrote(parts_of(*this).writer().mcu(static_cast<uint32_t>(known_type_id("Conv2D_1x1_TO_NCHW")), content, 0));
    // One list serves both conversions, so it names the data's channels, rows and offset as well
    // as the result's, with the batch at the end. It is filled after the multiplies because
    // write_conv_as_matmuls returns the row counts. The order of the entries is fixed by position.
    priv_attr_ = {data_shape[1], rows.data_rows, nhwc_offs, rows.out_rows, filter_hwio[3], fc_offs, data_shape[0]};
    record_addresses(*this, at.cpu, at.common, at.npu, size_, common_size, cmds.written());
    book_sizes(*this, size_, common_size, cmds.written(), at.common);
}

// Works out for height and width how the input is stretched by the strides to fit the result. It
// reads shape_, which must be set before: the shape step calls it after setting the shape, for its
// refusals, and the address step uses the values.
std::array<SpreadAxis, 2> OpsConv2DBackpropInput::spread() {
    const InputList in = inputs_of(*this);
    const Dims& filter = shape_of_input(*this, *in[1]);
    const Dims& data = shape_of_input(*this, *in[2]);
    const Dims& out = *shape_;
    return {spread_axis(name_, "H", data[2], strides_->at(2), filter[0], out[2]),
            spread_axis(name_, "W", data[3], strides_->at(3), filter[1], out[3])};
}

// The commands spread the input by the strides and convolve it with the turned filter,
// tap after tap: a dilated filter would be read as the undilated one.
void OpsConv2DBackpropInput::refuse_dilation() const {
    if (!dilations_) return;
    const auto [h, w] = dilation_factors(name_, type_, *dilations_, layout_of("NCHW", name_, type_));
    if (h != 1 || w != 1)
        fail("[ERROR] " + name_ + " Conv2DBackpropInput dilations " + dims_text(*dilations_) +
             " are not supported: give the filter its dilation as zeros between its taps, with dilations 1");
}

void OpsConv2DBackpropInput::check_own_form() {
    require_attrs();
    require(*this, *data_format_ == "NCHW", layout_refusal("data format error", *data_format_));
    // the spread places the input by the result's size alone, as SAME and VALID do: explicit
    // amounts would be read as those
    pad_mode(*padding_, name_, type_);
    // Length first, because the next line reads entries 2 and 3.
    require(*this, strides_->size() == 4, "strides must have 4 entries, not " + dims_text(*strides_));
    const int64_t sh = (*strides_)[2], sw = (*strides_)[3];
    check_stride_limit(name_, sh, sw);
    check_window_attr(name_, type_, "strides", *strides_, layout_of("NCHW", name_, type_));
    refuse_dilation();
}

bool OpsConv2DBackpropInput::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    require(*this, parts_of(*this).settings().npu64(), "NPU32 Conv2DBackpropInput not supported");
    require_attrs();
    require(*this, *data_format_ == "NCHW", layout_refusal("data format error", *data_format_));
    pad_mode(*padding_, name_, type_);
    const InputList in = inputs_of(*this);
    if (static_cast<int64_t>(in.size()) != input_num_)
        fail("[ERROR] " + name_ + " " + input_count_error(*this, type_, static_cast<size_t>(input_num_)));
    Operator &sizes = *in[0], &filter = *in[1], &data = *in[2];
    std::vector<int64_t> result;
    // `result` stays empty when the sizes are computed at run time, so the length test below
    // refuses that case together with a list of the wrong length.
    if (content_prepared_of(sizes)) result = integers(numbers_of(shown_value(sizes), name_), *this, "input0 value");
    require(*this, result.size() == 4, "input0 value error");
    const Dims& f = shape_of_input(*this, filter);
    require(*this, f.size() == 4, "input1 shape error");
    const Dims& x = shape_of_input(*this, data);
    require(*this, x.size() == 4, "input2 shape error");
    // The channels are matched the reverse way of a forward convolution: with a filter of {3, 3,
    // 16, 32}, the data must have 32 channels and the result 16.
    require(*this, x[1] == f[3], "in channel error");
    require(*this, result[1] == f[2], "out channel error");
    require(*this, strides_->size() == 4, "strides must have 4 entries, not " + dims_text(*strides_));
    const int64_t sh = (*strides_)[2], sw = (*strides_)[3];
    check_stride_limit(name_, sh, sw);
    check_window_attr(name_, type_, "strides", *strides_, layout_of("NCHW", name_, type_));
    refuse_dilation();
    // The spread input is larger than the result by the kernel less one: a result height of 14
    // with a kernel of 3 gives 16. An unpadded convolution at stride 1 then leaves 16 - 3 + 1 = 14
    // rows.
    real_in_height_ = checked_add(result[2], f[0] - 1);
    real_in_width_ = checked_add(result[3], f[1] - 1);
    shape_ = Dims(result.begin(), result.end());
    size_ = output_bytes(*this, *shape_);
    spread();  // a result too small for the stretched input is refused here
    extra_info_ = "b'" + *data_format_ + "', strides: " + dims_text(*strides_) + ", b'" + *padding_ + "'";
    return true;
}

void OpsConv2DBackpropInput::calc_common_addr(bool need_append_arg) {
    const InputList in = inputs_of(*this);
    if (in.size() != 3) fail("[ERROR] " + name_ + " " + input_count_error(*this, type_, 3));
    Operator &sizes = *in[0], &filter = *in[1], &data = *in[2];
    if (!content_prepared_of(sizes) || !content_prepared_of(filter))
        fail("[ERROR] " + name_ + " Conv2DBackpropInput input op0 and op1 must be prepared");
    require(*this, shape_.has_value(), "Conv2DBackpropInput has no shape yet");
    const Dims output_shape = *shape_;
    check_conv_output_area(name_, "Conv2D", output_shape);
    const Dims& f = shape_of_input(*this, filter);
    // The filter's output channels come first here, then its input channels, then height and
    // width: {3, 3, 16, 32} becomes {16, 32, 3, 3}. The result has the 16 channels and the data
    // the 32.
    const Dims filter_dims = {f[2], f[3], f[0], f[1]};
    const int64_t kh = filter_dims[2], kw = filter_dims[3];
    // Accepts square kernels with an odd side from 3 up to the device's limit. Kernels of 1 by 1,
    // 4 by 4 and 3 by 5 are refused.
    const bool odd_square = kh >= 3 && kh <= D100_LIMITS.max_kernel && kw >= 3 && kw <= D100_LIMITS.max_kernel &&
                            kh == kw && kh % 2 == 1;
    if (!odd_square) fail("[ERROR] " + name_ + " Conv2D can't support filter shape: " + dims_text(filter_dims));
    const std::vector<double> values = numbers_of(shown_value(filter), filter.name_);
    const std::vector<native::Element> codes = element_codes(*this, transposed_filter(f, values.data(), values.size()));
    Dims input_shape = shape_of_input(*this, data);
    const std::array<SpreadAxis, 2> axes = spread();
    // Room for the spread input: 1x32 planes of 16 by 16 at two bytes an element take 16384 bytes.
    // It is worked out while `input_shape` still has the data's own height and width, which are
    // replaced below.
    const int64_t common_size = checked_mul(checked_mul(checked_mul(input_shape[0], input_shape[1]), real_in_height_),
                                            checked_mul(real_in_width_, float_size(*this)));
    const Addresses at = addresses(*this, common_size);
    priv_attr_ = {axes[0].offset, axes[1].offset, (*strides_)[2], (*strides_)[3],
                  real_in_height_, real_in_width_, at.common};
    need_fw_ = true;
    CommandCursor cmds(parts_of(*this).writer(), at.npu, append_flag(need_append_arg), &tail_of(*this));
    native::CmdContent content = cmds.next();
    // The MCU command has to come before the convolution, which reads the spread input that it
    // leaves in the common block.
    cmds.wrote(parts_of(*this).writer().mcu(static_cast<uint32_t>(type_id_), content, 0));
    input_shape[2] = real_in_height_;
    input_shape[3] = real_in_width_;
    ConvCommand c;
    c.input = {native::CPU_COMMON_ADDR, at.common};
    c.output = {static_cast<uint32_t>(addr_para_.cpu_type), at.cpu};
    c.input_dims = input_shape;
    c.filter_dims = filter_dims;
    // The strides were already used up in spreading the input, so the convolution moves by 1 in
    // height and width. Passing the node's strides here would apply them a second time.
    c.strides = {(*strides_)[0], (*strides_)[1], 1, 1};
    c.output_dims = output_shape;
    c.filter_codes = codes.data();
    c.filter_count = codes.size();
    write_conv_command(cmds, c);
    record_addresses(*this, at.cpu, at.common, at.npu, size_, common_size, cmds.written());
    book_sizes(*this, size_, common_size, cmds.written(), at.common);
}

bool OpsNCHW2NHWC::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const InputList in = inputs_of(*this);
    // a companion reads exactly one input; the bare base has no input count of its own
    require(*this, in.size() == 1 && static_cast<int64_t>(in.size()) == input_num_, "Conv2D_1 input_ops error!");
    // The companion shows its producer's shape unchanged, so consumers placed behind it see the
    // same dimensions as before. It still has bytes of its own, sized from that shape.
    shape_ = shape_of_input(*this, *in[0]);
    size_ = output_bytes(*this, *shape_);
    return true;
}

void OpsNCHW2NHWC::calc_common_addr(bool need_append) { calc_mcu_addr(*this, need_append); }



void OpsPoolBase::require_attrs() {
    if (!padding_ || !ksize_ || !strides_ || !data_format_)
        refuse_unread_attrs(*this, "padding, ksize, strides and data_format");
}

uint32_t OpsPoolBase::mode() const {
    if (type_ == "MaxPool") return native::POOL_MAX;
    if (type_ == "AvgPool") return native::POOL_AVG;
    fail("[ERROR] " + name_ + " Pool type error!");
}

bool OpsPoolBase::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const InputList in = inputs_of(*this);
    if (static_cast<int64_t>(in.size()) != input_num_)
        fail("[ERROR] " + name_ + " " + input_count_error(*this, type_, static_cast<size_t>(input_num_)));
    require_attrs();
    const PoolShape s = pool_shape({name_, *data_format_, *padding_, shape_of_input(*this, *in[0]), *ksize_, *strides_});
    // the command averages over whole windows, padding included: an average whose window
    // reaches into SAME padding would count the padded zeros
    if (type_ == "AvgPool" && (s.pads[0] + s.pads[1] + s.pads[2] + s.pads[3]) > 0)
        fail("[ERROR] " + name_ + " AvgPool with SAME padding that pads the input is not supported");
    nhwc_ = s.nhwc;
    pads_ = s.pads;
    shape_ = s.shape;
    size_ = output_bytes(*this, s.shape);
    if (s.cpu_npu) device_ = "cpu_npu";
    if (s.need_expand) need_expand_ = true;
    extra_info_ = "b'" + *data_format_ + "', strides: " + dims_text(*strides_) + ", k_size: " + dims_text(*ksize_) +
                  ", b'" + *padding_ + "'";
    return true;
}

void OpsPoolBase::check_own_form() {
    require_attrs();
    if (ksize_->size() != 4 || strides_->size() != 4)
        fail("[ERROR] " + name_ + " pooling window " + dims_text(*ksize_) + " and strides " + dims_text(*strides_) +
             " must have 4 entries");
    const Layout l = layout_of(*data_format_, name_, "pooling");
    check_window_attr(name_, "pooling", "ksize", *ksize_, l);
    check_window_attr(name_, "pooling", "strides", *strides_, l);
    pad_mode(*padding_, name_, "pooling");
}

void OpsPoolBase::zt_expand_ops() {
    // Called for its refusal: without it the next line would give any type other than MaxPool the
    // average companion.
    mode();
    place_companion(*this, type_ == "MaxPool" ? "OpsMaxPool_1" : "OpsAvgPool_1");
    need_expand_ = false;
}

// Pools into this operator's own output or, where the single consumer is a convolution that wanted
// a padded copy, straight into that padded plane. The second way saves the convolution's copy but
// makes the border's zeros this operator's duty.
void OpsPoolBase::calc_common_addr(bool need_append_arg) {
    const uint32_t pool_mode = mode();
    require_attrs();
    require(*this, shape_.has_value(), "MaxPool has no shape yet");
    const Layout l = layout_of(*data_format_, name_, type_);
    auto nchw = [&](const Dims& d) { return l.nhwc ? Dims{d.at(0), d.at(3), d.at(1), d.at(2)} : d; };
    Operator& data = *inputs_of(*this).at(0);
    Dims input_shape = nchw(shape_of_input(*this, data));
    const Dims output_shape = nchw(*shape_);
    Dims placement;
    const std::vector<Operator*> consumers = outputs();
    // A second consumer would read the padded plane as if it were the plain output, so the
    // shortcut is taken for a single consumer.
    if (consumers.size() == 1 && !need_expand_) {
        const std::string& t = consumers[0]->type_;
        auto* conv = dyn_cast<OpsConv2DBase>(consumers[0]);
        // padding_optimize changes the convolution when it returns a placement, so it is called
        // after the tests have passed, and its placement is then used without a further condition.
        if (conv && (t == "Conv2D" || t == "Conv2DAdd" || t == "DepthwiseConv2dNative")) placement = conv->padding_optimize();
        if (!placement.empty()) {
            // the output goes straight into the convolution's zero-padded input
            size_ = checked_mul(checked_mul(checked_mul(output_shape[0], output_shape[1]), checked_mul(placement[0], placement[1])),
                                float_size(*this));
            is_resident_ = true;
        }
    }
    // Without a takeover the plane is the output itself, starting at row 0 and column 0, which
    // makes the border below {0, 0, 0, 0}.
    if (placement.empty()) placement = {output_shape[2], output_shape[3], 0, 0};
    // the convolution reads the plane's border too: its zeros are the pooling's to write
    const std::array<int64_t, 4> border{placement[2], placement[0] - output_shape[2] - placement[2], placement[3],
                                        placement[1] - output_shape[3] - placement[3]};
    const Place zero = zero_element_for(*this, static_cast<uint32_t>(addr_para_.cpu_type), border);
    int64_t common_size = 0, record_common = -1;
    Place input = place_of(data);
    Addresses at;
    const int32_t need_append = append_flag(need_append_arg);
    std::optional<CommandCursor> cmds;
    if (device_ == "cpu_npu") {
        // The size of the MCU's padded input copy, worked out before the SAME pads are added to
        // `input_shape` further down. The pooling's own pads count here, not the border of a
        // consumer's plane.
        common_size = checked_mul(checked_mul(checked_mul(input_shape[0], input_shape[1]), input_shape[2] + pads_[0] + pads_[1]),
                                  checked_mul(input_shape[3] + pads_[2] + pads_[3], float_size(*this)));
        at = addresses(*this, common_size);
        record_common = at.common;
        priv_attr_ = {nhwc_, pads_[0], pads_[1], pads_[2], pads_[3], at.common};
        input = {native::CPU_COMMON_ADDR, at.common};
        need_fw_ = true;
        cmds.emplace(parts_of(*this).writer(), at.npu, need_append, &tail_of(*this));
        native::CmdContent content = cmds->next();
        cmds->wrote(parts_of(*this).writer().mcu(static_cast<uint32_t>(type_id_), content, 0));
    } else {
        at = addresses(*this, 0);
        cmds.emplace(parts_of(*this).writer(), at.npu, need_append, &tail_of(*this));
    }
    if (*padding_ == "SAME") {
        input_shape[2] += pads_[0] + pads_[1];
        input_shape[3] += pads_[2] + pads_[3];
    }
    PoolCommand c;
    c.input = input;
    c.output = {static_cast<uint32_t>(addr_para_.cpu_type), at.cpu};
    // The border is described by the output's unpadded size and its four widths. The zeros are
    // written ahead of the pooling command, which then places its result inside them.
    write_border_zeros(*cmds, c.output, zero, output_shape, border, float_size(*this));
    c.input_dims = input_shape;
    c.window = nchw(*ksize_);
    c.strides = nchw(*strides_);
    c.output_dims = output_shape;
    c.mode = pool_mode;
    c.placement = placement;
    write_pool_command(*cmds, c);
    // By now size_ covers the whole plane where a convolution's padding was taken over: 1x8 planes
    // of 16 by 16 at two bytes take 4096 bytes, against 3136 for 14 by 14. shape_ keeps the
    // unpadded dimensions.
    record_addresses(*this, at.cpu, record_common, at.npu, size_, common_size, cmds->written());
    book_sizes(*this, size_, common_size, cmds->written(), at.common);
}

}  // namespace npu::firstgen
