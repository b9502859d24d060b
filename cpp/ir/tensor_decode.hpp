// Decoding the elements of a constant's tensor record: the packed little-endian
// content, or the typed value list. Plain C++ over bytes and numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace npu::ir::tensor {

// The most bytes one tensor may take: each NPU address space spans 0x10000000 bytes
// (the spaces' bases are 0x10000000 apart), so no tensor larger than that can be placed.
constexpr int64_t MAX_TENSOR_BYTES = 0x10000000;

// The bytes of a tensor of `dims` with `element_bytes` per element, refusing with an
// "[ERROR] " line naming `node` a negative dimension, a count that overflows, and a
// tensor that no address space holds. Nothing is decoded or allocated before this.
int64_t checked_tensor_bytes(const std::vector<int64_t>& dims, int64_t element_bytes, const std::string& node);

// TensorFlow data-type numbers this decoder knows.
enum DataType : int64_t {
    DT_FLOAT = 1, DT_DOUBLE = 2, DT_INT32 = 3, DT_INT16 = 5, DT_STRING = 7, DT_INT64 = 9, DT_BOOL = 10,
    DT_BFLOAT16 = 14, DT_HALF = 19
};

// TensorFlow's spelling of its element type numbered `dtype` (types.proto), as its Python
// API names it ("tf.float16", "tf.float8_e4m3fn"), or "type <n>" for a number TensorFlow
// does not define.
std::string tf_type_name(int64_t dtype);
// Whether TensorFlow defines the element type numbered `dtype`.
bool tf_type_defined(int64_t dtype);

// The refusal of the Const `node` of an element type `dtype` whose values the compile does
// not read: "[ERROR] <node> Const dtype is not supportted: its dtype is tf.uint8, where the
// NPU reads tf.float32, tf.float16, tf.bfloat16, tf.float64, tf.int32, tf.int16, tf.int64
// and tf.bool constants alone". Those it reads become numbers (doubles) exactly: a half,
// bfloat16 or int16 value is one of float32's, a double one is kept whole until the
// compile rounds the model's numbers as it rounds a float32 constant's.
std::string unread_const_refusal(const std::string& node, int64_t dtype);

// True for the types whose elements decode to numbers.
bool is_numeric(int64_t dtype);
// The tensor record's typed value list for a numeric type ("float_val", "half_val" for
// half and bfloat16, whose entries are the values' 16-bit patterns, ...).
const char* typed_list_name(int64_t dtype);

// The element count of `length` packed bytes of `dtype`. Content that is not a whole
// number of elements fails with a "[ERROR] " message naming `node`.
size_t packed_count(int64_t dtype, size_t length, const std::string& node);

// Packed float32 content is little-endian binary32, the host's own float on the
// machines this compiler runs on: such content is read where it lies.
constexpr bool FLOAT_CONTENT_IS_NATIVE = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Every whole element of `content`, as numbers (bool: 0 or 1). Content that is not
// a whole number of elements fails with a "[ERROR] " message naming `node`.
std::vector<double> decode_packed(int64_t dtype, const char* content, size_t length, const std::string& node);

// One value per element from a typed list: all of them when the list has one per
// element, the last one repeated when it has fewer (a broadcast constant stores
// one), zeros when it is empty. More values than elements fail, naming `node`.
// The number the typed list's entry `listed` of a tensor of `dtype` stands for: a half or
// bfloat16 entry is its value's 16-bit pattern, any other the value.
double listed_value(int64_t dtype, double listed);

std::vector<double> expand_typed(const std::vector<double>& values, int64_t element_count, const std::string& node);

}  // namespace npu::ir::tensor
