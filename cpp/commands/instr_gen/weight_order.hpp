// Weight-order tags: the order a request's "weight_shape" and "weight_value" are laid out
// in, and bringing them into the order the generator reads. Plain C++ on contiguous buffers.
//
// "HWIO", "HWCM" and "IO" are the generator's own orders; "OIHW" [out, in, kh, kw] becomes
// the conv2d order [kh, kw, in, out], "CMHW" [C, M, kh, kw] the ds_conv2d order
// [kh, kw, C, M], and "OI" becomes "IO" (rows are inputs).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace npu::instr {

enum class WeightOrder { HWIO, HWCM, IO, OIHW, CMHW, OI };

// The order a tag names, or false for a text that is no layout tag.
bool weight_order(std::string_view tag, WeightOrder& order);

// Whether weights of `order` must be moved before the generator reads them.
constexpr bool needs_reorder(WeightOrder order) {
    return order == WeightOrder::OIHW || order == WeightOrder::CMHW || order == WeightOrder::OI;
}

// `shape` in the generator's order: an index error when it lacks a dimension the order
// names, a value error when it has more.
std::vector<int64_t> generator_shape(WeightOrder order, const std::vector<int64_t>& shape);

// `values` (laid out as `shape` in `order`) in the generator's order; `shape` becomes the
// generator's shape. A source whose count differs from the shape's is refused.
template <class T>
std::vector<T> to_generator_order(WeightOrder order, std::vector<int64_t>& shape, const T* values, int64_t count);

}  // namespace npu::instr
