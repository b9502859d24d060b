// The first generation's value fields (value_forms.hpp) at the host edge. The host reads a
// buffer as a new read-only numpy array over it at each read, in its dims (array_over,
// host/value_slot_host.hpp); a list, tuple or array of numbers it assigns is copied into a
// new buffer once (integers as int64, booleans as bytes of the element type Bool; one of the operators' own
// arrays is shared, not copied); anything else (None, a number, a string, a list of uneven
// nesting) is kept as the host object it is, shown again at every read. Host edge.
#pragma once

#include <optional>
#include <string>

#include "host/value_slot_host.hpp"
#include "value_forms.hpp"

namespace npu::firstgen {

// What the host sees: None, the host object kept, or a read-only array over the buffer.
py::object field_view(const ir::ValueSlot& field);
// A host value taken into a field.
ir::ValueSlot field_from_host(py::handle value);
// Any compile-time value as a buffer (a number as one element); "[ERROR] " naming `node`
// for None, a TypeError for a value that holds no numbers.
ir::Bulk numbers_in(const ir::ValueSlot& field, const std::string& node);
// The same, none for None and for a value that holds no numbers.
std::optional<ir::Bulk> numbers_if_any(const ir::ValueSlot& field);

}  // namespace npu::firstgen
