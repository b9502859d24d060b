// Two-input arithmetic: Pow, the element-wise family (Add, Sub, Mul, Div ...), BiasAdd
// and SquaredDifference.
//
// An arithmetic operator runs as one main command in one of four forms, chosen from
// its operands' shapes: ElementWise (equal shapes), TensorVector (a vector along the
// last dimension), TensorScalar (a compile-time value), TensorRScalar (a compile-time
// value as the first operand). A smaller operand that no form takes as it is is first
// broadcast into the temporary buffer by a MatMul with a frozen row of ones (the
// expanded form); a fix-up command reverses Sub and Div when the smaller operand came
// first and the main command could not take it first.
#include "attr_parsers.hpp"
#include "common/hardware_limits.hpp"
#include "elementwise_support.hpp"
#include "lowered_records.hpp"
#include "lowering/flops.hpp"
#include "lowering/matmul.hpp"
#include "lowering/weights.hpp"

namespace npu::ops {
namespace {

using namespace elementwise;

constexpr int64_t FC_BATCH_MAX = limits::high(limits::Limit::Batch);  // the fc command's 8-bit batch field
// Above this many elements in the larger operand, a one-element vector operand draws a warning
// that the command may be slow.
constexpr int64_t SLOW_VECTOR_ELEMENTS = 1024;

using Binary = double (*)(double, double);

namespace arith_calc {

double add(double a, double b) { return a + b; }
double subtract(double a, double b) { return a - b; }
double multiply(double a, double b) { return a * b; }
// Floating-point division, so a zero divisor is not refused: 1 / 0 folds to inf and 0 / 0 to NaN.
double divide(double a, double b) { return a / b; }

// The element function of the arithmetic types.
Binary arithmetic_function(const std::string& type) {
    // Used when both operands are known at compile time. A type not listed fails here, including
    // the empty type the base class starts with.
    if (type == "Add" || type == "AddV2" || type == "BiasAdd") return add;
    if (type == "Sub") return subtract;
    if (type == "Mul") return multiply;
    if (type == "Div" || type == "RealDiv") return divide;
    fail("[ERROR] " + type + " not supported");
}

}  // namespace arith_calc
using namespace arith_calc;

// The broadcast of the two inputs' shapes; shapes that do not broadcast are refused
// naming the operator and both shapes.
Shape broadcast_of(const Operator& op, const Shape& s0, const Shape& s1) {
    // The message is put together before the call, whether or not the shapes broadcast.
    return npu::broadcast_shape(s0, s1, "[ERROR] " + op.name_ + " " + op.type_ + ": shapes " + shape_text(s0) + " and " +
                                            shape_text(s1) + " do not broadcast");
}

// Types whose result changes when the operands are swapped. Add and Mul may take the larger
// operand first at no cost; these need a scalar-first command or a fix-up.
bool reverses_operands(const std::string& type) { return type == "Sub" || type == "Div" || type == "RealDiv"; }

// Folds to a value when base and exponent are both known, and otherwise runs as one command with
// the exponent embedded as a scalar. gen_shape enforces what that command needs: an exponent that
// is known and has a single value.
class OpsPow : public Operator {
public:
    OpsPow(const OpArgs& args) : Operator(args) {
        NPU_NPU_OP(2, "Pow");
        cmd_op = "TensorScalar";
    }

    // The exponent must be one value known at compile time; the output is the base's shape.
    bool gen_shape() override {
        // False means that an input has no shape yet; nothing on this operator has been changed at
        // that point.
        if (!every_input_shaped(*this)) return false;
        if (static_cast<int64_t>(input_count()) != input_num_) fail("[BUG] Pow input_ops error!");
        Operator& exponent = input(1);
        // The command carries the exponent itself and not an address, so a value computed at run
        // time cannot be used.
        if (!exponent.is_content_prepared()) fail("[ERROR] " + name_ + " " + type_ + " input_ops type error!");
        if (shape_count(shape_of(exponent)) != 1) fail("[ERROR] " + name_ + " Pow only supports Tensor with Scalar");
        shape_ = shape_of(input(0));
        // Bytes in fp16: a [2, 3] base gives 12.
        size_ = checked_mul(shape_count(own_shape(*this)), F16_BYTES);
        return true;
    }
    void prepare_content() override {
        // With the base still unknown the operator stays unprepared and is left to write_op_cmd.
        if (!inputs_prepared(*this)) return;
        const Array base = array_of(input(0)), exponent = array_of(input(1));
        set_values(broadcast_apply(base, exponent, [](double a, double b) { return std::pow(a, b); }));
        is_content_prepared_ = is_resident_ = true;
    }
    // One TensorScalar request: every element of the base raised to the exponent's fp16 code.
    void write_op_cmd() override {
        if (writes_nothing(*this)) return;
        lower::ScalarForm f;
        f.scalar_first = cmd_op == "TensorRScalar";
        f.calc_type = "Pow";
        f.data_addr = input_addr(input(0));
        // Reads the exponent's value now, which gen_shape has made sure exists.
        f.scalar = scalar_code(input(1));
        f.shape = own_shape(*this);
        f.out_addr = output_addr(*this);
        records::store_scalar_command(*this, cmd_addr, f);
    }
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return lower::broadcast_flops(shape_of(input(0)), shape_of(input(1))); }
};

// gen_shape picks the command form and sets the two flags, and the later hooks act on them. In the
// expanded form the order matters: update_weights creates the row of ones, acquire_tmp_size
// measures it and the scratch buffer, and write_op_cmd needs the addresses assigned to both.
// Subclasses mainly supply type_, from which the calculation follows.
class OpsArithBase : public Operator {
public:
    OpsArithBase(const OpArgs& args) : Operator(args) {
        NPU_NPU_OP(2, "");
        // Left empty here; a subclass sets its own type after this constructor has run.
        type_.clear();
        is_resident_ = false;
    }
    // is_expand_scalar: the smaller operand is first widened into the temporary buffer.
    // is_rscalar: the smaller operand is the first one of a Sub or Div, so operand order has to be
    // restored.
    bool is_expand_scalar = false, is_rscalar = false;
    py::object compress_info = py::none();  // the frozen row's compression record, expanded form only

    // The input with more elements first (the first on a tie), then the other.
    static py::tuple larger_and_smaller(py::list input_ops) {
        py::object first = input_ops[0], second = input_ops[1];
        // On a tie the inputs keep their order, so an equal-shaped Sub computes first minus second
        // without a fix-up. command_form breaks ties the same way; the two must agree, or
        // is_rscalar would describe the wrong operand.
        if (operator_of(first).element_count() >= operator_of(second).element_count())
            return py::make_tuple(first, second);
        return py::make_tuple(second, first);
    }
    // The pointers are borrowed: the operators are kept alive by the input list, not by this pair.
    std::pair<Operator*, Operator*> operands() {
        py::tuple pair = larger_and_smaller(input_list());
        return {&operator_of(pair[0]), &operator_of(pair[1])};
    }

    // The command form of two input shapes and whether the smaller operand comes first in
    // an operation whose operand order matters.
    static std::pair<std::string, bool> command_form(const Shape& in0, const Shape& in1, const Shape& shape,
                                                     const std::string& calc_type) {
        // Comparison is on the simplified shapes, while the error texts quote the shapes as given.
        const Shape sim0 = simplified(in0), sim1 = simplified(in1);
        if (sim0 == sim1) return {"ElementWise", false};
        const bool first_large = shape_count(sim0) >= shape_count(sim1);
        const Shape& large = first_large ? sim0 : sim1;
        const Shape& small = first_large ? sim1 : sim0;
        const std::string pair = shape_text(in0) + " " + calc_type + " " + shape_text(in1);
        // The larger operand must already have the output's shape, as only the smaller one can be
        // widened. [3, 1] with [1, 4] gives [3, 4], which neither operand has, and is refused.
        if (needs_broadcast(large, shape))
            fail("[ERROR] broadcasting both input ops are not supported, " + pair);
        // A smaller operand of two or more dimensions must match the larger one's rank; below that
        // it can be a scalar or a vector.
        if (small.size() >= 2 && large.size() != small.size()) fail("[ERROR] " + pair + " not supported");
        std::string form;
        // Against [8, 4]: a single value is TensorScalar; [8, 1] is also called TensorScalar
        // although it holds 8 values, and refine_scalar_form later turns it into an expansion; [4]
        // is TensorVector. The single-value test comes first, so an empty shape does not reach
        // small.back().
        if (shape_count(small) == 1) form = "TensorScalar";
        else if (small.size() >= 2 && shape_count(Shape(small.begin() + 1, small.end())) == 1) form = "TensorScalar";
        else if (!shape.empty() && small.back() == shape.back() && shape_count(Shape(small.begin(), small.end() - 1)) == 1)
            form = "TensorVector";
        else fail("[ERROR] " + pair + " not supported");
        // The simplified shapes differ here, so small == sim0 means that the first input is the
        // smaller. With x of [8, 4], 1 - x gives true, x - 1 gives false, and 1 + x gives false
        // because order does not matter.
        return {form, reverses_operands(calc_type) && small == sim0};
    }

    // Rows and columns of the expansion: the smaller operand as a [batch, 1] matrix times
    // a [1, out] row of ones.
    std::pair<int64_t, int64_t> matmul_batch_out(const std::string& form, Operator& small) {
        // Needs shape_ to be set, since the width comes from the output. For an output of [8, 4],
        // a smaller operand of [8, 1] under ElementWise gives batch 8 and out 4; a single value
        // under TensorVector gives batch 1 and out 4.
        const Shape& small_raw = shape_of(small);
        const Shape small_shape = simplified(small_raw), large_shape = simplified(own_shape(*this));
        const std::string shape_error = "[BUG] " + name_ + " " + type_ + " shape " + shape_text(small_raw) + " error";
        int64_t batch = 0, out = 0;
        if (form == "ElementWise") {
            // Only the first dimension may exceed 1, because each row of the product repeats one
            // value.
            if (shape_count(Shape(small_shape.begin() + 1, small_shape.end())) != 1) fail(shape_error);
            batch = shape_count(small_raw);
            // All dimensions after the first are covered by one row: [8, 1, 1] against [8, 2, 3]
            // gives out 6.
            out = shape_count(Shape(large_shape.begin() + 1, large_shape.end()));
        } else if (form == "TensorVector") {
            if (shape_count(small_raw) != 1) fail(shape_error);
            batch = 1;
            // The main command repeats a vector along the last dimension by itself, so widening to
            // that dimension is enough and the scratch stays one row.
            out = large_shape.back();
        } else {
            // The scalar forms embed their value and have no expansion.
            fail("");
        }
        // Each value of the smaller operand takes one row of the matrix command, so its count is
        // bounded by the command's batch field.
        limits::check(limits::Limit::Batch, batch,
            "[ERROR] " + name_ + " " + type_ + ": the smaller operand " + shape_text(small_raw) + " has " +
                 std::to_string(batch) + " values, more than the " + std::to_string(FC_BATCH_MAX) +
                 " rows one expansion command takes");
        return {batch, out};
    }

    bool gen_shape() override {
        if (!every_input_shaped(*this)) return false;
        const int64_t actual = static_cast<int64_t>(input_count());
        if (actual != input_num_)
            fail("[ERROR] " + name_ + " input num of " + type_ + " must be " + std::to_string(input_num_) +
                 ", but it's " + std::to_string(actual));
        // Taken as copies, in input order; command_form needs that order to tell whether the
        // smaller operand came first.
        const Shape in0 = shape_of(input(0)), in1 = shape_of(input(1));
        shape_ = broadcast_of(*this, in0, in1);
        size_ = checked_mul(shape_count(own_shape(*this)), F16_BYTES);
        // Sets the form and is_rscalar together. shape_ has to be in place before this, as
        // refine_scalar_form may work out an expansion from it.
        std::tie(cmd_op, is_rscalar) = command_form(in0, in1, own_shape(*this), type_);
        // The other forms follow from shapes alone; this one also depends on how many values the
        // smaller operand has and whether they are known.
        if (cmd_op == "TensorScalar") refine_scalar_form();
        return true;
    }

    void prepare_content() override {
        if (!inputs_prepared(*this)) return;
        // Folds in the original input order, so Sub and Div come out right whatever is_rscalar
        // says.
        set_values(broadcast_apply(array_of(input(0)), array_of(input(1)), arithmetic_function(type_)));
        is_content_prepared_ = is_resident_ = true;
    }

    // The expanded form's frozen row of ones, laid out as MatMul weights (compressed when configured).
    void update_weights() override {
        // The other forms read their operands directly and need no read-only data.
        if (!is_expand_scalar) return;
        // The row is as wide as the expansion: with out 4 it is [1, 1, 1, 1], and a [8, 1] operand
        // times it repeats each of the 8 values four times.
        const int64_t out = matmul_batch_out(cmd_op, *operands().second).second;
        const std::vector<float> row(static_cast<size_t>(out), 1.0f);
        const auto context = lower::hook_context(*this);
        lower::WeightStream stream =
            lower::lay_out_weights(lower::WeightKind::MatMul, row.data(), out, {1, out}, {}, context->lowering.get());
        if (context->weights.compress_matmul.get()) {
            lower::CompressedWeights packed = lower::compress(stream.values.data(), stream.values.size(), std::nullopt);
            // The packed words are masks plus data, and the record holds the bytes of each part:
            // 100 words with 10 masks give 20 and 180. The count must be read before the words are
            // moved out below.
            const int64_t mask = static_cast<int64_t>(packed.mask_count);
            compress_info = module_name("CompressInfo")(
                checked_mul(mask, F16_BYTES), checked_mul(static_cast<int64_t>(packed.words.size()) - mask, F16_BYTES),
                py::int_(packed.scale), py::int_(packed.bias));
            ro_hard_value = word16_values(std::move(packed.words));
        } else {
            // Clears any record of an earlier call, so that it does not describe data that is now
            // uncompressed.
            compress_info = py::none();
            ro_hard_value = word16_values(std::move(stream.codes));
        }
        // Comes last because compression reads these floats. expansion_form later takes the weight
        // length from here.
        ro_value = owned_array(std::move(stream.values));
    }

    void acquire_tmp_size() override {
        // Without an expansion, ro_size and tmp_size keep the values they had.
        if (!is_expand_scalar) return;
        const auto [batch, out] = matmul_batch_out(cmd_op, *operands().second);
        // Counts the words actually stored, compressed or not, so update_weights must have run
        // before.
        ro_size = checked_mul(bulk_count(ro_hard_value), F16_BYTES);
        // Room for the widened operand in fp16: batch 8 and out 4 take 64 bytes.
        tmp_size = checked_mul(checked_mul(batch, out), F16_BYTES);
    }

    // Writes up to three steps into one run: the expansion, the main command and the fix-up. They
    // are in that order because the main command reads the expansion's output and the fix-up reads
    // the main command's.
    void write_op_cmd() override {
        if (writes_nothing(*this)) return;
        auto [large, small] = operands();
        records::clear_commands(*this);
        const lower::Settings settings = lowering_settings(*this);
        lower::CommandRun run = records::continued_run(*this);
        if (is_expand_scalar) {
            // Only these two forms read a second operand from memory, so only they can use the
            // scratch buffer.
            if (cmd_op != "TensorVector" && cmd_op != "ElementWise") fail("");
            lower::MatMulForm expansion = expansion_form(*small);
            lower::matmul(run, expansion, settings);
        }
        py::dict attrs = records::command_attrs(*this);
        if (cmd_op == "ElementWise" || cmd_op == "TensorVector") {
            lower::BinaryForm f;
            f.per_channel = cmd_op == "TensorVector";
            f.calc_type = type_;
            // The larger operand goes first whatever the input order, so a Sub whose first input
            // is the smaller yields L - S here and is corrected by fix_up.
            f.data0_addr = input_addr(*large);
            // After an expansion the command reads the widened copy in the scratch buffer instead
            // of the operand itself.
            f.data1_addr = is_expand_scalar ? relative_in("DATA", tmp_addr) : input_addr(*small);
            f.shape = own_shape(*this);
            f.out_addr = output_addr(*this);
            lower::tensor_binary(run, f, settings);
            // The attributes receive the main command's form; the expansion and the fix-up are not
            // passed to the record.
            records::record(attrs, f);
        } else if (cmd_op == "TensorScalar" || cmd_op == "TensorRScalar") {
            lower::ScalarForm f;
            // With the scalar first the command computes S - L or S / L directly, which is why
            // this form needs no fix-up.
            f.scalar_first = cmd_op == "TensorRScalar";
            f.calc_type = type_;
            f.data_addr = input_addr(*large);
            // The smaller operand has a known value here: refine_scalar_form has moved run-time
            // values to TensorVector.
            f.scalar = scalar_code(*small);
            f.shape = own_shape(*this);
            f.out_addr = output_addr(*this);
            lower::tensor_scalar(run, f);
            records::record(attrs, f);
        } else {
            fail("[BUG] cmd_op type " + cmd_op + " error");
        }
        // For example, a [4] vector minus a [8, 4] tensor. TensorRScalar also has is_rscalar set,
        // but is left out because its order is already right; reversing it again would undo that.
        if (is_rscalar && (cmd_op == "TensorVector" || is_expand_scalar)) fix_up(run);
        records::append_run(*this, run);
    }

    int64_t get_weights_num() override { return 0; }

private:
    static bool needs_broadcast(const Shape& input, const Shape& shape) {
        // Aligns on the right by adding leading ones: [4] against [8, 4] becomes [1, 4], which
        // differs, so the answer is true. The input must not have more dimensions than `shape`, as
        // only the first shape.size() entries are compared.
        Shape padded = input;
        if (padded.size() < shape.size()) padded.insert(padded.begin(), shape.size() - padded.size(), 1);
        for (size_t i = 0; i < shape.size(); ++i)
            if (padded[i] != shape[i]) return true;
        return false;
    }

    // A TensorScalar form is what the shapes allow; the operands decide what runs.
    void refine_scalar_form() {
        auto [large, small] = operands();
        // The [8, 1] against [8, 4] case: several values, so no single scalar can stand for them.
        // After widening, both operands have the output's element count and an element-wise
        // command fits. is_rscalar is kept, so a reversed Sub or Div still gets its fix-up.
        if (small->element_count() > 1) {
            cmd_op = "ElementWise";
            is_expand_scalar = true;
            matmul_batch_out(cmd_op, *small);  // refuses an expansion one command cannot hold
        } else if (!small->is_content_prepared()) {
            // a value known only at run time: a vector of one element, expanded to the
            // output's last dimension when the last dimensions differ
            cmd_op = "TensorVector";
            const Shape& ls = shape_of(*large);
            const Shape& ss = shape_of(*small);
            // A single value [1] against [8, 4] is widened to 4 values. Against [8, 1] the last
            // dimensions are both 1, so it already serves as the vector. An empty shape has no
            // last dimension to compare and takes the expansion.
            if (ss.empty() || ls.empty() || ss.back() != ls.back()) {
                is_expand_scalar = true;
            } else if (large->element_count() > SLOW_VECTOR_ELEMENTS) {
                print_line("[WARN] " + type_ + ": " + large->name_ + " " + shape_text(ls) + " and " + small->name_ +
                           " " + shape_text(ss) + " in NPU may be slow");
            }
        } else if (is_rscalar) {
            // The value is known and came first in a Sub or Div, as in 1 - x. A known value that
            // came second stays TensorScalar.
            cmd_op = "TensorRScalar";
        }
    }

    // The smaller operand as a [batch, 1] matrix times the frozen [1, out] row of ones,
    // into the scratch the element-wise command then reads.
    lower::MatMulForm expansion_form(Operator& small) {
        // Computes the same batch and out as acquire_tmp_size did, so the product fills exactly
        // the scratch reserved for it. The read-only and temporary addresses must have been
        // assigned by now.
        const auto [batch, out] = matmul_batch_out(cmd_op, small);
        lower::MatMulForm f;
        f.weight_addr = relative(ro_type, ro_addr);
        f.data_addr = input_addr(small);
        f.out_addr = relative_in("DATA", tmp_addr);
        // Counts the laid-out floats and not ro_hard_value, whose length changes when the row is
        // compressed.
        f.weight_len = bulk_count(ro_value);
        f.data_shape = {batch, 1};
        f.weight_shape = {1, out};
        f.out_shape = {batch, out};
        return f;
    }

    // In place on the output: 0 - (L - S) = S - L, or 1 / (L / S) = S / L.
    void fix_up(lower::CommandRun& run) {
        // With S = 2 and L = 8, Sub has left 6 in the output and 0 - 6 gives -6, which is 2 - 8.
        // Div has left 4 and 1 / 4 gives 0.25, which is 2 / 8.
        const bool sub = type_ == "Sub";
        // Other types do not depend on operand order, so is_rscalar is not set for them by
        // command_form.
        if (!sub && type_ != "Div" && type_ != "RealDiv") fail("");
        lower::ScalarForm f;
        f.scalar_first = true;
        f.calc_type = sub ? "RSub" : "RDiv";
        // Source and destination are the same address, so the correction needs no extra buffer.
        f.data_addr = f.out_addr = output_addr(*this);
        f.scalar = fp16_code(sub ? 0.0 : 1.0);
        f.shape = own_shape(*this);
        lower::tensor_scalar(run, f);
    }
};

// One class for all plain arithmetic types. The parameter ends up in type_, which the base class
// uses for the folding function, the command's calculation and the operand-order rules.
template <const char* Type>
class Arithmetic : public OpsArithBase {
public:
    Arithmetic(const OpArgs& args) : OpsArithBase(args) {
        device_ = "npu";
        type_ = Type;
    }
    int64_t get_flops() override { return lower::broadcast_flops(shape_of(input(0)), shape_of(input(1))); }
};

// Addition with the form fixed in advance: gen_shape skips command_form, so both flags stay false
// and write_op_cmd emits the vector command without expansion or fix-up. Folding, when both inputs
// are known, is inherited.
class OpsBiasAdd : public OpsArithBase {
public:
    OpsBiasAdd(const OpArgs& args) : OpsArithBase(args) {
        device_ = "npu";
        type_ = "BiasAdd";
        parse_attrs();
    }
    std::string data_format;
    // Runs in the constructor and is also registered for the host, which can call it again to
    // reread the attribute.
    void parse_attrs() {
        reading_reported([this] { data_format = attr_bytes(*this, "data_format"); });
    }
    // Always the vector form: the bias runs along the data's last dimension.
    bool gen_shape() override {
        // Only with NHWC is the channel the last dimension, along which the vector command applies
        // the bias. This is checked before the inputs' shapes are looked at.
        if (data_format != "NHWC") fail("[ERROR] " + name_ + " data format error");
        if (!every_input_shaped(*this)) return false;
        cmd_op = "TensorVector";
        // A [8, 4] tensor and a [4] bias give [8, 4]. write_op_cmd picks the data by element
        // count, and on a tie the first input wins, so the data stays the main operand.
        shape_ = broadcast_of(*this, shape_of(input(0)), shape_of(input(1)));
        size_ = checked_mul(shape_count(own_shape(*this)), F16_BYTES);
        return true;
    }
    // The weights of this operator are the bias values, one per element of the second input.
    int64_t get_weights_num() override { return input(1).element_count(); }
    int64_t get_flops() override { return lower::broadcast_flops(shape_of(input(0)), shape_of(input(1))); }
};

// (x - y)², element by element, over two inputs of one shape; never folded.
class OpsSquaredDifference : public Operator {
public:
    // Stands apart from OpsArithBase: one dedicated command covers it, so there is no choice of
    // form and no operand reordering.
    OpsSquaredDifference(const OpArgs& args) : Operator(args) {
        type_ = "SquaredDifference";
        cmd_op = "SquaredDifference";
        input_num_ = 2;
        device_ = "npu";
        is_resident_ = false;
    }
    bool gen_shape() override {
        if (!every_input_shaped(*this)) return false;
        if (static_cast<int64_t>(input_count()) != input_num_) fail("[ERROR] " + name_ + " " + type_ + " input_ops error!");
        // The shapes must be identical; [8, 4] with [4] is refused here, although the arithmetic
        // family would broadcast it.
        if (shape_of(input(0)) != shape_of(input(1))) fail("[ERROR] " + name_ + " " + type_ + " input shape must be equal");
        shape_ = shape_of(input(0));
        size_ = checked_mul(shape_count(own_shape(*this)), F16_BYTES);
        return true;
    }
    void prepare_content() override { refuse_constant_inputs(*this, "[ERROR] SquaredDifference prepare content"); }
    // the difference waits in the temporary buffer for its square
    void acquire_tmp_size() override { tmp_size = checked_mul(shape_count(own_shape(*this)), F16_BYTES); }
    void write_op_cmd() override {
        if (writes_nothing(*this)) return;
        lower::SquaredDifferenceForm f;
        f.data0_addr = input_addr(input(0));
        f.data1_addr = input_addr(input(1));
        f.shape = own_shape(*this);
        // The address must have been assigned for the size that acquire_tmp_size asked for, which
        // equals the output's.
        f.tmp_addr = relative_in("DATA", tmp_addr);
        f.out_addr = output_addr(*this);
        lower::CommandRun run(cmd_addr);
        lower::squared_difference(run, f);
        py::dict attrs = records::command_attrs(*this);
        records::record(attrs, f);
        store_run(*this, run);
    }
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return lower::squared_difference_flops(shape_of(input(0)), shape_of(input(1))); }
};

// Named arrays because a template parameter of type const char* cannot take a string literal
// directly; it needs an object with static storage such as these.
constexpr char ADD_V2[] = "AddV2", ADD[] = "Add", SUB[] = "Sub", MUL[] = "Mul", DIV[] = "Div", REAL_DIV[] = "RealDiv";

// Registers one instantiation under its host name; apart from the two hooks listed, the behaviour
// comes from OpsArithBase.
template <const char* Type>
void bind_arithmetic_op(py::module_& m, const char* name) {
    auto cls = op_class<Arithmetic<Type>, OpsArithBase>(m, name);
    def_constructor(cls);
    def_hooks(cls, {"get_weights_num", "get_flops"});
}

// The host's element-wise evaluation with numpy: its type rules, its broadcasting.
py::list calc_binary(py::object data_a, py::object data_b, const std::string& calc_type) {
    py::object np = module_name("np");
    // inf and nan are results here (1 / 0 is inf), not warnings
    py::object quiet = np.attr("errstate")(py::arg("all") = "ignore");
    // The context manager is entered by hand, and the guard below leaves it on every way out,
    // including a failure for an unsupported type. It is created after entering, so a failed entry
    // is not followed by an exit.
    quiet.attr("__enter__")();
    struct Leave {
        py::object state;
        // Three None values tell __exit__ that the block ended without an exception to handle.
        ~Leave() { state.attr("__exit__")(py::none(), py::none(), py::none()); }
    } leave{quiet};
    // A function and not a value, so the division is carried out only for the types that use it.
    auto divide = [&] { return np.attr("divide")(data_a, data_b); };
    py::object result;
    // Comparison and logical types give booleans. FloorMod is a - floor(a / b) * b, so its sign
    // follows the divisor: -7 and 3 give floor(-2.33) = -3 and then -7 + 9 = 2.
    if (calc_type == "Less") result = np.attr("less")(data_a, data_b);
    else if (calc_type == "Equal") result = np.attr("equal")(data_a, data_b);
    else if (calc_type == "Add" || calc_type == "AddV2" || calc_type == "BiasAdd") result = np.attr("add")(data_a, data_b);
    else if (calc_type == "Sub") result = np.attr("subtract")(data_a, data_b);
    else if (calc_type == "Mul") result = np.attr("multiply")(data_a, data_b);
    else if (calc_type == "Div" || calc_type == "RealDiv") result = divide();
    else if (calc_type == "LogicalAnd") result = np.attr("logical_and")(data_a, data_b);
    else if (calc_type == "LogicalOr") result = np.attr("logical_or")(data_a, data_b);
    else if (calc_type == "LogicalXor") result = np.attr("logical_xor")(data_a, data_b);
    else if (calc_type == "FloorDiv") result = np.attr("floor")(divide());
    else if (calc_type == "FloorMod")
        result = py::reinterpret_borrow<py::object>(data_a) - np.attr("multiply")(np.attr("floor")(divide()), data_b);
    else if (calc_type == "Maximum") result = np.attr("maximum")(data_a, data_b);
    else if (calc_type == "Minimum") result = np.attr("minimum")(data_a, data_b);
    else if (calc_type == "LessEqual") result = np.attr("less_equal")(data_a, data_b);
    else if (calc_type == "GreaterEqual") result = np.attr("greater_equal")(data_a, data_b);
    else fail("[ERROR] " + calc_type + " not supported");
    // The result is a flat Python list whatever the input shapes, so the caller has to keep the
    // shape itself. asarray makes this hold for two plain numbers too, which give a list of one.
    return np.attr("asarray")(result).attr("flatten")().attr("tolist")();
}

}  // namespace

void bind_pow(py::module_& m) {
    auto cls = op_class<OpsPow, Operator>(m, "OpsPow");
    def_constructor(cls);
    def_hooks(cls, {"gen_shape", "prepare_content", "write_op_cmd", "get_weights_num", "get_flops"});
}

void bind_arithmetic(py::module_& m) {
    // Registered before the classes derived from it, because pybind11 needs to know a base type
    // when a subclass is declared.
    auto base = op_class<OpsArithBase, Operator>(m, "OpsArithBase");
    def_constructor(base);
    // The instance is ignored; the answer depends only on the list passed in.
    base.def("_get_large_small_op", [](OpsArithBase&, py::list ops) { return OpsArithBase::larger_and_smaller(ops); },
             py::arg("input_ops"));
    base.def(
        "_get_matmul_batch_out",
        [](OpsArithBase& op, const std::string& form, py::object small) {
            const auto [batch, out] = op.matmul_batch_out(form, operator_of(small));
            return py::make_tuple(batch, out);
        },
        py::arg("cmd_op"), py::arg("small_op"));
    // Callable without an instance, from shapes alone. It returns the form before
    // refine_scalar_form, so an operator may end up with ElementWise or TensorRScalar where this
    // says TensorScalar.
    def_classmethod(
        base, "get_cmd_op",
        [](py::object, py::object in0, py::object in1, py::object shape, const std::string& calc_type) {
            const auto [form, rscalar] = OpsArithBase::command_form(
                to_int_vector(in0, "input0_shape"), to_int_vector(in1, "input1_shape"), to_int_vector(shape, "shape"),
                calc_type);
            return py::make_tuple(form, rscalar);
        },
        py::arg("input0_shape"), py::arg("input1_shape"), py::arg("shape"), py::arg("calc_type"));
    def_hooks(base, {"gen_shape"});
    // Evaluates through numpy and accepts more types than the operators' own folding, such as
    // Less, Maximum and FloorMod.
    def_classmethod(
        base, "calc_binary",
        [](py::object, py::object a, py::object b, const std::string& calc_type) { return calc_binary(a, b, calc_type); },
        py::arg("data_a"), py::arg("data_b"), py::arg("calc_type"));
    def_hooks(base, {"prepare_content", "update_weights", "acquire_tmp_size", "write_op_cmd", "get_weights_num"});
    // The host can read and overwrite what gen_shape decided; a value written here steers the
    // weight, buffer and command hooks that run afterwards.
    base.def_readwrite("_is_expand_scalar", &OpsArithBase::is_expand_scalar);
    base.def_readwrite("_is_rscalar", &OpsArithBase::is_rscalar);
    base.def_readwrite("_compress_info", &OpsArithBase::compress_info);

    bind_arithmetic_op<ADD_V2>(m, "OpsAddV2");
    bind_arithmetic_op<ADD>(m, "OpsAdd");
    bind_arithmetic_op<SUB>(m, "OpsSub");
    bind_arithmetic_op<MUL>(m, "OpsMul");
    bind_arithmetic_op<DIV>(m, "OpsDiv");
    bind_arithmetic_op<REAL_DIV>(m, "OpsRealDiv");

    auto bias = op_class<OpsBiasAdd, OpsArithBase>(m, "OpsBiasAdd");
    bias.def("_parse_attrs", &OpsBiasAdd::parse_attrs);
    def_constructor(bias);
    // gen_shape is listed again because BiasAdd replaces the base's version; the remaining hooks
    // are inherited.
    def_hooks(bias, {"gen_shape", "get_weights_num", "get_flops"});
    def_bytes(bias, "_data_format", &OpsBiasAdd::data_format);

    auto sd = op_class<OpsSquaredDifference, Operator>(m, "OpsSquaredDifference",
                                                       " Returns (x - y)(x - y) element-wise. ");
    def_constructor(sd);
    def_hooks(sd, {"gen_shape", "prepare_content", "acquire_tmp_size", "write_op_cmd", "get_weights_num",
                   "get_flops"});
}

}  // namespace npu::ops
