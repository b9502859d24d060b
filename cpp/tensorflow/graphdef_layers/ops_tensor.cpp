// Tensor-shape operators that emit no command (Shape, and the aliases Reshape,
// Squeeze and ExpandDims) and Transpose.
#include "attr_parsers.hpp"
#include "common/hardware_limits.hpp"
#include "tensor_support.hpp"

namespace npu::ops {
namespace {

template <const char* Type>
class ShapeOp : public Operator {
public:
    ShapeOp(const OpArgs& args, int64_t inputs) : Operator(args) {
        input_num_ = inputs;
        device_ = "ignore";
        type_ = Type;
    }
    void write_op_cmd() override {}
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return 0; }
};

constexpr char SHAPE[] = "Shape", RESHAPE[] = "Reshape", SQUEEZE[] = "Squeeze", EXPAND_DIMS[] = "ExpandDims";

// Shape: its input's shape as a compile-time value.
struct OpsShape : ShapeOp<SHAPE> {
    OpsShape(const OpArgs& args) : ShapeOp(args, 1) {}
    bool gen_shape() override {
        if (!every_input_shaped(*this)) return false;
        if (static_cast<int64_t>(input_count()) != input_num_) fail("[ERROR] " + name_ + " Shape input_ops error!");
        set_values({});
        shape_ = Shape{};
        size_ = bytes_of(own_shape(*this));
        return true;
    }
    void prepare_content() override {
        if (!every_input_shaped(*this)) return;
        const Shape& in = shape_of(input(0));
        set_values(std::vector<double>(in.begin(), in.end()));
        shape_ = Shape{static_cast<int64_t>(in.size())};
        size_ = bytes_of(own_shape(*this));
        is_content_prepared_ = is_resident_ = true;
    }
};

// The aliases keep their input's elements in order: they take its value, size and
// memory (value reference) and keep a shape of their own.
template <const char* Type>
class AliasOp : public ShapeOp<Type> {
public:
    using ShapeOp<Type>::ShapeOp;
    bool gen_shape() override {
        if (!every_input_shaped(*this)) return false;
        make_view(*this, this->input(0), RefMode::ValueRef, 0);
        check_inputs();
        this->shape_ = alias_shape(shape_of(this->input(0)));
        this->size_ = bytes_of(own_shape(*this));
        return true;
    }
    // The value is the input's, flat: written through to the operator it aliases.
    void prepare_content() override {
        if (!inputs_prepared(*this)) return;
        this->set_values(this->input(0).values());
        this->is_content_prepared_ = this->is_resident_ = true;
    }

protected:
    virtual void check_inputs() = 0;
    virtual Shape alias_shape(const Shape& in) = 0;
    // Reshape and ExpandDims: a second input known at compile time.
    void check_known_second_input() {
        const std::string& n = this->name_;
        if (this->input_count() > 1 && !this->input(1).is_content_prepared())
            fail("[ERROR] " + n + " " + Type + " input_ops type error!");
        if (static_cast<int64_t>(this->input_count()) != this->input_num_) fail("[ERROR] " + n + " " + Type + " input_ops error!");
    }
};

struct OpsReshape : AliasOp<RESHAPE> {
    OpsReshape(const OpArgs& args) : AliasOp(args, 2) {}
    void check_inputs() override { check_known_second_input(); }
    // The target shape; its one -1 takes what the other entries leave.
    Shape alias_shape(const Shape& in) override {
        const Shape target = input_ints(*this, 1);
        const int64_t shape_num = shape_count(in);
        int64_t unknown = 0;
        bool valid = true;
        for (int64_t v : target) {
            unknown += v == -1;
            valid = valid && v >= -1;
        }
        const int64_t new_num = shape_count(target);
        auto refuse = [&] {
            fail("[ERROR] " + name_ + " Reshape shape size error, in shape: " + ints_text(in) + ", reshape: " +
                 ints_text(target));
        };
        if (!valid || unknown > 1) refuse();
        if (new_num > 0) {
            if (shape_num != new_num) refuse();
            return target;
        }
        if (shape_num % new_num != 0) refuse();
        Shape out;
        for (int64_t v : target) out.push_back(v > 0 ? v : -floor_div(shape_num, new_num));
        return out;
    }
};

struct OpsSqueeze : AliasOp<SQUEEZE> {
    OpsSqueeze(const OpArgs& args) : AliasOp(args, 1) { parse_attrs(); }
    std::optional<Shape> squeeze_dims;
    // A node without the attribute squeezes every dimension of size 1, TensorFlow's default.
    void parse_attrs() {
        reading_reported([&] {
            squeeze_dims = (attrs_.is_none() || !has_node_attr(*this, "squeeze_dims")) ? Shape{}
                                                                                       : attr_ints(*this, "squeeze_dims");
        });
    }
    void check_inputs() override {
        if (static_cast<int64_t>(input_count()) != input_num_) fail("[ERROR] " + name_ + " Squeeze input_ops error!");
        if (!squeeze_dims) fail("[ERROR] " + name_ + " Squeeze squeeze_dims could not be read from the node");
    }
    Shape alias_shape(const Shape& in) override {
        const int64_t rank = static_cast<int64_t>(in.size());
        std::vector<bool> flag(in.size(), squeeze_dims->empty());
        for (int64_t d : *squeeze_dims) {
            const int64_t a = d < 0 ? d + rank : d;
            if (a < 0 || a >= rank)
                fail("[ERROR] " + name_ + " Squeeze dimension " + std::to_string(d) + " is out of range for shape " +
                     ints_text(in));
            flag[static_cast<size_t>(a)] = true;
        }
        Shape out;
        for (size_t i = 0; i < in.size(); ++i)
            if (!flag[i] || in[i] != 1) out.push_back(in[i]);
        return out;
    }
};

struct OpsExpandDims : AliasOp<EXPAND_DIMS> {
    OpsExpandDims(const OpArgs& args) : AliasOp(args, 2) {}
    void check_inputs() override { check_known_second_input(); }
    Shape alias_shape(const Shape& in) override {
        const std::vector<double> v = input(1).values();
        if (v.empty()) fail("[ERROR] " + name_ + " ExpandDims input_ops[1] holds no axis");
        const int64_t rank = static_cast<int64_t>(in.size());
        const int64_t a = static_cast<int64_t>(v[0]);
        const int64_t at = a >= 0 ? a : rank + 1 + a;
        if (at < 0 || at > rank)
            fail("[ERROR] " + name_ + " ExpandDims axis " + std::to_string(a) + " is out of range for shape " + ints_text(in));
        Shape out = in;
        out.insert(out.begin() + at, 1);
        return out;
    }
};

// Transpose: a compile-time value, an alias (only axes of size 1 move), a batch of
// matrix transposes, or height and width swapped under the channels (three commands).
class OpsTranspose : public Operator {
public:
    OpsTranspose(const OpArgs& args) : Operator(args) {
        input_num_ = 2;
        device_ = "cpu";
        type_ = "Transpose";
        is_resident_ = false;
    }
    int64_t batch = 0, row = 0, col = 0, channel = 1;
    bool transpose_hwc_2_whc = false;

    bool gen_shape() override {
        if (!every_input_shaped(*this)) return false;
        cmd_op = "Transpose";
        if (input_count() != 2) fail("[ERROR] " + name_ + " Transpose input_ops error!");
        if (!input(1).is_content_prepared()) fail("[ERROR] " + name_ + " Transpose input op1 must be prepared!");
        const Shape in = shape_of(input(0));
        const Shape perm = input_ints(*this, 1);
        if (perm.size() != in.size())
            fail("[ERROR] " + name_ + " Transpose input op0 value and input op1 shape mismatch!");
        std::vector<bool> seen(in.size(), false);
        for (int64_t p : perm) {
            if (p < 0 || p >= static_cast<int64_t>(in.size()) || seen[static_cast<size_t>(p)])
                fail("[ERROR] " + name_ + " Transpose permutation " + ints_text(perm) + " is no permutation of the " +
                     std::to_string(in.size()) + " axes");
            seen[static_cast<size_t>(p)] = true;
        }
        Shape out;
        for (int64_t p : perm) out.push_back(in[static_cast<size_t>(p)]);
        shape_ = out;
        size_ = bytes_of(out);
        if (input(0).is_content_prepared()) return true;
        if (omit(in, perm)) {
            make_view(*this, input(0), RefMode::OptiValueRef, 0);
            return true;
        }
        std::vector<int64_t> two, hwc;
        const bool use_two = two_dims(perm, out, two);
        const bool use_hwc = hwc_to_whc(in, perm, out, hwc);
        if (use_two) {
            batch = two[0];
            row = two[1];
            col = two[2];
            limits::check(limits::Limit::Batch, batch,
                          "[ERROR] Transpose input op0 batch " + std::to_string(batch) +
                              " not supported,                 batch should less than " +
                              std::to_string(limits::high(limits::Limit::Batch) + 1));
            return true;
        }
        if (use_hwc) {
            transpose_hwc_2_whc = true;
            batch = hwc[0];
            row = hwc[1];
            col = hwc[2];
            channel = hwc[3];
            limits::check(limits::Limit::TransposeChannels, channel,
                          "[ERROR] Transpose input op0 channel " + std::to_string(channel) +
                              " not supported,                 channel should less than " +
                              std::to_string(limits::high(limits::Limit::TransposeChannels) + 1));
            return true;
        }
        fail("[ERROR] " + name_ + " transpose " + ints_text(in) + " to " + ints_text(out) + " is not supported");
    }

    void prepare_content() override {
        if (!inputs_prepared(*this)) return;
        const Shape& in = shape_of(input(0));
        const Shape perm = input_ints(*this, 1);
        const std::vector<double> src = input(0).values();
        const Shape in_strides = strides_of(in);
        const Shape& out = own_shape(*this);
        const int64_t n = product_of(out, 0, out.size());
        if (n > static_cast<int64_t>(src.size())) fail("[ERROR] " + name_ + " Transpose data holds fewer values than its shape");
        std::vector<double> values;
        values.reserve(static_cast<size_t>(n));
        Shape index(out.size(), 0);
        for (int64_t k = 0; k < n; ++k) {
            int64_t at = 0;
            for (size_t d = 0; d < out.size(); ++d) at += index[d] * in_strides[static_cast<size_t>(perm[d])];
            values.push_back(src[static_cast<size_t>(at)]);
            for (size_t d = out.size(); d-- > 0;) {
                if (++index[d] < out[d]) break;
                index[d] = 0;
            }
        }
        set_values(std::move(values));
        is_content_prepared_ = is_resident_ = true;
    }

    void acquire_tmp_size() override {
        if (transpose_hwc_2_whc && !folded_or_view(*this)) tmp_size = bytes_of(own_shape(*this));
    }

    void write_op_cmd() override {
        if (folded_or_view(*this)) return;
        Commands total;
        auto request = [&](int64_t src, int64_t dst, int64_t b, int64_t rows, int64_t cols) {
            if (rows > MAX_EXTENT || cols > MAX_EXTENT)
                fail("[ERROR] " + name_ + " Transpose of " + std::to_string(rows) + " x " + std::to_string(cols) +
                     " elements exceeds the transpose command's limit of " + std::to_string(MAX_EXTENT) +
                     " rows and columns");
            py::dict attrs = cmd_attrs();
            attrs["data_addr"] = src;
            attrs["out_addr"] = dst;
            attrs["cmd_addr"] = next_cmd_addr(*this, total);
            attrs["batch"] = b;
            attrs["total_row"] = rows;
            attrs["total_col"] = cols;
            total.append(gen_op_cmd(cmd_op.c_str(), attrs));
        };
        const int64_t in = source_addr(input(0)), out = own_addr(*this);
        if (!transpose_hwc_2_whc) {
            request(in, out, batch, row, col);
            store_commands(*this, total);
            return;
        }
        const int64_t tmp = scratch_addr(*this);
        request(in, out, 1, checked_mul(row, col), channel);
        request(out, tmp, channel, row, col);
        request(tmp, out, 1, channel, checked_mul(row, col));
        extend_commands(*this, total);
    }
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return 0; }

    // ---- permutation analysis ----
    // True when the permutation moves only axes of size 1: the layout stays.
    static bool omit(const Shape& in, const Shape& perm) {
        Shape kept;
        for (int64_t p : perm)
            if (in[static_cast<size_t>(p)] != 1) kept.push_back(p);
        for (size_t i = 1; i < kept.size(); ++i)
            if (kept[i - 1] > kept[i]) return false;
        return true;
    }
    // One descent in the moved stretch and nothing moved behind it: matrices
    // [batch][col-part][row-part] -> [batch][row-part][col-part].
    bool two_dims(const Shape& perm, const Shape& out, std::vector<int64_t>& args) const {
        const int64_t n = static_cast<int64_t>(perm.size());
        int64_t start = -1, stop = -1;
        for (int64_t i = 0; i < n; ++i)
            if (perm[static_cast<size_t>(i)] != i) {
                start = i;
                break;
            }
        for (int64_t j = n - 1; j >= 0; --j)
            if (perm[static_cast<size_t>(j)] != j) {
                stop = j + 1;
                break;
            }
        if (start == stop) fail("[BUG] Transpose error: " + ints_text(perm));
        int64_t crosses = 0, cross = 0;
        for (int64_t i = start; i < stop - 1; ++i)
            if (perm[static_cast<size_t>(i)] > perm[static_cast<size_t>(i + 1)]) {
                ++crosses;
                cross = i;
            }
        if (crosses != 1) return false;
        const size_t s = static_cast<size_t>(start), c = static_cast<size_t>(cross), e = static_cast<size_t>(stop);
        args = {count_of(out, 0, s), count_of(out, c + 1, e), count_of(out, s, c + 1), count_of(out, e, out.size())};
        return args[3] == 1;
    }
    bool hwc_to_whc(const Shape& in, const Shape& perm, const Shape& out, std::vector<int64_t>& args) const {
        if (perm == Shape{1, 0, 2}) {
            args = {1, in[0], in[1], in[2]};
            return true;
        }
        if (perm == Shape{0, 2, 1, 3} && out[0] == 1) {
            args = {1, in[1], in[2], in[3]};
            return true;
        }
        return false;
    }

private:
    static constexpr int64_t MAX_EXTENT = 0xFFFF;  // total_row / total_col fields
    py::dict cmd_attrs() {
        if (!PyDict_Check(cmd_attrs_.ptr())) fail_type("_cmd_attrs must be a dict");
        return py::reinterpret_borrow<py::dict>(cmd_attrs_);
    }
};

const char* const RESHAPE_DOC =
    "Given `tensor`, this operation returns a tensor that has the same values\n"
    "    as `tensor` with shape `shape`.\n\n"
    "    One component of `shape` may be -1: its size is computed so that the total\n"
    "    size stays the same. A tensor of 9 elements reshaped to [3, -1] has shape [3, 3].\n    ";
const char* const SQUEEZE_DOC =
    "Removes dimensions of size 1 from the shape of a tensor.\n\n"
    "    A tensor of shape [1, 2, 1, 3, 1, 1] squeezes to [2, 3]; with squeeze_dims\n"
    "    [2, 4] it squeezes to [1, 2, 3, 1].\n    ";
const char* const EXPAND_DIMS_DOC =
    "Inserts a axisension of 1 into a tensor's shape.\n\n"
    "    A tensor of shape [2] expands at axis 0 to [1, 2], at axis 1 or -1 to [2, 1].\n    ";
const char* const TRANSPOSE_DOC =
    "Shuffle dimensions of x according to a permutation.\n\n"
    "    The output y has y.shape[i] == x.shape[perm[i]]. [[1, 2, 3], [4, 5, 6]] with\n"
    "    perm [1, 0] gives [[1, 4], [2, 5], [3, 6]].\n    ";

template <class T>
OpClass<T, Operator> bind_shape_op(py::module_& m, const char* name, const char* doc) {
    auto cls = op_class<T, Operator>(m, name, doc);
    if constexpr (std::is_same_v<T, OpsSqueeze>) cls.def("_parse_attrs", &OpsSqueeze::parse_attrs);
    def_constructor(cls);
    def_hooks(cls, {"gen_shape", "prepare_content", "write_op_cmd", "get_weights_num", "get_flops"});
    return cls;
}

}  // namespace

void bind_shape_ops(py::module_& m) {
    bind_shape_op<OpsShape>(m, "OpsShape", nullptr);
    bind_shape_op<OpsReshape>(m, "OpsReshape", RESHAPE_DOC);
    auto squeeze = bind_shape_op<OpsSqueeze>(m, "OpsSqueeze", SQUEEZE_DOC);
    def_optional(squeeze, "_squeeze_dims", &OpsSqueeze::squeeze_dims);
    bind_shape_op<OpsExpandDims>(m, "OpsExpandDims", EXPAND_DIMS_DOC);

    using T = OpsTranspose;
    auto transpose = op_class<T, Operator>(m, "OpsTranspose", TRANSPOSE_DOC);
    def_constructor(transpose);
    def_hooks(transpose, {"gen_shape", "prepare_content", "write_op_cmd", "acquire_tmp_size", "get_weights_num",
                          "get_flops"});
    transpose.def_readwrite("_batch", &T::batch);
    transpose.def_readwrite("_row", &T::row);
    transpose.def_readwrite("_col", &T::col);
    transpose.def_readwrite("_transpose_hwc_2_whc", &T::transpose_hwc_2_whc);
    transpose.def_readwrite("_channel", &T::channel);
}

}  // namespace npu::ops
