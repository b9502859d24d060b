/*
 * Turns a sparse slice request into one read per axis of the value, then copies what those reads
 * pick. strided_slice_window checks the request, has dense_spec spread its entries over the axes
 * and settles each axis's first index and count; strided_sliced turns these into flat buffer steps
 * for `strided`. New and shrunk axes matter only to the final dims. The refusal texts are input
 * too: strided_slice_reason matches them, so their wording must stay in step.
 */
#include "ir/strided_slice.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "common/errors.hpp"
#include "common/shape_math.hpp"
#include "ir/value_folds.hpp"

namespace npu::ir {
namespace {

constexpr int64_t NEW_AXIS = -1, SHRUNK_AXIS = -2;

// Bits from 63 up read as unset, so a long request never shifts by the mask's width or more.
bool bit(int64_t mask, size_t i) { return i < 63 && ((mask >> i) & 1) != 0; }

// The slice request over the value's axes: each axis's bounds, stride and masks, and for
// each axis of the result the value's axis it shows (or a new axis; a shrunk one shows none).
struct Dense {
    std::vector<int64_t> begin, end, strides, shown;
    std::vector<bool> begin_masked, end_masked, shrunk;
};

// The ellipsis takes the axes the other entries leave over: on rank 4, [a, ..., b] gives a to axis
// 0 and b to axis 3. Where mask bits overlap, ellipsis wins over new axis and new axis over
// shrink.
Dense dense_spec(size_t rank, std::vector<int64_t> begin, std::vector<int64_t> end, std::vector<int64_t> strides,
                 StridedSliceMasks m) {
    size_t entries = begin.size();
    bool ellipsis_seen = false;
    int64_t new_after_ellipsis = 0;
    for (size_t i = 0; i < entries; ++i) {
        // Tested before the flag is set, so a new-axis bit on the ellipsis entry itself does not
        // count.
        if (ellipsis_seen && bit(m.new_axis, i)) ++new_after_ellipsis;
        if (bit(m.ellipsis, i)) ellipsis_seen = true;
    }
    if (!ellipsis_seen) {  // an ellipsis implied behind the entries
        m.ellipsis |= int64_t(1) << entries;
        ++entries;
        begin.push_back(0), end.push_back(0), strides.push_back(1);
    }
    Dense d;
    d.begin.assign(rank, 0), d.end.assign(rank, 0), d.strides.assign(rank, 1);
    d.begin_masked.assign(rank, false), d.end_masked.assign(rank, false), d.shrunk.assign(rank, false);
    size_t full = 0;
    for (size_t i = 0; i < entries; ++i) {
        if (bit(m.ellipsis, i)) {
            // Each entry behind the ellipsis needs one axis, unless it is a new axis, and the
            // ellipsis must stop short of those. With rank 4, 3 entries and the ellipsis at i = 1,
            // next is 4 - 2 + 1 + 0 = 3, which leaves axis 3 for the last entry.
            const int64_t next = std::min<int64_t>(static_cast<int64_t>(rank) - static_cast<int64_t>(entries - i) + 1 +
                                                       new_after_ellipsis,
                                                   static_cast<int64_t>(rank));
            for (; static_cast<int64_t>(full) < next; ++full) {
                d.begin_masked[full] = d.end_masked[full] = true;
                d.shown.push_back(static_cast<int64_t>(full));
            }
        } else if (bit(m.new_axis, i)) {
            d.shown.push_back(NEW_AXIS);
        } else {
            if (full == rank)
                fail_value("Index out of range using input dim " + std::to_string(full) + "; input has only " +
                           std::to_string(rank) + " dims");
            d.begin[full] = begin[i], d.end[full] = end[i], d.strides[full] = strides[i];
            d.begin_masked[full] = bit(m.begin, i);
            d.end_masked[full] = bit(m.end, i);
            d.shrunk[full] = bit(m.shrink, i);
            d.shown.push_back(d.shrunk[full] ? SHRUNK_AXIS : static_cast<int64_t>(full));
            ++full;
        }
    }
    return d;
}

}  // namespace

StridedSliceWindow strided_slice_window(const Bulk::Dims& dims, const std::vector<int64_t>& begin,
                                        const std::vector<int64_t>& end, const std::vector<int64_t>& strides,
                                        const StridedSliceMasks& masks) {
    if (begin.size() != end.size() || begin.size() != strides.size())
        fail_value("Expected begin, end, and strides to be 1D equal size tensors, but got shapes [" +
                   std::to_string(begin.size()) + "], [" + std::to_string(end.size()) + "], and [" +
                   std::to_string(strides.size()) + "] instead.");
    for (size_t i = 0; i < strides.size(); ++i)
        if (strides[i] == 0) fail_value("strides[" + std::to_string(i) + "] must be non-zero");
    if (masks.ellipsis & (masks.ellipsis - 1)) fail_value("Multiple ellipses in one strided slice are not allowed");
    const Dense d = dense_spec(dims.size(), begin, end, strides, masks);
    StridedSliceWindow w;
    for (size_t i = 0; i < dims.size(); ++i) {
        const int64_t dim = dims[i], stride = d.strides[i];
        int64_t b = d.begin[i], e = d.end[i];
        // A shrunk axis reads neither its end nor its masks. A stride above 1 passes, as the count
        // is 1 either way.
        if (d.shrunk[i]) {
            if (stride <= 0) fail_value("only stride 1 allowed on non-range indexing.");
            const int64_t forward = b < 0 ? dim + b : b;
            if (forward < 0 || forward >= dim)
                fail_value("slice index " + std::to_string(b) + " of dimension " + std::to_string(i) +
                           " out of bounds.");
            b = forward, e = forward + 1;
        } else {
            // the range an index may take in the stride's direction
            const int64_t low = stride > 0 ? 0 : -1, high = stride > 0 ? dim : dim - 1;
            auto canonical = [&](int64_t x, bool masked, bool is_end) {
                if (masked) return (stride > 0) != is_end ? low : high;
                const int64_t forward = x < 0 ? dim + x : x;
                return std::clamp(forward, low, high);
            };
            b = canonical(b, d.begin_masked[i], false);
            e = canonical(e, d.end_masked[i], true);
        }
        const int64_t length = e - b;
        // Length over stride, rounded up, or 0 when the two point apart. From 1 to 8 by 3 gives 7
        // / 3 = 2 plus 1: indexes 1, 4, 7. From 4 to -1 by -2 gives -5 / -2 = 2 plus 1: indexes 4,
        // 2, 0.
        const int64_t extent =
            length == 0 || ((length < 0) != (stride < 0)) ? 0 : length / stride + (length % stride != 0 ? 1 : 0);
        w.first.push_back(b);
        w.step.push_back(stride);
        w.extent.push_back(extent);
    }
    for (int64_t axis : d.shown) {
        // SHRUNK_AXIS meets neither test, so the axis leaves the dims while its extent of 1 stays
        // in the window.
        if (axis == NEW_AXIS) w.dims.push_back(1);
        else if (axis >= 0) w.dims.push_back(w.extent[static_cast<size_t>(axis)]);
    }
    return w;
}

Bulk strided_sliced(const Bulk& value, const std::vector<int64_t>& begin, const std::vector<int64_t>& end,
                    const std::vector<int64_t>& strides, const StridedSliceMasks& masks) {
    const Bulk::Dims& dims = value.dims();
    const StridedSliceWindow w = strided_slice_window(dims, begin, end, strides, masks);
    // each axis's elements apart in the value, row-major
    std::vector<int64_t> element_strides(dims.size(), 1);
    for (size_t i = dims.size(); i-- > 1;) element_strides[i - 1] = checked_mul(element_strides[i], dims[i]);
    int64_t start = 0, count = 1;
    std::vector<int64_t> steps;
    for (size_t i = 0; i < dims.size(); ++i) {
        count = checked_mul(count, w.extent[i]);
        steps.push_back(checked_mul(w.step[i], element_strides[i]));
    }
    // An empty slice may begin outside its axis (begin 5 on an axis of 3 clamps to 3), so the
    // start is worked out only when something is read.
    if (count > 0)
        for (size_t i = 0; i < dims.size(); ++i) start = checked_add(start, checked_mul(w.first[i], element_strides[i]));
    return strided(value, w.extent, steps, start).reshaped(w.dims);
}

std::string strided_slice_reason(const std::string& what, const Bulk::Dims& dims, const std::vector<int64_t>& strides) {
    long long index = 0;
    unsigned long axis = 0;
    if (std::sscanf(what.c_str(), "slice index %lld of dimension %lu out of bounds.", &index, &axis) == 2 &&
        axis < dims.size())
        return "its index " + std::to_string(index) + " on axis " + std::to_string(axis) + " (a shrunk entry) lies " +
               "outside that axis, of size " + std::to_string(dims[axis]) + " in its input of shape " + list_text(dims);
    if (what.rfind("only stride 1 allowed", 0) == 0)
        return "its strides " + list_text(strides) + " step a shrunk entry (one that picks one index) by less than 1";
    return what;
}

}  // namespace npu::ir
