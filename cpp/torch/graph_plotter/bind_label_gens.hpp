// Host edge of the label generators: `DotLabelGen`, its trampoline, and the
// generator classes of the label table, each reading an operator's fields and
// handing their text forms to the record-label core.
#pragma once

#include <pybind11/pybind11.h>

namespace npu::plotter {

namespace py = pybind11;

// Base of every label generator; host subclasses override `generate_label_info`.
struct DotLabelGen {
    virtual ~DotLabelGen() = default;
    // The pair (label text, fill colour name) drawing `op`.
    virtual py::object generate_label_info(py::object op);
};

// Binds `DotLabelGen`, the generator of every label-table row (named after its
// type, "LabelGen" appended) and `FrameLabelGen`, the plain frame of the types no
// row fits.
void bind_label_gens(py::module_& m);

}  // namespace npu::plotter
