// The large constant contents of a model held apart from its parsed GraphDef. A
// GraphDef's parse keeps every string of the message in one block freed only with the
// whole message, and each read of a tensor's content from the host copies it out; a
// content held here instead is one shared buffer from the file's read to the weights'
// layout, or no buffer at all until a reader wants it (left in the model file, see
// common/content_source.hpp), and the GraphDef holds a short handle in its place. Plain
// C++: the wire format of the few message fields on the way from a GraphDef to a tensor's
// content.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/content_source.hpp"
#include "common/message_fields.hpp"

namespace npu::contents {

// Contents of more bytes than this are held apart: weights (a float constant of more
// than 256 elements, the size up to which shape computations read a float constant's
// values) and any larger table. Shapes, axes and per-channel vectors of a few hundred
// elements stay in the GraphDef, where reading them costs nothing worth a handle.
constexpr std::size_t CUT_CONTENT_BYTES = 1024;

// A handle: a key drawn for the process, which no file can know, then the entry's number.
constexpr std::size_t KEY_BYTES = 8;
constexpr std::size_t HANDLE_BYTES = KEY_BYTES + 8;

// Field numbers on the way from a GraphDef to a tensor's content (tensorflow/core/framework:
// GraphDef.node, NodeDef.attr, the attr map's entry value, AttrValue.tensor,
// TensorProto.tensor_content).
constexpr uint32_t GRAPH_NODE = 1;
constexpr uint32_t NODE_ATTR = 5;
constexpr uint32_t ATTR_ENTRY_VALUE = 2;
constexpr uint32_t ATTR_VALUE_TENSOR = 8;
constexpr uint32_t TENSOR_CONTENT = 4;
constexpr uint32_t LENGTH_DELIMITED = 2;

// One content of `size` bytes: in memory at `data`, alive as long as `keeper` is, or left
// in the model file, read from `source` when wanted (`data` null).
struct Content {
    std::shared_ptr<const void> keeper;
    const char* data = nullptr;
    std::size_t size = 0;
    std::shared_ptr<const ContentSource> source;

    bool deferred() const { return source != nullptr; }
};

// The content in memory: itself, or a new reading of its source, which lives as long as
// the answer does.
inline Content in_memory(const Content& content) {
    if (!content.deferred()) return content;
    Bytes read = content.source->read();
    return Content{std::move(read.keeper), read.data, read.size, nullptr};
}

// A content of its own: `size` bytes copied from `data`.
inline Content copied_content(const char* data, std::size_t size) {
    auto buffer = std::make_shared<std::string>(data, size);
    return Content{buffer, buffer->data(), size, nullptr};
}

// The one owner of the contents held apart. An entry is shared: a reader keeps a view of
// it (a Content copy) after the store has let its own reference go.
class ContentStore {
public:
    ContentStore() {
        std::random_device random;
        for (std::size_t k = 0; k < KEY_BYTES; k += 4) {
            const uint32_t r = random();
            std::memcpy(key_ + k, &r, 4);
        }
    }
    ContentStore(const ContentStore&) = delete;
    ContentStore& operator=(const ContentStore&) = delete;

    // Holds `content`; the handle that names it.
    std::string hold(Content content) {
        const uint64_t number = next_++;
        bytes_ += content.size;
        entries_.emplace(number, std::move(content));
        std::string handle(reinterpret_cast<const char*>(key_), KEY_BYTES);
        for (int k = 0; k < 8; ++k) handle += static_cast<char>((number >> (8 * k)) & 0xff);
        return handle;
    }

    // Whether `bytes` may hold a handle of an entry held: the store holds some, and the
    // process's key stands in them (every handle begins with it). A message without it
    // names no entry, however it is read.
    bool may_name_entries(std::string_view bytes) const {
        if (entries_.empty()) return false;
        return std::search(bytes.begin(), bytes.end(), key_, key_ + KEY_BYTES,
                           [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; }) != bytes.end();
    }

    // The entry `bytes` names, or null when they are no handle of an entry held.
    const Content* find(const char* bytes, std::size_t size) const {
        const uint64_t number = number_of(bytes, size);
        if (!number) return nullptr;
        auto it = entries_.find(number);
        return it == entries_.end() ? nullptr : &it->second;
    }

    // The size of a tensor's content: that of the entry a handle names, else its own.
    std::size_t content_size(const char* bytes, std::size_t size) const {
        const Content* held = find(bytes, size);
        return held ? held->size : size;
    }

    // Lets the store's reference to the entry `bytes` names go; whether it held one.
    bool drop(const char* bytes, std::size_t size) {
        auto it = entries_.find(number_of(bytes, size));
        if (it == entries_.end()) return false;
        bytes_ -= it->second.size;
        entries_.erase(it);
        return true;
    }

    std::size_t count() const { return entries_.size(); }
    uint64_t bytes() const { return bytes_; }

private:
    // The entry number of a handle (0 for bytes that are none).
    uint64_t number_of(const char* bytes, std::size_t size) const {
        if (size != HANDLE_BYTES || std::memcmp(bytes, key_, KEY_BYTES) != 0) return 0;
        uint64_t number = 0;
        for (int k = 0; k < 8; ++k) number |= uint64_t(static_cast<unsigned char>(bytes[KEY_BYTES + k])) << (8 * k);
        return number;
    }

    unsigned char key_[KEY_BYTES];
    uint64_t next_ = 1;
    uint64_t bytes_ = 0;
    std::unordered_map<uint64_t, Content> entries_;
};

// Where a run's bytes stand in the model file, when its contents are left there.
struct RunInFile {
    std::shared_ptr<const OpenFile> file;
    uint64_t offset = 0;
};

namespace detail {

inline void put_varint(std::string& out, uint64_t v) {
    do {
        out += static_cast<char>((v & 0x7f) | (v > 0x7f ? 0x80 : 0));
        v >>= 7;
    } while (v);
}

// The field numbers to descend through, outermost first; the last one is the content.
constexpr uint32_t CONTENT_PATH[] = {GRAPH_NODE, NODE_ATTR, ATTR_ENTRY_VALUE, ATTR_VALUE_TENSOR, TENSOR_CONTENT};
constexpr std::size_t CONTENT_DEPTH = sizeof CONTENT_PATH / sizeof CONTENT_PATH[0];

struct Cut {
    const std::shared_ptr<std::string>& run;
    ContentStore& store;
    std::size_t min_bytes;
    std::vector<std::string>& handles;
    const RunInFile* in_file;
};

// Float32 values are read in place: a content kept in its run starts at this alignment.
constexpr std::size_t CONTENT_ALIGNMENT = alignof(float);

// The content of `body` bytes after the field header of `header_bytes` at `field` in
// `run`. A content that is most of its run keeps the run (no copy), moved back over its
// own header so that it starts aligned (a header of a content this large is at least
// three bytes, and nothing reads it again); the run's bytes before the header stay as
// they are. Any other content is copied out into a buffer of its own.
inline Content held_content(const std::shared_ptr<std::string>& run, const unsigned char* field,
                            std::size_t header_bytes, std::size_t body) {
    char* at = reinterpret_cast<char*>(const_cast<unsigned char*>(field)) + header_bytes;
    if (2 * body < run->size()) return copied_content(at, body);
    const std::size_t back = static_cast<std::size_t>(at - run->data()) % CONTENT_ALIGNMENT;
    if (back > header_bytes) return copied_content(at, body);
    std::memmove(at - back, at, body);
    return Content{run, at - back, body, nullptr};
}

// The content of `body` bytes at `at` in `run`, left where it stands in the model file.
inline Content file_content(const RunInFile& in_file, const std::string& run, const unsigned char* at,
                            std::size_t body) {
    const char* bytes = reinterpret_cast<const char*>(at);
    const uint64_t offset = in_file.offset + static_cast<uint64_t>(bytes - run.data());
    return Content{nullptr, nullptr, body,
                   std::make_shared<FileRange>(in_file.file, offset, body, content_digest(bytes, body))};
}

// Writes the fields of data[0, size), a message at `depth` on the content's path, into
// `out` with each content of more than `min_bytes` bytes replaced by a handle and the
// lengths of the messages around it made to fit; whether anything was replaced. Bytes
// that form no whole field are copied as they stand with all after them, so that the
// parser judges them as in the message read: nothing is read past a length.
inline bool cut_fields(const unsigned char* data, std::size_t size, std::size_t depth, Cut& cut, std::string& out) {
    bool changed = false;
    std::size_t pos = 0;
    while (pos < size) {
        const wire::FieldHeader h = wire::field_header(data + pos, size - pos);
        if (!h.whole || h.body > size - pos - h.size) break;
        uint64_t tag = 0;
        const std::size_t tag_end = wire::skip_varint(data, pos, size, &tag);
        const std::size_t body_at = pos + h.size;
        const std::size_t body = static_cast<std::size_t>(h.body);
        const auto verbatim = [&] { out.append(reinterpret_cast<const char*>(data + pos), h.size + body); };
        if ((tag & 7) != LENGTH_DELIMITED || (tag >> 3) != CONTENT_PATH[depth]) {
            verbatim();
        } else if (depth + 1 == CONTENT_DEPTH) {
            if (body > cut.min_bytes) {
                out.append(reinterpret_cast<const char*>(data + pos), tag_end - pos);
                const std::string handle = cut.store.hold(
                    cut.in_file ? file_content(*cut.in_file, *cut.run, data + pos + h.size, body)
                                : held_content(cut.run, data + pos, h.size, body));
                cut.handles.push_back(handle);
                put_varint(out, handle.size());
                out += handle;
                changed = true;
            } else {
                verbatim();
            }
        } else {
            std::string inner;
            if (cut_fields(data + body_at, body, depth + 1, cut, inner)) {
                out.append(reinterpret_cast<const char*>(data + pos), tag_end - pos);
                put_varint(out, inner.size());
                out += inner;
                changed = true;
            } else {
                verbatim();
            }
        }
        pos = body_at + body;
    }
    out.append(reinterpret_cast<const char*>(data + pos), size - pos);
    return changed;
}

// What a streamed cut reads from: the model file's bytes in order (a wire::Lookahead), the
// file they come from and where the next of them stands in it, and `seen`, which every
// byte taken is handed to in order (the file's MD5).
template <class In, class Seen>
struct StreamCut {
    In& in;
    const RunInFile& in_file;  // its offset: that of the next byte `in` gives
    ContentStore& store;
    std::size_t min_bytes;
    std::vector<std::string>& handles;
    Seen& seen;
    uint64_t at = 0;  // bytes taken so far

    // Takes the next n bytes, appended to `out` (when given), else only seen and digested.
    void take(std::size_t n, std::string* out, Digest* digest = nullptr) {
        char piece[1 << 16];
        while (n > 0) {
            const std::size_t want = std::min(n, sizeof piece);
            char* to = piece;
            if (out) {
                out->resize(out->size() + want);
                to = &(*out)[out->size() - want];
            }
            if (in.take(to, want) != want)
                fail_value("[ERROR] " + in_file.file->path() + " changed while it was compiled: it ends before byte " +
                           std::to_string(in_file.offset + at + want));
            seen(to, want);
            if (digest) digest->update(to, want);
            at += want;
            n -= want;
        }
    }
};

// cut_fields for a message read as it streams by: takes `size` bytes of a message at
// `depth` from `cut.in` and writes into `out` what cut_fields writes of them, each content of
// more than `min_bytes` left in the model file without ever being held; whether anything
// was replaced. Memory: the message without its contents, and one piece.
template <class In, class Seen>
bool cut_streamed(StreamCut<In, Seen>& cut, uint64_t size, std::size_t depth, std::string& out) {
    bool changed = false;
    uint64_t left = size;
    while (left > 0) {
        std::size_t seen = 0;
        const unsigned char* head = cut.in.peek(&seen);
        const std::size_t bounded = static_cast<std::size_t>(std::min<uint64_t>(seen, left));
        const wire::FieldHeader h = wire::field_header(head, bounded);
        if (!h.whole || h.body > left - h.size) break;
        uint64_t tag = 0;
        const std::size_t tag_end = wire::skip_varint(head, 0, bounded, &tag);
        const std::size_t body = static_cast<std::size_t>(h.body);
        left -= h.size + h.body;
        if ((tag & 7) != LENGTH_DELIMITED || (tag >> 3) != CONTENT_PATH[depth] ||
            (depth + 1 == CONTENT_DEPTH && body <= cut.min_bytes)) {
            cut.take(h.size + body, &out);
            continue;
        }
        std::string header;
        cut.take(h.size, &header);
        const auto tag_only = [&] { out.append(header, 0, tag_end); };  // the length follows the new body
        if (depth + 1 == CONTENT_DEPTH) {
            tag_only();
            const uint64_t offset = cut.in_file.offset + cut.at;
            Digest digest(body);
            cut.take(body, nullptr, &digest);
            const std::string handle = cut.store.hold(
                Content{nullptr, nullptr, body, std::make_shared<FileRange>(cut.in_file.file, offset, body, digest.value())});
            cut.handles.push_back(handle);
            put_varint(out, handle.size());
            out += handle;
            changed = true;
            continue;
        }
        std::string inner;
        if (cut_streamed(cut, h.body, depth + 1, inner)) {
            tag_only();
            put_varint(out, inner.size());
            changed = true;
        } else {
            out += header;  // unchanged, `inner` is the body as it stood
        }
        out += inner;
    }
    cut.take(static_cast<std::size_t>(left), &out);
    return changed;
}

}  // namespace detail

// Cuts the contents of more than `min_bytes` bytes out of `run`, whole top-level fields of
// a GraphDef (or the unreadable rest of one), into `store` (a content that is most of the
// run stays in it, moved to an aligned start, so `run` is not read as it was after this): `out` becomes the run with a
// handle in place of each content (the enclosing messages' lengths fitted), the handles
// made are appended to `handles`. Parsing `out` gives the GraphDef that parsing `run`
// gives, each content cut replaced by its handle, and refuses what that parse refuses.
// Whether anything was cut (`out` is left empty when not). With `in_file`, where the run
// stands in a model file kept open, the contents are left there (deferred, read again
// when wanted) and `run` is not changed.
inline bool cut_contents(const std::shared_ptr<std::string>& run, ContentStore& store, std::string& out,
                         std::vector<std::string>& handles, std::size_t min_bytes = CUT_CONTENT_BYTES,
                         const RunInFile* in_file = nullptr) {
    detail::Cut cut{run, store, min_bytes, handles, in_file};
    out.clear();
    const bool changed = detail::cut_fields(reinterpret_cast<const unsigned char*>(run->data()), run->size(), 0, cut, out);
    if (!changed) out.clear();
    return changed;
}

// cut_contents for one top-level field of `size` bytes too large to read whole, read from
// `in` (a wire::Lookahead over the model file at `in_file`) as it streams by: `out` becomes
// the field with a handle in place of each content of more than `min_bytes`, left in the
// file (the same `out` and contents that cut_contents gives of the field read whole);
// every byte taken goes to `seen(data, n)` in order. Whether anything was cut.
template <class In, class Seen>
bool cut_streamed_field(In& in, uint64_t size, const RunInFile& in_file, ContentStore& store, std::string& out,
                        std::vector<std::string>& handles, Seen&& seen, std::size_t min_bytes = CUT_CONTENT_BYTES) {
    detail::StreamCut<In, std::remove_reference_t<Seen>> cut{in, in_file, store, min_bytes, handles, seen};
    out.clear();
    return detail::cut_streamed(cut, size, 0, out);
}

}  // namespace npu::contents
