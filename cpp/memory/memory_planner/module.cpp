// npu_compiler.v122.memory_planner: address spaces and tensor memory planning.
#include <algorithm>

#include "buddy_blocks.hpp"
#include "common/address_spaces.hpp"
#include "host/python_host.hpp"
#include "bind_memory_managers.hpp"
#include "bind_memory_planner.hpp"

using namespace npu;
using namespace npu::memory;

namespace {

int64_t int_arg(py::handle value, const char* what) { return to_int(value, what); }

py::list zone_list(const std::vector<ZonePtr>& zones) {
    py::list out;
    for (const auto& zone : zones) out.append(py::cast(zone));
    return out;
}

// A field the allocator looks zones up by: a zone in its lists is indexed again when set.
template <int64_t MemoryZone::*field>
int64_t field_get(const MemoryZone& z) { return z.*field; }
template <int64_t MemoryZone::*field>
void field_set(MemoryZone& z, int64_t value) { BestFitAllocator::set_field(z, field, value); }

void bind_zone(py::module_& m) {
    py::class_<MemoryZone, ZonePtr>(m, "MemoryZone", "One region of the DATA space, handed out or free.")
        .def(py::init([](int64_t saddr, int64_t size, int64_t id, bool is_resident, int64_t dep_cnt) {
                 auto zone = std::make_shared<MemoryZone>();
                 zone->saddr = saddr;
                 zone->size = size;
                 zone->eaddr = saddr + size;
                 zone->id = id;
                 zone->is_resident = is_resident;
                 zone->dep_cnt = dep_cnt;
                 return zone;
             }),
             py::arg("saddr") = 0, py::arg("size") = 0, py::arg("id") = 0, py::arg("is_resident") = false,
             py::arg("dep_cnt") = 0)
        .def_property("saddr", field_get<&MemoryZone::saddr>, field_set<&MemoryZone::saddr>)
        .def_property("size", field_get<&MemoryZone::size>, field_set<&MemoryZone::size>)
        .def_property("eaddr", field_get<&MemoryZone::eaddr>, field_set<&MemoryZone::eaddr>)
        .def_property("id", field_get<&MemoryZone::id>, field_set<&MemoryZone::id>)
        .def_readwrite("is_resident", &MemoryZone::is_resident)
        .def_readwrite("dep_cnt", &MemoryZone::dep_cnt)
        .def("__repr__", [](const MemoryZone& z) {
            return "MemoryZone(saddr=" + std::to_string(z.saddr) + ", size=" + std::to_string(z.size) +
                   ", eaddr=" + std::to_string(z.eaddr) + ", id=" + std::to_string(z.id) +
                   ", is_resident=" + (z.is_resident ? "True" : "False") + ", dep_cnt=" + std::to_string(z.dep_cnt) + ")";
        });
}

template <class Cls>
void bind_manager_members(Cls& cls) {
    cls.def("clean", &MemoryManager::clean)
        .def("get_allocated_memory_info", &MemoryManager::get_allocated_memory_info)
        .def("get_total_size", &MemoryManager::get_total_size)
        .def("_get_memory_by_id", [](const MemoryManager& mm, py::object ts_id) -> ZonePtr {
            // A lookup that cannot match (an id that is no integer) finds nothing.
            PyObject* index = PyNumber_Index(ts_id.ptr());
            if (!index) { PyErr_Clear(); return nullptr; }
            Py_DECREF(index);
            return mm.get_memory_by_id(to_int(ts_id, "ts_id"));
        }, py::arg("ts_id"))
        .def("_get_memory_by_saddr", [](const MemoryManager& mm, py::object addr) -> ZonePtr {
            PyObject* index = PyNumber_Index(addr.ptr());
            if (!index) { PyErr_Clear(); return nullptr; }
            Py_DECREF(index);
            return mm.get_memory_by_saddr(to_int(addr, "addr"));
        }, py::arg("addr"))
        .def("_release_memory", [](MemoryManager& mm, py::object m_zone) {
            if (!py::isinstance<MemoryZone>(m_zone))
                fail_type("_release_memory: m_zone must be a MemoryZone, not '" + type_name(m_zone) + "'");
            mm.release_memory(m_zone.cast<ZonePtr>());
        }, py::arg("m_zone"))
        .def("_alloc_memory", [](MemoryManager& mm, py::object size) { return mm.alloc_memory(int_arg(size, "size")); },
             py::arg("size"))
        .def("malloc_static", [](MemoryManager& mm, py::object ts_id, py::object size, py::object dep_cnt) {
            return mm.malloc_static(int_arg(ts_id, "ts_id"), int_arg(size, "size"), int_arg(dep_cnt, "dep_cnt"));
        }, py::arg("ts_id"), py::arg("size"), py::arg("dep_cnt"))
        .def("malloc_dynamic", [](MemoryManager& mm, py::object ts_id, py::object size, py::object dep_cnt) {
            return mm.malloc_dynamic(int_arg(ts_id, "ts_id"), int_arg(size, "size"), int_arg(dep_cnt, "dep_cnt"));
        }, py::arg("ts_id"), py::arg("size"), py::arg("dep_cnt"))
        .def("malloc", [](MemoryManager& mm, py::object ts_id, py::object size, py::object dep_cnt, py::object is_resident) {
            return mm.malloc(int_arg(ts_id, "ts_id"), int_arg(size, "size"), int_arg(dep_cnt, "dep_cnt"),
                             py::bool_(is_resident));
        }, py::arg("ts_id"), py::arg("size"), py::arg("dep_cnt"), py::arg("is_resident"))
        .def("free", [](MemoryManager& mm, py::object ts_id) { mm.free(int_arg(ts_id, "ts_id")); }, py::arg("ts_id"))
        // The allocator's state, read-only: new lists of the very zone records it holds.
        .def_property_readonly("_total_size", [](const MemoryManager& mm) { return mm.core().total_size(); })
        .def_property_readonly("_max_total_size", [](const MemoryManager& mm) { return mm.core().max_total_size(); })
        .def_property_readonly("_free_memory", [](const MemoryManager& mm) { return zone_list(mm.core().free_zones()); })
        .def_property_readonly("_used_memory", [](const MemoryManager& mm) { return zone_list(mm.core().used_zones()); })
        .def_property_readonly("_allocated_info", &MemoryManager::get_allocated_memory_info);
}

void bind_managers(py::module_& m) {
    py::class_<MemoryManager, PyMemoryManager<MemoryManager>, std::shared_ptr<MemoryManager>> base(
        m, "IMemoryManager", py::dynamic_attr(), "Best-fit allocator of the DATA space; the concrete kinds size requests.");
    base.def(py::init<>());
    bind_manager_members(base);

    py::class_<NormalMemoryManager, MemoryManager, PyMemoryManager<NormalMemoryManager>,
               std::shared_ptr<NormalMemoryManager>>(m, "NormalMemoryManager", py::dynamic_attr(),
                                                     "Gives each non-resident request exactly its size and records it.")
        .def(py::init<>());

    py::class_<BuddyMemoryManager, MemoryManager, PyMemoryManager<BuddyMemoryManager>,
               std::shared_ptr<BuddyMemoryManager>>(m, "BuddyMemoryManager", py::dynamic_attr(),
                                                    "Lifts each non-resident request to the smallest block that holds it.")
        .def(py::init([](py::object memory_info) {
                 return std::make_shared<PyMemoryManager<BuddyMemoryManager>>(to_int_vector(memory_info, "memory_info"));
             }),
             py::arg("memory_info"))
        .def("_construct_buddy_memory", [](const BuddyMemoryManager&, py::object memory_info) {
            return to_list(build_buddy_list(to_int_vector(memory_info, "memory_info")));
        }, py::arg("memory_info"))
        .def("_get_buddy_size", [](const BuddyMemoryManager& mm, py::object size) {
            return mm.get_buddy_size(int_arg(size, "size"));
        }, py::arg("size"))
        .def_property_readonly("_buddy_list", [](const BuddyMemoryManager& mm) { return to_list(mm.buddy_list()); });
}

// The planner's offsets of one space, read and written by the host as plain attributes.
template <int64_t SpaceOffsets::*field>
int64_t offset_get(const MemoryPlanner& p) { return p.spaces.*field; }
template <int64_t SpaceOffsets::*field>
void offset_set(MemoryPlanner& p, int64_t value) { p.spaces.*field = value; }

void bind_planner(py::module_& m) {
    // The typed face of the planner that the compile drivers take it as, in C++.
    py::class_<PlannerInterface>(m, "PlannerInterface", "The planner's operations as compile drivers reach them in C++.");
    py::class_<MemoryPlanner, PlannerInterface>(m, "MemoryPlanner", py::dynamic_attr(),
                              "Offsets of tensors, scratch, weights, MCU structures and commands, per address space.")
        .def(py::init<py::object, py::object>(), py::arg("arith"), py::arg("allocated_info") = py::list())
        .def("clean", &MemoryPlanner::clean)
        .def("get_tensor_allocated_memory_info", &MemoryPlanner::get_tensor_allocated_memory_info)
        .def("get_addr", &MemoryPlanner::get_addr, py::arg("addr_type"))
        .def("alloc_data_mem", [](MemoryPlanner& p, py::object op_id, py::object addr_type, py::object alloc_size,
                                  py::object dep_cnt, py::object is_resident) {
            return p.alloc_data_mem(op_id, addr_type, int_arg(alloc_size, "alloc_size"), dep_cnt, is_resident);
        }, py::arg("op_id"), py::arg("addr_type"), py::arg("alloc_size"), py::arg("dep_cnt"), py::arg("is_resident"))
        .def("alloc_cmd_mem", [](MemoryPlanner& p, py::object size) { p.alloc_cmd_mem(int_arg(size, "alloc_size")); },
             py::arg("alloc_size"))
        .def("alloc_tmp_mem", [](MemoryPlanner& p, py::object size) { return p.alloc_tmp_mem(int_arg(size, "alloc_size")); },
             py::arg("alloc_size"))
        .def("free_data_mem", &MemoryPlanner::free_data_mem, py::arg("op_id"), py::arg("addr_type"))
        .def("free_tmp_mem", &MemoryPlanner::free_tmp_mem)
        .def("alloc_mcu_struct_mem", [](MemoryPlanner& p, py::object size) {
            return p.alloc_mcu_struct_mem(int_arg(size, "size"));
        }, py::arg("size"))
        .def_property("_data_in_offs", offset_get<&SpaceOffsets::data_in>, offset_set<&SpaceOffsets::data_in>)
        .def_property("_data_out_offs", offset_get<&SpaceOffsets::data_out>, offset_set<&SpaceOffsets::data_out>)
        .def_property("_weight_offs", offset_get<&SpaceOffsets::weight>, offset_set<&SpaceOffsets::weight>)
        .def_property("_weight_cache_offs", offset_get<&SpaceOffsets::weight_cache>,
                      offset_set<&SpaceOffsets::weight_cache>)
        .def_property("_cmd_offs", offset_get<&SpaceOffsets::cmd>, offset_set<&SpaceOffsets::cmd>)
        .def_property("_cache_size", offset_get<&SpaceOffsets::cache>, offset_set<&SpaceOffsets::cache>)
        .def_property("_mcu_offs", offset_get<&SpaceOffsets::mcu>, offset_set<&SpaceOffsets::mcu>)
        .def_property("_tmp_offs", offset_get<&SpaceOffsets::tmp>, offset_set<&SpaceOffsets::tmp>)
        .def_property_readonly("_tensor_mm", &MemoryPlanner::tensor_mm);
}

}  // namespace

NPU_MODULE(memory_planner, m) {
    m.doc() = "Address spaces, relative addresses and tensor memory planning.";

    m.attr("cmp_to_key") = import("functools").attr("cmp_to_key");
    m.attr("align_4B") = import_module("numeric_support").attr("align_4B");

    // The bases, in the order of their space numbers.
    auto by_base = ADDRESS_SPACES;
    std::sort(by_base.begin(), by_base.end(), [](const AddressSpace& a, const AddressSpace& b) { return a.base < b.base; });
    for (const auto& space : by_base) m.attr(space.base_constant) = space.base;
    m.attr("BASE_FE_ADDR") = BASE_FE_ADDR;
    m.attr("BASE_IDLE_ADDR") = BASE_IDLE_ADDR;

    m.def("get_relative_addr", [](py::object addr_type, py::object addr_offs) {
        const int64_t base = PyUnicode_Check(addr_type.ptr()) ? space_base(addr_type.cast<std::string>()) : -1;
        if (base < 0) fail("");
        return base | to_int(addr_offs, "addr_offs");
    }, py::arg("addr_type"), py::arg("addr_offs"));
    m.def("get_addr_type", [](py::object io_type) {
        return PyUnicode_Check(io_type.ptr()) ? space_of_role(io_type.cast<std::string>()) : "DATA";
    }, py::arg("io_type"));

    bind_zone(m);
    bind_managers(m);
    bind_planner(m);
}
