// Large tensor contents cut out of a GraphDef's bytes into the content store: the bytes
// left are the message with a handle in each content's place and every enclosing length
// fitted; putting the contents back gives the bytes read, whatever point the bytes end at;
// only contents on the node -> attr -> value -> tensor -> content path and larger than
// the threshold are cut; entries are shared with their readers; contents cut from a file
// are left there and read again, checked, when wanted.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/content_store.hpp"
#include "common/message_fields.hpp"
#include "ir/bulk_values.hpp"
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
                    const Content bytes = npu::contents::in_memory(*c);
                    inner.assign(bytes.data, bytes.size);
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

TEST_CASE("a message may name entries only when the store holds some and its key stands in the message") {
    ContentStore a, b, empty;
    const std::string handle = a.hold(npu::contents::copied_content("abc", 3));
    b.hold(npu::contents::copied_content("xyz", 3));
    const std::string message = std::string("\x0a\x03", 2) + "abc" + std::string("\x22\x10", 2) + handle + "tail";
    const size_t key_at = 7;
    std::string forged = message;
    forged[key_at] = static_cast<char>(forged[key_at] ^ 1);  // the key's first byte
    const std::string cut_key = message.substr(0, key_at + npu::contents::KEY_BYTES - 1);
    struct Case {
        const ContentStore* store;
        std::string bytes;
        bool may;
    };
    for (const Case& c : {Case{&a, message, true}, Case{&a, handle, true}, Case{&a, forged, false},
                          Case{&a, cut_key, false}, Case{&a, "", false}, Case{&b, message, false},
                          Case{&empty, handle, false}}) {
        CAPTURE(c.bytes.size());
        CHECK(c.store->may_name_entries(c.bytes) == c.may);
        // whatever it answers, no handle it rules out is one the store finds
        if (!c.may && c.bytes.size() >= npu::contents::HANDLE_BYTES)
            for (size_t at = 0; at + npu::contents::HANDLE_BYTES <= c.bytes.size(); ++at)
                CHECK(c.store->find(c.bytes.data() + at, npu::contents::HANDLE_BYTES) == nullptr);
    }
}

// ---- contents left in the model file ----

namespace {

// A file of `bytes` under the test's temporary directory, open for reading; removed with it.
struct TempFile {
    std::string path;
    int fd = -1;
    explicit TempFile(const std::string& bytes) {
        char name[] = "/tmp/npu-contents-XXXXXX";
        fd = ::mkstemp(name);
        REQUIRE(fd >= 0);
        path = name;
        rewrite(bytes);
    }
    ~TempFile() {
        ::close(fd);
        ::unlink(path.c_str());
    }
    // The file's bytes made `bytes`, in place (the same file, not a new one under its name).
    void rewrite(const std::string& bytes) const {
        REQUIRE(::ftruncate(fd, 0) == 0);
        REQUIRE(::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
    }
};

// A source in memory that counts its readings; its bytes changed after it is made are not
// those its size and digest were taken of.
struct CountingSource : npu::contents::ContentSource {
    std::string bytes;
    std::size_t first_size;
    uint64_t first;
    mutable int readings = 0;
    explicit CountingSource(std::string b)
        : bytes(std::move(b)), first_size(bytes.size()), first(npu::contents::content_digest(bytes.data(), bytes.size())) {}
    std::size_t size() const override { return first_size; }
    uint64_t digest() const override { return first; }
    bool read_at(uint64_t offset, char* out, std::size_t n) const override {
        ++readings;
        if (offset + n > bytes.size()) return false;
        std::memcpy(out, bytes.data() + offset, n);
        return true;
    }
    [[noreturn]] void changed() const override { npu::fail_value("changed"); }
};

}  // namespace

TEST_CASE("contents cut from a run of a file are left there and read from it when wanted") {
    // the graph stands after `lead` bytes of the file: the run's offset in it
    const std::string lead = bytes(37, 'l');
    const std::string w = bytes(4096, 'w'), b = bytes(1500, 'b');
    const std::string input = graph(w, b, bytes(8, 's'));
    TempFile file(lead + input);
    ContentStore store;
    npu::contents::RunInFile in_file{std::make_shared<npu::contents::OpenFile>(file.fd, file.path), lead.size()};
    auto run = std::make_shared<std::string>(input);
    std::string out;
    std::vector<std::string> handles;
    REQUIRE(npu::contents::cut_contents(run, store, out, handles, npu::contents::CUT_CONTENT_BYTES, &in_file));
    CHECK(*run == input);  // nothing moved in the run: it is let go whole
    CHECK(out == graph(handles[0], handles[1], bytes(8, 's')));
    CHECK(store.bytes() == w.size() + b.size());
    const Content* held = store.find(handles[0].data(), handles[0].size());
    REQUIRE(held);
    CHECK(held->deferred());
    CHECK(held->data == nullptr);
    CHECK(held->size == w.size());
    run.reset();
    in_file.file.reset();  // the store's entries keep the file open
    const Content read = npu::contents::in_memory(*held);
    CHECK(std::string(read.data, read.size) == w);
    CHECK(reinterpret_cast<uintptr_t>(read.data) % alignof(double) == 0);
    CHECK(restored(out, store) == input);

    SUBCASE("a file changed in place is an error naming it, never other bytes") {
        std::string changed = lead + input;
        changed[lead.size() + input.find(w) + 100] ^= 1;
        file.rewrite(changed);
        try {
            (void)npu::contents::in_memory(*held);
            FAIL("a changed file was read");
        } catch (const npu::Error& e) {
            CHECK(e.kind() == npu::ErrorKind::Value);
            CHECK(std::string(e.what()).find(file.path + " changed while it was compiled") != std::string::npos);
        }
        file.rewrite(lead);  // cut short before the content
        CHECK_FAILS_WITH(npu::contents::in_memory(*held), npu::ErrorKind::Value, "changed while it was compiled");
    }
    SUBCASE("a file replaced under its name is still the one read") {
        REQUIRE(::unlink(file.path.c_str()) == 0);
        std::FILE* other = std::fopen(file.path.c_str(), "wb");
        REQUIRE(other);
        const std::string others(lead.size() + input.size(), 'x');
        REQUIRE(std::fwrite(others.data(), 1, others.size(), other) == others.size());
        std::fclose(other);
        const Content again = npu::contents::in_memory(*store.find(handles[1].data(), handles[1].size()));
        CHECK(std::string(again.data, again.size) == b);
    }
}

// Reads `bytes` in order, as a model file's reader does: fewer bytes than asked at its end.
struct ReadFrom {
    const std::string& bytes;
    std::size_t at = 0;
    std::size_t operator()(char* out, std::size_t n) {
        n = std::min(n, bytes.size() - at);
        std::memcpy(out, bytes.data() + at, n);
        at += n;
        return n;
    }
};

// The message `input` (standing after `lead` in `file`) read as read_field_runs hands it
// over, every whole field cut as it streams by (runs of one byte: each field too large for
// a run) and what forms no whole field cut as a run: the bytes the parser gets, and every
// byte the reading took, in order.
struct StreamedCut {
    std::string out, seen;
    std::vector<std::string> handles;
    int streamed = 0;
};
StreamedCut cut_as_streamed(const std::string& input, const std::string& lead, const TempFile& file,
                            ContentStore& store) {
    StreamedCut r;
    npu::contents::RunInFile in_file{std::make_shared<npu::contents::OpenFile>(file.fd, file.path), lead.size()};
    ReadFrom read{input};
    auto run = std::make_shared<std::string>();
    auto open = [&](std::size_t n) {
        run->assign(n, '\0');
        return &(*run)[0];
    };
    auto close = [&](std::size_t filled) {
        run->resize(filled);
        r.seen += *run;
        std::string rest;
        r.out += npu::contents::cut_contents(run, store, rest, r.handles, npu::contents::CUT_CONTENT_BYTES, &in_file)
                     ? rest : *run;
        in_file.offset += filled;
    };
    auto stream = [&](auto& in, uint64_t field) {
        std::string rest;
        npu::contents::cut_streamed_field(in, field, in_file, store, rest, r.handles,
                                          [&](const char* p, std::size_t n) { r.seen.append(p, n); });
        r.out += rest;
        in_file.offset += field;
        ++r.streamed;
        return true;
    };
    npu::wire::read_field_runs(input.size(), 1, read, open, close, stream);
    return r;
}

TEST_CASE("a field cut as it streams by gives the bytes and the contents of its cut when read whole") {
    const std::string lead = bytes(11, 'l');
    const std::string w = bytes(70000, 'w'), b = bytes(1500, 'b');  // w: several pieces of the streamed cut
    const std::string whole = graph(w, b, bytes(8, 's'));
    // padded varints: a length of more bytes than it needs, kept as it stands where nothing is cut
    const std::string padded = node("p", attr_entry("value", std::string("\x42\x85\x80\x00", 4) + std::string(5, 'q')));
    // whole fields, then bytes that form none (read as a run); fields whose insides end early
    // or claim more than they hold
    const std::string inputs[] = {whole,
                                  padded + whole,
                                  padded + whole.substr(0, whole.size() / 2),
                                  padded + whole.substr(0, whole.find(w) + 9),
                                  padded + whole.substr(0, 3),
                                  field(1, 2, "\x2a\xff\xff\xff\xff\x0f" + bytes(2000, 'y')) + whole,
                                  field(1, 2, field(5, 2, field(2, 2, "\x42\xff\xff\xff\xff\x0f" + w)))};
    for (const std::string& input : inputs) {
        CAPTURE(input.size());
        TempFile file(lead + input);
        ContentStore store, whole_store;
        const StreamedCut r = cut_as_streamed(input, lead, file, store);
        CHECK(r.seen == input);
        CHECK(r.streamed > 0);
        // as cut_contents gives the message read whole, the handles aside
        npu::contents::RunInFile in_file{std::make_shared<npu::contents::OpenFile>(file.fd, file.path), lead.size()};
        std::string expected;
        std::vector<std::string> handles;
        if (!npu::contents::cut_contents(std::make_shared<std::string>(input), whole_store, expected, handles,
                                         npu::contents::CUT_CONTENT_BYTES, &in_file))
            expected = input;
        REQUIRE(r.handles.size() == handles.size());
        for (std::size_t k = 0; k < handles.size(); ++k) {
            REQUIRE(r.handles[k].size() == handles[k].size());
            expected.replace(expected.find(handles[k]), handles[k].size(), r.handles[k]);
            const Content* held = store.find(r.handles[k].data(), r.handles[k].size());
            REQUIRE(held);
            CHECK(held->deferred());
            const Content read = npu::contents::in_memory(*held), first = npu::contents::in_memory(
                                                                     *whole_store.find(handles[k].data(), handles[k].size()));
            CHECK(std::string(read.data, read.size) == std::string(first.data, first.size));
        }
        CHECK(r.out == expected);
        CHECK(restored(r.out, store) == input);
    }
}

TEST_CASE("a file that ends inside a field cut as it streams by is an error naming it") {
    const std::string input = graph(bytes(5000, 'w'), bytes(8, 'b'), bytes(8, 's'));
    TempFile file(input);
    ContentStore store;
    const std::string short_read = input.substr(0, input.size() / 3);  // what the reading gives
    npu::contents::RunInFile in_file{std::make_shared<npu::contents::OpenFile>(file.fd, file.path), 0};
    ReadFrom read{short_read};
    npu::wire::Lookahead<ReadFrom> in(read, input.size());
    std::string rest;
    std::vector<std::string> handles;
    std::size_t field = 0;
    const unsigned char* head = in.peek(&field);
    const npu::wire::FieldHeader h = npu::wire::field_header(head, field);
    CHECK_FAILS_WITH(npu::contents::cut_streamed_field(in, h.size + h.body, in_file, store, rest, handles,
                                                       [](const char*, std::size_t) {}),
                     npu::ErrorKind::Value, file.path + " changed while it was compiled: it ends before byte ");
}

TEST_CASE("a deferred value is read once, when first used, and its copies share the reading") {
    std::string four_floats(4 * sizeof(float), '\0');
    const float values[4] = {1.5f, -2.0f, 0.25f, 1e-30f};
    std::memcpy(&four_floats[0], values, sizeof values);
    auto source = std::make_shared<CountingSource>(four_floats);
    npu::ir::Values<float> v(source, 4);
    CHECK(source->readings == 0);
    CHECK(v.size() == 4);
    npu::ir::Values<float> copy = v;
    CHECK(source->readings == 0);
    CHECK(copy[1] == -2.0f);
    CHECK(v.data()[3] == 1e-30f);
    CHECK(std::vector<float>(v.begin(), v.end()) == std::vector<float>(values, values + 4));
    CHECK(source->readings == 1);
    npu::ir::Values<float> moved = std::move(copy);
    CHECK(moved == npu::ir::Values<float>(std::vector<float>(values, values + 4)));
    CHECK(source->readings == 1);
    // a value of its own elements is unchanged by the deferred form
    npu::ir::Values<float> own(std::vector<float>{3.0f});
    npu::ir::Values<float> own_copy = own;
    CHECK(own_copy.data() != own.data());
    CHECK(own_copy[0] == 3.0f);
}

TEST_CASE("the digest tells bytes apart by any one bit and by length, whatever pieces it is taken in") {
    const std::string base = bytes(1000, 'd');
    const uint64_t d = npu::contents::content_digest(base.data(), base.size());
    CHECK(npu::contents::content_digest(base.data(), base.size()) == d);
    for (std::size_t at : {std::size_t(0), std::size_t(7), std::size_t(15), std::size_t(16), std::size_t(500),
                           std::size_t(991), std::size_t(999)})
        for (int bit = 0; bit < 8; ++bit) {
            std::string flipped = base;
            flipped[at] = static_cast<char>(flipped[at] ^ (1 << bit));
            CHECK(npu::contents::content_digest(flipped.data(), flipped.size()) != d);
        }
    CHECK(npu::contents::content_digest(base.data(), base.size() - 1) != d);
    const std::string zeros(64, '\0');
    CHECK(npu::contents::content_digest(zeros.data(), 32) != npu::contents::content_digest(zeros.data(), 64));
    // taken in pieces of any sizes, the digest of the whole
    for (std::size_t step : {std::size_t(1), std::size_t(3), std::size_t(15), std::size_t(16), std::size_t(17),
                             std::size_t(400)}) {
        CAPTURE(step);
        npu::contents::Digest pieces(base.size());
        for (std::size_t at = 0; at < base.size(); at += step)
            pieces.update(base.data() + at, std::min(step, base.size() - at));
        CHECK(pieces.value() == d);
    }
}

TEST_CASE("a piece reader hands out the bytes in order, a piece in memory at a time, checked at the end") {
    const std::string content = bytes(10000, 'p');
    // requests of several sizes, some larger than a piece, then the rest
    for (std::size_t piece : {std::size_t(16), std::size_t(1000), std::size_t(4096), std::size_t(20000)}) {
        CAPTURE(piece);
        CountingSource source(content);
        npu::contents::PieceReader reader(source, piece);
        std::string seen;
        for (std::size_t n : {std::size_t(4), std::size_t(12), std::size_t(3000), std::size_t(1), std::size_t(999)})
            seen.append(reader.next(n), n);
        CHECK_FALSE(reader.done());
        const std::size_t rest = content.size() - seen.size();
        seen.append(reader.next(rest), rest);
        CHECK(reader.done());
        CHECK(seen == content);
        CHECK(source.readings <= static_cast<int>(content.size() / piece) + 3);
        CHECK_FAILS_WITH(reader.next(1), npu::ErrorKind::Index, "past the content's end");
    }
    SUBCASE("bytes other than those first read are refused when the last one is read") {
        CountingSource source(content);
        source.bytes[7000] ^= 1;
        npu::contents::PieceReader reader(source, 4096);
        CHECK(std::string(reader.next(4096), 4096) == content.substr(0, 4096));
        CHECK_FAILS_WITH(reader.next(content.size() - 4096), npu::ErrorKind::Value, "changed");
    }
    SUBCASE("a source cut short is refused") {
        CountingSource source(content);
        source.bytes.resize(5000);
        npu::contents::PieceReader reader(source, 4096);
        (void)reader.next(100);
        CHECK_FAILS_WITH(reader.next(8000), npu::ErrorKind::Value, "changed");
    }
}
