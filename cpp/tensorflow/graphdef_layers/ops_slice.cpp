// Slicing: Slice and StridedSlice.
#include "attr_parsers.hpp"
#include "family_support.hpp"

namespace npu::ops {
namespace {

class OpsSliceBase : public Operator {
public:
    using Operator::Operator;
    Shape begin, end, stride, axis;  // each operator has its own lists
    NPU_PENDING_HOOK(void, OpsSliceBase, acquire_tmp_size)
    NPU_PENDING_HOOK(void, OpsSliceBase, write_op_cmd)
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return 0; }
};

class OpsStridedSlice : public OpsSliceBase {
public:
    OpsStridedSlice(const OpArgs& args) : OpsSliceBase(args) {
        NPU_NPU_OP(4, "StridedSlice");
        parse_attrs();
    }
    int64_t begin_mask = 0, end_mask = 0, ellipsis_mask = 0, new_axis_mask = 0, shrink_axis_mask = 0;
    void parse_attrs() {
        begin_mask = attr_int(*this, "begin_mask");
        end_mask = attr_int(*this, "end_mask");
        ellipsis_mask = attr_int(*this, "ellipsis_mask");
        new_axis_mask = attr_int(*this, "new_axis_mask");
        shrink_axis_mask = attr_int(*this, "shrink_axis_mask");
        if (ellipsis_mask != 0 && new_axis_mask != 0)
            fail("[ERROR] " + name_ + " StridedSlic ellipsis_mask and new_axis_mask can not be set at the same time");
    }
    NPU_PENDING_HOOK(bool, OpsStridedSlice, gen_shape)
    NPU_PENDING_HOOK(void, OpsStridedSlice, prepare_content)
};

class OpsSlice : public OpsSliceBase {
public:
    OpsSlice(const OpArgs& args) : OpsSliceBase(args) { NPU_NPU_OP(3, "Slice"); }
    NPU_PENDING_HOOK(bool, OpsSlice, gen_shape)
    NPU_PENDING_HOOK(void, OpsSlice, prepare_content)
};

}  // namespace

void bind_slice(py::module_& m) {
    auto base = op_class<OpsSliceBase, Operator>(m, "OpsSliceBase");
    def_constructor(base);
    def_pending<5>(base, "get_strided_len", {"in_shape", "begin", "end", "stride", "x"});
    def_pending<2>(base, "transform_to_positive_index", {"value", "shape"});
    def_hooks(base, {"acquire_tmp_size", "write_op_cmd", "get_weights_num", "get_flops"});
    base.def_readwrite("_begin", &OpsSliceBase::begin);
    base.def_readwrite("_end", &OpsSliceBase::end);
    base.def_readwrite("_stride", &OpsSliceBase::stride);
    base.def_readwrite("_axis", &OpsSliceBase::axis);

    auto strided = op_class<OpsStridedSlice, OpsSliceBase>(m, "OpsStridedSlice", "Extracts a strided slice.");
    strided.def("_parse_attrs", &OpsStridedSlice::parse_attrs);
    def_constructor(strided);
    def_hooks(strided, {"gen_shape", "prepare_content", "get_weights_num", "get_flops"});
    strided.def_readwrite("_begin_mask", &OpsStridedSlice::begin_mask);
    strided.def_readwrite("_end_mask", &OpsStridedSlice::end_mask);
    strided.def_readwrite("_ellipsis_mask", &OpsStridedSlice::ellipsis_mask);
    strided.def_readwrite("_new_axis_mask", &OpsStridedSlice::new_axis_mask);
    strided.def_readwrite("_shrink_axis_mask", &OpsStridedSlice::shrink_axis_mask);

    auto slice = op_class<OpsSlice, OpsSliceBase>(m, "OpsSlice", "Extracts a slice.");
    def_constructor(slice);
    def_hooks(slice, {"gen_shape", "prepare_content", "get_weights_num", "get_flops"});
}

}  // namespace npu::ops
