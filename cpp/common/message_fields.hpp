// A serialized protobuf message read as runs of whole top-level fields. Parsing a message
// equals merging the parses of its top-level fields in order, so a reader that hands a
// parser one run at a time holds the parse and one run, never the whole file beside it.
// Plain C++: the wire format's tags and length prefixes, nothing of any message type.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace npu::wire {

// Longest varint of the wire format (a 64-bit value).
constexpr std::size_t MAX_VARINT_BYTES = 10;

// A field's header: its tag and, for a length-delimited field, its length prefix; `body`,
// the bytes that follow the header. `whole` false: the bytes end inside the header, or it
// is no header a reader can step over (field number 0, a group, an unknown wire type, a
// varint longer than ten bytes); the parser then judges the rest as it stands.
struct FieldHeader {
    std::size_t size = 0;  // bytes of the tag and the length prefix
    uint64_t body = 0;     // bytes after the header
    bool whole = false;
};

// Reads one varint from data[pos, end); its end, or `end` + 1 when it does not end there.
inline std::size_t skip_varint(const unsigned char* data, std::size_t pos, std::size_t end, uint64_t* value) {
    uint64_t v = 0;
    for (std::size_t k = 0; k < MAX_VARINT_BYTES && pos + k < end; ++k) {
        v |= uint64_t(data[pos + k] & 0x7f) << (7 * k);
        if (!(data[pos + k] & 0x80)) {
            if (value) *value = v;
            return pos + k + 1;
        }
    }
    return end + 1;
}

// The header of the field that starts at data[0, size): a tag whose field number is not
// 0, then an 8-byte or 4-byte value, a varint, or a length prefix. A varint field's value
// belongs to its header.
inline FieldHeader field_header(const unsigned char* data, std::size_t size) {
    FieldHeader h;
    uint64_t tag = 0;
    std::size_t pos = skip_varint(data, 0, size, &tag);
    if (pos > size || (tag >> 3) == 0) return h;
    switch (tag & 7) {
        case 0:  // varint
            pos = skip_varint(data, pos, size, nullptr);
            break;
        case 1:  // fixed 64 bits
            h.body = 8;
            break;
        case 2:  // length-delimited
            pos = skip_varint(data, pos, size, &h.body);
            break;
        case 5:  // fixed 32 bits
            h.body = 4;
            break;
        default:  // groups and unknown wire types
            return h;
    }
    if (pos > size) return h;
    h.size = pos;
    h.whole = true;
    return h;
}

// The bytes of a message read in order through `read` (read(out, n) copies the next n
// bytes into out and returns how many it copied, fewer only at the end), with the next
// few bytes looked at before they are taken.
template <class Read>
class Lookahead {
public:
    Lookahead(Read& read, uint64_t total) : read_(read), unread_(total) {}

    // Bytes not taken yet.
    uint64_t left() const { return unread_ + (end_ - begin_); }

    // The next bytes (at most two varints' worth), without taking them.
    const unsigned char* peek(std::size_t* size) {
        std::memmove(buf_, buf_ + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(sizeof buf_ - end_, unread_));
        const std::size_t got = want ? read_(reinterpret_cast<char*>(buf_) + end_, want) : 0;
        end_ += got;
        unread_ = got < want ? 0 : unread_ - got;  // a short read is the end
        *size = end_;
        return buf_;
    }

    // Takes the next n bytes (fewer at the end) into out; how many it took.
    std::size_t take(char* out, std::size_t n) {
        const std::size_t buffered = std::min(n, end_ - begin_);
        std::memcpy(out, buf_ + begin_, buffered);
        begin_ += buffered;
        std::size_t got = 0;
        if (n > buffered) {
            const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(n - buffered, unread_));
            got = want ? read_(out + buffered, want) : 0;
            unread_ = got < want ? 0 : unread_ - got;
        }
        return buffered + got;
    }

private:
    Read& read_;
    uint64_t unread_;
    unsigned char buf_[2 * MAX_VARINT_BYTES];
    std::size_t begin_ = 0, end_ = 0;
};

// Reads a message of `total` bytes from `read` (see Lookahead) and hands it over as runs
// of whole top-level fields in order: `open(n)` gives a buffer of n bytes for the next
// run, `close(filled)` ends it with its first `filled` bytes written (fewer than n only
// when the input ends early). A run holds fields up to `run_bytes` together; a field
// larger than that is a run of its own, read straight into its buffer. Bytes that form
// no whole field (a message cut short, a length past its end, a header no reader steps
// over) go with everything after them as the last run, so that the parser judges them as
// it would in the whole message. No buffer exceeds the bytes the message still holds,
// whatever a length prefix claims. `stream(in, n)` may take a field larger than
// `run_bytes` (all its n bytes) from `in`, the Lookahead, itself as they stream by,
// answering true; false leaves it to be read whole.
template <class Read, class Open, class Close, class Stream>
void read_field_runs(uint64_t total, std::size_t run_bytes, Read&& read, Open&& open, Close&& close, Stream&& stream) {
    Lookahead<Read> in(read, total);
    std::string run;  // whole fields waiting to be handed over together
    auto hand_over_run = [&] {
        if (run.empty()) return;
        std::memcpy(open(run.size()), run.data(), run.size());
        close(run.size());
        run.clear();
    };
    // `extra` bytes more of the input into a buffer of their own, after the run so far
    auto hand_over_with = [&](uint64_t extra) {
        const std::size_t n = run.size() + static_cast<std::size_t>(extra);
        char* out = open(n);
        std::memcpy(out, run.data(), run.size());
        close(run.size() + in.take(out + run.size(), n - run.size()));
        run.clear();
    };
    while (in.left() > 0) {
        std::size_t seen = 0;
        const unsigned char* head = in.peek(&seen);
        if (seen == 0) break;
        const FieldHeader h = field_header(head, seen);
        if (!h.whole || h.body > in.left() - h.size) {
            hand_over_with(in.left());
            return;
        }
        const uint64_t field = h.size + h.body;
        if (field > run_bytes) {
            hand_over_run();
            if (!stream(in, field)) hand_over_with(field);
            continue;
        }
        if (run.size() + field > run_bytes) hand_over_run();
        const std::size_t at = run.size();
        run.resize(at + static_cast<std::size_t>(field));
        run.resize(at + in.take(&run[at], static_cast<std::size_t>(field)));
    }
    hand_over_run();
}

// read_field_runs with every field read into a buffer.
template <class Read, class Open, class Close>
void read_field_runs(uint64_t total, std::size_t run_bytes, Read&& read, Open&& open, Close&& close) {
    read_field_runs(total, run_bytes, read, open, close, [](auto&, uint64_t) { return false; });
}

}  // namespace npu::wire
