// The refusals of the operators' own forms: what each operator of a refused compile refuses
// of its own attributes (check_own_form), so that one compile names every such operator,
// not only the first the shape sweeps meet. Plain C++.
#pragma once

#include <string>
#include <vector>

#include "firstgen/ops/compile_graph.hpp"

namespace npu::d100 {

// The "[ERROR] " line of each listed operator whose own form is refused, in list order; an
// operator known not to run (on the branch a constant predicate does not take) is passed over.
std::vector<std::string> own_form_refusals(firstgen::FirstGenCompile& g);

// How a refused compile ends, its refusal `raised` beside the own-form refusals `lines`:
// the lines printed first, and the one raised last. In list order when `raised` is one of
// `lines`; else every line is printed and `raised` stays the one raised.
struct RefusalEnd {
    std::vector<std::string> printed;
    std::string raised;
};
RefusalEnd refusal_end(const std::vector<std::string>& lines, const std::string& raised);

}  // namespace npu::d100
