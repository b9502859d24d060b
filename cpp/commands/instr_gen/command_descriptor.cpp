/*
 * Collects the command descriptors that source files register during static initialisation and
 * serves them in class order. KindRegistration appends to a shared vector; the first call of
 * all_kinds sorts pointers to its entries, checks them for clashes and keeps the result, which
 * kind_by_request_key searches.
 */
#include "command_descriptor.hpp"

#include <algorithm>
#include <string>

namespace npu::instr {
namespace {

std::vector<CommandDescriptor>& registry() {
    static std::vector<CommandDescriptor> kinds;
    return kinds;
}

}  // namespace

KindRegistration::KindRegistration(CommandDescriptor descriptor) { registry().push_back(std::move(descriptor)); }

const std::vector<const CommandDescriptor*>& all_kinds() {
    // Registration ends with static initialisation; the first call orders the kinds.
    static const std::vector<const CommandDescriptor*> ordered = [] {
        std::vector<const CommandDescriptor*> out;
        // The pointers lead into the registry's vector, so a registration after this point could
        // move the entries and would not be listed.
        for (const CommandDescriptor& d : registry()) out.push_back(&d);
        std::sort(out.begin(), out.end(),
                  [](const CommandDescriptor* a, const CommandDescriptor* b) { return a->order < b->order; });
        // Sorting brings only equal orders together, so keys and class names are compared over all
        // pairs.
        for (size_t i = 0; i < out.size(); ++i)
            for (size_t j = i + 1; j < out.size(); ++j)
                if (out[i]->order == out[j]->order || out[i]->request_key == out[j]->request_key ||
                    out[i]->class_name == out[j]->class_name)
                    fail("[BUG] command kinds " + std::string(out[i]->class_name) + " and " +
                         std::string(out[j]->class_name) + " share a place, key or name");
        return out;
    }();
    return ordered;
}

const CommandDescriptor* kind_by_request_key(std::string_view key) {
    for (const CommandDescriptor* d : all_kinds())
        if (d->request_key == key) return d;
    return nullptr;
}

}  // namespace npu::instr
