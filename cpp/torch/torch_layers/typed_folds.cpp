#include "torch/torch_layers/typed_folds.hpp"

#include <algorithm>
#include <type_traits>

#include "common/errors.hpp"
#include "common/fp16.hpp"
#include "common/shape_math.hpp"
#include "torch/torch_layers/op_support.hpp"
#include "ir/value_writes.hpp"

namespace npu::torch_ops::fold {
namespace {

// Ranks within a category: the wider type of two of one kind is the later one.
int rank(ElementType t) { return static_cast<int>(t); }
bool is_signed(ElementType t) {
    return t == ElementType::Int8 || t == ElementType::Int16 || t == ElementType::Int32 || t == ElementType::Int64;
}
int category(ElementType t) { return t == ElementType::Bool ? 0 : ir::is_floating(t) ? 2 : 1; }

// The buffer a result of `type` is kept in: its own, a byte for bools, a word for the small
// signed integers, floats for float16.
template <ElementType type>
using Storage = std::conditional_t<
    type == ElementType::Float64, double,
    std::conditional_t<type == ElementType::Float32 || type == ElementType::Float16, float,
                       std::conditional_t<type == ElementType::Int64, int64_t,
                                          std::conditional_t<type == ElementType::Bool || type == ElementType::UInt8,
                                                             uint8_t, int32_t>>>>;

// What a computation of `type` runs in: bools as truth values, every integer as int64
// (wrapped to its width when stored), float16 as float.
template <ElementType type>
using Compute = std::conditional_t<
    type == ElementType::Bool, bool,
    std::conditional_t<ir::is_floating(type), std::conditional_t<type == ElementType::Float64, double, float>, int64_t>>;

// An integer's value in `type`'s width (two's complement wrap, as PyTorch's casts do).
template <ElementType type>
int64_t wrapped(int64_t v) {
    if constexpr (type == ElementType::Int8) return static_cast<int8_t>(static_cast<uint8_t>(v));
    else if constexpr (type == ElementType::UInt8) return static_cast<uint8_t>(v);
    else if constexpr (type == ElementType::Int16) return static_cast<int16_t>(static_cast<uint16_t>(v));
    else if constexpr (type == ElementType::Int32) return static_cast<int32_t>(static_cast<uint32_t>(v));
    else return v;
}

float half_rounded(float v) { return fp16::to_float(fp16::from_float(v)); }

// An element held in a buffer of `From` (a number of `from`'s type) converted to `type`, as
// a value of `type`'s computation type.
template <ElementType type, class From>
Compute<type> converted(From v, ElementType from, bool kept_wide) {
    if constexpr (type == ElementType::Bool) {
        (void)from;
        (void)kept_wide;
        return v != From(0);
    } else if constexpr (std::is_same_v<Compute<type>, int64_t>) {
        // an integer or bool operand (a floating one never gives an integer result); its
        // buffer holds it exactly, doubles included
        (void)from;
        (void)kept_wide;
        return wrapped<type>(static_cast<int64_t>(v));
    } else {
        (void)from;
        const auto c = static_cast<Compute<type>>(v);
        if constexpr (type == ElementType::Float16) return kept_wide ? c : half_rounded(c);
        else return c;
    }
}

template <ElementType type>
Compute<type> apply(Arith op, Compute<type> x, Compute<type> y) {
    if constexpr (type == ElementType::Bool) {
        return op == Arith::Add ? (x || y) : (x && y);  // a bool division is floating, a subtraction refused
    } else if constexpr (std::is_same_v<Compute<type>, int64_t>) {
        const uint64_t ux = static_cast<uint64_t>(x), uy = static_cast<uint64_t>(y);
        const uint64_t r = op == Arith::Add ? ux + uy : op == Arith::Sub ? ux - uy : ux * uy;  // wraps as PyTorch's
        return wrapped<type>(static_cast<int64_t>(r));
    } else {
        const Compute<type> r = op == Arith::Add ? x + y : op == Arith::Sub ? x - y : op == Arith::Mul ? x * y : x / y;
        if constexpr (type == ElementType::Float16) return half_rounded(r);
        else return r;
    }
}

// PyTorch's broadcast of two shapes, refused in its words.
Shape broadcast(const Shape& a, const Shape& b) {
    const FrameworkBroadcast r = framework_broadcast(a, b);
    if (r.mismatch)
        fail_value("The size of tensor a (" + std::to_string(r.a) + ") must match the size of tensor b (" +
                   std::to_string(r.b) + ") at non-singleton dimension " + std::to_string(*r.mismatch));
    return r.shape;
}

template <ElementType type>
ir::Bulk combine(Arith op, const Operand& a, const Operand& b) {
    const Shape out = broadcast(a.dims, b.dims);
    const std::vector<int64_t> sa = broadcast_strides(a.dims, out), sb = broadcast_strides(b.dims, out);
    // each operand's elements converted to the computation's type once; a float16 product
    // or quotient takes a one-element second operand as its own number in float32, not
    // rounded to float16 first (PyTorch's mul and div kernels read such a scalar operand in
    // their computation type; add and sub round it to the common type)
    auto elements = [](const Operand& o, bool kept_wide) {
        return o.value.visit([&](const auto& v) {
            std::vector<Compute<type>> c(v.size());
            for (size_t i = 0; i < v.size(); ++i) c[i] = converted<type>(v[i], o.value.element_type(), kept_wide);
            return c;
        });
    };
    const std::vector<Compute<type>> x = elements(a, false), y = elements(b, (op == Arith::Mul || op == Arith::Div) && b.value.count() == 1);
    std::vector<Storage<type>> result(static_cast<size_t>(element_product(out)));
    for_each_broadcast_pair(out, sa, sb, [&](int64_t n, int64_t ia, int64_t ib) {
        result[static_cast<size_t>(n)] =
            static_cast<Storage<type>>(apply<type>(op, x[static_cast<size_t>(ia)], y[static_cast<size_t>(ib)]));
    });
    return ir::Bulk(std::move(result)).typed(type);
}

void check_fills(const Operand& o) {
    if (o.value.count() != element_product(o.dims))
        fail_value("shape '" + list_text(o.dims) + "' is invalid for input of size " + std::to_string(o.value.count()));
}

}  // namespace

std::optional<Arith> arith_of(const std::string& op_type) {
    if (op_type == "Add") return Arith::Add;
    if (op_type == "Sub") return Arith::Sub;
    if (op_type == "Mul") return Arith::Mul;
    if (op_type == "Div") return Arith::Div;
    return std::nullopt;
}

ElementType promote_types(ElementType a, ElementType b) {
    if (a == b) return a;
    if (a == ElementType::UInt16 || b == ElementType::UInt16) {
        const ElementType other = a == ElementType::UInt16 ? b : a;
        if (!ir::is_floating(other))
            fail_type(std::string("Promotion for uint16 and ") + ir::element_type_name(other) + " types is not supported");
        return other;
    }
    if (a == ElementType::Bool) return b;
    if (b == ElementType::Bool) return a;
    if (ir::is_floating(a) || ir::is_floating(b)) {
        if (ir::is_floating(a) && ir::is_floating(b)) return rank(a) > rank(b) ? a : b;
        return ir::is_floating(a) ? a : b;
    }
    // two integers of which at least one is signed, or uint8 with a signed one
    const ElementType u = a == ElementType::UInt8 ? a : b == ElementType::UInt8 ? b : a;
    if (u == ElementType::UInt8 && (is_signed(a) || is_signed(b))) {
        const ElementType s = a == ElementType::UInt8 ? b : a;
        return s == ElementType::Int8 ? ElementType::Int16 : s;
    }
    return rank(a) > rank(b) ? a : b;
}

ElementType result_type(ElementType a, bool a_zero_dim, ElementType b, bool b_zero_dim) {
    std::optional<ElementType> dims, zeros;
    auto join = [](std::optional<ElementType>& into, ElementType t) { into = into ? promote_types(*into, t) : t; };
    join(a_zero_dim ? zeros : dims, a);
    join(b_zero_dim ? zeros : dims, b);
    if (!dims) return *zeros;
    if (!zeros || category(*dims) >= category(*zeros)) return *dims;
    return promote_types(*dims, *zeros);
}

ir::Bulk arith(Arith op, const Operand& a, const Operand& b) {
    const bool bool_a = a.value.element_type() == ElementType::Bool, bool_b = b.value.element_type() == ElementType::Bool;
    if (op == Arith::Sub && bool_a && bool_b)
        fail_value("Subtraction, the `-` operator, with two bool tensors is not supported. Use the `^` or "
                   "`logical_xor()` operator instead.");
    if (op == Arith::Sub && (bool_a || bool_b))
        fail_value("Subtraction, the `-` operator, with a bool tensor is not supported. If you are trying to invert "
                   "a mask, use the `~` or `logical_not()` operator instead.");
    check_fills(a);
    check_fills(b);
    ElementType type = result_type(a.value.element_type(), a.dims.empty(), b.value.element_type(), b.dims.empty());
    if (op == Arith::Div && !ir::is_floating(type)) type = ElementType::Float32;  // a true division
    switch (type) {
        case ElementType::Bool: return combine<ElementType::Bool>(op, a, b);
        case ElementType::UInt8: return combine<ElementType::UInt8>(op, a, b);
        case ElementType::Int8: return combine<ElementType::Int8>(op, a, b);
        case ElementType::Int16: return combine<ElementType::Int16>(op, a, b);
        case ElementType::Int32: return combine<ElementType::Int32>(op, a, b);
        case ElementType::Int64: return combine<ElementType::Int64>(op, a, b);
        case ElementType::Float16: return combine<ElementType::Float16>(op, a, b);
        case ElementType::Float32: return combine<ElementType::Float32>(op, a, b);
        case ElementType::Float64: return combine<ElementType::Float64>(op, a, b);
        case ElementType::UInt16: break;
    }
    fail_type("arithmetic is not implemented for 'UInt16'");
}

void arith_prepare_content(ir::Operator& op, Arith kind) {
    if (!inputs_known(op)) return;
    mark_prepared(op);
    ir::Operator& in0 = input_at(op, 0);
    ir::Operator& in1 = input_at(op, 1);
    const ir::Bulk* v0 = in0.value_slot().get();
    const ir::Bulk* v1 = in1.value_slot().get();
    if (!v0 || !v1) fail_type("a compile-time value must hold numbers: " + (v0 ? in1 : in0).name_ + " holds none");
    ir::write_value(op, arith(kind, Operand{*v0, dims_of(in0)}, Operand{*v1, dims_of(in1)}));
}

}  // namespace npu::torch_ops::fold
