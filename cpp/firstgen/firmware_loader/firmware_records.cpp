/*
 * Holds private placements in a vector, which keeps their order, and a map from uid to vector
 * index; set and erase must change both together. The write functions place first and record
 * afterwards, so a load that throws leaves the earlier record standing.
 */
#include "firmware_records.hpp"

#include <algorithm>

namespace npu::firmware {

bool FirmwareRecords::has_private_firmware(std::string_view type) const {
    return std::find(private_types_.begin(), private_types_.end(), type) != private_types_.end();
}

void FirmwareRecords::set(int64_t uid, const PrivatePlacement& placed) {
    // For a known uid emplace changes nothing and yields the old index; the size offered here is
    // the index a new entry gets.
    auto [it, added] = position_.emplace(uid, private_.size());
    if (added)
        private_.emplace_back(uid, placed);
    else
        private_[it->second].second = placed;
}

bool FirmwareRecords::erase(int64_t uid) {
    auto it = position_.find(uid);
    if (it == position_.end()) return false;
    const size_t at = it->second;
    position_.erase(it);
    private_.erase(private_.begin() + static_cast<std::ptrdiff_t>(at));
    // Entries behind the gap moved down one: erasing index 1 of three turns a stored 2 into 1.
    for (auto& [key, position] : position_)
        if (position > at) --position;
    return true;
}

void write_public_firmware(FirmwareServices& services, FirmwareRecords& records) {
    records.set_public(place_public(services));
}

bool write_private_firmware(FirmwareServices& services, FirmwareRecords& records, const FirmwareRequest& op,
                            int64_t need_append) {
    if (!records.has_private_firmware(op.type) || !op.need_fw) return false;
    records.set(op.uid, place_private(services, op.type_id, need_append));
    return true;
}

}  // namespace npu::firmware
