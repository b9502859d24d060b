// What the firmware placement remembers for the process: the operator types that have
// private firmware, where the public firmware was placed last, and each served
// operator's private placement under its uid; and the two writes that fill them.
// Plain C++: the `firmware_loader` module owns one instance and shows it to the host as
// FirmwareLoader's class state. The members another module calls (clear, the reads) are
// inline, so no module links this one's code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "firmware_placement.hpp"

namespace npu::firmware {

// What an operator offers the private placement.
struct FirmwareRequest {
    std::string_view type;  // its operation type
    int64_t type_id = -1;   // the firmware id of its type's private firmware
    bool need_fw = false;   // set once it wrote an MCU command
    int64_t uid = 0;        // the key of its record
};

// An operator that can ask for a private placement (every first-generation operator): the
// loader's host entry takes the request from it without knowing the operator's class.
class FirmwareClient {
public:
    virtual ~FirmwareClient() = default;
    virtual FirmwareRequest firmware_request() const = 0;
};

class FirmwareRecords {
public:
    using Entry = std::pair<int64_t, PrivatePlacement>;

    explicit FirmwareRecords(std::vector<std::string> private_types = {}) : private_types_(std::move(private_types)) {}

    // The types with private firmware, in table order.
    const std::vector<std::string>& private_types() const { return private_types_; }
    void set_private_types(std::vector<std::string> types) { private_types_ = std::move(types); }
    bool has_private_firmware(std::string_view type) const;

    // The last public placement; none before the first.
    const std::optional<PublicPlacement>& public_record() const { return public_; }
    void set_public(std::optional<PublicPlacement> placed) { public_ = placed; }

    // The private placements in the order their uids were first recorded.
    const std::vector<Entry>& private_records() const { return private_; }
    const PrivatePlacement* find(int64_t uid) const {
        auto it = position_.find(uid);
        return it == position_.end() ? nullptr : &private_[it->second].second;
    }
    // Records `placed` under `uid`; a uid recorded before keeps its place.
    void set(int64_t uid, const PrivatePlacement& placed);
    bool erase(int64_t uid);
    void clear_private() {
        private_.clear();
        position_.clear();
    }

    // Both kinds of record forgotten (the types stay): each compile starts here.
    void clear() {
        public_.reset();
        clear_private();
    }

private:
    std::vector<std::string> private_types_;
    std::optional<PublicPlacement> public_;
    std::vector<Entry> private_;
    std::unordered_map<int64_t, size_t> position_;  // uid -> its entry in private_
};

// The public firmware placed at the NPU end and recorded in place of any earlier record.
void write_public_firmware(FirmwareServices& services, FirmwareRecords& records);

// The operator's private firmware and a public copy behind it, recorded under its uid,
// when its type has private firmware and it needs firmware; otherwise nothing (false).
bool write_private_firmware(FirmwareServices& services, FirmwareRecords& records, const FirmwareRequest& op,
                            int64_t need_append);

}  // namespace npu::firmware
