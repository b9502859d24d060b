// Tensor-shape operators that emit no command (Shape, and the aliases Reshape,
// Squeeze and ExpandDims) and Transpose.
#include "attr_parsers.hpp"
#include "common/hardware_limits.hpp"
#include "lowering/transpose.hpp"
#include "bind_lowered_records.hpp"
#include "tensor_support.hpp"

namespace npu::ops {
namespace {

// Implements operators that rearrange or describe a tensor's shape, most of them without touching
// data. gen_shape validates the inputs and fixes shape, size and memory, and prepare_content
// computes the value when it can be known at compile time. The aliasing operators share one
// gen_shape, which calls a check hook and then a shape hook that each of them supplies. Transpose
// has its own: it picks a folded value, a view or a command plan, and for a plan the scratch size
// and then the commands are derived from it. gen_shape therefore has to come before the other
// steps.
template <const char* Type>
class ShapeOp : public Operator {
public:
    // The inputs argument is the exact count that the derived operators later compare with
    // input_count().
    ShapeOp(const OpArgs& args, int64_t inputs) : Operator(args) {
        input_num_ = inputs;
        device_ = "ignore";
        type_ = Type;
    }
    void write_op_cmd() override {}
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return 0; }
};

// Named arrays because a string literal cannot be a template argument, while a constexpr array
// with static storage can.
constexpr char SHAPE[] = "Shape", RESHAPE[] = "Reshape", SQUEEZE[] = "Squeeze", EXPAND_DIMS[] = "ExpandDims";

// Shape: its input's shape as a compile-time value.
struct OpsShape : ShapeOp<SHAPE> {
    OpsShape(const OpArgs& args) : ShapeOp(args, 1) {}
    // Leaves an empty value and a shape without axes as placeholders; prepare_content replaces
    // both.
    bool gen_shape() override {
        if (!every_input_shaped(*this)) return false;
        if (static_cast<int64_t>(input_count()) != input_num_) fail("[ERROR] " + name_ + " Shape input_ops error!");
        set_values({});
        shape_ = Shape{};
        size_ = bytes_of(own_shape(*this));
        return true;
    }
    // Needs only the input's shape, not its content, so it succeeds for data known only at run
    // time. An input of shape [5, 30] gives the value [5, 30] with shape [2].
    void prepare_content() override {
        if (!every_input_shaped(*this)) return;
        const Shape& in = shape_of(input(0));
        set_values(std::vector<double>(in.begin(), in.end()));
        shape_ = Shape{static_cast<int64_t>(in.size())};
        // Recomputed because the shape has just changed from the placeholder to one axis.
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
    // Runs the steps the aliases have in common and leaves the checks and the new shape to the two
    // hooks. Members are reached through this-> because the base class depends on the template
    // parameter and plain names would not be looked up in it.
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
    // Runs before alias_shape, which may then read the second input or the attribute without
    // testing for it again.
    virtual void check_inputs() = 0;
    virtual Shape alias_shape(const Shape& in) = 0;
    // Reshape and ExpandDims: a second input known at compile time.
    void check_known_second_input() {
        const std::string& n = this->name_;
        // The count is tested first so that a missing second input is not accessed; that case
        // falls through to the count check below.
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
        // The target is read from the second input's value, which check_inputs has already
        // required to be known.
        const Shape target = input_ints(*this, 1);
        // Multiplies once with overflow detection before shape_count does the real count, so an
        // oversized shape is reported by name instead of wrapping round.
        auto count = [&](const Shape& shape, const char* which) {
            int64_t n = 1;
            for (int64_t d : shape)
                if (__builtin_mul_overflow(n, d, &n))
                    fail("[ERROR] " + name_ + " Reshape " + which + " " + ints_text(shape) +
                         ": its element count does not fit 64 bits");
            return shape_count(shape);
        };
        const int64_t shape_num = count(in, "input shape");
        int64_t unknown = 0;
        bool valid = true;
        // Counts the -1 entries and notes whether an entry lies below -1; both are judged together
        // further down.
        for (int64_t v : target) {
            unknown += v == -1;
            valid = valid && v >= -1;
        }
        const int64_t new_num = count(target, "shape");
        auto refuse = [&] {
            fail("[ERROR] " + name_ + " Reshape shape size error, in shape: " + ints_text(in) + ", reshape: " +
                 ints_text(target));
        };
        // Has to precede the sign test on new_num, because two negative entries multiply to a
        // positive number: [-1, -1] would otherwise pass as a shape of 1 element.
        if (!valid || unknown > 1) refuse();
        // A positive product means that no entry is -1, so the element counts must match exactly
        // and the target is used as it stands.
        if (new_num > 0) {
            if (shape_num != new_num) refuse();
            return target;
        }
        if (shape_num % new_num != 0) refuse();
        Shape out;
        // With one -1 the product is the negated product of the other entries. Reshaping 9
        // elements to [3, -1] gives new_num -3; 9 divides evenly, and -floor_div(9, -3) = 3 fills
        // the open entry, giving [3, 3].
        for (int64_t v : target) out.push_back(v > 0 ? v : -floor_div(shape_num, new_num));
        return out;
    }
};

struct OpsSqueeze : AliasOp<SQUEEZE> {
    OpsSqueeze(const OpArgs& args) : AliasOp(args, 1) { parse_attrs(); }
    // No value and an empty list differ: no value means that the attribute could not be read and
    // check_inputs refuses it, while an empty list asks for every axis of size 1 to go.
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
    // Marks the axes that may go and then drops those of size 1. The dereference of squeeze_dims
    // relies on check_inputs having run.
    Shape alias_shape(const Shape& in) override {
        const int64_t rank = static_cast<int64_t>(in.size());
        // An empty list marks every axis from the start; otherwise the loop below marks the listed
        // ones.
        std::vector<bool> flag(in.size(), squeeze_dims->empty());
        for (int64_t d : *squeeze_dims) {
            // Negative dimensions count from the end, so -1 on a rank of 6 is axis 5. Naming the
            // same axis twice just sets its flag again.
            const int64_t a = d < 0 ? d + rank : d;
            if (a < 0 || a >= rank)
                fail("[ERROR] " + name_ + " Squeeze dimension " + std::to_string(d) + " is out of range for shape " +
                     ints_text(in));
            flag[static_cast<size_t>(a)] = true;
        }
        Shape out;
        // A listed axis whose size is not 1 stays in the shape without an error.
        for (size_t i = 0; i < in.size(); ++i)
            if (!flag[i] || in[i] != 1) out.push_back(in[i]);
        return out;
    }
};

struct OpsExpandDims : AliasOp<EXPAND_DIMS> {
    OpsExpandDims(const OpArgs& args) : AliasOp(args, 2) {}
    void check_inputs() override { check_known_second_input(); }
    Shape alias_shape(const Shape& in) override {
        // The axis arrives as a list of doubles; the first entry is used, which is why an empty
        // list is refused first.
        const std::vector<double> v = input(1).values();
        if (v.empty()) fail("[ERROR] " + name_ + " ExpandDims input_ops[1] holds no axis");
        const int64_t rank = static_cast<int64_t>(in.size());
        const int64_t a = static_cast<int64_t>(v[0]);
        // A negative axis counts from the end of the result, which has one axis more than the
        // input, hence the + 1. On shape [2], -1 becomes 1 + 1 - 1 = 1 and yields [2, 1].
        const int64_t at = a >= 0 ? a : rank + 1 + a;
        // The position may equal the rank, unlike an index of an existing axis, because the new
        // axis can go after the last one.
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
    // Chooses the cheapest way to transpose, in order: fold a known value, alias the input, one
    // batched command, then the height and width exchange. The first match wins, and a permutation
    // that fits none of them is an error.
    bool gen_shape() override {
        if (!every_input_shaped(*this)) return false;
        cmd_op = "Transpose";
        if (input_count() != 2) fail("[ERROR] " + name_ + " Transpose input_ops error!");
        if (!input(1).is_content_prepared()) fail("[ERROR] " + name_ + " Transpose input op1 must be prepared!");
        const Shape in = shape_of(input(0));
        const Shape perm = input_ints(*this, 1);
        if (perm.size() != in.size())
            fail("[ERROR] " + name_ + " Transpose input op0 value and input op1 shape mismatch!");
        // Together with the equal lengths checked above, rejecting repeats and out-of-range
        // entries proves that each axis occurs exactly once. A perm of [0, 0] fails at its second
        // entry.
        std::vector<bool> seen(in.size(), false);
        for (int64_t p : perm) {
            if (p < 0 || p >= static_cast<int64_t>(in.size()) || seen[static_cast<size_t>(p)])
                fail("[ERROR] " + name_ + " Transpose permutation " + ints_text(perm) + " is no permutation of the " +
                     std::to_string(in.size()) + " axes");
            seen[static_cast<size_t>(p)] = true;
        }
        const Shape out = lower::permuted_shape(in, perm);
        // Shape and size are stored before the choice below, so they hold whichever branch
        // returns.
        shape_ = out;
        size_ = bytes_of(out);
        // The value comes from prepare_content in this case, so neither a view nor a plan is set
        // up.
        if (input(0).is_content_prepared()) return true;
        // Moving an axis of size 1 leaves the element order alone: [1, 5] to [5, 1] can share the
        // input's memory.
        if (lower::moves_no_data(in, perm)) {
            make_view(*this, input(0), RefMode::OptiValueRef, 0);
            return true;
        }
        // A permutation whose blocks are no runs of consecutive axes has no transpose form.
        const lower::BlockSwap swap = lower::block_swap(perm, out);
        if (swap.one_command()) {
            // The entries are batch, row, column, channel and the exchange flag; the channel is 1
            // because this form moves single elements.
            plan = {swap.batch, swap.row, swap.col, 1, false};
            // The limit is the largest batch allowed, while the message says "less than" and so
            // prints one more.
            limits::check(limits::Limit::Batch, plan.batch,
                          "[ERROR] Transpose input op0 batch " + std::to_string(plan.batch) +
                              " not supported,                 batch should less than " +
                              std::to_string(limits::high(limits::Limit::Batch) + 1));
            return true;
        }
        // Tried only after the single command has been ruled out, since this form takes three
        // commands and scratch memory.
        if (const auto hw = lower::hw_exchange(perm, in)) {
            // Height and width go into the plan's row and column entries, so these mean different
            // things depending on the flag at the end.
            plan = {hw->batch, hw->height, hw->width, hw->channel, true};
            limits::check(limits::Limit::TransposeChannels, plan.channel,
                          "[ERROR] Transpose input op0 channel " + std::to_string(plan.channel) +
                              " not supported,                 channel should less than " +
                              std::to_string(limits::high(limits::Limit::TransposeChannels) + 1));
            return true;
        }
        // The function ends here without a return value and so relies on fail not coming back.
        fail("[ERROR] " + name_ + " transpose " + ints_text(in) + " to " + ints_text(out) + " is not supported");
    }

    // Folds the transpose on the host. Data [1, 2, 3, 4, 5, 6] of shape [2, 3] with perm [1, 0]
    // becomes [1, 4, 2, 5, 3, 6].
    void prepare_content() override {
        if (!inputs_prepared(*this)) return;
        const Shape& in = shape_of(input(0));
        const std::vector<double> src = input(0).values();
        const int64_t n = product_of(in, 0, in.size());
        // Keeps the permutation from reading past the end of src, as it is handed a bare pointer
        // and the shape.
        if (n > static_cast<int64_t>(src.size())) fail("[ERROR] " + name_ + " Transpose data holds fewer values than its shape");
        std::vector<double> values(static_cast<size_t>(n));
        // The permutation works on raw bytes, so the element size passed along must match the type
        // held in both vectors.
        lower::permute_elements(reinterpret_cast<const unsigned char*>(src.data()),
                                reinterpret_cast<unsigned char*>(values.data()), sizeof(double), in,
                                input_ints(*this, 1));
        set_values(std::move(values));
        is_content_prepared_ = is_resident_ = true;
    }

    // Only the height and width exchange needs scratch memory. The condition mirrors write_op_cmd,
    // which asks for the scratch address in exactly the same case, so the two must change
    // together.
    void acquire_tmp_size() override {
        if (plan.hw_exchange && !folded_or_view(*this)) tmp_size = lower::transpose_tmp_size(plan, own_shape(*this));
    }

    // One transpose per batch, or the H/W exchange in three commands through the output and
    // the scratch; the record keeps the last command's request.
    void write_op_cmd() override {
        // Comes before any use of the plan, because gen_shape leaves it unset for a folded value
        // or a view.
        if (folded_or_view(*this)) return;
        // The single-command form has no scratch area, so 0 is passed as a placeholder address.
        const int64_t tmp = plan.hw_exchange ? scratch_addr(*this) : 0;
        std::vector<lower::TransposeStep> steps = lower::transpose_steps(
            plan, lower::HwSequence::ThroughOutput, source_addr(input(0)), own_addr(*this), tmp);
        // The flag decides here how the run begins and again below how it is saved; a continued
        // run pairs with append_run, a fresh one at cmd_addr with store_run.
        lower::CommandRun run = plan.hw_exchange ? records::continued_run(*this) : lower::CommandRun(cmd_addr);
        lower::transposes(run, steps, name_, lowering_settings(*this));
        py::dict attrs = records::command_attrs(*this);
        records::record(attrs, steps.back());
        if (plan.hw_exchange) {
            records::append_run(*this, run);
        } else {
            store_run(*this, run);
        }
    }
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return 0; }

    // Filled by gen_shape on the two command paths, then read for the scratch size and the
    // commands. Its entries are also exposed to Python one by one.
    lower::TransposePlan plan;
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

// Shared registration for the operators without scratch memory, which is why acquire_tmp_size is
// absent from the hook list.
template <class T>
OpClass<T, Operator> bind_shape_op(py::module_& m, const char* name, const char* doc) {
    auto cls = op_class<T, Operator>(m, name, doc);
    // Resolved at compile time, because a method of OpsSqueeze cannot be bound to an unrelated
    // operator class.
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
    // Bound here and not in the helper, since the field exists on this one operator.
    def_optional(squeeze, "_squeeze_dims", &OpsSqueeze::squeeze_dims);
    bind_shape_op<OpsExpandDims>(m, "OpsExpandDims", EXPAND_DIMS_DOC);

    using T = OpsTranspose;
    auto transpose = op_class<T, Operator>(m, "OpsTranspose", TRANSPOSE_DOC);
    def_constructor(transpose);
    def_hooks(transpose, {"gen_shape", "prepare_content", "write_op_cmd", "acquire_tmp_size", "get_weights_num",
                          "get_flops"});
    // The values sit inside the nested plan, out of reach of a plain member pointer, so getter and
    // setter lambdas forward to it. Writing one changes the plan directly, without the limit
    // checks that gen_shape makes.
    transpose.def_property("_batch", [](T& op) { return op.plan.batch; }, [](T& op, int64_t v) { op.plan.batch = v; });
    transpose.def_property("_row", [](T& op) { return op.plan.row; }, [](T& op, int64_t v) { op.plan.row = v; });
    transpose.def_property("_col", [](T& op) { return op.plan.col; }, [](T& op, int64_t v) { op.plan.col = v; });
    transpose.def_property("_transpose_hwc_2_whc", [](T& op) { return op.plan.hw_exchange; },
                           [](T& op, bool v) { op.plan.hw_exchange = v; });
    transpose.def_property("_channel", [](T& op) { return op.plan.channel; }, [](T& op, int64_t v) { op.plan.channel = v; });
}

}  // namespace npu::ops
