// Slicing on the host: OpsSliceBase, OpsStridedSlice and OpsSlice over the hook bodies of
// slice.cpp, the StridedSlice node's masks and the host names of their fields.
#include "attr_parsers.hpp"
#include "bind_lowered_records.hpp"
#include "slice.hpp"

namespace npu::ops {
namespace {

// Holds what the two slices have in common: the scratch size, the command and the fields begin,
// end, stride and axis. It overrides neither gen_shape nor prepare_content, which each slice
// supplies with its own reading of the inputs.
class OpsSliceBase : public Operator, public SliceFields {
public:
    using Operator::Operator;
    void acquire_tmp_size() override { slice_acquire_tmp_size(*this, *this); }
    void write_op_cmd() override { slice_write_op_cmd(*this, *this); }
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return 0; }
};

class OpsStridedSlice : public OpsSliceBase, public StridedSliceMasks {
public:
    OpsStridedSlice(const OpArgs& args) : OpsSliceBase(args) {
        // TensorFlow's StridedSlice has four inputs: the data, begin, end and strides. Slice has
        // three: the data, begin and size.
        NPU_NPU_OP(4, "StridedSlice");
        parse_attrs();
    }
    void parse_attrs() {
        reading_reported([&] {
            // In TensorFlow's masks bit i speaks for entry i of the slice specification. A
            // begin_mask of 5, binary 101, means that begin[0] and begin[2] are ignored.
            begin_mask = attr_int(*this, "begin_mask");
            end_mask = attr_int(*this, "end_mask");
            ellipsis_mask = attr_int(*this, "ellipsis_mask");
            new_axis_mask = attr_int(*this, "new_axis_mask");
            shrink_axis_mask = attr_int(*this, "shrink_axis_mask");
        });
        // The check runs once all five masks are read, because it gets the whole set, and it runs
        // again whenever Python calls `_parse_attrs`.
        check_strided_slice_masks(*this, *this);
    }
    // One object plays three parts in this call: the Operator, its SliceFields and its
    // StridedSliceMasks.
    bool gen_shape() override { return strided_slice_gen_shape(*this, *this, *this); }
    void prepare_content() override { strided_slice_prepare_content(*this, *this, *this); }
};

class OpsSlice : public OpsSliceBase {
public:
    OpsSlice(const OpArgs& args) : OpsSliceBase(args) { NPU_NPU_OP(3, "Slice"); }
    bool gen_shape() override { return slice_gen_shape(*this, *this); }
    void prepare_content() override { slice_prepare_content(*this, *this); }
};

}  // namespace

void bind_slice(py::module_& m) {
    using B = OpsSliceBase;
    auto base = op_class<B, Operator>(m, "OpsSliceBase");
    def_constructor(base);
    // The four sequences arrive as Python objects and are turned into int vectors first; the name
    // beside each one is that of the Python argument it came from.
    base.def("get_strided_len", [](B& self, py::object in_shape, py::object b, py::object e, py::object s, int64_t x) {
        return strided_len(self, to_int_vector(in_shape, "in_shape"), to_int_vector(b, "begin"), to_int_vector(e, "end"),
                           to_int_vector(s, "stride"), x);
    }, py::arg("in_shape"), py::arg("begin"), py::arg("end"), py::arg("stride"), py::arg("x"));
    // The operator is not used: the answer depends on value and shape alone and goes back as a
    // Python list.
    base.def("transform_to_positive_index", [](B&, py::object value, py::object shape) {
        return to_list(positive_index(to_int_vector(value, "value"), to_int_vector(shape, "shape")));
    }, py::arg("value"), py::arg("shape"));
    def_hooks(base, {"acquire_tmp_size", "write_op_cmd", "get_weights_num", "get_flops"});
    base.def_readwrite("_begin", &B::begin);
    base.def_readwrite("_end", &B::end);
    base.def_readwrite("_stride", &B::stride);
    base.def_readwrite("_axis", &B::axis);

    // Binding under B and not under Operator gives Python's OpsStridedSlice the two index helpers
    // and the `_begin` to `_axis` fields.
    auto strided = op_class<OpsStridedSlice, B>(m, "OpsStridedSlice", "Extracts a strided slice.");
    strided.def("_parse_attrs", &OpsStridedSlice::parse_attrs);
    def_constructor(strided);
    def_hooks(strided, {"gen_shape", "prepare_content", "get_weights_num", "get_flops"});
    // The masks are optionals in C++ and go through def_optional, unlike the plain fields bound
    // with def_readwrite.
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
