// The lowered forms as a host reads them: a request record (lowering/request_record.hpp)
// written into an operator's `_cmd_attrs` dict, for every front end. Host edge, header-only.
#pragma once

#include <type_traits>
#include <variant>

#include "host/python_host.hpp"
#include "lowering/request_record.hpp"

namespace npu::lower::records {

// A request record as the dict it must be.
inline py::dict record_dict(const py::object& record) {
    if (!PyDict_Check(record.ptr())) fail_type("_cmd_attrs must be a dict");
    return py::reinterpret_borrow<py::dict>(record);
}

// The record's entries written into the dict (a key it holds already takes the new
// value in place).
inline void merge(py::dict& a, const RequestRecord& r) {
    for (const RequestRecord::Entry& e : r.entries()) {
        py::object v = std::visit(
            [](const auto& x) -> py::object {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, Shape>) return to_list(x);
                else if constexpr (std::is_same_v<T, bool>) return py::bool_(x);
                else if constexpr (std::is_same_v<T, int64_t>) return py::int_(x);
                else if constexpr (std::is_same_v<T, double>) return py::float_(x);
                else return py::str(x);
            },
            e.second);
        a[py::str(e.first)] = std::move(v);
    }
}

// A hook body that records its request (`body(record)`): the record is written into the
// dict `attrs` (an operator's `_cmd_attrs`), which is checked to be a dict before the body runs.
template <class Body>
void write_recorded(const py::object& attrs, Body body) {
    py::dict into = record_dict(attrs);
    RequestRecord request;
    body(request);
    merge(into, request);
}

// A lowered form written into the dict, as its plain writer records it.
template <class Form>
void record(py::dict& a, const Form& f) {
    RequestRecord r;
    record(r, f);
    merge(a, r);
}
inline void record_bias_widths(py::dict& a, int64_t data_channel, int64_t out_channel, int64_t data_width,
                               int64_t out_width) {
    RequestRecord r;
    record_bias_widths(r, data_channel, out_channel, data_width, out_width);
    merge(a, r);
}

inline void record_compression(py::dict& a, const std::optional<ir::CompressionRecord>& info) {
    RequestRecord r;
    record_compression(r, info);
    merge(a, r);
}

}  // namespace npu::lower::records
