// The host classes of the packager: Parcel, Pack with its reports, PackBinary,
// PackCCode and PackFactory, and the scale file writer.
#pragma once

#include "host/python_host.hpp"

namespace npu::pack {

void bind_parcel(py::module_& m);
// Pack and its operations shared by both packers (section dumps, memory report).
py::object bind_pack_base(py::module_& m);
// After the memory report: how the header's output sizes relate to Mem4(out).
void report_output_sizes(py::handle output_ops);
void bind_binary_packer(py::module_& m, py::handle pack_base);
void bind_c_source_packer(py::module_& m, py::handle pack_base);
// check_c_prefix, check_source_date_epoch: the packers' settings checked ahead of a compile.
void bind_packing_checks(py::module_& m);
void bind_factory(py::module_& m);
void bind_scale_file(py::module_& m);

}  // namespace npu::pack
