// prune on the host's values: a flat numpy array in place, or any sequence element by element.
#include <cmath>

#include "bind_prune.hpp"
#include "prune.hpp"

namespace npu::instr {

namespace {

// Magnitudes are widened to double so that both element types share prune_gate. The comparison is
// strict: with magnitudes 1, 2, 2, 3 and a gate of 2 only the 1 is zeroed, and the tied values
// stay. A NaN never compares below the gate, so it stays too.
template <class T>
void prune_buffer(py::array_t<T, 0> array, int64_t count) {
    auto view = array.template mutable_unchecked<1>();
    const py::ssize_t n = view.shape(0);
    std::vector<double> magnitudes(static_cast<size_t>(n));
    for (py::ssize_t i = 0; i < n; ++i) magnitudes[static_cast<size_t>(i)] = std::fabs(static_cast<double>(view(i)));
    const double gate = prune_gate(magnitudes, count);
    for (py::ssize_t i = 0; i < n; ++i)
        if (magnitudes[static_cast<size_t>(i)] < gate) view(i) = T(0);
}

}  // namespace

py::object prune_host(py::object value, py::object prune_ratio) {
    const double ratio = to_double(prune_ratio, "prune_ratio");
    const int64_t num = static_cast<int64_t>(py::len(value));
    const int64_t count = prune_count(num, ratio);
    if (num == 0 || count <= 0) return value;  // nothing is below the smallest magnitude

    // The borrow below converts nothing, so dimension, writeability and exact element type are
    // tested first. A converting cast could prune a copy and leave the caller's array unchanged.
    if (py::isinstance<py::array>(value)) {
        py::array array = py::reinterpret_borrow<py::array>(value);
        if (array.ndim() == 1 && array.writeable()) {
            if (array.dtype().equal(py::dtype::of<double>())) {
                prune_buffer(py::reinterpret_borrow<py::array_t<double, 0>>(array), count);
                return value;
            }
            if (array.dtype().equal(py::dtype::of<float>())) {
                prune_buffer(py::reinterpret_borrow<py::array_t<float, 0>>(array), count);
                return value;
            }
        }
    }
    // Any other sequence: element by element through the host.
    std::vector<double> magnitudes(static_cast<size_t>(num));
    // All magnitudes are read before the first write: the gate depends on the full set, and an
    // element that fails to convert leaves the sequence untouched.
    for (int64_t i = 0; i < num; ++i)
        magnitudes[static_cast<size_t>(i)] = std::fabs(to_double(value[py::int_(i)], "weight value"));
    const double gate = prune_gate(magnitudes, count);
    for (int64_t i = 0; i < num; ++i)
        if (magnitudes[static_cast<size_t>(i)] < gate) value[py::int_(i)] = py::float_(0.0);
    return value;
}

}  // namespace npu::instr
