/*
 * Works out windows, shapes and copy layouts for slicing, joining, splitting and stacking from
 * plain dimension lists, and orders version texts; no tensor data is touched. A compared strided
 * slice is first turned into a SliceWindow by this code's own rule, then the same request is put
 * to the TensorFlow rules in ir, and the window is returned only if both agree. In a window,
 * begin, end, step, data_shape and no_shrink_shape share one index per position, which the offset
 * code relies on, while shape may be shorter. Nothing is kept between calls, and a request that
 * breaks a rule ends in an exception, so order matters inside each function, where range checks
 * come before the indexing they protect.
 */
#include "slice_plans.hpp"

#include <algorithm>
#include <cctype>

#include "common/errors.hpp"
#include "common/shape_math.hpp"
#include "ir/strided_slice.hpp"

namespace npu::firstgen {
namespace {

// Past every real axis: an end filled in for an axis the inputs do not reach, which the
// clamp then pulls back to the axis's extent, however long the axis is.
constexpr int64_t WHOLE_AXIS = int64_t{1} << 62;

// Only lengthens: a list longer than `rank` comes back whole, so strided_slice_window refuses such
// lists before it pads.
Dims padded(const Dims& given, size_t rank, int64_t fill) {
    Dims out = given;
    while (out.size() < rank) out.push_back(fill);
    return out;
}

// Begin into 0 ... d - 1 and end into -1 ... d, each from the end once when negative.
void clamp_positions(SliceWindow& s) {
    // With d = 5, a begin of -7 becomes -2 and then 0, and a begin of 9 becomes 4; an end of -9
    // becomes -4 and then -1, and an end of 9 becomes 5. The end keeps one place more on either
    // side because it is exclusive: -1 lets a backward slice include element 0, and d lets a
    // forward one include the last.
    for (size_t i = 0; i < s.begin.size(); ++i) {
        const int64_t d = s.data_shape[i];
        int64_t& b = s.begin[i];
        int64_t& e = s.end[i];
        if (b < 0) b += d;
        if (b < 0) b = 0;
        else if (b >= d) b = d - 1;
        if (e < 0) e += d;
        if (e < 0) e = -1;
        else if (e > d) e = d;
    }
}

// Calls `rule(i)` for every set bit i of `mask`, lowest first.
template <class Rule>
void for_each_bit(int64_t mask, Rule rule) {
    // The shift goes through uint64_t so that zeros enter from the left; a sign-extending shift
    // would never bring a negative mask to 0 and the loop would not end.
    for (int64_t i = 0; mask != 0; ++i, mask = static_cast<int64_t>(static_cast<uint64_t>(mask) >> 1))
        if (mask & 1) rule(i);
}

// -1 for an empty mask, which therefore passes a "bit below the position count" test whatever the
// count is.
int64_t highest_bit(int64_t mask) {
    int64_t top = -1;
    for_each_bit(mask, [&](int64_t i) { top = i; });
    return top;
}

// `count` must not exceed the size of `dims`, since the range is not checked here; trailing does
// accept a start past the end and gives an empty list.
Dims leading(const Dims& dims, size_t count) { return Dims(dims.begin(), dims.begin() + static_cast<long>(count)); }
Dims trailing(const Dims& dims, size_t from) {
    return from >= dims.size() ? Dims{} : Dims(dims.begin() + static_cast<long>(from), dims.end());
}

// Maps -r ... r - 1 onto 0 ... r - 1, so -1 at rank 4 gives 3. At rank 0 no axis passes, so
// scalars are refused by each caller.
int64_t axis_in(int64_t axis, size_t rank, const std::string& node, const char* type) {
    const int64_t r = static_cast<int64_t>(rank);
    if (axis < -r || axis >= r)
        refuse(node, std::string(type) + " axis " + std::to_string(axis) + " is outside the rank " + std::to_string(r));
    return axis < 0 ? axis + r : axis;
}

}  // namespace

// compared_strided_slice_window strips this exact prefix from a caught message, so a change of the
// wording here has to be made there too.
void refuse(const std::string& node, const std::string& what) { fail("[ERROR] " + node + " " + what); }

SliceWindow strided_slice_window(const Dims& data_shape, const Dims& begin, const Dims& end, const Dims& strides,
                             const SliceMasks& masks, const std::string& node) {
    const size_t rank = data_shape.size();
    for (const Dims* given : {&begin, &end, &strides})
        if (given->size() > rank)
            refuse(node, "StridedSlice begin, end and strides of " + std::to_string(given->size()) +
                             " entries reach past the " + std::to_string(rank) + " axes of its data");
    // The extents are divided by the stride further down, so a zero has to be stopped before that.
    for (int64_t s : strides)
        if (s == 0) refuse(node, "StridedSlice stride 0 is not allowed");
    // A negative mask has its top bit set, which would name position 63.
    for (int64_t mask : {masks.begin, masks.end, masks.ellipsis, masks.new_axis, masks.shrink})
        if (mask < 0) refuse(node, "StridedSlice masks must not be negative");
    SliceWindow s;
    // Entries the inputs leave out select their axis whole and forward: from 0, to the clamped
    // end, by 1.
    s.begin = padded(begin, rank, 0);
    s.end = padded(end, rank, WHOLE_AXIS);
    s.step = padded(strides, rank, 1);
    s.data_shape = data_shape;
    clamp_positions(s);
    // The 1 goes into the shape at bit i, but the window entries grow at the back. With data [4,
    // 5] and bit 0, the shape becomes [1, 4, 5]: the first given entry now faces the 1, the second
    // the 4, and the appended one covers the 5. Since entries face other extents than before, they
    // are clamped again after each insertion.
    for_each_bit(masks.new_axis, [&](int64_t i) {
        if (i > static_cast<int64_t>(s.data_shape.size()))
            refuse(node, "StridedSlice new_axis_mask bit " + std::to_string(i) + " lies past its positions");
        s.data_shape.insert(s.data_shape.begin() + i, 1);
        s.begin.push_back(0);
        s.end.push_back(s.data_shape.back());
        s.step.push_back(1);
        clamp_positions(s);
    });
    // Counted after the new axes, each of which added a position, so the other masks may address
    // those too.
    const int64_t positions = static_cast<int64_t>(s.begin.size());
    // The rules below index the window's vectors by bit number unchecked, so each remaining mask
    // has to be tested before the first of them runs.
    for (int64_t mask : {masks.ellipsis, masks.begin, masks.end, masks.shrink})
        if (highest_bit(mask) >= positions)
            refuse(node, "StridedSlice mask bit " + std::to_string(highest_bit(mask)) + " lies past its " +
                             std::to_string(positions) + " positions");
    // The position is taken whole but keeps its direction: extent 5 with stride -2 becomes begin
    // 4, end -1, stride -1. Because this replaces the stride, the begin and end masks and the
    // extents that follow see 1 or -1 here.
    for_each_bit(masks.ellipsis, [&](int64_t i) {
        const int64_t d = s.data_shape[i];
        const bool forward = s.step[i] > 0;
        s.begin[i] = forward ? 0 : d - 1;
        s.end[i] = forward ? d : -1;
        s.step[i] = forward ? 1 : -1;
    });
    // An open begin is the first element in reading direction, so it depends on the stride's sign:
    // 0 going forward, d - 1 going backward.
    for_each_bit(masks.begin, [&](int64_t i) { s.begin[i] = s.step[i] > 0 ? 0 : s.data_shape[i] - 1; });
    for_each_bit(masks.end, [&](int64_t i) { s.end[i] = s.step[i] > 0 ? s.data_shape[i] : -1; });
    Dims extents;
    // Rounded up because a last partial stride still reads an element: 0 to 5 by 2 reads 0, 2 and
    // 4, hence 3. Taken before the shrink rule, whose positions never use their extent, so an
    // empty range at a shrunk position is not refused.
    for (int64_t i = 0; i < positions; ++i) extents.push_back(ceil_div(s.end[i] - s.begin[i], s.step[i]));
    std::vector<bool> shrunk(static_cast<size_t>(positions), false);
    for_each_bit(masks.shrink, [&](int64_t i) {
        if (s.step[i] < 0) refuse(node, "Only stride 1 allowed on non-range indexing");
        // One stride past the begin, so the range holds a single element whatever the stride's
        // size.
        s.end[i] = s.begin[i] + s.step[i];
        shrunk[i] = true;
    });
    for (int64_t i = 0; i < positions; ++i) {
        // A shrunk position stays in no_shrink_shape as 1, keeping that list aligned with begin
        // and step, and is left out of `shape`: extents [1, 3] with the first shrunk give [1, 3]
        // and [3].
        if (shrunk[i]) {
            s.no_shrink_shape.push_back(1);
            continue;
        }
        if (extents[i] <= 0) refuse(node, "StridedSlice output shape can't be [0]");
        s.shape.push_back(extents[i]);
        s.no_shrink_shape.push_back(extents[i]);
    }
    return s;
}

namespace {

// The data offsets (in elements) a window reads, in the order of its result's elements:
// per axis the first index, the step and the count, over axes `extent` apart in the data.
class OffsetWalk {
public:
    OffsetWalk(const Dims& axes, const Dims& first, const Dims& step, const Dims& count)
        : step_(step), count_(count), index_(axes.size(), 0), stride_(axes.size(), 1) {
        // Row-major distances, built from the last axis forward: axes [2, 3, 4] give 12, 4, 1.
        for (size_t i = axes.size(); i-- > 1;) stride_[i - 1] = checked_mul(stride_[i], axes[i]);
        for (size_t i = 0; i < axes.size(); ++i) offset_ += first[i] * stride_[i];
    }
    int64_t offset() const { return offset_; }
    // Moves to the next element, the last axis fastest.
    void advance() {
        // Works like an odometer: the last axis steps, and when its count is used up its total
        // movement is taken back and the axis before it steps. An axis of count 1 steps and is
        // undone at once, so its stride has no effect. After the final element the walk is back at
        // its start.
        for (size_t i = index_.size(); i-- > 0;) {
            offset_ += step_[i] * stride_[i];
            if (++index_[i] < count_[i]) return;
            offset_ -= step_[i] * stride_[i] * index_[i];
            index_[i] = 0;
        }
    }

private:
    Dims step_, count_, index_, stride_;
    int64_t offset_ = 0;
};

}  // namespace

void check_tensorflow_selection(const SliceWindow& window, const Dims& data_shape, const Dims& begin, const Dims& end,
                                const Dims& strides, const SliceMasks& masks, bool compare_elements,
                                const std::string& node) {
    ir::StridedSliceWindow tf;
    try {
        tf = ir::strided_slice_window(data_shape, begin, end, strides,
                                      {masks.begin, masks.end, masks.ellipsis, masks.new_axis, masks.shrink});
    } catch (const Error& e) {
        // Only a Value error counts as TensorFlow's refusal; other kinds pass through with their
        // own text.
        if (e.kind() != ErrorKind::Value) throw;
        refuse(node, std::string("StridedSlice is refused by TensorFlow: ") + e.what());
    }
    const std::string both = " by its own mask rules, TensorFlow's shape " + dims_text(tf.dims) +
                             ": the slice is refused rather than compiled to another tensor";
    // Has to come before the walk: equal shapes mean that both sides have the same number of
    // elements, so one counter can drive the two walks.
    if (tf.dims != window.shape) refuse(node, "StridedSlice selects shape " + dims_text(window.shape) + both);
    if (!compare_elements) return;
    // The two walks run over different axis lists, since this one includes the inserted axes.
    // Their extents of 1 leave the row-major distances of the real axes unchanged, so the offsets
    // of both refer to the same data. The time taken grows with the number of selected elements.
    OffsetWalk own(window.data_shape, window.begin, window.step, window.no_shrink_shape);
    OffsetWalk theirs(data_shape, tf.first, tf.step, tf.extent);
    for (int64_t k = 0, count = count_at_least_one(window.shape); k < count; ++k, own.advance(), theirs.advance())
        if (own.offset() != theirs.offset())
            refuse(node, "StridedSlice selects other elements of shape " + dims_text(window.shape) + both);
}

SliceWindow compared_strided_slice_window(const Dims& data_shape, const Dims& begin, const Dims& end,
                                          const Dims& strides, const SliceMasks& masks, bool compare_elements,
                                          const std::string& node) {
    SliceWindow window;
    try {
        window = strided_slice_window(data_shape, begin, end, strides, masks, node);
    } catch (const Error& e) {
        // Only the rule's own refusals are looked at further; other kinds of error go on
        // unchanged.
        if (e.kind() != ErrorKind::Assertion) throw;
        ir::StridedSliceWindow tf;
        try {
            tf = ir::strided_slice_window(data_shape, begin, end, strides,
                                          {masks.begin, masks.end, masks.ellipsis, masks.new_axis, masks.shrink});
        } catch (const Error& refused) {
            if (refused.kind() != ErrorKind::Value) throw;
            // Thrown by name, because a bare `throw` inside this inner handler would pass on
            // `refused` instead of the rule's error.
            throw e;  // TensorFlow refuses it too: the rule's own words
        }
        // an empty selection is empty by both rules: the rule's own words say so
        if (std::find(tf.dims.begin(), tf.dims.end(), 0) != tf.dims.end()) throw;
        // The node prefix is removed first, since the operator's name stands behind it: "[ERROR] n
        // StridedSlice output shape can't be [0]" is quoted as "output shape can't be [0]". A
        // prefix that is not there is skipped.
        std::string reason = e.what();
        for (const std::string& prefix : {"[ERROR] " + node + " ", std::string("StridedSlice ")})
            if (reason.compare(0, prefix.size(), prefix) == 0) reason.erase(0, prefix.size());
        refuse(node, "StridedSlice selects no tensor by its own mask rules (" + reason + "), TensorFlow's shape " +
                         dims_text(tf.dims) + ": the slice is refused rather than compiled to another tensor");
    }
    check_tensorflow_selection(window, data_shape, begin, end, strides, masks, compare_elements, node);
    return window;
}

SliceWindow slice_window(const Dims& data_shape, const Dims& begin, const Dims& size, const std::string& node) {
    if (begin.size() != data_shape.size() || size.size() != data_shape.size())
        refuse(node, "Slice input op0 shape error!");
    SliceWindow s;
    s.data_shape = data_shape;
    for (size_t i = 0; i < data_shape.size(); ++i) {
        // With d = 10, begin -3 and size -1 give b = 7 and n = 3. A begin equal to d is allowed
        // with size 0, so an empty slice passes here, unlike in the strided rule. The size is
        // compared with d - b, not b + n with d, as that sum could overflow for a huge size.
        const int64_t d = data_shape[i];
        const int64_t b = begin[i] < 0 ? begin[i] + d : begin[i];
        const int64_t n = size[i] == -1 ? d - b : size[i];
        if (b < 0 || b > d || n < 0 || n > d - b)
            refuse(node, "Slice begin " + dims_text(begin) + " and size " + dims_text(size) +
                             " reach outside its data " + dims_text(data_shape));
        s.begin.push_back(b);
        s.end.push_back(b + n);
        s.step.push_back(1);
        s.shape.push_back(n);
    }
    s.no_shrink_shape = s.shape;
    return s;
}

// For data [4, 5, 6] with begins [2, 1, 0] and extents [1, 3, 6], `first` is [2, 1] and the offset
// is 2 * 30 + 1 * 6 = 66. Taking one column of [4, 5] has extents [4, 1]: the 1 behind the wide
// position is not the whole 5, so there is no block.
std::optional<int64_t> contiguous_offset(const SliceWindow& s) {
    Dims first;  // the begins of the leading single-index positions, then of the first wider one
    bool wide = false;
    for (size_t i = 0; i < s.no_shrink_shape.size(); ++i) {
        const int64_t e = s.no_shrink_shape[i];
        // A single index reads one place whatever its stride, so the stride is not tested here.
        if (!wide && e == 1) {
            first.push_back(s.begin[i]);
        } else if (!wide) {
            if (s.step[i] != 1) return std::nullopt;
            first.push_back(s.begin[i]);
            // From here on each position must be whole; it then begins at 0 and adds nothing to
            // the offset, which is why its begin is not recorded.
            wide = true;
        } else if (e != s.data_shape[i] || s.step[i] < 0) {
            return std::nullopt;
        }
    }
    int64_t offset = 0;
    for (size_t k = 0; k < first.size(); ++k)
        offset = checked_add(offset, checked_mul(first[k], count_at_least_one(trailing(s.data_shape, k + 1))));
    return offset;
}

JoinShape concat_shape(const std::vector<Dims>& inputs, int64_t axis, const std::string& node) {
    if (inputs.empty()) refuse(node, "Concat has no data input");
    const Dims& first = inputs.front();
    JoinShape j;
    j.axis = axis_in(axis, first.size(), node, "Concat");
    const size_t a = static_cast<size_t>(j.axis);
    std::string shapes;  // what stops a join: the inputs' shapes, which agree but along the axis
    for (const Dims& in : inputs) shapes += (shapes.empty() ? "" : ", ") + dims_text(in);
    const std::string shown = ", axis: " + std::to_string(j.axis) + ", data shape " + dims_text(first) + "! Its inputs (" +
                              shapes + ") must have one rank and agree in every dimension but axis " +
                              std::to_string(j.axis) + ".";
    int64_t extent = 0;
    for (const Dims& in : inputs) {
        // The size test comes first because leading would run past the end of a shorter input.
        // "shape" reports a mismatch in front of the axis, "shape2" one in rank or behind the
        // axis.
        if (in.size() <= a || leading(in, a) != leading(first, a))
            fail("[ERROR] Concat " + node + " shape error" + shown);
        if (in.size() != first.size() || trailing(in, a + 1) != trailing(first, a + 1))
            fail("[ERROR] Concat " + node + " shape2 error" + shown);
        extent = checked_add(extent, in[a]);
    }
    j.shape = first;
    j.shape[a] = extent;
    // Three inputs of [2, 1] joined at axis 1 into [2, 3] have this form; a single input of
    // another shape clears the flag and ends the loop.
    j.last_axis = a + 1 == first.size() && first.back() == 1;
    for (size_t k = 1; k < inputs.size() && j.last_axis; ++k) j.last_axis = inputs[k] == first;
    return j;
}

// Inputs [2, 3] and [2, 5] at axis 1 make an output of height 2 and width 8, with bands of 2 x 3
// at column 0 and 2 x 5 at column 3. At axis 0 nothing stands in front, so the whole join is one
// row and each input a stretch of it.
JoinBands concat_bands(const std::vector<Dims>& inputs, const Dims& out_shape, int64_t axis) {
    const size_t a = static_cast<size_t>(axis);
    // the shapes the shape step joined: a shape set since without the axis is refused
    auto check = [&](const Dims& shape) {
        if (axis < 0 || a >= shape.size())
            fail_value("a join at axis " + std::to_string(axis) + " meets the shape " + dims_text(shape) +
                       ", which has no such axis");
    };
    // Runs before leading and trailing cut these shapes at the axis, as leading does not check its
    // range.
    check(out_shape);
    for (const Dims& in : inputs) check(in);
    JoinBands j;
    j.height = a == 0 ? 1 : count_at_least_one(leading(out_shape, a));
    j.width = count_at_least_one(trailing(out_shape, a));
    int64_t column = 0;
    for (const Dims& in : inputs) {
        // True products: an input that holds nothing takes no columns.
        CopyBand band{a == 0 ? 1 : element_product(leading(in, a)), element_product(trailing(in, a)), column};
        // Advanced after the band is built, so each band starts where the one before it ended.
        column = checked_add(column, band.cols);
        j.bands.push_back(band);
    }
    return j;
}

SplitShape split_shape(const Dims& data, int64_t axis, int64_t num_split, const std::string& node) {
    SplitShape s;
    s.axis = axis_in(axis, data.size(), node, "Split");
    const size_t a = static_cast<size_t>(s.axis);
    // Tested before the remainder below, which would otherwise divide by zero.
    if (num_split <= 0) refuse(node, "Split num_split " + std::to_string(num_split) + " must be at least 1");
    if (data[a] % num_split != 0)
        refuse(node, "Split num_split " + std::to_string(num_split) + " does not divide dimension " +
                         std::to_string(data[a]) + " of axis " + std::to_string(s.axis));
    // Data [1, 6, 4] split in 3 at axis 1 gives [3, 1, 2, 4] and is an alias; with [2, 6, 4] each
    // part is made of two separate stretches, so it is not. `axis` still counts in the data's
    // shape, not in the result with the count in front.
    s.alias = count_at_least_one(leading(data, a)) == 1;
    s.shape = data;
    s.shape[a] = data[a] / num_split;
    s.shape.insert(s.shape.begin(), num_split);
    return s;
}

Dims pack_shape(const Dims& shape, int64_t count, int64_t dim, const std::string& node) {
    if (shape.empty()) {
        if (dim != 0) fail("[BUG] Pack scalar dim error");
        return Dims{count};
    }
    // The output has rank r + 1, so `dim` may also be r, behind the last axis. Four inputs of [2,
    // 3] at -1 insert at -1 + 2 + 1 = 2 and give [2, 3, 4].
    const int64_t r = static_cast<int64_t>(shape.size());
    if (dim < -(r + 1) || dim > r)
        refuse(node, "Pack axis " + std::to_string(dim) + " is outside the rank " + std::to_string(r + 1));
    Dims out = shape;
    out.insert(out.begin() + (dim >= 0 ? dim : dim + r + 1), count);
    return out;
}

UnpackShape unpack_shape(const Dims& input, int64_t dim, int64_t num, const std::string& node) {
    const size_t at = static_cast<size_t>(axis_in(dim, input.size(), node, "Unpack"));
    if (input[at] != num) refuse(node, "Unpack attr error");
    UnpackShape u;
    u.shape = input;
    // Erased before `num` goes in front, since that insertion would move the axis one place along.
    u.shape.erase(u.shape.begin() + static_cast<long>(at));
    u.shape.insert(u.shape.begin(), num);
    // Measured on the new shape, where `num` already stands first: dim 0 has nothing in front and
    // is a view, while [1, 3, 4] at dim 1 becomes [3, 1, 4], whose leading 3 means no view.
    u.alias = count_at_least_one(leading(u.shape, at)) == 1;
    return u;
}

namespace {

// The runs of digits (as numbers) and of letters of a version text; other characters
// only separate them. A number sorts before a letter run.
struct VersionPart {
    bool number;
    int64_t value;
    std::string text;
    bool operator<(const VersionPart& o) const {
        if (number != o.number) return number;
        return number ? value < o.value : text < o.text;
    }
};

// "1.15.0rc2" gives 1, 15, 0, "rc", 2. The casts to unsigned char are needed because isdigit and
// isalpha are undefined for negative char values.
std::vector<VersionPart> version_parts(const std::string& v) {
    std::vector<VersionPart> parts;
    for (size_t i = 0; i < v.size();) {
        const bool digit = std::isdigit(static_cast<unsigned char>(v[i])) != 0;
        const bool letter = std::isalpha(static_cast<unsigned char>(v[i])) != 0;
        if (!digit && !letter) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < v.size() && (digit ? std::isdigit(static_cast<unsigned char>(v[j])) != 0
                                      : std::isalpha(static_cast<unsigned char>(v[j])) != 0))
            ++j;
        const std::string run = v.substr(i, j - i);
        // Any run of up to 18 digits fits int64_t; a longer one becomes INT64_MAX so that stoll
        // cannot throw, and two such runs compare as equal.
        parts.push_back(digit ? VersionPart{true, run.size() > 18 ? INT64_MAX : std::stoll(run), run}
                              : VersionPart{false, 0, run});
        i = j;
    }
    return parts;
}

}  // namespace

bool version_below(const std::string& a, const std::string& b) {
    const std::vector<VersionPart> x = version_parts(a), y = version_parts(b);
    // The first differing part decides; both directions are tested because neither being less
    // means equal, and the next pair is looked at.
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (x[i] < y[i]) return true;
        if (y[i] < x[i]) return false;
    }
    // With all shared parts equal the text with fewer parts comes first: "1.0" before "1.0.0", and
    // also "2.0" before "2.0rc1". Equal texts give false.
    return x.size() < y.size();
}

}  // namespace npu::firstgen
