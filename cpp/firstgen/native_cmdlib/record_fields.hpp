// The fifteen records that cross the native boundary, as field tables in declaration
// order: the host declares its records from them, and their C layout (natural
// alignment, no packing) is computed here so the load can check the host's records
// against native_api.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace npu::native {

enum class FieldKind {
    Int32,          // signed 32-bit integer
    UInt32,         // unsigned 32-bit integer
    Float32,        // 32-bit float
    Element,        // the configured data element type (Config.CTYPES_FLOAT)
    Int32Pointer,   // pointer to signed 32-bit integers
    UInt32Pointer,  // pointer to unsigned 32-bit integers
    ElementPointer, // pointer to data elements
    Record,         // an embedded record, by value
};

struct FieldDecl {
    const char* name;
    FieldKind kind;
    int count = 1;              // > 1: an array of that many
    const char* record = "";    // the embedded record's name, for FieldKind::Record
};

struct RecordTable {
    const char* name;
    std::vector<FieldDecl> fields;
};

// In declaration order.
const std::vector<RecordTable>& record_tables();
const RecordTable& record_table(const std::string& name);

struct FieldLayout {
    std::string name;
    int64_t offset;
};

struct RecordLayout {
    int64_t size;
    int64_t alignment;
    std::vector<FieldLayout> fields;
};

// The C layout of a record whose data elements take `element_size` bytes.
RecordLayout record_layout(const RecordTable& table, int64_t element_size);

}  // namespace npu::native
