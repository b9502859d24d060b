/*
 * Rearranges, joins and converts typed buffers, with numpy's manner of counting axes and picking
 * result types. transposed, tiled and reversed describe their result as one stride per dimension
 * and a start, and strided checks the bounds and does the read. taken copies whole slices;
 * concatenated finds a common type with promoted and, like converted, writes through made_of_type.
 * Several element types share one storage type, so a new buffer has to be marked with its element
 * type through `typed`.
 */
#include "ir/value_folds.hpp"

#include <string>
#include <type_traits>

#include "common/errors.hpp"
#include "common/shape_math.hpp"

namespace npu::ir {
namespace {

using Dims = Bulk::Dims;

// The row-major element strides of `dims`.
std::vector<int64_t> strides_of(const Dims& dims) {
    // [2, 3, 4] gives [12, 4, 1]; rank 0 skips the loop and gives an empty list.
    std::vector<int64_t> s(dims.size(), 1);
    for (size_t i = dims.size(); i-- > 1;) s[i - 1] = checked_mul(s[i], dims[i]);
    return s;
}

// `axis` counted from the front; one outside the `rank` dims is refused as numpy does.
size_t axis_in(int64_t axis, size_t rank) {
    const int64_t r = static_cast<int64_t>(rank);
    if (axis < -r || axis >= r)
        fail_value("axis " + std::to_string(axis) + " is out of bounds for array of dimension " + std::to_string(r));
    return static_cast<size_t>(axis < 0 ? axis + r : axis);
}

bool is_signed_int(ElementType t) {
    return t == ElementType::Int8 || t == ElementType::Int16 || t == ElementType::Int32 || t == ElementType::Int64;
}

// Widths of the named types, not of their buffers: int8 counts 1 byte here though made_of_type
// stores it in int32_t. The rules in promoted depend on that difference.
int bytes_of(ElementType t) {
    switch (t) {
        case ElementType::Bool:
        case ElementType::UInt8:
        case ElementType::Int8: return 1;
        case ElementType::Int16:
        case ElementType::UInt16:
        case ElementType::Float16: return 2;
        case ElementType::Int32:
        case ElementType::Float32: return 4;
        case ElementType::Int64:
        case ElementType::Float64: return 8;
    }
    return 8;
}

ElementType signed_of_bytes(int bytes) {
    return bytes <= 1 ? ElementType::Int8 : bytes == 2 ? ElementType::Int16 : bytes == 4 ? ElementType::Int32 : ElementType::Int64;
}

ElementType float_of_bytes(int bytes) {
    return bytes <= 2 ? ElementType::Float16 : bytes == 4 ? ElementType::Float32 : ElementType::Float64;
}

// A buffer of the storage `type` takes, `f` filling its `n` elements (each converted as a
// C cast to the element type does).
template <class F>
Bulk made_of_type(ElementType type, size_t n, const Dims& dims, F fill) {
    // `tag` only carries the storage type. `typed` then records `type`, which the storage cannot
    // tell: int8, int16 and int32 all lie in int32_t.
    auto make = [&](auto tag) {
        using U = decltype(tag);
        std::vector<U> out(n);
        fill(out.data());
        return Bulk(std::move(out), dims).typed(type);
    };
    switch (type) {
        case ElementType::Bool:
        case ElementType::UInt8: return make(uint8_t{});
        case ElementType::Int8:
        case ElementType::Int16:
        case ElementType::Int32: return make(int32_t{});
        case ElementType::UInt16: return make(uint16_t{});
        case ElementType::Int64: return make(int64_t{});
        case ElementType::Float16:
        case ElementType::Float32: return make(float{});
        case ElementType::Float64: return make(double{});
    }
    fail_value("[BUG] an element type without a buffer kind");
}

}  // namespace

ElementType promoted(ElementType a, ElementType b) {
    // Bool adds nothing to the other type. Settling it here keeps it out of the rules below, where
    // it would count as an unsigned byte.
    if (a == b || b == ElementType::Bool) return a;
    if (a == ElementType::Bool) return b;
    const int wa = bytes_of(a), wb = bytes_of(b);
    if (is_floating(a) || is_floating(b)) {
        // an integer joins the narrowest float that holds all its numbers: 8-bit ones float16,
        // 16-bit ones float32, wider ones float64
        auto float_width = [](ElementType t, int w) { return is_floating(t) ? w : w == 1 ? 2 : w == 2 ? 4 : 8; };
        // int16 with float16 compares 4 with 2 and gives float32; int32 with float32 compares 8
        // with 4 and gives float64.
        const int fa = float_width(a, wa), fb = float_width(b, wb);
        return float_of_bytes(fa > fb ? fa : fb);
    }
    const bool sa = is_signed_int(a), sb = is_signed_int(b);
    if (sa == sb) return wa >= wb ? a : b;
    // signed with unsigned: the signed type when it is wider, else a signed type twice as
    // wide as the unsigned one
    const ElementType s = sa ? a : b;
    const int ws = sa ? wa : wb, wu = sa ? wb : wa;
    // int32 with uint16 stays int32, 4 bytes against 2; int8 with uint8 ties at 1 and becomes
    // int16.
    if (ws > wu) return s;
    return signed_of_bytes(wu * 2);
}

Bulk converted(const Bulk& value, ElementType type) {
    // Passes only when `type` is already the common type of both: int8 to int32 goes through,
    // float32 to int32 is refused because their common type is float64.
    if (promoted(value.element_type(), type) != type)
        fail_value(std::string("[BUG] a value of ") + element_type_name(value.element_type()) +
                   " numbers would not convert exactly to " + element_type_name(type));
    return made_of_type(type, value.size(), value.dims(), [&](auto* out) {
        using U = std::remove_pointer_t<decltype(out)>;
        value.visit([&](const auto& v) {
            const auto* in = v.data();
            for (size_t i = 0; i < v.size(); ++i) out[i] = static_cast<U>(in[i]);
        });
    });
}

// The element at index (i, j, ...) of `out` comes from start + i * strides[0] + j * strides[1] and
// so on. A stride of 0 repeats elements and a negative one reads backwards, which tiled and
// reversed build on.
Bulk strided(const Bulk& value, const Dims& out, const std::vector<int64_t>& strides, int64_t start) {
    if (strides.size() != out.size()) fail_value("[BUG] a strided read takes one stride per dimension");
    const int64_t n = element_product(out);
    if (n > 0) {  // the lowest and highest index read, from the corner elements
        int64_t low = start, high = start;
        for (size_t d = 0; d < out.size(); ++d) {
            // Each dimension moves the index furthest at its last position, so negative reaches
            // add up in `low` and the others in `high`. Reversing 3 elements starts at 2 with a
            // reach of -2: low 0, high 2. An empty result is kept out, as out[d] - 1 could be -1.
            const int64_t reach = checked_mul(strides[d], out[d] - 1);
            (reach < 0 ? low : high) = checked_add(reach < 0 ? low : high, reach);
        }
        if (low < 0 || high >= value.count()) fail_value("[BUG] a strided read leaves its value");
    }
    const std::vector<int64_t> none(out.size(), 0);
    Bulk result = value.visit([&](const auto& v) {
        using T = std::decay_t<decltype(*v.data())>;
        std::vector<T> moved(static_cast<size_t>(n));
        const T* in = v.data();
        for_each_broadcast_pair(out, strides, none, [&](int64_t k, int64_t at, int64_t) {
            moved[static_cast<size_t>(k)] = in[start + at];
        });
        return Bulk(std::move(moved), out);
    });
    return result.typed(value.element_type());
}

Bulk transposed(const Bulk& value, const std::vector<int64_t>& perm) {
    const Dims& dims = value.dims();
    // Equal lengths here and no repeated axis below together make `perm` a full permutation.
    if (perm.size() != dims.size()) fail_value("axes don't match array");
    std::vector<bool> seen(dims.size(), false);
    Dims out;
    std::vector<int64_t> steps;
    const std::vector<int64_t> in_strides = strides_of(dims);
    bool moves = false;  // whether axes longer than 1 change their order
    size_t last = 0;
    bool any = false;
    for (size_t i = 0; i < perm.size(); ++i) {
        const size_t axis = axis_in(perm[i], dims.size());
        if (seen[axis]) fail_value("repeated axis in transpose");
        seen[axis] = true;
        if (dims[axis] != 1) {
            // Axes of length 1 do not affect the order of elements. [2, 1, 3] by [1, 0, 2] meets
            // axes 0 then 2, so a reshape is enough; by [2, 1, 0] it meets 2 then 0 and is read
            // with steps [1, 3, 3].
            moves = moves || (any && axis < last);
            last = axis;
            any = true;
        }
        out.push_back(dims[axis]);
        steps.push_back(in_strides[axis]);
    }
    if (!moves) return value.reshaped(out);
    return strided(value, out, steps, 0);
}

Bulk tiled(const Bulk& value, const std::vector<int64_t>& reps) {
    Dims dims = value.dims();
    // The shorter of the two gets leading 1s, so reps [2] on a [2, 3] value repeats the last axis
    // and gives [2, 6].
    std::vector<int64_t> times = reps;
    while (times.size() < dims.size()) times.insert(times.begin(), 1);
    while (dims.size() < times.size()) dims.insert(dims.begin(), 1);
    for (int64_t r : times)
        if (r < 0) fail_value("negative dimensions are not allowed");
    // read as [r0, d0, r1, d1, ...], each repeat reading its axis from the start again
    const std::vector<int64_t> in_strides = strides_of(dims);
    Dims walk, out;
    std::vector<int64_t> steps;
    for (size_t i = 0; i < dims.size(); ++i) {
        // The stride of 0 reads the axis again for each repeat. Two elements with 3 repeats walk
        // [3, 2] by steps [0, 1], reading 0, 1, 0, 1, 0, 1; the final reshape folds each pair into
        // one axis, here of 6.
        walk.insert(walk.end(), {times[i], dims[i]});
        steps.insert(steps.end(), {0, in_strides[i]});
        out.push_back(checked_mul(times[i], dims[i]));
    }
    return strided(value.reshaped(dims), walk, steps, 0).reshaped(out);
}

Bulk reversed(const Bulk& value, const std::vector<int64_t>& axes) {
    const Dims& dims = value.dims();
    std::vector<int64_t> steps = strides_of(dims);
    std::vector<bool> seen(dims.size(), false);
    int64_t start = 0;
    for (int64_t a : axes) {
        const size_t k = axis_in(a, dims.size());
        if (seen[k]) fail_value("repeated axis");
        seen[k] = true;
        // Needs the step while it is still positive, so it comes before the sign turns. [2, 3]
        // over axis 1 gets start 2 and steps [3, -1], reading 2, 1, 0, 5, 4, 3.
        if (dims[k] > 0) start = checked_add(start, checked_mul(dims[k] - 1, steps[k]));
        steps[k] = -steps[k];
    }
    return strided(value, dims, steps, start);
}

// `rows_dims` take the place of axis 0: rows [2, 0] of a [4, 3] value copy elements 6 to 8, then 0
// to 2, into [2, 3]. Rows may repeat, but a negative one is refused, not counted from the back.
Bulk taken(const Bulk& value, const std::vector<int64_t>& rows, const Dims& rows_dims) {
    const Dims& dims = value.dims();
    if (dims.empty()) fail_value("axis 0 is out of bounds for array of dimension 0");
    if (element_product(rows_dims) != static_cast<int64_t>(rows.size())) fail_value("[BUG] the rows do not fill their dims");
    const int64_t slice = element_product(Dims(dims.begin() + 1, dims.end()));
    for (int64_t r : rows)
        if (r < 0 || r >= dims[0])
            fail_index("index " + std::to_string(r) + " is out of bounds for axis 0 with size " + std::to_string(dims[0]));
    Dims out = rows_dims;
    out.insert(out.end(), dims.begin() + 1, dims.end());
    Bulk result = value.visit([&](const auto& v) {
        using T = std::decay_t<decltype(*v.data())>;
        std::vector<T> picked;
        picked.reserve(static_cast<size_t>(checked_mul(slice, static_cast<int64_t>(rows.size()))));
        const T* in = v.data();
        for (int64_t r : rows) picked.insert(picked.end(), in + r * slice, in + (r + 1) * slice);
        return Bulk(std::move(picked), out);
    });
    return result.typed(value.element_type());
}

Bulk concatenated(const std::vector<Bulk>& parts, int64_t axis) {
    if (parts.empty()) fail_value("need at least one array to concatenate");
    const Dims& first = parts[0].dims();
    if (first.empty()) fail_value("zero-dimensional arrays cannot be concatenated");
    const size_t k = axis_in(axis, first.size());
    ElementType type = parts[0].element_type();
    Dims out = first;
    out[k] = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        const Dims& d = parts[i].dims();
        if (d.size() != first.size())
            fail_value("all the input arrays must have same number of dimensions, but the array at index 0 has " +
                       std::to_string(first.size()) + " dimension(s) and the array at index " + std::to_string(i) +
                       " has " + std::to_string(d.size()) + " dimension(s)");
        for (size_t j = 0; j < d.size(); ++j)
            if (j != k && d[j] != first[j])
                fail_value("all the input array dimensions except for the concatenation axis must match exactly, but "
                           "along dimension " + std::to_string(j) + ", the array at index 0 has size " +
                           std::to_string(first[j]) + " and the array at index " + std::to_string(i) + " has size " +
                           std::to_string(d[j]));
        out[k] = checked_add(out[k], d[k]);
        type = promoted(type, parts[i].element_type());
    }
    int64_t rows = 1;
    for (size_t j = 0; j < k; ++j) rows = checked_mul(rows, first[j]);
    std::vector<int64_t> chunks;  // each part's elements per row
    // A row is everything at one position of the axes before k: [2, 1] and [2, 3] joined on axis 1
    // have 2 rows, with chunks of 1 and 3. With no rows the division by 0 is avoided and the fill
    // writes nothing.
    for (const Bulk& p : parts) chunks.push_back(rows == 0 ? 0 : p.count() / rows);
    return made_of_type(type, static_cast<size_t>(element_product(out)), out, [&](auto* to) {
        using U = std::remove_pointer_t<decltype(to)>;
        // `to` runs on through parts and rows, so the loop order is the output's layout: row 0 of
        // each part, then row 1. Each part is visited by itself because its storage type may
        // differ from the others'.
        for (int64_t row = 0; row < rows; ++row)
            for (size_t i = 0; i < parts.size(); ++i)
                parts[i].visit([&](const auto& v) {
                    const auto* from = v.data() + row * chunks[i];
                    for (int64_t e = 0; e < chunks[i]; ++e) *to++ = static_cast<U>(from[e]);
                });
    });
}

}  // namespace npu::ir
