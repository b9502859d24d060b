// Split and its per-port view SubSplit, which the graph builder places behind
// every output port of a Split. A Split keeps its parts one after another in one
// buffer, its shape the part count followed by the part shape.
#include "attr_parsers.hpp"
#include "bind_lowered_records.hpp"
#include "tensor_support.hpp"

namespace npu::ops {
namespace {

// Cuts a tensor into equal parts along one axis and gives the parts out as windows into one shared
// buffer. The splitting operator settles axis and part size in gen_shape, and then either folds a
// known value, aliases the input, or writes copy commands. A view behind a port has no storage or
// commands of its own: it points at its part by port number times part size. The splitter's
// gen_shape must run first, because its other steps read the settled axis and the views read the
// part count from the front of its shape.
class OpsSubSplit;

class OpsSplit : public Operator {
public:
    OpsSplit(const OpArgs& args) : Operator(args) {
        NPU_NPU_OP(2, "Split");
        is_resident_ = false;
        parse_attrs();
    }
    // Still empty if the attribute was not read; gen_shape turns that into an error before any
    // division by it.
    std::optional<int64_t> num_split;
    std::optional<int64_t> dim;  // the axis as input 0 gives it (may be negative)

    void parse_attrs() {
        reading_reported([&] { num_split = attr_int(*this, "num_split"); });
    }

    bool gen_shape() override {
        if (!every_input_shaped(*this)) return false;
        cmd_op = "Copy";
        if (static_cast<int64_t>(input_count()) != input_num_) fail("[ERROR] " + name_ + " Split input_ops error!");
        if (!input(0).is_content_prepared()) fail("[ERROR] " + name_ + " Split input op0 must be prepared!");
        const std::vector<double> v = input(0).values();
        if (v.size() != 1) fail("[ERROR] " + name_ + " Split input_ops[0] error!");
        if (!num_split) fail("[ERROR] " + name_ + " Split has no readable num_split attribute");
        if (*num_split < 1)
            fail("[ERROR] " + name_ + " Split num_split " + std::to_string(*num_split) + " must be at least 1");
        // Must be set before axis_of is called below, which goes through parts() and refuses to
        // work without it.
        dim = static_cast<int64_t>(v[0]);
        const Shape data = shape_of(*this, 1);
        const size_t k = axis_of(data);
        Shape out = data;
        // The split axis shrinks to one part and the part count goes in front: [5, 30] split in 3
        // along axis 1 becomes [5, 10], then [3, 5, 10].
        out[k] = floor_div(data[k], *num_split);
        out.insert(out.begin(), *num_split);
        shape_ = out;
        size_ = bytes_of(out);
        // With nothing but size 1 before the axis, the parts already lie one after another in the
        // input, so its memory serves as the buffer. Data [6, 4] cut in 3 along axis 0 reads as
        // [3, 2, 4] in the same order.
        if (count_of(data, 0, k) == 1) make_view(*this, input(1), RefMode::OptiValueRef, 0);
        return true;
    }

    // Folds the split at compile time once the inputs' values are known. The part loop is the
    // outer one, which puts the values in the same part-after-part order that the commands produce
    // and the views slice.
    void prepare_content() override {
        if (!inputs_prepared(*this)) return;
        const Shape data = shape_of(*this, 1);
        const size_t k = axis_of(data);
        const std::vector<double> src = input(1).values();
        const int64_t outer = product_of(data, 0, k), inner = product_of(data, k + 1, data.size());
        const int64_t part = floor_div(data[k], parts());
        std::vector<double> out;
        for (int64_t p = 0; p < parts(); ++p)
            for (int64_t o = 0; o < outer; ++o) {
                // Start of this part's run within outer block o. For data [2, 6] in 3 parts, part
                // is 2 and inner is 1, so p = 2 and o = 1 give (1 * 6 + 2 * 2) * 1 = 10 and a run
                // of 2 values.
                const int64_t from = (o * data[k] + p * part) * inner, count = part * inner;
                // Checked before the insert, since iterators past the end of src would be
                // undefined behaviour.
                if (from + count > static_cast<int64_t>(src.size()))
                    fail("[ERROR] " + name_ + " Split data holds fewer values than its shape counts");
                out.insert(out.end(), src.begin() + from, src.begin() + from + count);
            }
        set_values(std::move(out));
        is_content_prepared_ = is_resident_ = true;
    }

    // One Copy request per port view: the part's rows into its place in the buffer.
    void write_op_cmd() override;
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return 0; }

    // The part count and axis as gen_shape settled them; a step called before is refused.
    int64_t parts() const {
        if (!num_split || *num_split < 1 || !dim) fail("[BUG] " + name_ + " Split has no parts yet: gen_shape has not run");
        return *num_split;
    }
    // Turns the stored axis into an index into the data shape; -1 on a rank of 2 gives 1. The call
    // to parts() comes first because it guarantees that dim holds a value before it is
    // dereferenced.
    size_t axis_of(const Shape& data) const {
        parts();
        const int64_t rank = static_cast<int64_t>(data.size());
        const int64_t a = *dim < 0 ? *dim + rank : *dim;
        if (a < 0 || a >= rank)
            fail("[ERROR] " + name_ + " Split axis " + std::to_string(*dim) + " is out of range for data shape " +
                 ints_text(data));
        return static_cast<size_t>(a);
    }
};

class OpsSubSplit : public Operator {
public:
    OpsSubSplit(const OpArgs& args) : Operator(args) {
        input_num_ = 1;
        device_ = "ignore";
        type_ = "SubSplit";
        // The port comes from the operator's name, so the name has to be final when the view is
        // constructed.
        aux = port_of_name(name_);
    }
    int64_t aux = 0;  // the output port of the Split this view stands for

    bool gen_shape() override {
        if (!every_input_shaped(*this)) return false;
        if (static_cast<int64_t>(input_count()) != input_num_) fail("[ERROR] " + name_ + " SubSplit input_ops error!");
        Operator& split = input(0);
        const Shape& whole = shape_of(split);
        // The leading entry of the Split's shape is its part count, so it bounds the port. The
        // empty test comes first to keep whole[0] valid.
        if (whole.empty() || aux < 0 || aux >= whole[0])
            fail("[ERROR] " + name_ + " SubSplit reads port " + std::to_string(aux) + " of " + split.name_ + ", which has " +
                 std::to_string(whole.empty() ? 0 : whole[0]) + " parts");
        const Shape part(whole.begin() + 1, whole.end());
        // Byte offset of the part, with overflow checked in both products. Port 2 of a Split
        // shaped [3, 5, 10] starts 2 * 50 = 100 elements in.
        make_view(*this, split, RefMode::OptiValueRef, checked_mul(checked_mul(aux, shape_count(part)), F16_BYTES));
        shape_ = part;
        size_ = bytes_of(part);
        return true;
    }
    // Slices the Split's flat value with the same arithmetic as the memory offset: port 1 of [3,
    // 5, 10] takes values 50 to 99. It needs the part shape that gen_shape stored.
    void prepare_content() override {
        if (!inputs_prepared(*this)) return;
        const std::vector<double> all = input(0).values();
        const int64_t num = shape_count(own_shape(*this));
        const int64_t from = aux * num;
        if (from + num > static_cast<int64_t>(all.size())) fail("[BUG] " + name_ + " reads past its Split's value");
        set_values(std::vector<double>(all.begin() + from, all.begin() + from + num));
        is_content_prepared_ = is_resident_ = true;
    }
    // Empty because the Split's own commands put the data where this view points.
    void write_op_cmd() override {}
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return 0; }
};

// Defined after OpsSubSplit because the dynamic_cast below needs the complete type.
void OpsSplit::write_op_cmd() {
    if (folded_or_view(*this)) return;
    Operator& data = input(1);
    const Shape& in = shape_of(data);
    const size_t k = axis_of(in);
    const int64_t H = count_of(in, 0, k), W = in[k], C = count_of(in, k + 1, in.size()), P = parts();
    const int64_t part_width = floor_div(W, P);
    copy_plan::Rows rows;
    copy_plan::Block preferred;
    int64_t in_offset, out_offset;
    // Without trailing axes a row is part_width single elements. Data [5, 30] in 3 parts gives 5
    // rows of 10, 30 apart in the source and 10 apart in the buffer; the next part starts 10
    // further in the source and 50 further in the buffer.
    if (C == 1) {
        rows = {H, part_width, W, part_width};
        preferred = copy_plan::row_block(rows);
        in_offset = part_width;
        out_offset = checked_mul(H, part_width);
    } else {
        // Trailing axes are flattened into C, which scales the row length and both strides. Data
        // [2, 6, 4] in 3 parts along axis 1 gives 2 rows of 8, 24 apart in the source, with
        // in_offset 8 and out_offset 48 / 3 = 16.
        rows = {H, checked_mul(C, part_width), checked_mul(C, W), checked_mul(C, part_width)};
        preferred.shape = {H, part_width, C};
        preferred.data_channel = C;
        preferred.data_width = W;
        preferred.out_channel = C;
        preferred.out_width = part_width;
        in_offset = checked_mul(C, part_width);
        out_offset = floor_div(shape_count(own_shape(*this)), P);
    }
    // The plan is made once and reused, since the parts differ only in their start addresses.
    const std::vector<copy_plan::Block> blocks = copy_plan::plan(rows, preferred);
    const lower::Settings settings = lowering_settings(*this);
    lower::CommandRun run = copy_run(*this);
    // Copies are driven by the attached views, so a port without one gets no copy from this loop.
    for (Operator* view : outputs()) {
        auto* sub = dynamic_cast<OpsSubSplit*>(view);
        if (!sub) fail("[BUG] " + name_ + " output " + view->name_ + " is no SubSplit view");
        lower::copy_blocks(run, blocks, source_addr(data, checked_mul(checked_mul(sub->aux, in_offset), F16_BYTES)),
                           own_addr(*this, checked_mul(checked_mul(sub->aux, out_offset), F16_BYTES)), settings);
    }
    records::append_run(*this, run);
}

const char* const SPLIT_DOC =
    " Splits a tensor into `num_split` tensors along one dimension.\n"
    "    A tensor of shape [5, 30] split into 3 along dimension 1 gives three\n"
    "    tensors of shape [5, 10].\n"
    "    input_ops[0]: 指定哪个dim被分隔\n"
    "    input_ops[1]: 待分隔的数据\n    ";

}  // namespace

void bind_split(py::module_& m) {
    auto split = op_class<OpsSplit, Operator>(m, "OpsSplit", SPLIT_DOC);
    split.def("_parse_attrs", &OpsSplit::parse_attrs);
    def_constructor(split);
    def_hooks(split, {"gen_shape", "prepare_content", "write_op_cmd", "get_weights_num", "get_flops"});
    def_optional(split, "_num_split", &OpsSplit::num_split);
    def_optional(split, "_dim", &OpsSplit::dim);

    auto sub = op_class<OpsSubSplit, Operator>(m, "OpsSubSplit");
    def_constructor(sub);
    def_hooks(sub, {"gen_shape", "prepare_content", "write_op_cmd", "get_weights_num", "get_flops"});
    // The port feeds the view's offset, its folded value and the Split's copy addresses, so a
    // change after gen_shape would leave them disagreeing.
    sub.def_readwrite("aux", &OpsSubSplit::aux);
}

}  // namespace npu::ops
