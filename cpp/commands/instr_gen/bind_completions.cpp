/*
 * Exposes weight pruning, weight compression and the model bandwidth totals as module functions.
 * The two compression entries share one reader for the values and the optional range, and differ
 * only in how they hand back the mask and the compressed words.
 */
#include "bind_completions.hpp"

#include <algorithm>

#include "bind_prune.hpp"
#include "bind_traffic.hpp"
#include "weight_compression.hpp"

namespace npu::instr::completions {
namespace {

py::list words(const std::vector<uint16_t>& values) {
    py::list out(values.size());
    for (size_t i = 0; i < values.size(); ++i) out[i] = py::int_(values[i]);
    return out;
}

// None or an empty min_max means that no range is given. Otherwise it must hold exactly two
// numbers in ascending order; equal ones are accepted.
compression::Compressed compressed_of(py::object values, py::object min_max) {
    double range[2];
    bool has_range = false;
    if (!min_max.is_none() && py::len(min_max) > 0) {
        if (py::len(min_max) != 2) fail("[ERROR] weight range " + repr_of(min_max) + " must be [min, max]");
        range[0] = to_double(min_max[py::int_(0)], "weight range minimum");
        range[1] = to_double(min_max[py::int_(1)], "weight range maximum");
        if (range[0] > range[1]) fail("[ERROR] weight range " + repr_of(min_max) + " has its minimum above its maximum");
        has_range = true;
    }
    // The two pointers are either both set or both null, and they point into the local array, so
    // they are valid only during this call.
    return compression::compress(to_double_vector(values, "weight value"), has_range ? &range[0] : nullptr,
                                 has_range ? &range[1] : nullptr);
}

py::tuple compress(py::object values, py::object min_max) {
    const auto c = compressed_of(values, min_max);
    return py::make_tuple(compression::SCALE_ONE, compression::BIAS_ZERO, words(c.mask), words(c.values));
}

// The compile path's form: (scale, bias, mask word count, one uint16 array of the mask
// words followed by the compressed words), with no host object per word.
py::tuple compress_words(py::object values, py::object min_max) {
    const auto c = compressed_of(values, min_max);
    // With 2 mask words and 5 compressed words the array has 7 entries, and the returned count of
    // 2 tells the caller where to split it.
    py::array_t<uint16_t> out(static_cast<py::ssize_t>(c.mask.size() + c.values.size()));
    std::copy(c.mask.begin(), c.mask.end(), out.mutable_data());
    std::copy(c.values.begin(), c.values.end(), out.mutable_data() + c.mask.size());
    return py::make_tuple(compression::SCALE_ONE, compression::BIAS_ZERO, py::int_(c.mask.size()), out);
}

}  // namespace

void bind(py::module_& m) {
    m.def("prune", &prune_host, py::arg("value"), py::arg("prune_ratio"));
    // The empty default list stands for no range. One list object serves every call that omits the
    // argument, so it must only be read.
    m.def("compress", &compress, py::arg("values"), py::arg("min_max") = py::list());
    m.def("compress_words", &compress_words, py::arg("values"), py::arg("min_max") = py::list());
    m.def("get_model_bw_info", &traffic::model_bw_info);
    m.def("set_model_bw_info", &traffic::set_model_bw_info, py::arg("record"));
    hand_out(m, traffic::MODEL_TRAFFIC, &traffic::last_model_traffic());
}

}  // namespace npu::instr::completions
