/*
 * Gathers the refusals of the operators' own forms and picks the one that ends the compile.
 */
#include "own_forms.hpp"

#include <algorithm>

#include "common/errors.hpp"
#include "compile_record.hpp"
#include "firstgen/ops/exec_state.hpp"

namespace npu::d100 {

namespace {

// Whether the operator or an operator it reads is known not to run.
bool known_not_to_run(const firstgen::Operator& op) {
    if (op.exe_info_ == firstgen::NO_EXE) return true;
    for (const firstgen::Operator* in : op.inputs())
        if (in->exe_info_ == firstgen::NO_EXE) return true;
    return false;
}

}  // namespace

std::vector<std::string> own_form_refusals(firstgen::FirstGenCompile& g) {
    std::vector<std::string> lines;
    for (firstgen::Operator* op : listed_operators(g)) {
        if (known_not_to_run(*op)) continue;
        try {
            op->check_own_form();
        } catch (const Error& e) {
            // Only refusals are gathered; any other kind of error ends the sweep at once and
            // reaches the caller unchanged.
            if (message_kind(e.what()) != MessageKind::refusal) throw;
            lines.emplace_back(e.what());
        }
    }
    return lines;
}

RefusalEnd refusal_end(const std::vector<std::string>& lines, const std::string& raised) {
    if (std::find(lines.begin(), lines.end(), raised) == lines.end()) return {lines, raised};
    // Here lines holds raised, so it is not empty and its last entry can be split off: with lines
    // {A, B} and raised A, A is printed and B is raised.
    return {{lines.begin(), lines.end() - 1}, lines.back()};
}

}  // namespace npu::d100
