// Graph sources on the host: OpsPlaceholder, OpsConst, OpsRefSkipBase and OpsIdentity over
// the hook bodies of graph_sources.cpp, and a Const node's tensor as they read it.
#include "bind_family_support.hpp"
#include "graph_sources.hpp"
#include "host/tensor_proto_host.hpp"

namespace npu::ops {
namespace {

// A Const node's TensorProto, of the graph records or a host message, as the decoding reads it.
class ProtoConstTensor final : public ConstTensor {
public:
    explicit ProtoConstTensor(TensorProtoView tensor) : tensor_(std::move(tensor)) {}
    Shape dims() override { return tensor_.dims(); }
    int64_t dtype() override { return tensor_.dtype(); }
    contents::Content content() override { return tensor_.content(); }
    std::vector<double> typed_values(int64_t dtype) override { return tensor_.listed_values(dtype); }
    void warn(const std::string& line) override { npu::warn(line); }

private:
    TensorProtoView tensor_;
};

// A graph input. Its shape is handed in by the host instead of being worked out from inputs, so
// shape work goes through `feed_shape`. It writes no commands and counts no weights or FLOPs.
class OpsPlaceholder : public Operator {
public:
    OpsPlaceholder(const OpArgs& args) : Operator(args) {
        input_num_ = 0;
        device_ = "cpu";
        type_ = "Placeholder";
    }
    // The body behind the host's `gen_shape(shape)`. The qualified call skips virtual dispatch, so
    // this class's `feed_shape` runs even where a subclass overrides it. It returns true for an
    // empty optional as well.
    bool gen_shape_of(const std::optional<Shape>& shape) { return OpsPlaceholder::feed_shape(shape); }
    bool feed_shape(const std::optional<Shape>& shape) override {
        placeholder_feed_shape(*this, shape);
        return true;
    }
    void write_op_cmd() override {}
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return 0; }
};

// A constant of the graph, decoded from its node while it is being constructed, so the later steps
// find the shape and the value in place. It writes no commands of its own.
class OpsConst : public Operator {
public:
    OpsConst(const OpArgs& args) : Operator(args) {
        input_num_ = 0;
        device_ = "ignore";
        type_ = "Const";
        // Comes after the base constructor, because the parsing reads `attrs_` and names the node
        // by `name_` when it fails.
        parse_attrs();
    }
    // The node's "value" tensor decoded into the shape and the value.
    void parse_attrs() {
        py::str key("value");
        // `PySequence_Contains` gives 1 when found, 0 when absent and -1 with a Python error
        // pending. Testing against 1 treats the last two alike, and the pending error is cleared
        // so that only the message naming the node is raised. Attributes that are None are caught
        // first, before the lookup.
        if (attrs_.is_none() || PySequence_Contains(attrs_.ptr(), key.ptr()) != 1) {
            PyErr_Clear();
            fail_value("[ERROR] " + name_ + " Const has no \"value\" tensor attribute");
        }
        // A node from the graph records has an attribute record and its tensor is read from there.
        // A null record means the attributes are host objects, and the tensor is then the `tensor`
        // member of the "value" entry.
        const graphdef::AttrMapView* record = attr_record();
        ProtoConstTensor tensor(record ? TensorProtoView(record->value("value").held(graphdef::ATTR_TENSOR))
                                       : TensorProtoView(attrs_[key].attr("tensor")));
        const_take_tensor(*this, tensor);
    }
    bool gen_shape() override { return const_gen_shape(*this); }
    void prepare_content() override { const_prepare_content(*this); }
    void write_op_cmd() override {}
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return 0; }
};

// Base for operators that need only a shape at compile time: the content and command steps are
// empty and both counts are zero.
class OpsRefSkipBase : public Operator {
public:
    using Operator::Operator;
    bool gen_shape() override { return ref_skip_gen_shape(*this); }
    void prepare_content() override {}
    void write_op_cmd() override {}
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return 0; }
};

class OpsIdentity : public OpsRefSkipBase {
public:
    OpsIdentity(const OpArgs& args) : OpsRefSkipBase(args) {
        input_num_ = 1;
        device_ = "skip";
        type_ = "Identity";
    }
};

}  // namespace

void bind_graph_sources(py::module_& m) {
    auto placeholder = op_class<OpsPlaceholder, Operator>(m, "OpsPlaceholder");
    def_constructor(placeholder);
    // Bound by hand because it takes a `shape` argument, unlike the argument-free `gen_shape` hook
    // of the classes below.
    placeholder.def("gen_shape", &OpsPlaceholder::gen_shape_of, py::arg("shape"));
    def_hooks(placeholder, {"write_op_cmd", "get_weights_num", "get_flops"});

    auto constant = op_class<OpsConst, Operator>(m, "OpsConst");
    // Lets the host run the decoding again after construction, with the same failure if "value" is
    // missing.
    constant.def("_parse_attrs", &OpsConst::parse_attrs);
    def_constructor(constant);
    def_hooks(constant, {"gen_shape", "prepare_content", "write_op_cmd", "get_weights_num", "get_flops"});

    auto ref_skip = op_class<OpsRefSkipBase, Operator>(m, "OpsRefSkipBase");
    def_constructor(ref_skip);
    def_hooks(ref_skip, {"gen_shape", "prepare_content", "write_op_cmd", "get_weights_num", "get_flops"});

    // The base class must be registered before this one, as pybind11 looks it up here. The shape,
    // content and command steps are not bound again; the host finds them on `OpsRefSkipBase`.
    auto identity = op_class<OpsIdentity, OpsRefSkipBase>(m, "OpsIdentity");
    def_constructor(identity);
    def_hooks(identity, {"get_weights_num", "get_flops"});
}

}  // namespace npu::ops
