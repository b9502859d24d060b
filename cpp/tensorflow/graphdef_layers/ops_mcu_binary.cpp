// Binary operators the MCU computes: Maximum and Minimum. The MCU firmware reads a
// 16-byte parameter structure (two operand addresses, or a scalar and one address, then
// the output address and the element count) that the compile driver places in MCU
// memory; the operator's one command names the structure and the firmware routine.
#include <cmath>
#include <cstring>
#include <limits>

#include "elementwise_support.hpp"
#include "bind_lowered_records.hpp"
#include "lowering/copy.hpp"

namespace npu::ops {
namespace {

using namespace elementwise;

namespace mcu_calc {

using Binary = double (*)(double, double);

// Comparisons and logical functions return 1.0 or 0.0 as double, so that all functions fit the one
// Binary signature.
double less(double a, double b) { return a < b; }
double equal(double a, double b) { return a == b; }
double divide(double a, double b) { return a / b; }
// Any nonzero operand counts as true, and so does NaN, because NaN != 0.0 holds.
double logical_and(double a, double b) { return (a != 0.0) && (b != 0.0); }
double logical_or(double a, double b) { return (a != 0.0) || (b != 0.0); }
double logical_xor(double a, double b) { return (a != 0.0) != (b != 0.0); }
// numpy's maximum and minimum: a NaN on either side gives NaN
double maximum(double a, double b) { return std::isnan(a) || std::isnan(b) ? NAN : (a > b ? a : b); }
double minimum(double a, double b) { return std::isnan(a) || std::isnan(b) ? NAN : (a < b ? a : b); }
double less_equal(double a, double b) { return a <= b; }
double greater_equal(double a, double b) { return a >= b; }

// Looks up the compile-time calculation by operator type. An unknown type gives nullptr, which the
// caller has to test before use.
Binary mcu_function(const std::string& type) {
    if (type == "Less") return less;
    if (type == "Equal") return equal;
    if (type == "Div" || type == "RealDiv") return divide;
    if (type == "LogicalAnd") return logical_and;
    if (type == "LogicalOr") return logical_or;
    if (type == "LogicalXor") return logical_xor;
    if (type == "FloorDiv") return floor_divide;
    if (type == "FloorMod") return floor_modulo;
    if (type == "Maximum") return maximum;
    if (type == "Minimum") return minimum;
    if (type == "LessEqual") return less_equal;
    if (type == "GreaterEqual") return greater_equal;
    return nullptr;
}

// Appends the lowest byte first whatever the host's byte order: 0x12345678 is stored as 78 56 34
// 12.
void put_u32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace mcu_calc
using namespace mcu_calc;

// gen_shape decides whether one operand is a scalar, mcu_struct_content packs the structure
// according to that decision, and write_op_cmd refers to the structure by mcu_struct_addr and
// mcu_type_id. Both must therefore be set before write_op_cmd runs.
class OpsMcuTwoInputs : public Operator {
public:
    OpsMcuTwoInputs(const OpArgs& args) : Operator(args) {
        input_num_ = 2;
        device_ = "mcu";
        cmd_op = "MCU";
    }
    // The single-element operand as a Python object, or None when both operands are read element
    // by element. gen_shape sets it, and it selects the layout in mcu_struct_content.
    py::object scalar_op = py::none();

    // Equal shapes (leading 1s aside), or one single-element operand against any shape.
    // The firmware walks `num` elements of every operand it reads, so an operand with
    // fewer elements than the output would be read past its end: such pairs are refused.
    bool gen_shape() override {
        if (!every_input_shaped(*this)) return false;
        if (static_cast<int64_t>(input_count()) != input_num_) fail("[BUG] McuTwoInputs input_ops error!");
        const Shape in0 = shape_of(input(0)), in1 = shape_of(input(1));
        const Shape s0 = simplified(in0), s1 = simplified(in1);
        py::object scalar = py::none();
        if (s0 != s1) {
            // Shapes such as [2, 4] and [4] would broadcast in numpy but are refused here, since
            // neither operand is a single element.
            if (shape_count(s0) != 1 && shape_count(s1) != 1)
                fail(name_ + " " + type_ + " shape " + shape_text(s0) + " and shape " + shape_text(s1) + " not supported");
            scalar = input_list()[shape_count(s0) == 1 ? 0 : 1];
        }
        const Shape shape = npu::broadcast_shape(in0, in1, "[ERROR] " + name_ + " " + type_ + ": shapes " + shape_text(in0) +
                                                               " and " + shape_text(in1) + " do not broadcast");
        const int64_t num = product(shape);
        // Operands are told apart by object identity. Two inputs that are the same operator have
        // equal shapes, so scalar is None for them and both flags are false.
        const bool scalar_first = !scalar.is_none() && &operator_of(scalar) == &input(0);
        const bool scalar_second = !scalar.is_none() && !scalar_first;
        // Only the scalar is excused from the count: for [2, 3] against one element, num is 6 and
        // just the first operand must hold 6. An empty output is refused too.
        if (num == 0 || (!scalar_first && product(in0) != num) || (!scalar_second && product(in1) != num))
            fail("[ERROR] " + name_ + " " + type_ + " shape " + shape_text(in0) + " and shape " + shape_text(in1) +
                 ": the MCU reads every operand for all " + std::to_string(num) +
                 " output elements, more than an operand holds");
        // Stored only after the checks above, so a refused pair leaves the earlier scalar_op,
        // shape_ and size_ in place.
        scalar_op = scalar;
        shape_ = shape;
        size_ = checked_mul(shape_count(shape), F16_BYTES);
        return true;
    }

    // Folds the operator when both inputs are constant, computing in double. An unsupported type
    // is reported only at that point, not while an input is still unknown.
    void prepare_content() override {
        if (!inputs_prepared(*this)) return;
        const Binary f = mcu_function(type_);
        if (!f) fail("[ERROR] " + name_ + " " + type_ + " not supported");
        set_values(broadcast_apply(array_of(input(0)), array_of(input(1)), f));
        is_content_prepared_ = is_resident_ = true;
    }

    // The 16-byte structure and the firmware type of the calculation `calc_type`.
    py::object mcu_struct_content(const std::string& calc_type) {
        py::dict attrs = cmd_attrs_;
        const py::object out = py::int_(output_addr(*this));
        const int64_t num = shape_count(own_shape(*this));
        std::string bytes;
        std::string mcu_type;
        if (!scalar_op.is_none()) {
            Operator& scalar = operator_of(scalar_op);
            // The scalar always takes the first word, whichever input it came from, and the
            // structure does not record its side. Maximum and Minimum give the same result with
            // their operands swapped, so nothing is lost for them.
            Operator& tensor = &scalar == &input(0) ? input(1) : input(0);
            const double v = scalar_value(scalar);
            const py::object data = py::int_(input_addr(tensor));
            py::list values;
            // The attributes keep the scalar as the operator holds it, whereas the structure below
            // gets it rounded to 32-bit float.
            values.append(scalar.value()[py::int_(0)]);
            values.append(data);
            values.append(out);
            values.append(num);
            attrs["private_attrs"] = values;
            const float f = static_cast<float>(v);
            uint32_t bits;
            // Copies the bit pattern instead of converting the number: 1.0 becomes 0x3f800000 and
            // is stored as 00 00 80 3f. A cast to uint32_t would store the integer 1.
            std::memcpy(&bits, &f, sizeof bits);
            put_u32(bytes, bits);
            put_u32(bytes, field(data, "data_addr"));
            // The first word is a number in one layout and an address in the other, and nothing in
            // the bytes tells which. The suffix does, so it must match the branch that packed
            // them.
            mcu_type = calc_type + "_SCALAR";
        } else {
            const py::object data0 = py::int_(input_addr(input(0))), data1 = py::int_(input_addr(input(1)));
            py::list values;
            values.append(data0);
            values.append(data1);
            values.append(out);
            values.append(num);
            attrs["private_attrs"] = values;
            put_u32(bytes, field(data0, "data0_addr"));
            put_u32(bytes, field(data1, "data1_addr"));
            mcu_type = calc_type + "_ELEMENTWISE";
        }
        // Both branches have written two words by now, so the output address sits at byte 8 and
        // the element count at byte 12 in either layout.
        put_u32(bytes, field(out, "out_addr"));
        put_u32(bytes, field(py::int_(num), "num"));
        attrs["mcu_type"] = mcu_type;
        return py::make_tuple(py::bytes(bytes), py::str(mcu_type));
    }

    // Only an operator that runs on the MCU has a structure for the driver to place and
    // register; one computed at compile time, or aliasing its input, has none.
    py::object structure_if_run(const char* calc_type) {
        if (writes_nothing(*this)) return Operator::acquire_mcu_struct_content();
        return mcu_struct_content(calc_type);
    }

    void write_op_cmd() override {
        // The same test as in structure_if_run, so an operator without a structure also gets no
        // command that would refer to one.
        if (writes_nothing(*this)) return;
        lower::McuForm f;
        f.mcu_struct_addr = relative_in("MCU", mcu_struct_addr);
        f.mcu_type_id = mcu_type_id;
        lower::CommandRun run(cmd_addr);
        lower::mcu(run, f);
        py::dict attrs = records::command_attrs(*this);
        records::record(attrs, f);
        store_run(*this, run);
    }

    // The MCU computes, the NPU counts no operations; the operator holds no weights.
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return 0; }

private:
    // The scalar operand's value as the firmware's binary32 field takes it.
    double scalar_value(Operator& scalar) {
        // Reached only when the structure is built, so a scalar without a value passes gen_shape
        // and is refused here.
        const std::vector<double> values = scalar.values();
        if (scalar.value().is_none() || values.empty())
            fail("[ERROR] " + name_ + " " + type_ + ": the single-element operand " + scalar.name_ +
                 " has no value at compile time; the MCU takes only a constant scalar");
        const double v = values[0];
        // A finite value such as 1e39 exceeds the largest float, about 3.4e38, and is refused.
        // Infinities and NaN pass, because binary32 can represent them.
        if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max())
            fail("[ERROR] " + name_ + " " + type_ + ": the scalar " + repr_of(py::float_(v)) + " of " + scalar.name_ +
                 " is beyond the range of the MCU's 32-bit float");
        return v;
    }
    // Narrows an address or count to one structure word. Without the range check the cast would
    // drop the high bits, turning 0x100000010 into 0x10 and pointing the firmware at other memory.
    uint32_t field(py::handle value, const char* what) {
        const int64_t v = to_int(value, what);
        if (v < 0 || v > 0xffffffffLL)
            fail("[ERROR] " + name_ + " " + type_ + ": " + what + " " + std::to_string(v) +
                 " does not fit the structure's 32-bit field (is the operator placed in memory?)");
        return static_cast<uint32_t>(v);
    }
};

// Type is the operator name used in messages and by mcu_function; Calc is the prefix of the
// firmware type, giving for example MAXIMUM_SCALAR or MAXIMUM_ELEMENTWISE. A further operator
// needs both names.
template <const char* Type, const char* Calc>
class McuBinary : public OpsMcuTwoInputs {
public:
    McuBinary(const OpArgs& args) : OpsMcuTwoInputs(args) { type_ = Type; }
    py::object acquire_mcu_struct_content() override { return structure_if_run(Calc); }
};

constexpr char MAXIMUM[] = "Maximum", MAXIMUM_CALC[] = "MAXIMUM";
constexpr char MINIMUM[] = "Minimum", MINIMUM_CALC[] = "MINIMUM";
using OpsMaximum = McuBinary<MAXIMUM, MAXIMUM_CALC>;
using OpsMinimum = McuBinary<MINIMUM, MINIMUM_CALC>;

// Binds only the hook that McuBinary overrides; the others are bound on the base class.
template <class T>
void bind_mcu_op(py::module_& m, const char* name) {
    auto cls = op_class<T, OpsMcuTwoInputs>(m, name);
    def_constructor(cls);
    def_hooks(cls, {"acquire_mcu_struct_content"});
}

}  // namespace

// The base class is registered first, because pybind11 must know a base before a class derived
// from it.
void bind_mcu_binary(py::module_& m) {
    auto base = op_class<OpsMcuTwoInputs, Operator>(m, "OpsMcuTwoInputs");
    def_constructor(base);
    def_hooks(base, {"gen_shape", "prepare_content"});
    // Calls mcu_struct_content directly, without the writes_nothing test that the
    // acquire_mcu_struct_content hook makes first.
    base.def("_acquire_mcu_struct_content", &OpsMcuTwoInputs::mcu_struct_content, py::arg("calc_type"));
    def_hooks(base, {"write_op_cmd", "get_weights_num", "get_flops"});
    base.def_readwrite("_scalar_op", &OpsMcuTwoInputs::scalar_op);

    bind_mcu_op<OpsMaximum>(m, "OpsMaximum");
    bind_mcu_op<OpsMinimum>(m, "OpsMinimum");
}

}  // namespace npu::ops
