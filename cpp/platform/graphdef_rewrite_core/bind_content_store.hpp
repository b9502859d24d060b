// The host bindings of the process's store of constant contents.
#pragma once

#include "host/python_host.hpp"

namespace npu::graphdef_rewrite {

void bind_content_store(py::module_& m);

}  // namespace npu::graphdef_rewrite
