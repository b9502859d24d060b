/*
 * Screens a request's ranges without changing it. check_request looks up each key, skips absent
 * ones and values of types it does not test, and sends dimensions to check_dimension one at a
 * time; errors name the request kind and the key.
 */
#include "bind_request_check.hpp"

#include <cmath>
#include <string>

#include "request_limits.hpp"

namespace npu::instr {
namespace {

// attrs[key], or an empty object when the request has no such key.
py::object lookup(py::handle attrs, const std::string& key) {
    // Membership is tested first so that an absent key gives an empty object instead of a
    // KeyError; a key that holds None still gives None.
    py::str k(key);
    const int present = PySequence_Contains(attrs.ptr(), k.ptr());
    if (present < 0) throw py::error_already_set();
    return present ? item(attrs, key.c_str()) : py::object();
}

std::string where(const CommandDescriptor& kind, const std::string& key) {
    return "[ERROR] gen_op_cmd " + std::string(kind.request_key) + ": " + key + " ";
}

// `whole` is only for the message: for -1 inside [1, 224, -1, 3] the error quotes the full list.
void check_dimension(const CommandDescriptor& kind, const std::string& key, py::handle value, py::handle whole) {
    if (!PyLong_Check(value.ptr())) return;  // the kind reports values it cannot read
    int overflow = 0;
    // On overflow the call returns -1 and puts the side in `overflow`. For 2^70 that is d = -1
    // with overflow 1, so the sign of d counts only without overflow; otherwise the value would be
    // called negative instead of too large.
    const long long d = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (d == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow < 0 || (!overflow && d < 0))
        fail(where(kind, key) + repr_of(whole) + " has a negative dimension");
    if (overflow > 0 || !limits::dimension_fits(d))
        fail(where(kind, key) + repr_of(whole) + " has a dimension of 2^32 or more");
}

}  // namespace

void check_request(const CommandDescriptor& kind, py::handle attrs) {
    if (py::object addr = lookup(attrs, "cmd_addr"); addr && PyLong_Check(addr.ptr())) {
        int overflow = 0;
        const long long a = PyLong_AsLongLongAndOverflow(addr.ptr(), &overflow);
        if (a == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow < 0 || (!overflow && a < 0))
            fail(where(kind, "cmd_addr") + repr_of(addr) + " is negative: a command lies at an address of 0 or more");
    }
    // The output scale is checked only for kinds whose descriptor lists it; other scale keys pass
    // unchecked.
    for (std::string_view scale_key : kind.scale_keys) {
        if (scale_key != "out_scale") continue;
        py::object scale = lookup(attrs, "out_scale");
        if (!scale || !(PyFloat_Check(scale.ptr()) || PyLong_Check(scale.ptr()))) continue;
        const double s = to_double(scale, "out_scale");
        if (!limits::output_scale_fits(s))
            fail(where(kind, "out_scale") + repr_of(scale) + " must be a finite number of 0 or more");
    }
    for (std::string_view dim_key : kind.dimension_keys) {
        const std::string key(dim_key);
        py::object value = lookup(attrs, key);
        if (!value) continue;
        // A dimension key may hold one integer or a list or tuple of them; both take the same
        // check.
        if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
            for (py::handle d : value) check_dimension(kind, key, d, value);
        } else {
            check_dimension(kind, key, value, value);
        }
    }
}

}  // namespace npu::instr
