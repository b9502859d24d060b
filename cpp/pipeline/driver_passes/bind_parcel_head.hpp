// The parcel head of a driver whose image has no MCU content: the command and weight
// contents of its operators and the sizes of its plan, shared by the TensorFlow graph
// driver and the PyTorch driver.
#pragma once

#include <functional>
#include <string>

#include "bind_operator_access.hpp"
#include "bind_services.hpp"
#include "parcel_bytes.hpp"

namespace npu::driver {

// The command words of `ops` in CMD order, as bytes.
std::string command_content(const OpList& ops);
// The constants' values, activation tables and read-only data of `ops`, as the WEIGHT
// bytes: written once, into the bytes object itself. With `let_codes_go`, each constant's
// codes go as they are written (write_constant_codes): the compile's host reads nothing of
// the operators after, and the codes are not held twice.
py::bytes weight_content(const OpList& ops, bool let_codes_go = false);
// A bytes object of `size` bytes filled by `write` through a FixedBytes: a content written
// once, where the head keeps it. Writing any other size than `size` is a fault ("[BUG] ").
py::bytes bytes_written_once(size_t size, const std::function<void(FixedBytes&)>& write, const char* what);
// "(YYYYMMDDhhmmss)" of the host's local time, or of the time SOURCE_DATE_EPOCH fixes.
std::string packing_clock();

// The codes a constant's weight block packs. With `let_codes_go` (a compile that keeps no
// graph, whose pack lets them go), a constant whose codes an earlier pack let go fails: such
// a driver packs one parcel, never an image without its weights.
HeldCodes codes_to_pack(const Op& constant, bool let_codes_go);
// Writes the codes of `constant` (`codes`, from codes_to_pack) with `write(piece, first)`,
// a piece at a time (write_in_pieces). With `let_codes_go`, the constant lets them go
// first; when the pack then holds them alone, each piece's pages go back to the system as
// soon as it is written, so a large weight's codes and its bytes never stand side by side.
// `codes` is empty after.
void write_constant_codes(const Op& constant, HeldCodes& codes, bool let_codes_go,
                          const std::function<void(CodeSpan, bool)>& write);

// `leading` (the head's first keys), then the contents and every space's size from
// `planner`, the model information (`model_info`, a space and the packing clock, or the
// clock alone), the unit, and no MCU content, temporary space or MCU types.
py::dict parcel_head(py::dict leading, const OpList& ops, Planner& planner, const std::string& model_info,
                     py::object npu_unit, bool let_codes_go = false);

}  // namespace npu::driver
