// Pooling on the host: OpsPoolBase, OpsMaxPool and OpsAvgPool over the hook bodies of
// pool.cpp, their node's attributes and the host names of their fields.
#include "attr_parsers.hpp"
#include "bind_lowered_records.hpp"
#include "pool.hpp"

namespace npu::ops {
namespace {

class OpsPoolBase : public Operator, public PoolFields {
public:
    OpsPoolBase(const OpArgs& args) : Operator(args) {
        NPU_NPU_OP(1, "");
        // type_ stays empty on the base. Pool fills it in its own constructor body, which runs
        // after this one.
        type_.clear();
        // Max and average pooling share this command name. What tells them apart is the flag that
        // Pool::write_op_cmd passes on.
        cmd_op = "Pool";
        is_resident_ = false;
    }
    // The base constructor does not call this, so an OpsPoolBase built directly has no attributes
    // read until `_parse_attrs` is called on it. Pool calls it while constructing.
    void parse_attrs() {
        reading_reported([&] {
            padding = attr_bytes(*this, "padding");
            ksize = attr_ints(*this, "ksize");
            strides = attr_ints(*this, "strides");
            data_format = attr_bytes(*this, "data_format");
        });
    }
    // The object passes itself twice because it is both the Operator and the PoolFields that the
    // hook body works on.
    bool gen_shape() override { return pool_gen_shape(*this, *this); }
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return pool_flops(*this, *this); }
};

template <const char* Type>
class Pool : public OpsPoolBase {
public:
    Pool(const OpArgs& args) : OpsPoolBase(args) {
        type_ = Type;
        parse_attrs();
        is_resident_ = false;
    }
    void prepare_content() override { pool_prepare_content(*this, Type); }
    void write_op_cmd() override {
        records::write_recorded(*this, [&](lower::RequestRecord& r) {
            // Wrapping Type in std::string makes this a comparison of text, not of addresses: true
            // for "AvgPool", false for "MaxPool".
            pool_write_op_cmd(*this, *this, std::string(Type) == "AvgPool", r);
        });
    }
};

// These are named arrays because a string literal cannot be a template argument.
constexpr char MAX_POOL[] = "MaxPool", AVG_POOL[] = "AvgPool";

template <const char* Type>
void bind_pool_op(py::module_& m, const char* name) {
    auto cls = op_class<Pool<Type>, OpsPoolBase>(m, name);
    def_constructor(cls);
    def_hooks(cls, {"prepare_content", "write_op_cmd", "get_weights_num", "get_flops"});
}

}  // namespace

void bind_pool(py::module_& m) {
    // The base is registered before the two pools, since pybind11 must know a base class when a
    // derived one is bound.
    auto base = op_class<OpsPoolBase, Operator>(m, "OpsPoolBase");
    def_constructor(base);
    base.def("_parse_attrs", &OpsPoolBase::parse_attrs);
    def_hooks(base, {"gen_shape", "get_weights_num", "get_flops"});
    def_bytes(base, "_padding", &OpsPoolBase::padding);
    base.def_readwrite("_ksize", &OpsPoolBase::ksize);
    base.def_readwrite("_strides", &OpsPoolBase::strides);
    def_bytes(base, "_data_format", &OpsPoolBase::data_format);
    base.def_readwrite("_pad_top", &OpsPoolBase::pad_top);
    base.def_readwrite("_pad_bottom", &OpsPoolBase::pad_bottom);
    base.def_readwrite("_pad_left", &OpsPoolBase::pad_left);
    base.def_readwrite("_pad_right", &OpsPoolBase::pad_right);

    bind_pool_op<MAX_POOL>(m, "OpsMaxPool");
    bind_pool_op<AVG_POOL>(m, "OpsAvgPool");
}

}  // namespace npu::ops
