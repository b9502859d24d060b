// Pooling: MaxPool and AvgPool.
#include "attr_parsers.hpp"
#include "family_support.hpp"

namespace npu::ops {
namespace {

class OpsPoolBase : public Operator {
public:
    OpsPoolBase(const OpArgs& args) : Operator(args) {
        NPU_NPU_OP(1, "");
        type_.clear();
        cmd_op = "Pool";
        is_resident_ = false;
    }
    std::string padding, data_format;
    Shape ksize, strides;
    void parse_attrs() {
        reading_reported([&] {
            padding = attr_bytes(*this, "padding");
            ksize = attr_ints(*this, "ksize");
            strides = attr_ints(*this, "strides");
            data_format = attr_bytes(*this, "data_format");
        });
    }
    NPU_PENDING_HOOK(bool, OpsPoolBase, gen_shape)
    int64_t get_weights_num() override { return 0; }
    NPU_PENDING_HOOK(int64_t, OpsPoolBase, get_flops)
};

template <const char* Type>
class Pool : public OpsPoolBase {
public:
    Pool(const OpArgs& args) : OpsPoolBase(args) {
        type_ = Type;
        parse_attrs();
        is_resident_ = false;
    }
    // the hardware computes pooling: a constant input is not supported
    void prepare_content() override { refuse_constant_inputs(*this, std::string(Type) + " prepare content is not supported"); }
    void write_op_cmd() override { pending(std::string("Ops") + Type + ".write_op_cmd"); }
};

constexpr char MAX_POOL[] = "MaxPool", AVG_POOL[] = "AvgPool";

template <const char* Type>
void bind_pool_op(py::module_& m, const char* name) {
    auto cls = op_class<Pool<Type>, OpsPoolBase>(m, name);
    def_constructor(cls);
    def_hooks(cls, {"prepare_content", "write_op_cmd", "get_weights_num", "get_flops"});
}

}  // namespace

void bind_pool(py::module_& m) {
    auto base = op_class<OpsPoolBase, Operator>(m, "OpsPoolBase");
    def_constructor(base);
    base.def("_parse_attrs", &OpsPoolBase::parse_attrs);
    def_hooks(base, {"gen_shape", "get_weights_num", "get_flops"});
    def_bytes(base, "_padding", &OpsPoolBase::padding);
    base.def_readwrite("_ksize", &OpsPoolBase::ksize);
    base.def_readwrite("_strides", &OpsPoolBase::strides);
    def_bytes(base, "_data_format", &OpsPoolBase::data_format);

    bind_pool_op<MAX_POOL>(m, "OpsMaxPool");
    bind_pool_op<AVG_POOL>(m, "OpsAvgPool");
}

}  // namespace npu::ops
