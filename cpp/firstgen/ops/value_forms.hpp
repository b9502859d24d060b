// The compile-time value of a first-generation operator and its hardware form are the
// IR's value fields (ir/value_state.hpp: `value_state.value()`, `value_state.hard`): each None,
// one buffer of the element kind its numbers came in (float64, float32, int64, uint16
// codes, booleans: bytes of the element type Bool) in the dims the host sees it in, or a host value without numbers.
// A buffer is shared by every copy and never changes, so a view's value is its input's
// buffer, not a copy of it. These are the rules over them that need no host. Plain C++.
#pragma once

#include <cstddef>

#include "ir/value_state.hpp"

namespace npu::firstgen {

// The number format the device takes: fp16 codes, or binary32 numbers.
enum class HardFloat { Half, Single };

// Every element as a binary32 number, in the same dims (a float buffer is shared as it is).
ir::Bulk float32_form(const ir::Bulk& value);
// The value in `format`: the fp16 codes of every element rounded to binary32 first, or
// its binary32 numbers; the same dims.
ir::Bulk hardware_form(const ir::Bulk& value, HardFloat format);
// The first element repeated `count` times, flat, in the value's own buffer and element type.
ir::Bulk repeat_first(const ir::Bulk& value, size_t count);
// The buffer the operators keep for a computed value of the value's element type, as they
// take in a host array of it: float32 numbers in floats, float64 and float16 ones in
// doubles (float64), uint16 ones in words, booleans in bytes, any other integers in int64.
// A value already in that form is shared as it is.
ir::Bulk kept_form(const ir::Bulk& value);
// The same buffer seen flat.
inline ir::Bulk flat(const ir::Bulk& value) { return value.reshaped({value.count()}); }

// Where a read of the hardware form stands: made (`Set`), to be made from the value first
// (`Unset`: None or an empty buffer), or held as a host value without numbers, which is
// unset while it tests false (the host edge judges it).
enum class HardState { Set, Unset, HostValue };
HardState hard_state(const ir::ValueSlot& hard);

}  // namespace npu::firstgen
