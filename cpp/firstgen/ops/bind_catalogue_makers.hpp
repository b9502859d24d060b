// The operators of the catalogue's classes made in C++ from their node's attribute records,
// each with its host object made as the host's call of its class makes it, without that
// call: the way a builder makes the many operators of a graph. A host class that is no
// catalogue class (a host subclass, a stand-in a host's factory gives) has no maker and is
// called as the host calls it. The `ops` module owns the table and hands it out to the
// builder's module. Host edge, header-only.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>

#include "host/python_host.hpp"
#include "host/shared_instance_host.hpp"
#include "ir/node_attr_view.hpp"

namespace npu::firstgen {

struct CatalogueMakers {
    // A new operator named `name` of the attribute records `records`: its host object.
    using Make = std::function<py::object(const std::string& name, graphdef::AttrMapView records)>;
    std::unordered_map<PyObject*, Make> by_class;  // by the host class (each kept for the process)

    // The maker of the host class `cls`, or null where it is none of the catalogue's.
    const Make* of(py::handle cls) const {
        auto found = by_class.find(cls.ptr());
        return found == by_class.end() ? nullptr : &found->second;
    }
};

inline constexpr SharedInstance<CatalogueMakers> kCatalogueMakers{"npu_compiler.d100.ops", "_catalogue_makers",
                                                                  "npu_compiler.d100.ops.CatalogueMakers"};

inline const CatalogueMakers& catalogue_makers() {
    static const CatalogueMakers* makers = &shared_instance(kCatalogueMakers);
    return *makers;
}

}  // namespace npu::firstgen
