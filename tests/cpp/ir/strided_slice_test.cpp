// TensorFlow's StridedSlice over typed buffers: windows and values of a table of
// slice requests whose results tf.strided_slice gave (masks, an ellipsis explicit or
// implied, new and shrunk axes, negative strides and indices, bounds clamped past either
// end, empty results), every buffer kind keeping its element type, and the refusals with
// TensorFlow's texts.
#include <cstdint>
#include <string>
#include <vector>

#include "ir/strided_slice.hpp"
#include "ir/value_folds.hpp"
#include "test_support.hpp"

namespace ir = npu::ir;
using ir::Bulk;
using ir::ElementType;
using npu::ErrorKind;
using Dims = std::vector<int64_t>;

namespace {

// Elements 0, 1, 2, ... of `dims` as doubles.
Bulk counting(const Dims& dims) {
    int64_t n = 1;
    for (int64_t d : dims) n *= d;
    std::vector<double> v;
    for (int64_t i = 0; i < n; ++i) v.push_back(static_cast<double>(i));
    return Bulk(std::move(v), dims);
}

struct Case {
    Dims dims, begin, end, strides;
    ir::StridedSliceMasks masks;
    Dims out;
    std::vector<double> values;  // as tf.strided_slice gives them over counting(dims)
};

}  // namespace

TEST_CASE("strided slice: TensorFlow's results over a table of slice requests") {
    const Case cases[] = {
        // x[1:3] of [5]
        {{5}, {1}, {3}, {1}, {}, {2}, {1, 2}},
        // x[::-1] of [5]: both bounds masked, backwards
        {{5}, {0}, {0}, {-1}, {1, 1, 0, 0, 0}, {5}, {4, 3, 2, 1, 0}},
        // x[-2:] of [5]: a negative begin, the end masked
        {{5}, {-2}, {0}, {1}, {0, 1, 0, 0, 0}, {2}, {3, 4}},
        // x[1] of [5]: shrunk to a scalar
        {{5}, {1}, {2}, {1}, {0, 0, 0, 0, 1}, {}, {1}},
        // x[-1] of [5]: shrunk, counted from the end
        {{5}, {-1}, {0}, {1}, {0, 0, 0, 0, 1}, {}, {4}},
        // x[0:100] of [5]: the end clamped
        {{5}, {0}, {100}, {1}, {}, {5}, {0, 1, 2, 3, 4}},
        // x[4:-100:-2] of [5]: clamped below for a backward stride
        {{5}, {4}, {-100}, {-2}, {}, {3}, {4, 2, 0}},
        // x[3:1] of [5]: empty
        {{5}, {3}, {1}, {1}, {}, {0}, {}},
        // x[1:] of [2, 3]: the implied ellipsis keeps the second axis whole
        {{2, 3}, {1}, {0}, {1}, {0, 1, 0, 0, 0}, {1, 3}, {3, 4, 5}},
        // x[..., 1] of [2, 3]
        {{2, 3}, {0, 1}, {0, 2}, {1, 1}, {0, 0, 1, 0, 2}, {2}, {1, 4}},
        // x[:, None, ::2] of [2, 3]
        {{2, 3}, {0, 0, 0}, {0, 0, 0}, {1, 1, 2}, {5, 5, 0, 2, 0}, {2, 1, 2}, {0, 2, 3, 5}},
        // x[None, ..., -1] of [2, 3]: a new axis before the ellipsis
        {{2, 3}, {0, 0, -1}, {0, 0, 0}, {1, 1, 1}, {0, 0, 2, 1, 4}, {1, 2}, {2, 5}},
        // x[..., None] of [2, 3]: a new axis after the ellipsis
        {{2, 3}, {0, 0}, {0, 0}, {1, 1}, {0, 0, 1, 2, 0}, {2, 3, 1}, {0, 1, 2, 3, 4, 5}},
        // x[1, ::-2, 1:3] of [2, 3, 4]
        {{2, 3, 4}, {1, 0, 1}, {2, 0, 3}, {1, -2, 1}, {2, 2, 0, 0, 1}, {2, 2}, {21, 22, 13, 14}},
    };
    for (const Case& c : cases) {
        INFO(npu::list_text(c.dims));
        INFO(npu::list_text(c.begin));
        INFO(npu::list_text(c.end));
        INFO(npu::list_text(c.strides));
        const Bulk out = ir::strided_sliced(counting(c.dims), c.begin, c.end, c.strides, c.masks);
        CHECK(out.dims() == c.out);
        CHECK(out.doubles() == c.values);
    }
}

TEST_CASE("strided slice: every buffer kind keeps its element type") {
    const ElementType types[] = {ElementType::Bool,  ElementType::UInt8, ElementType::Int8,    ElementType::Int16,
                                 ElementType::UInt16, ElementType::Int32, ElementType::Int64, ElementType::Float16,
                                 ElementType::Float32, ElementType::Float64};
    for (ElementType type : types) {
        INFO(std::string(ir::element_type_name(type)));
        const Bulk in = ir::converted(Bulk(std::vector<double>{0, 1, 1, 0, 1, 1}, Dims{2, 3}).typed(type), type);
        const Bulk out = ir::strided_sliced(in, {0, 0}, {2, 0}, {1, -1}, {2, 0, 0, 0, 0});  // x[:, :0:-1]
        CHECK(out.element_type() == type);
        CHECK(out.data().index() == in.data().index());
        CHECK(out.dims() == Dims{2, 2});
        CHECK(out.doubles() == std::vector<double>{1, 1, 1, 1});
    }
}

TEST_CASE("strided slice: refusals in TensorFlow's words") {
    const Bulk x = counting({2, 3});
    CHECK_FAILS_WITH(ir::strided_sliced(x, {0}, {1}, {0}, {}), ErrorKind::Value, "strides[0] must be non-zero");
    CHECK_FAILS_WITH(ir::strided_sliced(x, {0, 0, 0}, {1, 1, 1}, {1, 1, 1}, {}), ErrorKind::Value,
                     "Index out of range using input dim 2");
    CHECK_FAILS_WITH(ir::strided_sliced(x, {2}, {3}, {1}, {0, 0, 0, 0, 1}), ErrorKind::Value,
                     "slice index 2 of dimension 0 out of bounds.");
    CHECK_FAILS_WITH(ir::strided_sliced(x, {1}, {0}, {-1}, {0, 0, 0, 0, 1}), ErrorKind::Value,
                     "only stride 1 allowed on non-range indexing.");
    CHECK_FAILS_WITH(ir::strided_sliced(x, {0, 0}, {1, 1}, {1, 1}, {0, 0, 3, 0, 0}), ErrorKind::Value,
                     "Multiple ellipses in one strided slice are not allowed");
    CHECK_FAILS_WITH(ir::strided_sliced(x, {0}, {1, 2}, {1}, {}), ErrorKind::Value,
                     "Expected begin, end, and strides to be 1D equal size tensors");
}
