// Large tensor contents cut out of a GraphDef's bytes into the content store: the bytes
// left are the message with a handle in each content's place and every enclosing length
// fitted; putting the contents back gives the bytes read, whatever point the bytes end at;
// only contents on the node -> attr -> value -> tensor -> content path and larger than
// the threshold are cut; entries are shared with their readers.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/content_store.hpp"
#include "test_support.hpp"

namespace {

using npu::contents::Content;
using npu::contents::ContentStore;

std::string varint(uint64_t v) {
    std::string out;
    npu::contents::detail::put_varint(out, v);
    return out;
}

std::string field(uint32_t number, uint32_t wire, const std::string& body) {
    std::string out = varint(uint64_t(number) << 3 | wire);
    if (wire == 2) out += varint(body.size());
    return out + body;
}

std::string bytes(std::size_t n, char seed) {
    std::string out(n, '\0');
    for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<char>(seed + 7 * k);
    return out;
}

// A TensorProto (dtype, shape, content, then a float_val), an AttrValue holding it, a
// NodeDef (name, op, input, attr entries, device) and a GraphDef (nodes, a library
// holding a tensor-like field, versions).
std::string tensor(const std::string& content) {
    return field(1, 0, varint(1)) + field(2, 2, field(2, 2, field(1, 0, varint(777)))) +
           field(4, 2, content) + field(5, 5, "\x00\x00\x80\x3f");
}
std::string attr_entry(const std::string& key, const std::string& value) {
    return field(5, 2, field(1, 2, key) + field(2, 2, value));
}
std::string node(const std::string& name, const std::string& attrs) {
    return field(1, 2, field(1, 2, name) + field(2, 2, "Const") + field(3, 2, "x") + attrs + field(4, 2, "/cpu:0"));
}

// A graph of three nodes whose contents are given: w (a "value" tensor and a "dtype"),
// b (a tensor under another key), s (a small tensor); then a library whose bytes follow
// the same field numbers, and versions.
std::string graph(const std::string& w, const std::string& b, const std::string& s) {
    return node("w", attr_entry("dtype", field(6, 0, varint(1))) + attr_entry("value", field(8, 2, tensor(w)))) +
           node("b", attr_entry("other", field(8, 2, tensor(b)))) +
           node("s", attr_entry("value", field(8, 2, tensor(s)))) +
           field(2, 2, field(1, 2, field(5, 2, field(2, 2, field(8, 2, tensor(bytes(2000, 'L'))))))) +
           field(4, 2, field(1, 0, varint(1087)));
}

// Puts each content a handle names back where the handle stands: the inverse of the cut,
// on the same path, for checking it.
bool put_back(const unsigned char* data, std::size_t size, std::size_t depth, const ContentStore& store,
              std::string& out) {
    using namespace npu::contents;
    bool changed = false;
    std::size_t pos = 0;
    while (pos < size) {
        const npu::wire::FieldHeader h = npu::wire::field_header(data + pos, size - pos);
        if (!h.whole || h.body > size - pos - h.size) break;
        uint64_t tag = 0;
        const std::size_t tag_end = npu::wire::skip_varint(data, pos, size, &tag);
        const std::size_t at = pos + h.size, body = static_cast<std::size_t>(h.body);
        std::string inner;
        bool replaced = false;
        if ((tag & 7) == 2 && (tag >> 3) == detail::CONTENT_PATH[depth]) {
            if (depth + 1 == detail::CONTENT_DEPTH) {
                if (const Content* c = store.find(reinterpret_cast<const char*>(data + at), body)) {
                    inner.assign(c->data, c->size);
                    replaced = true;
                }
            } else {
                replaced = put_back(data + at, body, depth + 1, store, inner);
            }
        }
        if (replaced) {
            out.append(reinterpret_cast<const char*>(data + pos), tag_end - pos);
            out += varint(inner.size()) + inner;
            changed = true;
        } else {
            out.append(reinterpret_cast<const char*>(data + pos), h.size + body);
        }
        pos = at + body;
    }
    out.append(reinterpret_cast<const char*>(data + pos), size - pos);
    return changed;
}

std::string restored(const std::string& cut, const ContentStore& store) {
    std::string out;
    return put_back(reinterpret_cast<const unsigned char*>(cut.data()), cut.size(), 0, store, out) ? out : cut;
}

struct CutResult {
    bool changed;
    std::string out;
    std::vector<std::string> handles;
};

CutResult cut(const std::string& input, ContentStore& store) {
    CutResult r;
    auto run = std::make_shared<std::string>(input);
    r.changed = npu::contents::cut_contents(run, store, r.out, r.handles);
    return r;
}

}  // namespace

TEST_CASE("the contents larger than the threshold become handles, the lengths around them fitted") {
    ContentStore store;
    const std::string w = bytes(4096, 'w'), b = bytes(1025, 'b'), s = bytes(1024, 's');
    const CutResult r = cut(graph(w, b, s), store);
    REQUIRE(r.changed);
    REQUIRE(r.handles.size() == 2);
    // the bytes the parser gets are the graph built with the handles as contents
    CHECK(r.out == graph(r.handles[0], r.handles[1], s));
    const Content* held_w = store.find(r.handles[0].data(), r.handles[0].size());
    const Content* held_b = store.find(r.handles[1].data(), r.handles[1].size());
    REQUIRE(held_w);
    REQUIRE(held_b);
    CHECK(std::string(held_w->data, held_w->size) == w);
    CHECK(std::string(held_b->data, held_b->size) == b);
    CHECK(store.count() == 2);
    CHECK(store.bytes() == w.size() + b.size());
    CHECK(store.content_size(r.handles[0].data(), r.handles[0].size()) == w.size());
    CHECK(store.content_size(s.data(), s.size()) == s.size());
    CHECK(restored(r.out, store) == graph(w, b, s));
    // nothing to cut: nothing changed
    ContentStore other;
    CHECK_FALSE(cut(graph(s, s, s), other).changed);
    CHECK(other.count() == 0);
}

TEST_CASE("bytes ending anywhere, or claiming more than they hold, are left for the parser as they stand") {
    const std::string whole = graph(bytes(3000, 'w'), bytes(1500, 'b'), bytes(8, 's'));
    for (std::size_t end = 0; end <= whole.size(); ++end) {
        CAPTURE(end);
        ContentStore store;
        const std::string input = whole.substr(0, end);
        const CutResult r = cut(input, store);
        CHECK(restored(r.changed ? r.out : input, store) == input);
        CHECK(store.count() == r.handles.size());
    }
    // a node, an attr entry and a tensor each claiming 4 GiB
    const std::string claims[] = {
        std::string("\x0a\xff\xff\xff\xff\x0f") + bytes(64, 'x'),
        field(1, 2, "\x2a\xff\xff\xff\xff\x0f" + bytes(2000, 'y')),
        field(1, 2, field(5, 2, field(2, 2, "\x42\xff\xff\xff\xff\x0f" + bytes(2000, 'z')))),
    };
    for (const std::string& input : claims) {
        ContentStore store;
        CHECK_FALSE(cut(input, store).changed);
        CHECK(store.count() == 0);
    }
}

TEST_CASE("a content that is most of its run keeps the run, aligned; a reader's view outlives the store's entry") {
    for (std::size_t pad = 0; pad < 4; ++pad) {
        CAPTURE(pad);
        ContentStore store;
        // a first node whose name is `pad` bytes longer moves the content's start
        const std::string input = node(std::string(1 + pad, 'p'), "") +
                                  graph(bytes(8000, 'w'), bytes(8, 'b'), bytes(8, 's'));
        auto run = std::make_shared<std::string>(input);
        std::string out;
        std::vector<std::string> handles;
        REQUIRE(npu::contents::cut_contents(run, store, out, handles));
        CHECK(out == node(std::string(1 + pad, 'p'), "") + graph(handles[0], bytes(8, 'b'), bytes(8, 's')));
        const Content* held = store.find(handles[0].data(), handles[0].size());
        REQUIRE(held);
        CHECK(held->data >= run->data());
        CHECK(held->data + held->size <= run->data() + run->size());
        CHECK(reinterpret_cast<uintptr_t>(held->data) % alignof(float) == 0);
        Content view = *held;
        run.reset();
        CHECK(store.drop(handles[0].data(), handles[0].size()));
        CHECK_FALSE(store.drop(handles[0].data(), handles[0].size()));
        CHECK(store.count() == 0);
        CHECK(store.bytes() == 0);
        CHECK(std::string(view.data, view.size) == bytes(8000, 'w'));
        CHECK(view.keeper.use_count() == 1);  // the view is the last holder
    }
}

TEST_CASE("only handles of this store's key name entries") {
    ContentStore a, b;
    const std::string handle = a.hold(npu::contents::copied_content("abc", 3));
    CHECK(handle.size() == npu::contents::HANDLE_BYTES);
    CHECK(a.find(handle.data(), handle.size()) != nullptr);
    CHECK(b.find(handle.data(), handle.size()) == nullptr);  // another key
    std::string forged = handle;
    forged[0] = static_cast<char>(forged[0] ^ 1);
    CHECK(a.find(forged.data(), forged.size()) == nullptr);
    CHECK(a.find(handle.data(), handle.size() - 1) == nullptr);
    CHECK(a.content_size(forged.data(), forged.size()) == forged.size());
}
