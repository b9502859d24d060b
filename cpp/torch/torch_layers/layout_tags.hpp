// The layout tags of the data-format pass: how an operator's layout follows its inputs'.
// Plain C++; the host base (bind_operation_base.hpp) keeps one as `layout_type`.
#pragma once

namespace npu::torch_ops {

inline constexpr char LAYOUT_RELATE[] = "LayoutRelate";
inline constexpr char LAYOUT_INDEPENDENT[] = "LayoutIndependent";
inline constexpr char FORBIDDEN[] = "Forbidden";
inline constexpr char SPEC_FORBIDDEN[] = "SpecForbidden";
inline constexpr char NO_LAYOUT[] = "";  // keeps the empty layout type

}  // namespace npu::torch_ops
