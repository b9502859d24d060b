/*
 * Checks the structure of a zip archive holding a torch model, reading it through a ByteReader and
 * refusing it through fail at the first disagreement. archive_members locates the central
 * directory, walks its entries, holds each against its local header and makes sure that no two
 * members overlap. check_archive builds on that list: it indexes the members by folded name, then
 * passes code to check_code and pickles to check_pickle, and compares the storages a pickle
 * declares with the members present. The order matters, since later steps use offsets, sizes and
 * names without testing them again. The code also relies on fail not returning.
 */
#include "archive_check.hpp"

#include <algorithm>
#include <cstring>
#include <map>

#include "common/errors.hpp"
#include "common/quoted_text.hpp"

namespace npu::torch_driver {
namespace {

constexpr uint32_t END_OF_DIRECTORY = 0x06054b50, ZIP64_END = 0x06064b50, ZIP64_LOCATOR = 0x07064b50;
constexpr uint32_t DIRECTORY_ENTRY = 0x02014b50, LOCAL_HEADER = 0x04034b50;
// These are the fixed parts of the records; names, extra fields and comments follow them and are
// added from the lengths each record gives.
constexpr size_t END_RECORD = 22, ZIP64_END_RECORD = 56, LOCATOR_RECORD = 20, ENTRY_RECORD = 46, LOCAL_RECORD = 30;
// A 32-bit size or offset with this value says that the real one is held in a zip64 structure.
constexpr uint32_t UNSET32 = 0xffffffff;

// Reads an unsigned little-endian number of up to 8 bytes, highest byte first: the bytes 50 4b
// give 0x4b50. The bounds are the caller's to check. The cast to unsigned char keeps a byte of
// 0x80 or more from being sign-extended over the higher bits.
uint64_t little(const std::string& b, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}


// Exactly `count` bytes from `offset`, or a refusal saying what they were to hold.
std::string read_exact(const ByteReader& read, uint64_t file_size, uint64_t offset, uint64_t count, const char* what) {
    // Written as a subtraction because offset + count could wrap around with 64-bit values taken
    // from the file. In a file of 100 bytes, 20 bytes at offset 90 are refused, as only 10 remain.
    if (offset > file_size || count > file_size - offset)
        fail(std::string("its ") + what + " at byte " + std::to_string(offset) + " lies beyond the file's end");
    std::string b = read(offset, static_cast<size_t>(count));
    // A reader may return fewer bytes than asked for; callers index into the result by fixed
    // positions, so a short read must stop here.
    if (b.size() != count) fail(std::string("its ") + what + " at byte " + std::to_string(offset) + " cannot be read");
    return b;
}

struct Directory {
    uint64_t entries = 0, size = 0, offset = 0;
    uint64_t end = 0;  // where the directory's records end: nothing stored lies at or past it
};

// Finds the end record, takes the directory's place and size from it or from its zip64
// counterpart, and returns them only once the directory is known to lie before that record.
Directory find_directory(uint64_t file_size, const ByteReader& read) {
    // The archive comment after the end record has a 16-bit length, so the record starts within
    // the last 22 + 65535 = 65557 bytes.
    const uint64_t tail_size = std::min<uint64_t>(file_size, END_RECORD + 0xffff);
    const std::string tail = read_exact(read, file_size, file_size - tail_size, tail_size, "end");
    size_t at = std::string::npos;
    // Searches backwards, so the signature nearest the file's end wins. With a tail of 100 bytes i
    // starts at 79 and the first position tested is 78, the last one that leaves room for a
    // 22-byte record. A tail shorter than that skips the loop and is refused below.
    for (size_t i = tail.size() >= END_RECORD ? tail.size() - END_RECORD + 1 : 0; i-- > 0;)
        if (little(tail, i, 4) == END_OF_DIRECTORY) {
            at = i;
            break;
        }
    if (at == std::string::npos) fail("not a zip archive (it has no end-of-directory record)");
    Directory d;
    const uint64_t end_at = file_size - tail_size + at;
    if (little(tail, at + 4, 2) != 0 || little(tail, at + 6, 2) != 0) fail("a zip archive split over several disks");
    d.entries = little(tail, at + 10, 2);
    d.size = little(tail, at + 12, 4);
    d.offset = little(tail, at + 16, 4);
    d.end = end_at;
    // One field at its marker value is enough to take all three from the zip64 record.
    if (d.entries == 0xffff || d.size == UNSET32 || d.offset == UNSET32) {
        // Keeps the subtraction on the next line from wrapping below zero; the locator stands
        // directly before the end record.
        if (end_at < LOCATOR_RECORD) fail("its zip64 directory locator is missing");
        const std::string loc = read_exact(read, file_size, end_at - LOCATOR_RECORD, LOCATOR_RECORD, "zip64 locator");
        if (little(loc, 0, 4) != ZIP64_LOCATOR) fail("its zip64 directory locator is missing");
        const uint64_t z_at = little(loc, 8, 8);
        const std::string z = read_exact(read, file_size, z_at, ZIP64_END_RECORD, "zip64 end record");
        if (little(z, 0, 4) != ZIP64_END) fail("its zip64 end record is missing");
        d.entries = little(z, 32, 8);
        d.size = little(z, 40, 8);
        d.offset = little(z, 48, 8);
        // The zip64 record stands between the directory and the ordinary end record, so it becomes
        // the new upper limit for the directory.
        d.end = z_at;
    }
    if (d.offset > d.end || d.size > d.end - d.offset)
        fail("its central directory (" + std::to_string(d.size) + " bytes at byte " + std::to_string(d.offset) +
             ") does not lie before its end record");
    // archive_members reads the whole directory into one string, so its size is limited before
    // that happens.
    if (d.size > MAX_RECORD_BYTES)
        fail("its central directory of " + std::to_string(d.size) + " bytes is larger than any record of a model this "
             "compiler can place needs");
    // An entry takes at least 46 bytes, so a directory of 100 bytes can hold no more than 2. This
    // also bounds the loop over d.entries.
    if (d.entries > d.size / ENTRY_RECORD)
        fail("its directory counts " + std::to_string(d.entries) + " members, more than its " +
             std::to_string(d.size) + " bytes hold");
    return d;
}

// Sizes and offset that a zip64 extra field carries for the fields set to 0xffffffff.
void read_zip64_extra(const std::string& extra, uint64_t* size, uint64_t* stored, uint64_t* offset,
                      const std::string& name) {
    // Each block is a 2-byte id, a 2-byte length and then the body. A block whose body would pass
    // the end stops the walk, which leads to the check after the loop.
    for (size_t at = 0; at + 4 <= extra.size();) {
        const uint64_t id = little(extra, at, 2), len = little(extra, at + 2, 2);
        if (at + 4 + len > extra.size()) break;
        if (id == 1) {
            size_t p = at + 4;
            // The block holds values only for the fields marked in the entry, in this fixed order.
            // If just the offset is marked, its 8 bytes come first in the body; if size and offset
            // are, the offset starts at byte 8.
            for (uint64_t* field : {size, stored, offset}) {
                if (*field != UNSET32) continue;
                if (p + 8 > at + 4 + len) fail("member " + quoted(name) + " lacks the zip64 sizes its entry calls for");
                *field = little(extra, p, 8);
                p += 8;
            }
            return;
        }
        at += 4 + len;
    }
    if (*size == UNSET32 || *stored == UNSET32 || *offset == UNSET32)
        fail("member " + quoted(name) + " lacks the zip64 sizes its entry calls for");
}

// The name's folders: one root, then a path inside it without empty, "." or ".." parts.
std::string root_of(const std::string& name) {
    // The cast lets bytes of 0x80 and above through, as in UTF-8 names; as a signed char they
    // would be negative and count as control characters.
    const bool bad_char = std::any_of(name.begin(), name.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == '\\' || c == 0x7f;
    });
    const size_t slash = name.find('/');
    bool bad_part = name.empty() || name.front() == '/' || slash == std::string::npos || slash + 1 == name.size();
    // The bound is <= so that a trailing slash is seen as an empty last part: for "m/code/" start
    // reaches 7, the name's size, and the name is refused. After a last part that isn't empty,
    // start is size + 1 and the loop ends.
    for (size_t start = 0; !bad_part && start <= name.size();) {
        const size_t end = std::min(name.find('/', start), name.size());
        const std::string part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") bad_part = true;
        start = end + 1;
    }
    if (bad_char || bad_part) fail("member " + quoted(name) + " lies outside the archive's one root folder");
    return name.substr(0, slash);
}

// Expects a name that root_of has accepted. The match is on the folder below the root in any
// letter case: "m/data/0" is a tensor member, "m/data.pkl" is not.
bool is_tensor_member(const std::string& name) {
    const size_t slash = name.find('/');
    const std::string inner = folded_name(name.substr(slash + 1));
    return inner.rfind("data/", 0) == 0 || inner.rfind("constants/", 0) == 0;
}


}  // namespace

// Works in two passes: the first settles names, sizes and limits from the directory alone, the
// second reads the local headers. The result keeps the directory's order.
std::vector<ArchiveMember> archive_members(uint64_t file_size, const ByteReader& read) {
    const Directory d = find_directory(file_size, read);
    const std::string dir = read_exact(read, file_size, d.offset, d.size, "central directory");
    struct Entry {
        std::string name;
        uint64_t version, flags, method, stored, size, offset;
    };
    std::vector<Entry> entries;
    std::map<std::string, std::string> names;  // by the name torch's reader finds, the name given
    std::string root;
    uint64_t total = 0;
    size_t at = 0;
    for (uint64_t i = 0; i < d.entries; ++i) {
        if (at + ENTRY_RECORD > dir.size() || little(dir, at, 4) != DIRECTORY_ENTRY)
            fail("its central directory ends before its " + std::to_string(d.entries) + " members");
        // Only the low byte of the version field is read; it holds the version times ten, so 63
        // stands for 6.3.
        const uint64_t version = little(dir, at + 6, 1), flags = little(dir, at + 8, 2), method = little(dir, at + 10, 2);
        uint64_t stored = little(dir, at + 20, 4), size = little(dir, at + 24, 4);
        const uint64_t name_len = little(dir, at + 28, 2), extra_len = little(dir, at + 30, 2),
                       comment_len = little(dir, at + 32, 2);
        uint64_t offset = little(dir, at + 42, 4);
        // Makes sure the name, extra field and comment lie inside dir before any of them is cut
        // out, and that at stays within dir for the next entry.
        if (at + ENTRY_RECORD + name_len + extra_len + comment_len > dir.size())
            fail("its central directory ends inside the entry of member " + std::to_string(i));
        const std::string name = dir.substr(at + ENTRY_RECORD, name_len);
        // Has to come before the size limits below, which would otherwise be applied to the marker
        // value.
        if (stored == UNSET32 || size == UNSET32 || offset == UNSET32)
            read_zip64_extra(dir.substr(at + ENTRY_RECORD + name_len, extra_len), &size, &stored, &offset, name);
        at += ENTRY_RECORD + name_len + extra_len + comment_len;

        const std::string member_root = root_of(name);
        // The first member sets the root for the whole archive; root_of never returns an empty
        // name, so this happens once.
        if (root.empty()) root = member_root;
        if (member_root != root) fail("member " + quoted(name) + " lies outside the archive's one root folder " + quoted(root));
        // emplace leaves an existing entry alone, so same->second is then the earlier member's
        // name as written, which tells an exact repeat from a difference in case.
        const auto [same, fresh] = names.emplace(folded_name(name), name);
        if (!fresh && same->second == name) fail("member " + quoted(name) + " appears twice");
        if (!fresh)
            fail("members " + quoted(same->second) + " and " + quoted(name) + " differ only in letter case: torch's "
                 "reader finds a member by its name in any case, and would read one of them for both");
        // A stored tensor record may be larger than this limit and is held to the archive's total
        // instead; a compressed member is held to it wherever it lies.
        if ((method == 8 || !is_tensor_member(name)) && size > MAX_RECORD_BYTES)
            fail("member " + quoted(name) + " declares " + bytes_text(size) + ", more than the " +
                 bytes_text(MAX_RECORD_BYTES) + " any " + (method == 8 ? "compressed member" : "record") +
                 " of a model this compiler can place needs");
        total += size;
        if (total > MAX_ARCHIVE_BYTES)
            fail("its members declare more than the " + bytes_text(MAX_ARCHIVE_BYTES) +
                 " a model this compiler can place needs (member " + quoted(name) + " declares " + bytes_text(size) + ")");
        Entry e;
        e.name = name;
        e.version = version;
        e.flags = flags;
        e.method = method;
        e.stored = stored;
        e.size = size;
        e.offset = offset;
        entries.push_back(std::move(e));
    }
    std::vector<ArchiveMember> members;
    for (const Entry& e : entries) {
        const std::string& name = e.name;
        const uint64_t method = e.method, stored = e.stored, size = e.size, offset = e.offset;
        if (e.flags & 1) fail("member " + quoted(name) + " is encrypted");
        if (e.flags & 0x60)
            fail("member " + quoted(name) + " is marked as " + (e.flags & 0x20 ? "patched data" : "strongly encrypted") +
                 " (flag bits " + std::to_string(e.flags) + "), which torch does not write");
        // the zip reader of the host reads no member that needs a later version than 6.3
        if (e.version > 63)
            fail("member " + quoted(name) + " needs zip version " + std::to_string(e.version / 10) + "." +
                 std::to_string(e.version % 10) + " to be read, later than the 6.3 a zip reader reads");
        if (method != 0 && method != 8)
            fail("member " + quoted(name) + " is compressed with method " + std::to_string(method) +
                 ", which torch does not read");
        if (method == 0 && stored != size)
            fail("member " + quoted(name) + " declares " + bytes_text(size) + " but stores " + bytes_text(stored) +
                 " uncompressed: the sizes disagree");
        const std::string local = read_exact(read, file_size, offset, LOCAL_RECORD, "local header");
        if (little(local, 0, 4) != LOCAL_HEADER) fail("member " + quoted(name) + " has no local header at byte " + std::to_string(offset));
        const uint64_t local_name_len = little(local, 26, 2), local_extra_len = little(local, 28, 2);
        // The read of the local header has shown that offset + 30 lies within the file, so this
        // sum cannot wrap.
        const std::string local_name =
            read_exact(read, file_size, offset + LOCAL_RECORD, local_name_len, "local header");
        if (local_name != name || little(local, 8, 2) != method)
            fail("member " + quoted(name) + ": its local header disagrees with the central directory");
        // Flag bit 3 says that the sizes follow the data in a separate descriptor, so the local
        // header's own size fields are compared only when it is clear.
        if (!(little(local, 6, 2) & 8)) {
            const uint64_t local_stored = little(local, 18, 4), local_size = little(local, 22, 4);
            if ((local_stored != UNSET32 && local_stored != stored) || (local_size != UNSET32 && local_size != size))
                fail("member " + quoted(name) + " declares " + bytes_text(size) + " in the directory but " +
                     bytes_text(local_size) + " in its local header: the sizes disagree");
        }
        ArchiveMember m;
        m.name = name;
        m.header_offset = offset;
        // The data's place follows from the lengths in the local header, because its extra field
        // may differ in length from the one in the directory.
        m.data_offset = offset + LOCAL_RECORD + local_name_len + local_extra_len;
        m.stored_size = stored;
        m.size = size;
        m.deflated = method == 8;
        // Member data must end at or before the directory's start. The first test keeps the
        // subtraction in the second from wrapping.
        if (m.data_offset > d.offset || stored > d.offset - m.data_offset)
            fail("the stored data of member " + quoted(name) + " (" + bytes_text(stored) + " at byte " +
                 std::to_string(m.data_offset) + ") runs past the archive's members into its directory");
        members.push_back(std::move(m));
    }
    std::vector<const ArchiveMember*> by_offset;
    for (const ArchiveMember& m : members) by_offset.push_back(&m);
    std::sort(by_offset.begin(), by_offset.end(),
              [](const ArchiveMember* a, const ArchiveMember* b) { return a->data_offset < b->data_offset; });
    // Comparing neighbours is enough: a header lies before its own data, so once each member ends
    // at or before the next header, the ends rise along the list. Data at 64 with 36 bytes ends at
    // 100, so the next header may start at 100 but not at 99. Two entries sharing one local header
    // are caught even when they store nothing.
    for (size_t i = 1; i < by_offset.size(); ++i)
        if (by_offset[i - 1]->data_offset + by_offset[i - 1]->stored_size > by_offset[i]->header_offset)
            fail("members " + quoted(by_offset[i - 1]->name) + " and " + quoted(by_offset[i]->name) +
                 " overlap in the file");
    return members;
}

// "m/code/a.py" is code, while "m/code/a.py.debug_pkl" is not and falls to is_pickle_member.
bool is_code_member(const std::string& name) {
    const size_t slash = name.find('/');
    if (slash == std::string::npos) return false;
    const std::string inner = folded_name(name.substr(slash + 1));
    return inner.rfind("code/", 0) == 0 && inner.size() > 3 && inner.compare(inner.size() - 3, 3, ".py") == 0;
}

// Goes by the ending alone, in any letter case and in any folder.
bool is_pickle_member(const std::string& given) {
    const std::string name = folded_name(given);
    auto ends = [&](const char* suffix) {
        const size_t n = std::strlen(suffix);
        return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
    };
    return ends(".pkl") || ends(".debug_pkl");
}

namespace {

// The folder of the records a pickle's persistent ids name: "m/data.pkl" keeps its
// tensors under "m/data/", as torch's reader looks for them.
std::string record_folder(const std::string& pickle) {
    // Cuts at the last dot, which is_pickle_member guarantees to exist: "m/code/a.py.debug_pkl"
    // gives "m/code/a.py/".
    const size_t dot = pickle.rfind('.');
    return pickle.substr(0, dot) + "/";
}

// Matches only directly under the root folder; a file of that name deeper down is treated as an
// ordinary pickle.
bool is_traced_inputs(const std::string& pickle) {
    const size_t slash = pickle.find('/');
    return folded_name(pickle.substr(slash + 1)) == "traced_inputs.pkl";
}

// The storage records that the pickle `pickle` declares, held against the members.
void check_records(const std::string& pickle, const std::vector<StorageUse>& uses,
                   const std::map<std::string, const ArchiveMember*>& by_name) {
    for (const StorageUse& use : uses) {
        const std::string name = record_folder(pickle) + use.key;
        const auto found = by_name.find(folded_name(name));
        if (found == by_name.end())
            fail("member " + quoted(name) + ", which " + quoted(pickle) + " names at byte " + std::to_string(use.at) +
                 " for a tensor's storage, is missing");
        const ArchiveMember& record = *found->second;
        // check_archive has already refused compressed members under data/ and constants/. This
        // covers the folders of other pickles, such as "m/extra/" for "m/extra.pkl".
        if (record.deflated)
            fail("member " + quoted(name) + " holds a tensor's storage compressed; torch writes and reads tensor "
                 "records stored");
        // For this pickle the records must still exist and be stored uncompressed; only the size
        // comparison is left out.
        if (is_traced_inputs(pickle)) continue;
        // A record larger than the declared use is accepted. UINT64_MAX stands for a byte count
        // that does not fit in 64 bits, so such a use is refused whatever the record holds.
        if (record.size < use.bytes)
            fail("member " + quoted(record.name) + " holds " + bytes_text(record.size) + ", fewer than the " +
                 (use.bytes == UINT64_MAX ? std::string("more than 2^64 bytes") : bytes_text(use.bytes)) + " that " +
                 quoted(pickle) + " declares on it at byte " + std::to_string(use.at));
    }
}

}  // namespace

// Runs the checks from the outside in: the archive's structure, then how tensor members are
// stored, then the content of code and pickles.
void check_archive(uint64_t file_size, const ByteReader& read, const Inflater& inflate, DebugRecords held) {
    const std::vector<ArchiveMember> members = archive_members(file_size, read);
    std::map<std::string, const ArchiveMember*> by_name;
    // The map points into members, which must not change while it is in use. archive_members has
    // refused names that fold to the same key, so no entry overwrites another.
    for (const ArchiveMember& m : members) by_name[folded_name(m.name)] = &m;
    for (const ArchiveMember& m : members)
        if (m.deflated && is_tensor_member(m.name))
            fail("member " + quoted(m.name) + " holds a tensor's storage compressed; torch writes and reads tensor "
                 "records stored");
    for (const ArchiveMember& m : members) {
        const bool code = is_code_member(m.name);
        if (!code && !is_pickle_member(m.name)) continue;
        // No range check is needed here: archive_members has shown that the stored bytes end
        // before the directory.
        std::string bytes = read(m.data_offset, static_cast<size_t>(m.stored_size));
        if (bytes.size() != m.stored_size) fail("member " + quoted(m.name) + " cannot be read whole");
        if (m.deflated) bytes = inflate(m, bytes);
        if (code) check_code(m.name, bytes);
        else check_records(m.name, check_pickle(m.name, bytes, held), by_name);
    }
}

// Returns the first line that isn't blank, trimmed, escaped and in double quotes: for "\n  a b
// \r\n" it is "a b" with its quotes. Text without such a line, the empty one included, gives a
// pair of quotes.
std::string first_line_quoted(const std::string& text) {
    size_t start = 0;
    for (;;) {
        const size_t end = std::min(text.find('\n', start), text.size());
        size_t a = start, b = end;
        auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r'; };
        while (a < b && blank(text[a])) ++a;
        while (b > a && blank(text[b - 1])) --b;
        if (a < b) return "\"" + escaped(text.substr(a, b - a), '"') + "\"";
        // end equals the text's size when no newline is left, which makes this the last line.
        if (end >= text.size()) return "\"\"";
        start = end + 1;
    }
}

}  // namespace npu::torch_driver
