// The rows of the operator catalogue (op_catalogue.hpp) by class name, and what a row sets
// on an operator of its class as it is made: its families, input count, device, type and
// type id.
// The host's catalogue classes and the operators a C++ caller makes (a test's expansions)
// set them by the same rule. Plain C++.
#pragma once

#include <string>

#include "firstgen/native_cmdlib/compile_settings.hpp"
#include "operator.hpp"

namespace npu::firstgen {

struct CatalogueRow {
    const char *cls, *type, *device;  // "" where the row leaves the base's
    int64_t inputs;                   // -1: the base's
    FamilyKinds kinds;                // the families of the row's class
};

// The row of class `cls`; "[BUG] " for a class the catalogue lacks.
const CatalogueRow& catalogue_row(const std::string& cls);

// The device a row's device stands for under `settings` (ACT_DEVICE and SQRT_DEVICE decide
// by ACT_FUNC_USE_NPU and NPU_UNIT).
std::string device_of_row(const char* device, const CompileSettings& settings);

// The row's families, and its input count, device, type and type id where the row gives them.
void apply_catalogue_row(Operator& op, const CatalogueRow& row, const CompileSettings& settings);

}  // namespace npu::firstgen
