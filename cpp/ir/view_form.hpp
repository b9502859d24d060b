// Whether an operation kind's output is a copy of its input's bytes or a view of them, and
// which view: the column every front end's table of kinds carries. Plain C++.
//   Skip: the input itself (its shape and values).
//   Whole: the input's values in another shape.
//   Part: values of its own that lie inside the input's block (a range of it where the
//         range is contiguous, a permutation that moves no data).
// A view's readers reach its root's bytes through the reference chain the view makes, and
// the rules that key a constant's streams or judge its data follow that chain: a kind
// marked here is read as a view by them, with no list of kinds there.
#pragma once

namespace npu::ir {

enum class ViewForm { Copy, Skip, Whole, Part };

// The column's word for the host ("skip", "whole", "part"; "" for a copy).
inline const char* view_form_name(ViewForm form) {
    switch (form) {
    case ViewForm::Skip: return "skip";
    case ViewForm::Whole: return "whole";
    case ViewForm::Part: return "part";
    case ViewForm::Copy: break;
    }
    return "";
}

}  // namespace npu::ir
