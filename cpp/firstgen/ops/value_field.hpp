// An operator's value field on the host edge: a bulk value (bulk_value.hpp) held as its
// buffer, or, for what is no list or array of numbers (None, a number, a string), the
// host object as the host assigned it. The host reads a buffer as a read-only numpy array
// over it; a list, tuple or array it assigns is taken into a buffer once. Host edge.
#pragma once

#include <optional>
#include <string>

#include "bulk_value.hpp"
#include "host/python_host.hpp"

namespace npu::firstgen {

struct ValueField {
    std::optional<BulkValue> bulk;
    py::object host = py::none();

    ValueField() = default;
    ValueField(BulkValue v) : bulk(std::move(v)) {}  // NOLINT: a buffer is a value

    bool is_none() const { return !bulk && host.is_none(); }
    // Not yet computed, for the hardware form filled on first read: None, an empty
    // buffer, or a host object that tests false.
    bool unset() const { return bulk ? bulk->empty() : !py::bool_(host); }
};

// What the host sees: None, the host object, or a read-only numpy array over the buffer.
py::object host_view(const ValueField& field);
// A host value taken into a field: one of our arrays shares its buffer, another list,
// tuple or array of numbers is copied into a new buffer once, anything else is kept.
ValueField value_from_host(py::handle value);
// Any compile-time value as a buffer (a number as one element); "[ERROR] " naming `node`
// for None, a TypeError for a value that holds no numbers.
BulkValue numbers_in(const ValueField& field, const std::string& node);

}  // namespace npu::firstgen
