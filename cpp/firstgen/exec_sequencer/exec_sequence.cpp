#include "exec_sequence.hpp"

#include <algorithm>
#include <cstdint>
#include <variant>

namespace npu::firstgen {

namespace {

// The host's name of the kind an extra attribute holds, for the refusal of a branch.
const char* kind_name(const ExtraValue& v) {
    static const char* const names[] = {"NoneType", "bool", "int", "float", "str", "bytes", "list"};
    return names[v.index()];
}

// The offset `v` as a native 32-bit field.
int32_t native_cell(int64_t v, const char* what) {
    if (v < INT32_MIN || v > INT32_MAX)
        fail("[BUG] " + std::string(what) + " " + std::to_string(v) + " does not fit a native 32-bit field");
    return static_cast<int32_t>(v);
}

// Leads the command at the offset `tail` (a firmware block's last command) to `npu_offs`;
// nothing for a block without commands (-1).
void lead_block_to(const native::NativeWriter& writer, int64_t tail, int64_t npu_offs) {
    if (tail == -1) return;
    writer.update_next_cmd_offset(native_cell(tail, "firmware command offset"), native_cell(npu_offs, "next command offset"));
}

}  // namespace

std::vector<SeqNode> sequence_nodes(const std::vector<Operator*>& ops, const OperatorOrder& order) {
    PointerMap<const ir::Operator, int> position;  // each operator's first place in the list
    position.reserve(ops.size());
    for (size_t i = 0; i < ops.size(); ++i) position.insert(ops[i], static_cast<int>(i));
    const auto positions = [&position](const std::vector<ir::OpRef>& links) {
        std::vector<int> out;
        out.reserve(links.size());
        for (const ir::OpRef& link : links) {
            const int* at = position.find(link.get());
            out.push_back(at ? *at : NO_NODE);
        }
        return out;
    };
    std::vector<SeqNode> nodes(ops.size());
    for (size_t i = 0; i < ops.size(); ++i) {
        const Operator& op = *ops[i];
        SeqNode& n = nodes[i];
        n.type = op.type_;
        n.name = op.name_;
        const int64_t at = order.find(op);
        if (at >= 0) n.index = at;
        n.inputs = positions(op.input_links());
        n.outputs = positions(op.output_links());
    }
    return nodes;
}

int64_t known_branch(Operator& op) {
    const ExtraValue branch = op.extra_attr("condition_branch");
    if (const bool* b = std::get_if<bool>(&branch)) return *b ? 1 : 0;
    if (const int64_t* k = std::get_if<int64_t>(&branch)) return *k;
    fail_type(std::string("condition_branch must be an integer, not '") + kind_name(branch) + "'");
}

size_t list_entry(int64_t k, size_t size) {
    const int64_t n = static_cast<int64_t>(size);
    if (k < 0) k += n;
    if (k < 0 || k >= n) fail_index("list index out of range");
    return static_cast<size_t>(k);
}

void splice_private_firmware(Operator* prev, Operator& op, PointerSet<const Operator>& spliced,
                             const ChainServices& services) {
    const firmware::PrivatePlacement* found = services.records.find(op.uid);
    if (!found) return;
    const firmware::PrivatePlacement record = *found;  // the hooks below may edit the records
    if (!prev) {
        const std::optional<firmware::PublicPlacement>& pub = services.records.public_record();
        if (!pub) fail("[BUG] public firmware info is None");
        lead_block_to(services.writer, pub->tail, record.offset);
    } else {
        prev->set_next_exec_addr(nullptr, record.offset);
    }
    if (!spliced.insert(&op)) return;
    lead_block_to(services.writer, record.tail, op.addr_para_.npu_offs);
    const int64_t former = op.next_cmd_offset_;
    op.set_next_exec_addr(nullptr, record.public_offset);
    lead_block_to(services.writer, record.public_tail, former);
}

void build_exec_sequence(const std::vector<Operator*>& ops, const OperatorOrder& order, const ChainServices& services) {
    std::vector<int> running(ops.size());
    for (size_t i = 0; i < ops.size(); ++i) running[i] = static_cast<int>(i);
    PointerSet<const Operator> spliced;
    const bool steered = std::any_of(ops.begin(), ops.end(), [](const Operator* op) { return steers_sequence(op->type_); });
    if (!steered) return link_command_chain(ListPath(ops), running, spliced, services);
    std::vector<SeqNode> nodes = sequence_nodes(ops, order);
    init_mutex_labels(nodes);
    analyze_sequence(nodes);
    link_command_chain(NodePath(ops, nodes), running, spliced, services);
}

}  // namespace npu::firstgen
