// Slicing: Slice and StridedSlice. A slice is a compile-time value when its data is
// known, a zero-copy view when it is one contiguous run of its data, and otherwise a
// chain of Copy requests, one per cut dimension, through a scratch buffer.
#include "attr_parsers.hpp"
#include "bind_lowered_records.hpp"
#include "tensor_support.hpp"

namespace npu::ops {
namespace {

// Brings both slice operators to one form: a begin, end and stride per data dimension, plus a list
// of the dimensions that are really cut. gen_shape fills these lists and makes the node a view
// where the data is not constant and the slice is contiguous. For constant data prepare_content
// picks the elements out instead. Otherwise acquire_tmp_size and write_op_cmd walk the cuts in the
// same order, one measuring the scratch and the other filling it. All of these steps read what
// gen_shape left, so it has to run first.
class OpsSliceBase : public Operator {
public:
    using Operator::Operator;
    // The first three are indexed by data dimension. axis holds dimension numbers in ascending
    // order, one for each cut. end is exclusive, and for a negative stride it can be -1, meaning
    // before the first element.
    Shape begin, end, stride, axis;  // each operator has its own lists

    // Elements that dimension x yields from begin towards end in steps of stride; an
    // end already passed in the step's direction yields none.
    int64_t strided_len(const Shape& in_shape, const Shape& b, const Shape& e, const Shape& s, int64_t x) const {
        const size_t i = static_cast<size_t>(x);
        // Python can pass lists of any length through get_strided_len, so the index is checked
        // against each of them before use.
        if (x < 0 || i >= b.size() || i >= e.size() || i >= s.size() || i >= in_shape.size())
            fail_index("[ERROR] " + name_ + " has no slice bounds for dimension " + std::to_string(x));
        if (s[i] == 0) fail("[ERROR] " + name_ + " " + type_ + " stride of dimension " + std::to_string(x) + " is 0");
        // Measures the distance in the direction of the step, so a single rounding formula serves
        // both signs.
        const int64_t diff = s[i] < 0 ? b[i] - e[i] : e[i] - b[i];
        const int64_t step = s[i] < 0 ? -s[i] : s[i];
        if (diff <= 0) return 0;
        // Rounds up, since a partial last step still yields an element. From 1 to 8 by 3: (7 + 2)
        // / 3 = 3, the elements 1, 4 and 7. From 4 to -1 by -2: (5 + 1) / 2 = 3, the elements 4, 2
        // and 0.
        return (diff + step - 1) / step;
    }
    // Adds the extent once and does not clamp: for an extent of 5, -2 becomes 3, but -7 becomes
    // -2. The caller has to refuse what is still negative, as OpsSlice does.
    static Shape positive_index(const Shape& value, const Shape& shape) {
        Shape out = value;
        for (size_t i = 0; i < out.size(); ++i)
            if (out[i] < 0) {
                if (i >= shape.size()) fail_index("list index out of range");
                out[i] += shape[i];
            }
        return out;
    }

    // Scratch for the blocks between the cuts: every cut's result but the last. A slice
    // that is a value or a view copies nothing and takes none.
    void acquire_tmp_size() override {
        tmp_size = 0;
        if (folded_or_view(*this)) return;
        Shape out = data_shape();
        for (size_t i = 0; i < axis.size(); ++i) {
            const Shape in = out;
            // Each cut starts from the previous cut's result, so the blocks shrink along the
            // chain.
            out[static_cast<size_t>(axis[i])] = strided_len(in, begin, end, stride, axis[i]);
            // Data 4 x 6 x 8 cut to 2 x 3 x 5 passes through 2 x 6 x 8 = 96 and 2 x 3 x 8 = 48
            // elements, so scratch holds 144. The third result goes straight to the output and is
            // not counted.
            if (i + 1 < axis.size()) tmp_size = checked_add(tmp_size, bytes_of(out));
        }
    }

    void write_op_cmd() override {
        if (folded_or_view(*this)) return;
        // Values and views have already returned, so a stride matters here only if elements must
        // be copied. A StridedSlice dimension that yields at most one element was reset to stride
        // 1 in gen_shape and passes.
        for (int64_t s : stride)
            if (s != 1) fail("[ERROR] " + name_ + " only supports stride 1 but " + ints_text(stride));
        Operator& data = input(0);
        const lower::Settings settings = lowering_settings(*this);
        lower::CommandRun run = copy_run(*this);
        // Read and write positions in scratch. The write position runs one block ahead: the first
        // cut writes at 0, the second reads at 0 and writes behind the first block, the third
        // reads that second block.
        int64_t in_tmp = 0, out_tmp = 0;
        Shape out = data_shape();
        for (size_t i = 0; i < axis.size(); ++i) {
            const size_t x = static_cast<size_t>(axis[i]);
            const Shape in = out;
            out[x] = strided_len(in, begin, end, stride, axis[i]);
            // The block is treated as rows: the dimensions before x give their number, and x with
            // everything after it gives their length. Cutting dimension 1 of 2 x 6 x 8 to the
            // range 1 to 4 means 2 rows of 48 elements, of which 24 are kept.
            const int64_t width = x == 0 ? 1 : count_of(out, 0, x);
            const int64_t input_channel = count_of(in, x, in.size());
            const int64_t output_channel = count_of(out, x, out.size());
            // Distance from the start of a row to its first kept element, in bytes. In the 2 x 6 x
            // 8 example it is 1 * 8 = 8 elements.
            const int64_t first = checked_mul(checked_mul(begin[x], count_of(out, x + 1, out.size())), F16_BYTES);
            int64_t src, dst;
            if (i == 0) {
                src = source_addr(data, first);
            } else {
                src = scratch_addr(*this, checked_add(in_tmp, first));
                // Advances by the whole input block, not by the part that was kept, because the
                // next block begins where this one ends. It must follow the computation of src,
                // which still needs the old position.
                in_tmp = checked_add(in_tmp, bytes_of(in));
            }
            // With a single cut the first is also the last: it copies from the data directly to
            // the output and touches no scratch.
            if (i + 1 == axis.size()) {
                dst = own_addr(*this);
            } else {
                dst = scratch_addr(*this, out_tmp);
                out_tmp = checked_add(out_tmp, bytes_of(out));
            }
            // The kept rows are written without gaps. The next cut depends on this, as it computes
            // its row length from the shape alone.
            lower::copy_rows(run, copy_plan::Rows{width, output_channel, input_channel, output_channel}, src, dst,
                             settings);
        }
        records::append_run(*this, run);
    }
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return 0; }

protected:
    Shape data_shape() { return shape_of(*this, 0); }

    // The dimensions whose extent the slice changes or that it steps through.
    void collect_cut_dimensions(const Shape& data, const Shape& sliced) {
        for (size_t i = 0; i < sliced.size(); ++i)
            if (data[i] != sliced[i] || stride[i] != 1) axis.push_back(static_cast<int64_t>(i));
    }

    // A view of the data when at most one dimension is cut, with stride 1, and the
    // dimensions before it hold one element: the slice is then one contiguous run.
    bool view_if_contiguous(const Shape& sliced) {
        Operator& data = input(0);
        // Two or more cuts always take the copy chain.
        if (axis.size() > 1) return false;
        int64_t offset = 0;
        if (axis.size() == 1) {
            const size_t k = static_cast<size_t>(axis[0]);
            // Data 1 x 8 x 4 cut to 2..5 in dimension 1 is one run, starting 2 * 4 = 8 elements
            // in. With 3 in front instead of 1 there would be three separate runs. With no cut at
            // all the view covers the data from offset 0.
            if (stride[k] != 1 || (k != 0 && count_of(sliced, 0, k) != 1)) return false;
            offset = checked_mul(checked_mul(begin[k], count_of(sliced, k + 1, sliced.size())), F16_BYTES);
        }
        make_view(*this, data, RefMode::OptiValueRef, offset);
        return true;
    }

    // The compile-time value: the elements at begin + i * stride in every dimension.
    void evaluate(const Shape& sliced) {
        const Shape& in = shape_of(input(0));
        const std::vector<double> src = input(0).values();
        const Shape in_strides = strides_of(in);
        // An empty slice gives n = 0, so the loop does not run and the value is an empty list.
        const int64_t n = product_of(sliced, 0, sliced.size());
        std::vector<double> out;
        out.reserve(static_cast<size_t>(n));
        Shape index(sliced.size(), 0);
        for (int64_t k = 0; k < n; ++k) {
            int64_t at = 0;
            // With a negative stride the position moves downwards: begin 4 and stride -2 read
            // positions 4, 2 and 0 of a vector.
            for (size_t d = 0; d < sliced.size(); ++d) at += (begin[d] + index[d] * stride[d]) * in_strides[d];
            if (at < 0 || static_cast<size_t>(at) >= src.size())
                fail("[BUG] " + name_ + " reads outside its data input");
            out.push_back(src[static_cast<size_t>(at)]);
            // Counts up like an odometer with the last dimension fastest, which yields row-major
            // order. For 2 x 3 the index runs 0,0 then 0,1 then 0,2; the last digit then wraps to
            // 0 and carries, giving 1,0.
            for (size_t d = sliced.size(); d-- > 0;) {
                if (++index[d] < sliced[d]) break;
                index[d] = 0;
            }
        }
        set_values(std::move(out));
        is_content_prepared_ = is_resident_ = true;
    }
};

class OpsStridedSlice : public OpsSliceBase {
public:
    OpsStridedSlice(const OpArgs& args) : OpsSliceBase(args) {
        NPU_NPU_OP(4, "StridedSlice");
        parse_attrs();
    }
    // Empty until parse_attrs has read them; gen_shape refuses the node if one still is.
    std::optional<int64_t> begin_mask, end_mask, ellipsis_mask, new_axis_mask, shrink_axis_mask;
    // The sliced shape with one entry per data dimension, before shrunk dimensions are dropped and
    // new axes inserted. Its positions match begin and stride, which those of shape_ need not.
    Shape no_shrink_new_shape;

    void parse_attrs() {
        reading_reported([&] {
            begin_mask = attr_int(*this, "begin_mask");
            end_mask = attr_int(*this, "end_mask");
            ellipsis_mask = attr_int(*this, "ellipsis_mask");
            new_axis_mask = attr_int(*this, "new_axis_mask");
            shrink_axis_mask = attr_int(*this, "shrink_axis_mask");
        });
        // Refused as soon as both masks are nonzero, whichever positions they mark.
        if (ellipsis_mask.value_or(0) != 0 && new_axis_mask.value_or(0) != 0)
            fail("[ERROR] " + name_ + " StridedSlic ellipsis_mask and new_axis_mask can not be set at the same time");
    }

    bool gen_shape() override {
        if (!every_input_shaped(*this)) return false;
        cmd_op = "Copy";
        if (static_cast<int64_t>(input_count()) != input_num_) fail("[ERROR] " + name_ + " StridedSlice input_ops error!");
        if (!input(1).is_content_prepared() || !input(2).is_content_prepared() || !input(3).is_content_prepared())
            fail("[ERROR] " + name_ + " StridedSlice input op1 - op3 must be prepared!");
        // resolve dereferences the masks without testing them, so this check has to precede it.
        if (!begin_mask || !end_mask || !ellipsis_mask || !new_axis_mask || !shrink_axis_mask)
            fail("[ERROR] " + name_ + " StridedSlice masks could not be read from the node");
        const Shape data = data_shape();
        const Shape b = input_ints(*this, 1), e = input_ints(*this, 2), s = input_ints(*this, 3);
        // The lists may be shorter than the data's rank, but resolve reads all three at the same
        // position and so needs equal lengths.
        if (b.size() != e.size() || b.size() != s.size())
            fail("[ERROR] " + name_ + " StridedSlice begin " + ints_text(b) + ", end " + ints_text(e) + " and strides " +
                 ints_text(s) + " differ in length");
        Shape gather;
        resolve(data, b, e, s, gather);
        Shape out;
        for (size_t d = 0; d < data.size(); ++d) {
            int64_t len = strided_len(data, begin, end, stride, static_cast<int64_t>(d));
            // One element or none: the step does not matter.
            if (len <= 1) {
                stride[d] = 1;
                // Moves the end along with the new stride, because the copy steps compute the
                // length again from these lists. Begin 2, end 5, stride 4 yields one element; with
                // stride 1 the end must be 3 to yield one again.
                end[d] = begin[d] + len;
            }
            out.push_back(len);
        }
        Shape final_shape;
        // For data 4 x 5 x 6 sliced as [1, 2:4, newaxis], gather is -2, 1, -1, 2 and the sliced
        // shape is 1 x 2 x 6. The result is 2 x 1 x 6: -2 matches neither branch and adds nothing.
        for (int64_t g : gather) {
            if (g == -1) final_shape.push_back(1);
            else if (g >= 0) final_shape.push_back(out[static_cast<size_t>(g)]);
        }
        no_shrink_new_shape = out;
        shape_ = final_shape;
        size_ = bytes_of(final_shape);
        // Takes the sliced shape and not the final one, whose dimensions may no longer line up
        // with those of the data.
        collect_cut_dimensions(data, out);
        // Constant data is not viewed, since prepare_content can compute the value itself.
        if (!input(0).is_content_prepared()) view_if_contiguous(out);
        return true;
    }
    void prepare_content() override {
        // Dropped and inserted dimensions have size 1, so the elements and their order are the
        // same as for the final shape.
        if (inputs_prepared(*this)) evaluate(no_shrink_new_shape);
    }

private:
    // Resolves the masks into one first index, end bound and step per data dimension,
    // as TensorFlow does: positions after the given lists are an implicit ellipsis
    // (whole dimensions), bounds are clamped to the dimension, and a negative step runs
    // from the last element down to before the first. `gather` lists the output
    // dimensions: an index of the sliced shape, -1 for a new axis, -2 for a shrunk one.
    void resolve(const Shape& data, const Shape& b, const Shape& e, const Shape& s, Shape& gather) {
        const int64_t data_dim = static_cast<int64_t>(data.size());
        int64_t ellipsis = *ellipsis_mask, positions = static_cast<int64_t>(s.size());
        const int64_t newaxis = *new_axis_mask, shrink = *shrink_axis_mask;
        bool seen = false;
        int64_t new_after = 0;
        for (int64_t k = 0; k < positions; ++k) {
            // A new axis after the ellipsis occupies a position but no data dimension, so the
            // ellipsis may cover one dimension more for each.
            if (seen && (newaxis >> k & 1)) ++new_after;
            if (ellipsis >> k & 1) seen = true;
        }
        if (!seen) {
            // Marks the position just past the given lists. A single entry on 3-D data becomes two
            // positions, with bit 1 as the ellipsis. The loop below leaves that position through
            // the ellipsis branch, before b, e or s would be read beyond their ends.
            ellipsis |= int64_t{1} << positions;
            ++positions;
        }
        begin.assign(data.size(), 0);
        end.assign(data.size(), 0);
        stride.assign(data.size(), 1);
        int64_t d = 0;
        for (int64_t index = 0; index < positions; ++index) {
            if (ellipsis >> index & 1) {
                // Leaves one data dimension for each later position that uses one. For [1, ..., 2]
                // on 4-D data, positions = 3 and index = 1 give 4 - 2 + 1 = 3: dimensions 1 and 2
                // stay whole and 3 is left for the last entry.
                const int64_t to = std::min(data_dim - (positions - index) + 1 + new_after, data_dim);
                for (; d < to; ++d) {
                    end[static_cast<size_t>(d)] = data[static_cast<size_t>(d)];
                    gather.push_back(d);
                }
                continue;
            }
            // Tested before the shrink bit, so a position with both bits set becomes a new axis.
            // It leaves d alone, as no data dimension is used up.
            if (newaxis >> index & 1) {
                gather.push_back(-1);
                continue;
            }
            if (d == data_dim) break;
            const size_t i = static_cast<size_t>(index), di = static_cast<size_t>(d);
            const int64_t dim = data[di];
            if (shrink >> index & 1) {
                // A single index is range-checked, not clamped like a range bound, and its given
                // end and stride are ignored. Index -1 on a dimension of size 5 selects 4 to 5.
                const int64_t first = b[i] < 0 ? b[i] + dim : b[i];
                if (first < 0 || first >= dim)
                    fail("[ERROR] " + name_ + " StridedSlice index " + std::to_string(b[i]) + " is out of range for dimension " +
                         std::to_string(d) + " of size " + std::to_string(dim));
                begin[di] = first;
                end[di] = first + 1;
                stride[di] = 1;
                gather.push_back(-2);
            } else {
                const int64_t step = s[i];
                if (step == 0) fail("[ERROR] " + name_ + " StridedSlice stride of dimension " + std::to_string(d) + " is 0");
                // The limits for both bounds. A negative step starts at dim - 1 at the latest and
                // may end at -1, just before the first element. They stay in order for an empty
                // dimension too, as std::clamp requires: 0 and 0, or -1 and -1.
                const int64_t lo = step > 0 ? 0 : -1, hi = step > 0 ? dim : dim - 1;
                // The extent is added before clamping, so a given -1 means the last element: 4 for
                // a size of 5. The bound -1 comes from the mask or from values such as -6 and
                // below.
                auto bound = [&](int64_t v) { return std::clamp(v < 0 ? v + dim : v, lo, hi); };
                // A masked bound takes the extreme in the step's direction. With size 5, step -1
                // and both masks set, it runs from 4 to -1, which is all five elements reversed.
                begin[di] = (begin_mask.value() >> index & 1) ? (step > 0 ? lo : hi) : bound(b[i]);
                end[di] = (end_mask.value() >> index & 1) ? (step > 0 ? hi : lo) : bound(e[i]);
                stride[di] = step;
                gather.push_back(d);
            }
            ++d;
        }
        // Dimensions no position reached stay whole.
        for (; d < data_dim; ++d) {
            end[static_cast<size_t>(d)] = data[static_cast<size_t>(d)];
            gather.push_back(d);
        }
    }
};

class OpsSlice : public OpsSliceBase {
public:
    OpsSlice(const OpArgs& args) : OpsSliceBase(args) { NPU_NPU_OP(3, "Slice"); }
    bool gen_shape() override {
        if (!every_input_shaped(*this)) return false;
        cmd_op = "Copy";
        if (static_cast<int64_t>(input_count()) != input_num_) fail("[ERROR] " + name_ + " Slice input_ops error!");
        if (!input(1).is_content_prepared() || !input(2).is_content_prepared())
            fail("[ERROR] " + name_ + " Slice input op1 - op2 must be prepared!");
        const Shape extent = data_shape();
        const Shape raw_begin = input_ints(*this, 1), size = input_ints(*this, 2);
        // Decided before the loop, which indexes both lists by the data's dimensions.
        bool fits = raw_begin.size() == extent.size() && size.size() == extent.size();
        Shape b, e, out;
        if (fits) {
            b = positive_index(raw_begin, extent);
            for (size_t i = 0; i < extent.size(); ++i) {
                // A size of -1 takes the rest of the dimension: extent 10 with begin -4 starts at
                // 6 and yields 4.
                const int64_t len = size[i] == -1 ? extent[i] - b[i] : size[i];
                // Nothing is clamped, unlike in StridedSlice: a range that leaves the dimension
                // refuses the node. A begin equal to the extent is allowed if the length is 0.
                fits = fits && b[i] >= 0 && len >= 0 && b[i] + len <= extent[i];
                e.push_back(b[i] + len);
                out.push_back(len);
            }
        }
        if (!fits)
            fail("[ERROR] " + name_ + " Slice begin " + ints_text(raw_begin) + " and size " + ints_text(size) +
                 " do not fit the data shape " + ints_text(extent));
        begin = b;
        end = e;
        // Stride 1 throughout, so the stride check in write_op_cmd cannot refuse this operator.
        stride.assign(extent.size(), 1);
        shape_ = out;
        size_ = bytes_of(out);
        collect_cut_dimensions(extent, out);
        if (!input(0).is_content_prepared()) view_if_contiguous(out);
        return true;
    }
    void prepare_content() override {
        // Slice keeps every dimension, so the output shape itself lines up with begin and stride.
        if (inputs_prepared(*this)) evaluate(own_shape(*this));
    }
};

}  // namespace

void bind_slice(py::module_& m) {
    using B = OpsSliceBase;
    auto base = op_class<B, Operator>(m, "OpsSliceBase");
    def_constructor(base);
    // Works on the lists passed in, not on the node's own fields, after converting them from
    // Python sequences.
    base.def("get_strided_len", [](B& self, py::object in_shape, py::object b, py::object e, py::object s, int64_t x) {
        return self.strided_len(to_int_vector(in_shape, "in_shape"), to_int_vector(b, "begin"), to_int_vector(e, "end"),
                                to_int_vector(s, "stride"), x);
    }, py::arg("in_shape"), py::arg("begin"), py::arg("end"), py::arg("stride"), py::arg("x"));
    base.def("transform_to_positive_index", [](B&, py::object value, py::object shape) {
        return to_list(B::positive_index(to_int_vector(value, "value"), to_int_vector(shape, "shape")));
    }, py::arg("value"), py::arg("shape"));
    // Sizing and command writing are bound here once and inherited by both operators, while
    // gen_shape and prepare_content are bound on each of them.
    def_hooks(base, {"acquire_tmp_size", "write_op_cmd", "get_weights_num", "get_flops"});
    base.def_readwrite("_begin", &B::begin);
    base.def_readwrite("_end", &B::end);
    base.def_readwrite("_stride", &B::stride);
    base.def_readwrite("_axis", &B::axis);

    auto strided = op_class<OpsStridedSlice, B>(m, "OpsStridedSlice", "Extracts a strided slice.");
    strided.def("_parse_attrs", &OpsStridedSlice::parse_attrs);
    def_constructor(strided);
    def_hooks(strided, {"gen_shape", "prepare_content", "get_weights_num", "get_flops"});
    def_optional(strided, "_begin_mask", &OpsStridedSlice::begin_mask);
    def_optional(strided, "_end_mask", &OpsStridedSlice::end_mask);
    def_optional(strided, "_ellipsis_mask", &OpsStridedSlice::ellipsis_mask);
    def_optional(strided, "_new_axis_mask", &OpsStridedSlice::new_axis_mask);
    def_optional(strided, "_shrink_axis_mask", &OpsStridedSlice::shrink_axis_mask);
    strided.def_readwrite("_no_shrink_new_shape", &OpsStridedSlice::no_shrink_new_shape);

    auto slice = op_class<OpsSlice, B>(m, "OpsSlice", "Extracts a slice.");
    def_constructor(slice);
    def_hooks(slice, {"gen_shape", "prepare_content", "get_weights_num", "get_flops"});
}

}  // namespace npu::ops
