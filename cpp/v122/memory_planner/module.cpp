// npu_compiler.v122.memory_planner: address spaces and tensor memory planning.
#include "address_space.hpp"
#include "common/pyhost.hpp"

using namespace npu;

NPU_MODULE(memory_planner, m) {
    m.doc() = "Address spaces, relative addresses and tensor memory planning.";

    m.attr("cmp_to_key") = import("functools").attr("cmp_to_key");
    // Both names are borrowed from other Python modules when this one loads, so a failure to
    // import either module fails this import too.
    m.attr("align_4B") = import("npu_compiler.v122.numeric_support").attr("align_4B");

    // The six bases, in the order of their space numbers.
    for (int number = 1; number <= 6; ++number)
        for (const auto& space : memory::ADDRESS_SPACES)
            if (space.base == number * 0x10000000LL) m.attr(space.base_constant) = space.base;
    m.attr("BASE_FE_ADDR") = memory::BASE_FE_ADDR;
    m.attr("BASE_IDLE_ADDR") = memory::BASE_IDLE_ADDR;

    // An addr_type that is not a string takes the path of a negative base and fails before the
    // offset is converted. The base is joined by OR, so an offset must stay clear of its bits:
    // 0x10000000 with 0x100 gives 0x10000100.
    m.def("get_relative_addr", [](py::object addr_type, py::object addr_offs) {
        const int64_t base = PyUnicode_Check(addr_type.ptr()) ? memory::space_base(addr_type.cast<std::string>()) : -1;
        if (base < 0) fail("");
        return base | to_int(addr_offs, "addr_offs");
    }, py::arg("addr_type"), py::arg("addr_offs"));
    // Unlike get_relative_addr, an io_type that is not a string, None included, is answered with
    // DATA and not refused.
    m.def("get_addr_type", [](py::object io_type) {
        return PyUnicode_Check(io_type.ptr()) ? memory::addr_type_of(io_type.cast<std::string>()) : "DATA";
    }, py::arg("io_type"));
}
