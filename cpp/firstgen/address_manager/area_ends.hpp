// The first generation's address manager: the ends of its four areas (the run-time
// inputs, the outputs, the common area and the NPU's command area), which only a size
// report moves, and the record each operator keeps of its own places and sizes. Plain C++;
// each d100 compile graph owns a ledger (firstgen/ops/compile_graph.hpp), and the
// `address_manager` module answers for the current one (bind_address_manager.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace npu::firstgen {

// The ends of the manager's four areas.
struct AreaEnds {
    int64_t cpu_in = 0, cpu_out = 0, cpu_common = 0, npu = 0;
};

// The size report: bytes used per area, and where the common bytes start (present only
// when common bytes were used; below 0, at the common end).
struct SizeRequest {
    int64_t cpu_in_size = 0, cpu_out_size = 0, cpu_common_size = 0, npu_size = 0;
    std::optional<int64_t> cpu_common_offs;
};

// The address manager as a write reaches it: the ends of its four areas, a free common
// block of a size (or -1), and the report of what a write used.
class AddressBook {
public:
    virtual ~AddressBook() = default;
    virtual AreaEnds ends() = 0;
    virtual int64_t common_free_block(int64_t bytes) = 0;
    virtual void assign(const SizeRequest& request) = 0;
};

// The place reserved for a model input or output in the input or output area before any
// operator is written, and its bytes there, which the reservation counted (offs -1: none;
// the output then goes at the area's end when it is written).
struct PlannedPlace {
    int64_t offs = -1, size = 0;
    bool planned() const { return offs >= 0; }
};

// An operator's address record: its output area type (-1: none yet), offsets (-1:
// unused), sizes (0: unused) and the place reserved for it in the input or output area.
struct AddrPara {
    int64_t cpu_type = -1;
    int64_t cpu_offs = -1, common_offs = -1, npu_offs = -1;
    int64_t cpu_size = 0, common_size = 0, npu_size = 0;
    PlannedPlace planned;

    void set_cpu_type(int64_t type) { cpu_type = type; }
    void record(int64_t cpu_o, int64_t common_o, int64_t npu_o, int64_t cpu_s, int64_t common_s, int64_t npu_s) {
        cpu_offs = cpu_o, common_offs = common_o, npu_offs = npu_o;
        cpu_size = cpu_s, common_size = common_s, npu_size = npu_s;
    }
    void record_cpu(int64_t offset, int64_t size) { cpu_offs = offset, cpu_size = size; }
    void record_npu(int64_t offset, int64_t size) { npu_offs = offset, npu_size = size; }
};

// The two areas a place is reserved in: the model's inputs and its outputs.
enum class InterfaceArea { Inputs, Outputs };

// Reserves `size` bytes at the current end of `area` and answers the place; the bytes are
// counted there at once, so what is placed after lies past them.
PlannedPlace reserve_place(AddressBook& book, InterfaceArea area, int64_t size);

// The manager itself. The input, output and NPU ends advance by the sizes reported; the
// common end moves to the end of the reported block, never backwards. No common block is
// handed out again, so every block keeps its content for the whole run.
class AreaLedger final : public AddressBook {
public:
    // The ends by name, in this order.
    static constexpr const char* END_NAMES[4] = {"CPU_IN_OFFS", "CPU_OUT_OFFS", "CPU_COMMON_OFFS", "NPU_OFFS"};

    // Every end back at 0: each compile starts here.
    void reset() { ends_ = AreaEnds{}; }
    AreaEnds ends() override { return ends_; }
    // The end named `name` (one of END_NAMES); a KeyError for another name.
    int64_t end(const std::string& name) const;
    // No block is ever free again.
    int64_t common_free_block(int64_t) override { return -1; }
    // Advances the ends by a report; a negative size is refused before anything moves.
    void assign(const SizeRequest& request) override;

private:
    AreaEnds ends_;
};

}  // namespace npu::firstgen
