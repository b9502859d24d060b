// The slicing, joining and splitting arithmetic: StridedSlice's and Slice's descriptions,
// the view test, a join's copy bands and the shapes of Split, Pack and Unpack, with the
// refusals of what would address memory outside a tensor or drop data.
#include <string>
#include <vector>

#include "firstgen/ops/slice_plans.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::firstgen;

namespace {

// The table rows fill these fields by position, and most of them share the type Dims, so
// reordering the fields would still compile while checking the wrong values.
struct StridedCase {
    Dims data, begin, end, strides;
    // The masks are written in the order begin, end, ellipsis, new axis, shrink. Bit i speaks of
    // position i of begin, end and strides, so 2 means position 1 alone and 5 means positions 0
    // and 2.
    SliceMasks masks;
    // no_shrink keeps a shrunk position as an axis of length 1, where shape drops it. b, e and s
    // hold one entry for each axis of data_shape, which is the data's shape with a 1 put in for
    // each new axis.
    Dims shape, no_shrink, b, e, s, data_shape;
};

}  // namespace

TEST_CASE("StridedSlice descriptions: clamps, masks, shrunk and new positions") {
    // Negative entries count from the end and are then clamped. For 6 elements, begin 5, end -8
    // and stride -2, the end becomes -2 and is held at -1, one before the first element, so
    // indices 5, 3 and 1 give extent 3. Extents round up: 0 to 6 by 4 takes indices 0 and 4. A
    // shrunk position ignores its end entry: begin -1 of 5 becomes 4 to 5 although the end given
    // is 0.
    const std::vector<StridedCase> cases = {
        {{4, 6}, {1, 0}, {3, 6}, {1, 2}, {}, {2, 3}, {2, 3}, {1, 0}, {3, 6}, {1, 2}, {4, 6}},
        {{2, 3, 5}, {0}, {1}, {1}, {0, 0, 0, 0, 1}, {3, 5}, {1, 3, 5}, {0, 0, 0}, {1, 3, 5}, {1, 1, 1}, {2, 3, 5}},
        {{10}, {-3}, {-1}, {1}, {}, {2}, {2}, {7}, {9}, {1}, {10}},
        {{5}, {0}, {0}, {-1}, {1, 1, 0, 0, 0}, {5}, {5}, {4}, {-1}, {-1}, {5}},
        {{6}, {5}, {-8}, {-2}, {}, {3}, {3}, {5}, {-1}, {-2}, {6}},
        {{6}, {0}, {6}, {4}, {}, {2}, {2}, {0}, {6}, {4}, {6}},
        {{4}, {7}, {9}, {1}, {}, {1}, {1}, {3}, {4}, {1}, {4}},
        {{5}, {-1}, {0}, {1}, {0, 0, 0, 0, 1}, {}, {1}, {4}, {5}, {1}, {5}},
        {{2, 3, 4}, {0, 1}, {0, 2}, {1, 1}, {0, 0, 1, 0, 2}, {2, 4}, {2, 1, 4}, {0, 1, 0}, {2, 2, 4}, {1, 1, 1}, {2, 3, 4}},
        {{3, 4}, {0, 0}, {3, 1}, {1, 1}, {0, 0, 0, 2, 0}, {3, 1, 4}, {3, 1, 4}, {0, 0, 0}, {3, 1, 4}, {1, 1, 1}, {3, 1, 4}},
        {{2, 3}, {1}, {2}, {1}, {0, 0, 0, 1, 0}, {1, 2, 3}, {1, 2, 3}, {0, 0, 0}, {1, 2, 3}, {1, 1, 1}, {1, 2, 3}},
        {{2, 3}, {0, 0}, {2, 3}, {1, 1}, {0, 0, 0, 4, 0}, {2, 3, 1}, {2, 3, 1}, {0, 0, 0}, {2, 3, 1}, {1, 1, 1}, {2, 3, 1}},
        // an axis longer than any fill value is still taken whole
        {{3000000}, {}, {}, {}, {}, {3000000}, {3000000}, {0}, {3000000}, {1}, {3000000}},
        // an extent of 65535 is a real extent, not a shrunk position
        {{70000}, {0}, {65535}, {1}, {}, {65535}, {65535}, {0}, {65535}, {1}, {70000}},
    };
    for (const StridedCase& c : cases) {
        CAPTURE(dims_text(c.data));
        CAPTURE(dims_text(c.begin));
        const SliceWindow s = strided_slice_window(c.data, c.begin, c.end, c.strides, c.masks, "ss");
        CHECK(s.shape == c.shape);
        CHECK(s.no_shrink_shape == c.no_shrink);
        CHECK(s.begin == c.b);
        CHECK(s.end == c.e);
        CHECK(s.step == c.s);
        CHECK(s.data_shape == c.data_shape);
    }
}

TEST_CASE("StridedSlice refusals name the node") {
    const SliceMasks none;
    CHECK_FAILS_WITH(strided_slice_window({4}, {1}, {1}, {1}, none, "ss"), ErrorKind::Assertion,
                     "[ERROR] ss StridedSlice output shape can't be [0]");
    CHECK_FAILS_WITH(strided_slice_window({4}, {0}, {4}, {0}, none, "ss"), ErrorKind::Assertion,
                     "[ERROR] ss StridedSlice stride 0 is not allowed");
    // A shrunk position picks a single index, so a stride of -1 has no meaning there and is
    // refused instead of ignored.
    CHECK_FAILS_WITH(strided_slice_window({4}, {0}, {4}, {-1}, SliceMasks{0, 0, 0, 0, 1}, "ss"), ErrorKind::Assertion,
                     "[ERROR] ss Only stride 1 allowed on non-range indexing");
    CHECK_FAILS_WITH(strided_slice_window({4}, {0, 0}, {1, 1}, {1, 1}, none, "ss"), ErrorKind::Assertion,
                     "[ERROR] ss StridedSlice begin, end and strides of 2 entries");
    // Shrink bit 1 speaks of a second position, but begin, end and strides have only one entry.
    CHECK_FAILS_WITH(strided_slice_window({4}, {0}, {1}, {1}, SliceMasks{0, 0, 0, 0, 2}, "ss"), ErrorKind::Assertion,
                     "[ERROR] ss StridedSlice mask bit 1 lies past its 1 positions");
    // a new axis whose end entry is 0 is empty
    CHECK_FAILS_WITH(strided_slice_window({3, 4}, {0, 0}, {0, 0}, {1, 1}, SliceMasks{1, 1, 0, 2, 0}, "ss"),
                     ErrorKind::Assertion, "output shape can't be [0]");
}

TEST_CASE("A slice the rule refuses but TensorFlow selects from is refused with TensorFlow's shape") {
    // x[:, tf.newaxis, 1:] and x[:, :, ..., 1:] of [2, 3, 4]
    CHECK_FAILS_WITH(compared_strided_slice_window({2, 3, 4}, {0, 0, 1}, {0, 0, 0}, {1, 1, 1},
                                                   SliceMasks{1, 5, 0, 2, 0}, true, "ss"),
                     ErrorKind::Assertion,
                     "[ERROR] ss StridedSlice selects no tensor by its own mask rules (output shape can't be [0]), "
                     "TensorFlow's shape [2, 1, 2, 4]: the slice is refused rather than compiled to another tensor");
    // The rule counts the ellipsis as one position like the others, so four entries need four
    // axes. For TensorFlow the other three entries already use up the three axes, the ellipsis
    // covers none, and 1: leaves 3 of the last 4.
    CHECK_FAILS_WITH(compared_strided_slice_window({2, 3, 4}, {0, 0, 0, 1}, {0, 0, 0, 0}, {1, 1, 1, 1},
                                                   SliceMasks{3, 11, 4, 0, 0}, true, "ss"),
                     ErrorKind::Assertion,
                     "[ERROR] ss StridedSlice selects no tensor by its own mask rules (begin, end and strides of 4 "
                     "entries reach past the 3 axes of its data), TensorFlow's shape [2, 3, 3]:");
    // empty by both rules, and refused by TensorFlow too: the rule's own words
    CHECK_FAILS_WITH(compared_strided_slice_window({4}, {1}, {1}, {1}, SliceMasks{}, true, "ss"), ErrorKind::Assertion,
                     "[ERROR] ss StridedSlice output shape can't be [0]");
    CHECK_FAILS_WITH(compared_strided_slice_window({4}, {0}, {4}, {0}, SliceMasks{}, true, "ss"), ErrorKind::Assertion,
                     "[ERROR] ss StridedSlice stride 0 is not allowed");
    // a slice both rules select alike compiles
    const SliceWindow s = compared_strided_slice_window({2, 3, 4}, {1, 0}, {2, 3}, {1, 2}, SliceMasks{}, true, "ss");
    // Axis 0 keeps index 1, axis 1 keeps indices 0 and 2, and axis 2, which has no entry, is taken
    // whole.
    CHECK(s.shape == Dims{1, 2, 4});
}

TEST_CASE("Slice descriptions and boxes outside the data") {
    const Dims data{3, 2, 3};
    // Begin -2 on an axis of 3 becomes 1, and size -1 runs to the end of the axis, so axis 0
    // covers 1 to 3 with extent 2.
    SliceWindow s = slice_window(data, {-2, 0, 1}, {-1, -1, 1}, "sl");
    CHECK(s.begin == Dims{1, 0, 1});
    CHECK(s.end == Dims{3, 2, 2});
    CHECK(s.shape == Dims{2, 2, 1});
    CHECK(s.no_shrink_shape == s.shape);
    CHECK(s.step == Dims{1, 1, 1});
    s = slice_window(data, {1, 0, 0}, {2, 1, 3}, "sl");
    CHECK(s.end == Dims{3, 1, 3});
    // In turn: a begin below -3, a begin equal to the extent, a size above the extent, a negative
    // size other than -1, and a begin and size that fit singly but reach 4 on an axis of 3.
    // Nothing is clamped here, unlike in StridedSlice.
    for (const auto& [begin, size] : std::vector<std::pair<Dims, Dims>>{
             {{-4, 0, 0}, {1, 1, 1}}, {{3, 0, 0}, {1, 1, 1}}, {{0, 0, 0}, {4, 1, 1}}, {{0, 0, 0}, {-2, 1, 1}},
             {{2, 0, 0}, {2, 1, 1}}}) {
        CAPTURE(dims_text(begin));
        CHECK_FAILS_WITH(slice_window(data, begin, size, "sl"), ErrorKind::Assertion,
                         "[ERROR] sl Slice begin " + dims_text(begin) + " and size " + dims_text(size) +
                             " reach outside its data [3, 2, 3]");
    }
    CHECK_FAILS_WITH(slice_window(data, {0, 0}, {1, 1}, "sl"), ErrorKind::Assertion, "[ERROR] sl Slice input op0 shape error!");
}

TEST_CASE("a slice is a view where its elements form one block") {
    auto window = [](Dims data, Dims begin, Dims step, Dims extents) {
        SliceWindow s;
        s.data_shape = std::move(data);
        s.begin = std::move(begin);
        s.step = std::move(step);
        s.no_shrink_shape = std::move(extents);
        // The end is only a filler equal to begin, so the view test has to take its extents from
        // no_shrink_shape.
        s.end = s.begin;
        return s;
    };
    // The offset counts elements: 1 * 12 + 1 * 3 + 0 = 15, and the two rows of 3 behind it are
    // adjacent.
    CHECK(contiguous_offset(window({2, 4, 3}, {1, 1, 0}, {1, 1, 1}, {1, 2, 3})) == 15);
    CHECK(contiguous_offset(window({4, 3}, {2, 1}, {1, 1}, {1, 1})) == 7);
    CHECK(contiguous_offset(window({4, 3}, {0, 0}, {1, 1}, {4, 3})) == 0);
    CHECK_FALSE(contiguous_offset(window({4, 3}, {0, 0}, {2, 1}, {2, 3})));
    CHECK_FALSE(contiguous_offset(window({4, 3}, {0, 1}, {1, 1}, {4, 2})));
    // One column of two rows sits at elements 5 and 8, with a gap between them.
    CHECK_FALSE(contiguous_offset(window({4, 3}, {1, 2}, {1, 1}, {2, 1})));
    // Reversed rows cover every element, but in another order than memory holds them.
    CHECK_FALSE(contiguous_offset(window({4, 5}, {0, 4}, {1, -1}, {4, 5})));
}

TEST_CASE("join shapes, the last-axis form and the copy bands") {
    JoinShape j = concat_shape({{2, 3, 5}, {2, 4, 5}}, -2, "c");
    CHECK(j.axis == 1);
    CHECK(j.shape == Dims{2, 7, 5});
    CHECK_FALSE(j.last_axis);
    j = concat_shape({{4, 1}, {4, 1}, {4, 1}}, -1, "c");
    CHECK(j.shape == Dims{4, 3});
    CHECK(j.last_axis);
    // One input wider than 1 on the joined axis, whichever place it has, rules out the last-axis
    // form.
    CHECK_FALSE(concat_shape({{4, 1}, {4, 2}}, 1, "c").last_axis);
    CHECK_FALSE(concat_shape({{4, 2}, {4, 1}}, 1, "c").last_axis);
    CHECK(concat_shape({{1}, {1}}, 0, "c").last_axis);
    // A mismatch before the joined axis and one after it have separate messages, and both quote
    // the first input's shape.
    CHECK_FAILS_WITH(concat_shape({{2, 3, 5}, {3, 3, 5}}, 1, "c"), ErrorKind::Assertion,
                     "[ERROR] Concat c shape error, axis: 1, data shape [2, 3, 5]!");
    CHECK_FAILS_WITH(concat_shape({{2, 3, 5}, {2, 3, 6}}, 1, "c"), ErrorKind::Assertion,
                     "[ERROR] Concat c shape2 error, axis: 1, data shape [2, 3, 5]!");
    CHECK_FAILS_WITH(concat_shape({{2, 3, 1}, {2, 3}}, 1, "c"), ErrorKind::Assertion, "shape2 error");
    CHECK_FAILS_WITH(concat_shape({{2, 3}}, 2, "c"), ErrorKind::Assertion, "[ERROR] c Concat axis 2 is outside the rank 2");

    // Axes before the join multiply into rows and the rest into columns: 2 rows of 8 * 4 = 32
    // elements. The inputs take 3 * 4 = 12 and 5 * 4 = 20 columns, the second starting where the
    // first stops.
    const JoinBands b = concat_bands({{2, 3, 4}, {2, 5, 4}}, {2, 8, 4}, 1);
    CHECK(b.height == 2);
    CHECK(b.width == 32);
    REQUIRE(b.bands.size() == 2);
    CHECK((b.bands[0].rows == 2 && b.bands[0].cols == 12 && b.bands[0].col_offset == 0));
    CHECK((b.bands[1].rows == 2 && b.bands[1].cols == 20 && b.bands[1].col_offset == 12));
    // Inputs of different rank still get bands, as only element counts matter: 3 and then 4 in a
    // single row.
    const JoinBands flat = concat_bands({{3}, {2, 2}}, {7}, 0);
    CHECK((flat.height == 1 && flat.bands[1].rows == 1 && flat.bands[1].col_offset == 3 && flat.bands[1].cols == 4));
}

TEST_CASE("Split, Pack and Unpack shapes") {
    // The pieces are stacked on a new leading axis of num_split. With only an extent of 1 before
    // the split axis, each piece is already one block in that order, so the result can alias the
    // input.
    SplitShape s = split_shape({1, 6, 4}, 1, 3, "sp");
    CHECK(s.shape == Dims{3, 1, 2, 4});
    CHECK(s.alias);
    // Here 2 * 3 rows lie before the split axis, so the pieces interleave in memory and must be
    // copied.
    s = split_shape({2, 3, 6}, -1, 2, "sp");
    CHECK(s.shape == Dims{2, 2, 3, 3});
    CHECK(s.axis == 2);
    CHECK_FALSE(s.alias);
    CHECK(split_shape({4, 5}, 0, 2, "sp").alias);
    CHECK_FAILS_WITH(split_shape({7}, 0, 2, "sp"), ErrorKind::Assertion,
                     "[ERROR] sp Split num_split 2 does not divide dimension 7 of axis 0");
    CHECK_FAILS_WITH(split_shape({4}, 1, 2, "sp"), ErrorKind::Assertion, "Split axis 1 is outside the rank 1");
    CHECK_FAILS_WITH(split_shape({4}, 0, 0, "sp"), ErrorKind::Assertion, "num_split 0 must be at least 1");

    // A negative axis counts in the output's rank, one more than the input's: -1 becomes 2 and -3
    // becomes 0.
    CHECK(pack_shape({4, 5}, 2, -1, "p") == Dims{4, 5, 2});
    CHECK(pack_shape({4, 5}, 2, -3, "p") == Dims{2, 4, 5});
    CHECK(pack_shape({4, 5}, 3, 1, "p") == Dims{4, 3, 5});
    CHECK(pack_shape({}, 3, 0, "p") == Dims{3});
    CHECK_FAILS_WITH(pack_shape({}, 3, -1, "p"), ErrorKind::Assertion, "[BUG] Pack scalar dim error");
    CHECK_FAILS_WITH(pack_shape({4}, 2, 2, "p"), ErrorKind::Assertion, "[ERROR] p Pack axis 2 is outside the rank 2");

    UnpackShape u = unpack_shape({2, 3}, 1, 3, "u");
    CHECK(u.shape == Dims{3, 2});
    CHECK_FALSE(u.alias);
    CHECK(unpack_shape({2, 3}, -2, 2, "u").alias);
    // Unlike Split, Unpack does not alias on the strength of a leading extent of 1.
    CHECK_FALSE(unpack_shape({1, 4, 5}, 1, 4, "u").alias);
    // A single piece is the whole tensor, so it aliases whatever the axis.
    CHECK(unpack_shape({3, 1, 5}, 1, 1, "u").alias);
    CHECK_FAILS_WITH(unpack_shape({2, 3}, 0, 4, "u"), ErrorKind::Assertion, "[ERROR] u Unpack attr error");
    CHECK_FAILS_WITH(unpack_shape({2, 3}, 2, 3, "u"), ErrorKind::Assertion, "Unpack axis 2 is outside the rank 2");
}

TEST_CASE("version texts compare by their numbers and letters") {
    CHECK(version_below("0.12.1", "1.0"));
    CHECK_FALSE(version_below("2.15.0", "1.0"));
    CHECK_FALSE(version_below("1.0", "1.0"));
    CHECK(version_below("1.0", "1.0.1"));
    // Parts compare as numbers, 9 below 10, where a comparison of text would put "1.10" first.
    CHECK(version_below("1.9", "1.10"));
    // A suffix counts as further parts, so a release candidate ranks above its plain release.
    CHECK(version_below("2.0.0", "2.0.0rc1"));
    CHECK_FALSE(version_below("2.16.1", "2.16.0rc0"));
}
