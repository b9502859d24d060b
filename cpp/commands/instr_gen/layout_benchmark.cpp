// `_layout_weights(op_name, weight_value, weight_shape)`: the tile (or channel) order and
// fp16 codes of a float32 weight buffer into two new arrays, for bench/weight_layout.py.
// It runs the same gathers as the weight layouts, without building the host's lists.
// Returns (values, codes, seconds), the time measured around the C++ work.
#include <chrono>

#include "common/fp16.hpp"
#include "mac_common.hpp"
#include "weight_layout.hpp"

namespace npu::instr {
namespace {

py::tuple layout_weights(const std::string& op_name, py::array_t<float, py::array::c_style | py::array::forcecast> value,
                         std::vector<int64_t> shape) {
    const mac::Geometry g = mac::geometry();
    py::array_t<float> values(value.size());
    py::array_t<uint16_t> codes(value.size());
    const auto start = std::chrono::steady_clock::now();
    if (op_name == "DepthwiseConv2d") {
        layout::gather_channels(value.data(), shape.at(0) * shape.at(1), shape.at(2) * shape.at(3),
                                values.mutable_data());
    } else {
        layout::KernelView v;
        int64_t col_unit = mac::col_unit_by_switch(g);
        if (op_name == "MatMul") v = layout::matrix_view(shape.at(0), shape.at(1));
        else if (op_name == "DeConv") v = layout::deconv_view(shape.at(0), shape.at(1), shape.at(2), shape.at(3));
        else {
            v = layout::conv_view(shape.at(0), shape.at(1), shape.at(2), shape.at(3));
            col_unit = g.col_unit_16bit;
        }
        layout::gather_tiles(value.data(), v, g.row_unit, col_unit, values.mutable_data(), codes.mutable_data());
    }
    if (op_name == "DepthwiseConv2d")
        fp16::encode(reinterpret_cast<const uint32_t*>(values.data()), codes.mutable_data(),
                     static_cast<size_t>(values.size()));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return py::make_tuple(values, codes, seconds);
}

}  // namespace

void bind_layout_benchmark(py::module_& m) {
    m.def("_layout_weights", &layout_weights, py::arg("op_name"), py::arg("weight_value"), py::arg("weight_shape"));
}

}  // namespace npu::instr
