#include <algorithm>
#include <cstdio>

#include "common/address_spaces.hpp"
#include "lowering/stream_keys.hpp"
#include "passes.hpp"

namespace npu::passes {
namespace {

std::string hex(int64_t v) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

bool in_weights(ir::Operator& op) {
    const ir::IoRole role = op.io_role();
    return role == ir::IoRole::Const || role == ir::IoRole::ConstCache;
}

}  // namespace

std::vector<LaidStream> laid_streams(const std::vector<ir::Operator*>& ops) {
    std::vector<LaidStream> out;
    for (ir::Operator* op : ops) {
        if (op->ref_mode == ir::RefMode::NoRef && in_weights(*op) && op->size_ > 0 && op->data_addr >= 0) {
            const std::string layout = op->weights_stream_.empty() ? lower::values_layout() : op->weights_stream_;
            out.push_back({space_base(space_of_role(op->io_type())) | op->data_addr, op->size_,
                           lower::held_key(*op, layout), op->name_});
        }
        if (op->ro_size > 0 && op->ro_addr >= 0)
            for (const ir::Operator::OwnStream& s : op->own_streams_)
                out.push_back({space_base(space_of_role(op->ro_type)) | (op->ro_addr + s.offset), s.bytes, s.key,
                               op->name_});
    }
    std::sort(out.begin(), out.end(), [](const LaidStream& a, const LaidStream& b) { return a.addr < b.addr; });
    return out;
}

void check_stream_reads(const std::vector<ir::Operator*>& ops) {
    const std::vector<LaidStream> streams = laid_streams(ops);
    for (ir::Operator* op : ops)
        for (const ir::Operator::StreamRead& r : op->stream_reads_) {
            auto after = std::upper_bound(streams.begin(), streams.end(), r.addr,
                                          [](int64_t a, const LaidStream& s) { return a < s.addr; });
            const LaidStream* at = after == streams.begin() ? nullptr : &*(after - 1);
            if (!at || r.addr >= at->addr + at->bytes)
                fail("[BUG] " + op->name_ + " reads the stream " + r.key.text() + " at " + hex(r.addr) +
                     ", where no weight stream lies");
            if (at->key != r.key)
                fail("[BUG] " + op->name_ + " reads the stream " + r.key.text() + " at " + hex(r.addr) + ", where " +
                     at->holder + "'s stream " + at->key.text() + " lies");
            if (r.bytes > 0 && r.addr + r.bytes > at->addr + at->bytes)
                fail("[BUG] " + op->name_ + " reads " + std::to_string(r.bytes) + " bytes of the stream " + r.key.text() +
                     " at " + hex(r.addr) + ", past its end at " + hex(at->addr + at->bytes));
        }
}

}  // namespace npu::passes
