// The native writes (native_writes.hpp) with the host's forms: the address requests as the
// (cpu, common, NPU) tuples the host unpacks, and the size report from host numbers.
// Host edge, header-only.
#pragma once

#include "bind_operator.hpp"
#include "native_writes.hpp"

namespace npu::firstgen {

inline py::tuple address_tuple(const AddressTriple& t) { return py::make_tuple(t.cpu_offs, t.common_offs, t.npu_offs); }

inline py::tuple get_addr(Operator& op, int64_t common_size) { return address_tuple(address_of(op, common_size)); }
inline py::tuple get_resident_addr(Operator& op, int64_t common_size) {
    return address_tuple(resident_address_of(op, common_size));
}
inline py::tuple get_variable_addr(Operator& op, int64_t common_size) {
    return address_tuple(variable_address_of(op, common_size));
}
inline void set_addr(Operator& op, py::object cpu_size, py::object common_size, py::object npu_size,
                     py::object common_offs) {
    report_addr(op, to_int(cpu_size, "cpu_size"), to_int(common_size, "common_size"), to_int(npu_size, "npu_size"),
                to_int(common_offs, "common_offs"));
}

}  // namespace npu::firstgen
