// A test of an operator's family (`dynamic_cast<T*>(&op)`) answered once per class. The
// constructor steps ask each operator made whether it is of each of some forty families;
// through the classes' virtual bases a dynamic_cast walks the whole class hierarchy each
// time, which made these tests the largest part of building an operator. Where the cast
// lands, relative to the operator, is fixed by the operator's class: it is found by one
// dynamic_cast per class and then applied. Plain C++; for operators fully built (not
// under construction or destruction, where the class answered is not the object's own).
#pragma once

#include <cstddef>
#include <typeinfo>
#include <unordered_map>

namespace npu::firstgen {

template <class T, class Op>
T* family_cast(Op& op) {
    constexpr std::ptrdiff_t kNone = PTRDIFF_MIN;
    // the offset of the T in each class asked about, kNone where the class is no T
    static std::unordered_map<const std::type_info*, std::ptrdiff_t> offsets;
    const std::type_info* type = &typeid(op);
    auto it = offsets.find(type);
    if (it == offsets.end()) {
        T* cast = dynamic_cast<T*>(&op);
        const std::ptrdiff_t offset =
            cast ? reinterpret_cast<const char*>(cast) - reinterpret_cast<const char*>(&op) : kNone;
        it = offsets.emplace(type, offset).first;
    }
    if (it->second == kNone) return nullptr;
    return reinterpret_cast<T*>(reinterpret_cast<char*>(&op) + it->second);
}

}  // namespace npu::firstgen
