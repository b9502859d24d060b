// Host edge of the KL calibrator: the host class over the core's calibrator.
#include "bind_qsearch.hpp"
#include "bind_values.hpp"
#include "kl_calibrator.hpp"

namespace npu::qsearch {

namespace {

// Records a host array in the core, over its own float32 buffer where it has one.
bool record_host(KlCalibrator& c, py::handle value, int64_t epoch_index) {
    py::array arr = py::array::ensure(value);
    if (!arr) throw py::error_already_set();
    // Float32 data is recorded at its own width; all other types, integers included, go through
    // double. Both branches ask for a contiguous array, since the core reads a flat buffer of
    // `size()` values.
    if (is_float32(arr)) {
        auto a = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(arr);
        return c.record(a.data(), static_cast<size_t>(a.size()), epoch_index);
    }
    auto a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(arr);
    if (!a) throw py::error_already_set();
    return c.record(a.data(), static_cast<size_t>(a.size()), epoch_index);
}

py::object hist_of(const KlCalibrator& c) {
    // Callers get a zero-dimensional array holding 0 here, not an array of length 0, so code that
    // indexes or measures the histogram must allow for it.
    if (c.hist_.empty()) return import("numpy").attr("array")(0);  // no pass-1 data yet
    py::array_t<int64_t> out(static_cast<py::ssize_t>(c.hist_.size()));
    // The bins are copied, so writing to the returned array leaves the calibrator as it was.
    std::copy(c.hist_.begin(), c.hist_.end(), out.mutable_data());
    return out;
}

}  // namespace

void bind_kl(py::module_& m) {
    // Dynamic attributes let Python code set further attributes on an instance, as on an ordinary
    // Python object.
    py::class_<KlCalibrator>(m, "KLCalibrate", py::dynamic_attr())
        .def(py::init<int64_t, int64_t>(), py::arg("quant_bits"), py::arg("num_bins") = 70000)
        .def("record",
             [](KlCalibrator& c, py::handle value, int64_t epoch_index) {
                 // A refused record is only reported by a printed line; the host call still
                 // returns normally.
                 if (!record_host(c, value, epoch_index)) print_line("epoch_index set failure");
             },
             py::arg("value"), py::arg("epoch_index") = 0)
        .def("calibrate", &KlCalibrator::calibrate)
        .def("_window", [](const KlCalibrator& c) {
            const KlCalibrator::Window w = c.find_window();
            return py::make_tuple(w.min_bin, w.max_bin);
        })
        .def_readonly("max_", &KlCalibrator::max_)
        .def_readonly("min_", &KlCalibrator::min_)
        .def_property_readonly("hist_", &hist_of)
        .def_readonly("num_bins", &KlCalibrator::num_bins)
        .def_readonly("num_quantized_bins", &KlCalibrator::num_quantized_bins)
        .def_readonly("epoch_num", &KlCalibrator::epoch_num);
}

}  // namespace npu::qsearch
