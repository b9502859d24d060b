// Pooling: MaxPool and AvgPool, lowered to the pooling command (a 1 x 1 maximum to a copy).
#include "attr_parsers.hpp"
#include "common/hardware_limits.hpp"
#include "common/window_padding.hpp"
#include "compute_support.hpp"
#include "lowered_records.hpp"
#include "lowering/flops.hpp"

namespace npu::ops {
namespace {

// Derives the output shape of a pooling node and writes its command, for windows that tile the
// input exactly. The derived template's constructor reads the node's attributes through
// parse_attrs, gen_shape checks them against the input and sets shape and size, and write_op_cmd
// then lowers from the same ksize and input shape. gen_shape therefore has to run before the
// command is written, and checked_input refuses the step otherwise. The template's string argument
// names the operator and chooses between maximum and average.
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
    // Zero whenever gen_shape returns true; a node that would need padding is refused there.
    int64_t pad_top = 0, pad_bottom = 0, pad_left = 0, pad_right = 0;

    // Non-overlapping windows that tile the input exactly, without padding.
    bool gen_shape() override {
        if (!every_input_shaped(*this)) return false;
        if (static_cast<int64_t>(input_count()) != input_num_) fail("[ERROR] " + name_ + " Pool input num error");
        const Shape& in = shape_of(*this, 0);
        if (in.size() != 4 || data_format != "NHWC") fail("[ERROR] " + name_ + " Pool input0 shape error");
        // Compares the whole lists, batch and channel entries included. Once equal, the length
        // check on ksize below covers strides too, so strides[1] and strides[2] can be read
        // without a check of their own.
        if (ksize != strides) fail("[ERROR] " + name_ + " ksize is not equal to strides");
        const auto& window = limits::row(limits::Limit::PoolSide);
        const std::string range_message = "[ERROR] " + name_ + " ksize must in range [" + std::to_string(window.low) +
                                          ", " + std::to_string(window.high) + "]";
        if (ksize.size() != 4) fail(range_message);
        // Height and width of the NHWC window, which have to pass before they serve as divisors
        // below.
        for (int axis : {1, 2}) limits::check(limits::Limit::PoolSide, ksize[axis], range_message);
        const int64_t kh = ksize[1], kw = ksize[2], sh = strides[1], sw = strides[2];
        if (in[1] % kh != 0 || in[2] % kw != 0)
            fail("[ERROR] pool input shape " + ints_text(in) + " ksize " + ints_text(ksize) +
                 " not supported, input h/w must be divisible by ksize");
        int64_t oh = 0, ow = 0;
        if (padding == "SAME") {
            const WindowPadding h = same_padding(in[1], kh, sh), w = same_padding(in[2], kw, sw);
            oh = h.out, ow = w.out;
            pad_top = h.before, pad_bottom = h.after;
            pad_left = w.before, pad_right = w.after;
        } else if (padding == "VALID") {
            // With the window equal to the stride this is in / k: a height of 8 with a window of 2
            // gives (8 - 2 + 2) / 2 = 4.
            oh = (in[1] - kh + sh) / sh;
            ow = (in[2] - kw + sw) / sw;
            pad_top = pad_bottom = pad_left = pad_right = 0;
        } else {
            fail("[ERROR] " + name_ + " Pool padding not supported");
        }
        // The lowering call receives no padding amounts, so a nonzero one could not take effect.
        // An exact tiling needs none under SAME either: height 8 with window and stride 2 is
        // covered by 4 windows, (4 - 1) * 2 + 2 = 8.
        if (pad_top || pad_bottom || pad_left || pad_right) fail("[ERROR] " + name_ + " Pool padding not supported");
        shape_ = Shape{in[0], oh, ow, in[3]};
        size_ = checked_mul(shape_count(own_shape(*this)), F16_BYTES);
        extra_info_ = data_format + ", strides: " + ints_text(strides) + ", k_size: " + ints_text(ksize) + ", " + padding;
        return true;
    }
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override {
        // ksize stays empty until the attributes are read, and the highest entry used below is
        // ksize[2].
        if (ksize.size() < 3) fail_index("list index out of range");
        return lower::pool_flops(own_shape(*this), data_format, ksize[1], ksize[2]);
    }

protected:
    // The 4-D input and window the command steps read, as gen_shape checked them; a step
    // called before gen_shape is refused instead of reading past their ends.
    const Shape& checked_input() {
        const Shape& in = shape_of(*this, 0);
        if (in.size() != 4 || ksize.size() != 4)
            fail("[BUG] " + name_ + " has no 4-D input and window yet: gen_shape has not run");
        return in;
    }
    // False when the value is already known at compile time or the node is a view of other data:
    // neither needs a command.
    bool writes_commands() const { return !is_content_prepared_ && ref_mode != RefMode::OptiValueRef; }
};

template <const char* Type>
class Pool : public OpsPoolBase {
public:
    Pool(const OpArgs& args) : OpsPoolBase(args) {
        type_ = Type;
        // Runs here and not in the base constructor, so a plain OpsPoolBase starts with empty
        // attributes until _parse_attrs is called on it.
        parse_attrs();
        is_resident_ = false;
    }
    // the hardware computes pooling: a constant input is not supported
    void prepare_content() override { refuse_constant_inputs(*this, std::string(Type) + " prepare content is not supported"); }
    void write_op_cmd() override {
        // Comes before checked_input, so a node that needs no command returns without its window
        // being examined.
        if (!writes_commands()) return;
        const Shape& in = checked_input();
        const int64_t data = lower::input_address(input(0)), out = lower::output_address(*this);
        const lower::Settings settings = lowering_settings(*this);
        lower::CommandRun run(cmd_addr);
        py::dict attrs = records::command_attrs(*this);
        // The strings are compared by content. An average over a 1 x 1 window still goes through
        // the pooling command below.
        if (std::string(Type) == "MaxPool" && ksize[1] == 1 && ksize[2] == 1) {
            // Max over one element is the element: a copy of the whole tensor.
            lower::CopyForm f = lower::whole_copy(data, out, in);
            lower::copy(run, f, settings);
            records::record(attrs, f);
        } else {
            lower::PoolForm f = lower::window_pool(std::string(Type) == "AvgPool", data, out, in, ksize[1], ksize[2]);
            lower::pool(run, f, settings);
            records::record(attrs, f);
        }
        store_run(*this, run);
    }
};

// Named arrays with static storage, because a string literal cannot be a template argument.
constexpr char MAX_POOL[] = "MaxPool", AVG_POOL[] = "AvgPool";

template <const char* Type>
void bind_pool_op(py::module_& m, const char* name) {
    auto cls = op_class<Pool<Type>, OpsPoolBase>(m, name);
    def_constructor(cls);
    // gen_shape is left out: Python finds it on the base class.
    def_hooks(cls, {"prepare_content", "write_op_cmd", "get_weights_num", "get_flops"});
}

}  // namespace

void bind_pool(py::module_& m) {
    // Registered before the two operators, as pybind11 has to know a base class before a class
    // derived from it.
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
