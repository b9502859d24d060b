// Maximum and Minimum on the MCU: shapes, compile-time values, the parameter structure
// and its command.
#include "mcu_binary.hpp"

#include "lowering/command_frame.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "elementwise_support.hpp"
#include "ir/value_writes.hpp"

namespace npu::ops {
namespace {

using namespace elementwise;

using Binary = double (*)(double, double);

double less(double a, double b) { return a < b; }
double equal(double a, double b) { return a == b; }
double divide(double a, double b) { return a / b; }
double logical_and(double a, double b) { return (a != 0.0) && (b != 0.0); }
double logical_or(double a, double b) { return (a != 0.0) || (b != 0.0); }
double logical_xor(double a, double b) { return (a != 0.0) != (b != 0.0); }
// numpy's maximum and minimum: a NaN on either side gives NaN
double maximum(double a, double b) { return std::isnan(a) || std::isnan(b) ? NAN : (a > b ? a : b); }
double minimum(double a, double b) { return std::isnan(a) || std::isnan(b) ? NAN : (a < b ? a : b); }
double less_equal(double a, double b) { return a <= b; }
double greater_equal(double a, double b) { return a >= b; }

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

void put_u32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The shortest text that reads back as `v`, as the host prints a float ("4e+38").
std::string float_text(double v) {
    char buf[32];
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    return std::string(buf, end);
}

// The scalar operand's value as the firmware's binary32 field takes it.
double scalar_value(const ir::Operator& op, ir::Operator& scalar) {
    const std::vector<double> values = scalar.has_value() ? scalar.values() : std::vector<double>{};
    if (values.empty())
        fail("[ERROR] " + op.name_ + " " + op.type_ + ": the single-element operand " + scalar.name_ +
             " has no value at compile time; the MCU takes only a constant scalar");
    const double v = values[0];
    if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max())
        fail("[ERROR] " + op.name_ + " " + op.type_ + ": the scalar " + float_text(v) + " of " + scalar.name_ +
             " is beyond the range of the MCU's 32-bit float");
    return v;
}

// A structure field; refused where it does not fit 32 bits.
uint32_t field(const ir::Operator& op, int64_t v, const char* what) {
    if (v < 0 || v > 0xffffffffLL)
        fail("[ERROR] " + op.name_ + " " + op.type_ + ": " + what + " " + std::to_string(v) +
             " does not fit the structure's 32-bit field (is the operator placed in memory?)");
    return static_cast<uint32_t>(v);
}

}  // namespace

bool mcu_gen_shape(ir::Operator& op, McuFields& f) {
    if (!every_input_shaped(op)) return false;
    if (static_cast<int64_t>(op.input_operators().size()) != op.input_num_)
        fail("[BUG] McuTwoInputs input_ops error!");
    ir::Operator& first = input_of(op, 0);
    ir::Operator& second = input_of(op, 1);
    const Shape in0 = shape_of(first), in1 = shape_of(second);
    const Shape s0 = simplified(in0), s1 = simplified(in1);
    ir::Operator* scalar = nullptr;
    if (s0 != s1) {
        if (count_at_least_one(s0) != 1 && count_at_least_one(s1) != 1)
            fail(op.name_ + " " + op.type_ + " shape " + shape_text(s0) + " and shape " + shape_text(s1) +
                 " not supported");
        scalar = count_at_least_one(s0) == 1 ? &first : &second;
    }
    const Shape shape = npu::broadcast_shape(in0, in1, "[ERROR] " + op.name_ + " " + op.type_ + ": shapes " +
                                                           shape_text(in0) + " and " + shape_text(in1) +
                                                           " do not broadcast");
    const int64_t num = product(shape);
    const bool scalar_first = scalar == &first;
    const bool scalar_second = scalar && !scalar_first;
    if (num == 0 || (!scalar_first && product(in0) != num) || (!scalar_second && product(in1) != num))
        fail("[ERROR] " + op.name_ + " " + op.type_ + " shape " + shape_text(in0) + " and shape " + shape_text(in1) +
             ": the MCU reads every operand for all " + std::to_string(num) +
             " output elements, more than an operand holds");
    f.scalar_op = ir::OpRef(scalar);
    op.shape_ = shape;
    op.size_ = checked_mul(count_at_least_one(shape), ir::F16_BYTES);
    return true;
}

void mcu_prepare_content(ir::Operator& op) {
    if (!inputs_prepared(op)) return;
    const Binary fn = mcu_function(op.type_);
    if (!fn) fail("[ERROR] " + op.name_ + " " + op.type_ + " not supported");
    ir::write_values(op, broadcast_apply(array_of(input_of(op, 0)), array_of(input_of(op, 1)), fn));
    op.is_content_prepared_ = op.is_resident_ = true;
}

McuParameters mcu_struct_content(ir::Operator& op, const McuFields& f, const std::string& calc_type) {
    McuParameters s;
    const int64_t out = output_addr(op);
    const int64_t num = count_at_least_one(own_shape(op));
    if (ir::Operator* scalar = f.scalar_op.get()) {
        ir::Operator& tensor = scalar == &input_of(op, 0) ? input_of(op, 1) : input_of(op, 0);
        const double v = scalar_value(op, *scalar);
        const int64_t data = input_addr(op, tensor);
        s.scalar = scalar;
        s.fields = {data, out, num};
        const float value = static_cast<float>(v);
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        put_u32(s.bytes, bits);
        put_u32(s.bytes, field(op, data, "data_addr"));
        s.mcu_type = calc_type + "_SCALAR";
    } else {
        const int64_t data0 = input_addr(op, input_of(op, 0)), data1 = input_addr(op, input_of(op, 1));
        s.fields = {data0, data1, out, num};
        put_u32(s.bytes, field(op, data0, "data0_addr"));
        put_u32(s.bytes, field(op, data1, "data1_addr"));
        s.mcu_type = calc_type + "_ELEMENTWISE";
    }
    put_u32(s.bytes, field(op, out, "out_addr"));
    put_u32(s.bytes, field(op, num, "num"));
    return s;
}

void mcu_write_op_cmd(ir::Operator& op, lower::RequestRecord& request) {
    lower::write_commands(op, [&](lower::CommandRun& run) {
        lower::McuForm f;
        f.mcu_struct_addr = lower::placed_address("MCU", op.mcu_struct_addr);
        f.mcu_type_id = op.mcu_type_id;
        lower::mcu(run, f);
        lower::records::record(request, f);
    });
}

}  // namespace npu::ops
