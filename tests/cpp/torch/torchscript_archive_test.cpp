// The checks a TorchScript file passes before torch opens it: the zip directory, the code
// scan and the pickle walk, on archives and texts built here.
#include <string>
#include <vector>

#include "test_support.hpp"
#include "torch/torch_driver/archive_check.hpp"

using namespace npu;
using namespace npu::torch_driver;

namespace {

// Appends the low bytes of v, least significant first, the order zip fields and binary pickle
// arguments use: put(b, 0x04034b50, 4) adds "PK\x03\x04". A count above 8 would shift a 64-bit
// value by its full width or more, which C++ leaves undefined.
void put(std::string& b, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
}

struct Entry {
    // The cases fill these by position, as in {"m/data/0", intact, UINT64_MAX, 0, true}, so their
    // order must hold and a new member belongs at the end.
    std::string name, data;
    uint64_t declared = UINT64_MAX;  // the size the directory declares; the data's own by default
    uint64_t offset_shift = 0;       // moves the directory's offset of the local header back
    bool deflated = false;           // marked deflated (method 8); the data stays as given
};

// A zip archive of stored members, as torch writes it, with the faults an entry asks for.
std::string zip(const std::vector<Entry>& entries) {
    std::string file, dir;
    for (const Entry& e : entries) {
        // Taken before the header is appended, since the directory must point at the local
        // header's first byte.
        const uint64_t offset = file.size();
        // A declared size reaches the directory's uncompressed size alone; the local header and
        // the directory's stored size keep the data's own length. A case can so declare a gigabyte
        // over a few bytes of text.
        const uint64_t size = e.declared == UINT64_MAX ? e.data.size() : e.declared;
        put(file, 0x04034b50, 4);
        // The fixed part of a local header is 30 bytes, followed by the name and the data; tests
        // below count on that to place a member's data. The checksum is written as zero whatever
        // the data holds.
        put(file, 20, 2), put(file, 0, 2), put(file, e.deflated ? 8 : 0, 2), put(file, 0, 4), put(file, 0, 4);
        put(file, e.data.size(), 4), put(file, e.data.size(), 4);
        put(file, e.name.size(), 2), put(file, 0, 2);
        file += e.name + e.data;
        put(dir, 0x02014b50, 4);
        // The fixed part of a directory entry is 46 bytes, and later tests patch it by position:
        // the version needed at 6, the flags at 8, the local header's offset at 42. Reordering
        // these calls would send the patches into other fields.
        put(dir, 20, 2), put(dir, 20, 2), put(dir, 0, 2), put(dir, e.deflated ? 8 : 0, 2), put(dir, 0, 4), put(dir, 0, 4);
        put(dir, e.data.size(), 4), put(dir, size, 4);
        put(dir, e.name.size(), 2), put(dir, 0, 2), put(dir, 0, 2), put(dir, 0, 2), put(dir, 0, 2), put(dir, 0, 4);
        put(dir, offset - e.offset_shift, 4);
        dir += e.name;
    }
    // Read before the directory is appended, so it is the length of the members together and with
    // that the directory's start.
    const uint64_t dir_offset = file.size();
    file += dir;
    put(file, 0x06054b50, 4);
    // The end record is 22 bytes, with its two member counts at 8 and 10. From the end of the file
    // that is 14 and 12 bytes back, where a test below overwrites them.
    put(file, 0, 2), put(file, 0, 2), put(file, entries.size(), 2), put(file, entries.size(), 2);
    put(file, dir.size(), 4), put(file, dir_offset, 4), put(file, 0, 2);
    return file;
}

// The lambda holds a reference, so the string must outlive the reader; the callers here use it
// within one call. A read running past the end comes back short, and one starting past it comes
// back empty: the guard is there because substr throws when its position is beyond the string's
// length.
ByteReader reader_of(const std::string& file) {
    return [&file](uint64_t offset, size_t count) {
        return offset >= file.size() ? std::string() : file.substr(offset, count);
    };
}

std::vector<ArchiveMember> members_of(const std::string& file) { return archive_members(file.size(), reader_of(file)); }

// The whole check; a deflated member's data stands for its inflated bytes.
void check_file(const std::string& file) {
    check_archive(file.size(), reader_of(file), [](const ArchiveMember&, const std::string& stored) { return stored; });
}

// X is the BINUNICODE opcode: a four-byte length, then the text with no terminator. It adds 5
// bytes to the text, which the byte offsets expected in the refusals depend on.
std::string unicode(const std::string& s) {
    std::string b = "X";
    put(b, s.size(), 4);
    return b + s;
}

std::string integer(int64_t v) {
    std::string b = "J";
    // J is BININT, a signed 32-bit number. The cast keeps the two's complement bits, so -1 becomes
    // ff ff ff ff. A value outside 32 bits would lose its upper half; the largest the tests pass
    // is 1 << 30.
    put(b, static_cast<uint64_t>(v), 4);
    return b;
}

std::string int_tuple(const std::vector<int64_t>& values) {
    // The ( sets a MARK and t gathers what lies above it into a tuple, so an empty list of values
    // gives "(t", the sizes of a scalar.
    std::string b = "(";
    for (int64_t v : values) b += integer(v);
    return b + "t";
}

// A tensor as torch's writer gives it: its storage's persistent id and the rebuild call.
struct Tensor {
    std::string key;
    // numel is what the storage declares for itself and may be less than a view reaches; offset,
    // sizes and strides count elements, not bytes.
    int64_t numel = 0, offset = 0;
    std::vector<int64_t> sizes, strides;
    // The type's name sets the bytes per element: 4 for FloatStorage and 8 for DoubleStorage in
    // the sizes expected below.
    std::string type = "FloatStorage";
};

std::string storage_id(const Tensor& t) {
    // Builds the tuple of "storage", the storage class, the key, "cpu" and numel, then Q takes
    // that tuple as a persistent id. The key is the record's name in the pickle's folder: "0" in
    // m/data.pkl means m/data/0.
    return "(" + unicode("storage") + "ctorch\n" + t.type + "\n" + unicode(t.key) + unicode("cpu") + integer(t.numel) + "tQ";
}

// A tuple of the tensors, as torch writes constants.pkl.
std::string tensor_pickle(const std::vector<Tensor>& tensors) {
    // The mark opened here is closed by the t at the end. In between, each tensor names the
    // rebuild function, builds its arguments (storage, offset, sizes, strides, False and an empty
    // OrderedDict) and calls it with R. The literal "\x89" stands apart from the next one because
    // a hexadecimal escape would also take in the c that follows.
    std::string b = "\x80\x02(";
    for (const Tensor& t : tensors)
        b += "ctorch._utils\n_rebuild_tensor_v2\n(" + storage_id(t) + integer(t.offset) + int_tuple(t.sizes) +
             int_tuple(t.strides) + "\x89" "ccollections\nOrderedDict\n)RtR";
    return b + "t.";
}

// {"a": 1} as protocol 2 writes it
const std::string PICKLE = std::string("\x80\x02}q\x00(X\x01\x00\x00\x00" "aq\x01K\x01u.", 18);

}  // namespace

TEST_CASE("a well-formed archive lists its members where their data lies") {
    const std::string file = zip({{"m/data.pkl", PICKLE}, {"m/code/__torch__.py", "x = 1\n"}, {"m/data/0", "abcd"}});
    const std::vector<ArchiveMember> members = members_of(file);
    REQUIRE(members.size() == 3);
    CHECK(members[1].name == "m/code/__torch__.py");
    // The first member takes 30 + 10 + 18 bytes, so this one's header starts at 58 and its data at
    // 58 + 30 + 19 = 107. An offset that left out the header and name would make the slice begin
    // with "PK".
    CHECK(file.substr(members[1].data_offset, members[1].stored_size) == "x = 1\n");
    CHECK(file.substr(members[2].data_offset, members[2].size) == "abcd");
    CHECK_FALSE(members[0].deflated);
    CHECK(is_code_member(members[1].name));
    // A debug record's name contains .py but ends otherwise, and the ending decides: it is walked
    // as a pickle, not scanned as code.
    CHECK_FALSE(is_code_member("m/code/__torch__.py.debug_pkl"));
    CHECK(is_pickle_member("m/code/__torch__.py.debug_pkl"));
    CHECK(is_pickle_member(members[0].name));
    CHECK_FALSE(is_pickle_member(members[2].name));
}

TEST_CASE("an archive whose directory lies or leaves its root is refused by member") {
    struct Case {
        std::string what;
        std::string file;
        // A piece of the expected message. Where it names the member, it also shows that the right
        // member was refused and not merely the archive.
        std::string fragment;
    };
    // 1073741824 bytes, above the 67108864 a record may declare, yet small enough for the
    // directory's four-byte size field.
    const uint64_t huge = uint64_t{1} << 30;
    // Names must share one root folder and stay inside it, a name may occur once, and the declared
    // size must fit the bound and agree with the stored bytes. The first text has a local header's
    // signature but no end record, so no directory is found. A control byte is shown escaped, as
    // \x0a, which keeps the message on one line.
    const std::vector<Case> cases = {
        {"no zip", "PK\x03\x04 not much", "not a zip archive"},
        {"outside the root", zip({{"m/data.pkl", PICKLE}, {"n/data.pkl", PICKLE}}),
         "member 'n/data.pkl' lies outside the archive's one root folder 'm'"},
        {"climbing out", zip({{"m/../etc/passwd", "x"}}), "member 'm/../etc/passwd' lies outside"},
        {"absolute", zip({{"/m/data.pkl", PICKLE}}), "member '/m/data.pkl' lies outside"},
        {"at the top", zip({{"data.pkl", PICKLE}}), "member 'data.pkl' lies outside"},
        {"a control byte", zip({{"m/a\nb", "x"}}), "member 'm/a\\x0ab' lies outside"},
        {"sizes disagree", zip({{"m/data/0", "abcd", 1000}}),
         "member 'm/data/0' declares 1000 bytes but stores 4 bytes uncompressed: the sizes disagree"},
        {"a record beyond the bound", zip({{"m/data.pkl", PICKLE, huge}}), "declares 1073741824 bytes, more than the 67108864 bytes"},
        {"twice", zip({{"m/data.pkl", PICKLE}, {"m/data.pkl", PICKLE}}), "member 'm/data.pkl' appears twice"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        CHECK_FAILS_WITH(members_of(c.file), ErrorKind::Assertion, c.fragment);
    }
    // two members whose stored data overlap: the first holds the second whole, local header and all
    std::string inner;
    // A complete local header by hand: the two runs of six zero bytes cover flags, method and
    // time, then date and checksum. With the name and 4 bytes of data after it, the redirected
    // entry meets a header of its own name and sizes, so what is left to refuse is the overlap.
    put(inner, 0x04034b50, 4), put(inner, 20, 2), put(inner, 0, 6), put(inner, 0, 6), put(inner, 4, 4), put(inner, 4, 4);
    put(inner, 8, 2), put(inner, 0, 2);
    inner += "m/data/1abcd";
    std::string overlapping = zip({{"m/data/0", inner}, {"m/data/1", "abcd"}});
    // The second search starts 4 bytes past the first signature, or it would find the same entry
    // again.
    const size_t second_entry = overlapping.find("PK\x01\x02", overlapping.find("PK\x01\x02") + 4);
    // The first member's data starts at 30 bytes of header + 8 of name = 38, where inner lies. The
    // offset field is four bytes, lowest first, so the three above this one are cleared next.
    overlapping[second_entry + 42] = 38;  // the second entry's local header: inside the first member's data
    for (int i = 43; i < 46; ++i) overlapping[second_entry + i] = 0;
    CHECK_FAILS_WITH(members_of(overlapping), ErrorKind::Assertion,
                     "members 'm/data/0' and 'm/data/1' overlap in the file");
    // the directory entry's "version needed to extract" and flags: a byte changed in each
    const std::string plain = zip({{"m/data.pkl", PICKLE}});
    // The positions in the list below count from this signature. A version is held in tenths, so
    // 168 reads as 16.8, and both flag bits tried lie in the low byte of the flags.
    const size_t entry = plain.find("PK\x01\x02");
    for (const auto& [at, value, fragment] : std::vector<std::tuple<size_t, char, std::string>>{
             {6, char(168), "member 'm/data.pkl' needs zip version 16.8 to be read, later than the 6.3"},
             {8, char(0x20), "member 'm/data.pkl' is marked as patched data (flag bits 32)"},
             {8, char(0x40), "member 'm/data.pkl' is marked as strongly encrypted (flag bits 64)"}}) {
        std::string changed = plain;
        changed[entry + at] = value;
        CAPTURE(fragment);
        CHECK_FAILS_WITH(members_of(changed), ErrorKind::Assertion, fragment);
    }
    std::string version_63 = plain;
    // 6.3 is the latest version accepted, so the bound itself passes.
    version_63[entry + 6] = 63;
    CHECK(members_of(version_63).size() == 1);
    // a directory that counts more members than it holds, and one cut short
    std::string counted = zip({{"m/data.pkl", PICKLE}});
    // Both counts in the end record change, this disk's and the total, so they still agree with
    // each other and it is the directory that contradicts them.
    counted[counted.size() - 12] = 9, counted[counted.size() - 14] = 9;
    CHECK_FAILS_WITH(members_of(counted), ErrorKind::Assertion, "counts 9 members, more than its");
    const std::string whole = zip({{"m/data.pkl", PICKLE}});
    // Cutting 30 bytes takes the whole 22-byte end record and the last 8 bytes of the directory,
    // so nothing is left to find the directory by.
    CHECK_FAILS_WITH(members_of(whole.substr(0, whole.size() - 30)), ErrorKind::Assertion, "not a zip archive");
}

TEST_CASE("tensor storage may reach the archive bound, which counts every member") {
    // declared sizes alone: the stored data is not there, so the checks refuse it later
    const uint64_t quarter = uint64_t(ir::tensor::MAX_TENSOR_BYTES);
    // The second member goes one byte beyond the record's share, so the sum is 1140850689. Neither
    // member is refused for its own size, as the record bound does not apply under data/.
    CHECK_FAILS_WITH(members_of(zip({{"m/data/0", "x", 4 * quarter}, {"m/data/1", "x", MAX_RECORD_BYTES + 1}})),
                     ErrorKind::Assertion, "its members declare more than the 1140850688 bytes");
    // Alone, the same declaration stays within the total, and the refusal comes from the single
    // byte stored.
    CHECK_FAILS_WITH(members_of(zip({{"m/data/0", "x", 4 * quarter}})), ErrorKind::Assertion,
                     "declares 1073741824 bytes but stores 1 bytes uncompressed");
}

TEST_CASE("member names are read in any letter case, as torch's zip reader finds them") {
    // torch finds "m/code/x.py" as "m/CODE/x.PY" and a debug record as "....DEBUG_PKL"
    CHECK(is_code_member("m/CODE/__torch__/Linear.PY"));
    CHECK(is_code_member("m/Code/x.Py"));
    // The folder's whole name must be code; CODEX merely begins with it.
    CHECK_FALSE(is_code_member("m/CODEX/x.py"));
    CHECK(is_pickle_member("m/code/x.py.DEBUG_PKL"));
    CHECK(is_pickle_member("m/Data.PKL"));
    CHECK(record_kind("m/code/x.py.Debug_Pkl") == "a code member's debug record");
    CHECK(record_kind("m/TRACED_INPUTS.pkl") == "the record of the traced inputs");
    // c3 89 is a capital E with an acute accent; folding it too would give c3 a9.
    CHECK(folded_name("m/CoDe/\xc3\x89.PY") == "m/code/\xc3\x89.py");  // ASCII letters only
    // Both names fold to m/data.pkl, so a lookup that ignores letter case could return either of
    // them.
    CHECK_FAILS_WITH(members_of(zip({{"m/data.pkl", PICKLE}, {"m/DATA.pkl", PICKLE}})), ErrorKind::Assertion,
                     "members 'm/data.pkl' and 'm/DATA.pkl' differ only in letter case");
    // the code scan reads a member so named
    CHECK_FAILS_WITH(check_file(zip({{"m/data.pkl", PICKLE}, {"m/CODE/x.PY", "x = 1\n\\\nimport os"}})),
                     ErrorKind::Assertion, "member 'm/CODE/x.PY' line 3: an import statement");
    CHECK_NOTHROW(check_file(zip({{"m/data.pkl", PICKLE}, {"m/Code/x.Py", "x = 1\n"}})));
}

// check_code works on the text alone, with no archive around it. A refusal names the line where
// the limit is passed or the token stands, counted from 1, and a line continued by a backslash
// counts like the others.
TEST_CASE("code nested or chained beyond what torch's parser survives is refused by line") {
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    struct Case {
        // The fragments below open with the line number, so a miscounted line fails a case just as
        // a wrong reason does.
        std::string what, text, fragment;
    };
    const std::vector<Case> refused = {
        {"parentheses", "def f(x):\n  return " + repeat("(", 10000) + "x" + repeat(")", 10000) + "\n",
         "line 2: brackets nested more than 256 deep"},
        {"lists", "a = 1\n\nb = " + repeat("[", 300) + repeat("]", 300), "line 3: brackets nested more than 256"},
        {"unary minus", "y = " + repeat("-", 10000) + "x\n", "line 1: a statement of more than 1000 operators"},
        {"plus terms", "y = x" + repeat(" + x", 1001), "line 1: a statement of more than 1000 operators"},
        {"subscripts", "y = x" + repeat("[0]", 1001), "line 1: a statement of more than 1000 operators"},
        {"not chains", "y = " + repeat("not ", 1001) + "x", "line 1: a statement of more than 1000"},
        {"across a continuation", "y = x" + repeat(" + x", 600) + " \\\n" + repeat(" + x", 600),
         "line 2: a statement of more than 1000"},
        {"inside brackets over lines", "y = (x\n" + repeat(" + x\n", 1001) + ")", "line 1000: a statement of more than 1000"},
        {"indentation", "if x:\n" + std::string(600, ' ') + "y = 1\n", "line 2: indented 600 columns"},
        {"a byte that starts no character", "a = 1\nb = '\xff'\n", "line 2: bytes that are not UTF-8"},
        {"a truncated character", "s = '\xe2\x82'", "line 1: bytes that are not UTF-8"},
        {"an overlong slash", "s = '\xc0\xaf'", "line 1: bytes that are not UTF-8"},
        {"a surrogate", "\n\ns = '\xed\xa0\x80'", "line 3: bytes that are not UTF-8"},
        {"past U+10FFFF", "s = '\xf4\x90\x80\x80'", "line 1: bytes that are not UTF-8"},
        {"an import at the end, no newline", "class A(Module):\n  x : int\nimport os", "line 3: an import statement"},
        {"an import from", "from os import system\nx = 1\n", "line 1: an import statement"},
        {"an indented import", "def f(x):\n    import os\n", "line 2: an import statement"},
        // the keyword wherever the lexer reads it as a token, however its logical line is spelt
        {"after an empty line a backslash continues", "class A(Module):\n  x : int\n\\\nimport os", "line 4: an import"},
        {"after two continued empty lines", "x = 1\n\\\n\\\nimport os", "line 4: an import statement"},
        {"after an indented continued line", "x = 1\n  \\\n  import os", "line 3: an import statement"},
        {"a continued import", "x = 1\nimport \\\n  os", "line 2: an import statement"},
        {"after a semicolon", "x = 1; import os", "line 1: an import statement"},
        {"inside brackets", "y = (1,\nimport os)", "line 2: an import statement"},
        {"after a comment ending in a backslash", "x = 1 # a \\\nimport os", "line 2: an import statement"},
        {"after a form feed and carriage returns", "x = 1\r\n\f\\\n\r import os\r\n", "line 3: an import statement"},
        {"in a type comment, which the lexer reads as code", "x = 1\n# type: import os", "line 2: an import"},
        {"after a number", "x = 1\n1e5import os", "line 2: an import statement"},
        {"after a hexadecimal number", "x = 1\n0x1p3import os", "line 2: an import statement"},
        {"after an imaginary number", "x = 1\n2jimport os", "line 2: an import statement"},
        {"after \"is not\"", "x is notimport os", "line 1: an import statement"},
        {"after \"not in\"", "x not inimport os", "line 1: an import statement"},
        {"after a string", "s = 'a'\\\nimport os", "line 2: an import statement"},
        {"after a string continued inside", "s = 'a\\\nb'\nimport os", "line 3: an import statement"},
        {"after a one-quote string a line break leaves unclosed", "s = 'a\nimport os", "line 2: an import statement"},
        {"after a three-quote string", "s = '''a\n\n'''\nimport os", "line 4: an import statement"},
        // a letter past ASCII is no token of torch's lexer, whatever follows it
        {"next to a letter past ASCII", "s = 1\n\xc3\xa9import os",
         "line 2: the character \xc3\xa9 (U+00E9) outside a string or comment, which torch's parser does not read"},
        {"a full-width name", "def forward(self, x):\n  \xef\xbd\x98 = x\n",
         "line 2: the character \xef\xbd\x98 (U+FF58) outside a string or comment"},
        {"a letter past U+FFFF", "y = x\xf0\x9d\x91\xa5", "line 1: the character \xf0\x9d\x91\xa5 (U+1D465)"},
        {"indentation before a continued line", "if x:\n" + std::string(600, ' ') + "\\\ny = 1\n", "line 2: indented 600"},
    };
    for (const Case& c : refused) {
        CAPTURE(c.what);
        // The member's name stands before the line in the message, and the joined text holds both
        // to their places.
        CHECK_FAILS_WITH(check_code("m/code/__torch__.py", c.text), ErrorKind::Assertion,
                         "member 'm/code/__torch__.py' " + c.fragment);
    }
    // what generated code holds passes: many statements, long argument lists, brackets in
    // strings and comments, a long string
    const std::vector<std::string> passed = {
        repeat("_0 = torch.add(x, torch.mul(y, -1), alpha=1)\n", 5000),
        "return torch.cat([" + repeat("_0, ", 5000) + "_0], 1)\n",
        "s = \"" + repeat("(((", 2000) + "\"\n# " + repeat("[", 2000) + "\nt = '''\n" + repeat("{", 2000) + "\n'''\n",
        "y = " + repeat("-x + ", 400) + "x\n" + "z = " + repeat("-x + ", 400) + "x\n",
        repeat("(", 256) + repeat(")", 256),
        "s = '\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf'  # \xe2\x82\xac\n",
        "imported = 1\nfrom_x = importance(x)\ns = 'import os'\n# import os\n",  // words that begin so, strings, comments
        "x = _import + import_ + import2 + reimport\n",
        "s = 'a\\\nimport os'\nt = \"\"\"\nimport os\n\"\"\"\nu = '\\'import os'\n",  // inside strings
        "# a comment \\\nx = 1  # import os\n",
        "x = 0ximport\n",  // a number, then the word "ximport"
        "x = 1 + \\\n" + std::string(600, ' ') + "2\n",  // a continued line's blanks are no indentation
    };
    for (const std::string& text : passed) CHECK_NOTHROW(check_code("m/code/__torch__.py", text));
}

// The byte in a refusal is the offset, from 0, of the opcode being read; for a pickle without STOP
// it is the member's end. A protocol header takes bytes 0 and 1, so the opcode after it is at byte
// 2.
TEST_CASE("pickles are walked, never run: lengths beyond the member, odd opcodes and no STOP are refused") {
    CHECK_NOTHROW(check_pickle("m/data.pkl", PICKLE));
    struct Case {
        std::string what, bytes, fragment;
    };
    // Several strings are given an explicit length because a plain literal would end at its first
    // zero byte. The first case asks for 0xF0000000 = 4026531840 bytes from a member of 11 + 4 =
    // 15. Limits are refused at the first opcode past them: of 10001 marks the last is at byte
    // 10000, and after the two header bytes the 100001st list is at byte 100002.
    const std::vector<Case> refused = {
        {"a string of 0xF0000000 bytes", std::string("\x80\x04\x8d\x00\x00\x00\xf0\x00\x00\x00\x00", 11) + "abc.",
         "byte 2: a value of 4026531840 bytes, beyond the member's 15 bytes"},
        {"a frame beyond the end", std::string("\x80\x04\x95\xff\xff\x00\x00\x00\x00\x00\x00N.", 13),
         "byte 2: a frame of 65535 bytes"},
        {"a BINUNICODE beyond the end", std::string("X\xff\xff\xff\x7f", 5) + "ab.", "byte 0: a value of 2147483647"},
        {"a negative BINSTRING", std::string("T\xff\xff\xff\xff.", 6), "byte 0: a negative length"},
        {"protocol 11", std::string("\x80\x0bN.", 4), "byte 0: unsupported pickle: protocol 11"},
        {"no such opcode", std::string("\x80\x02\xff.", 4), "byte 2: unsupported pickle: opcode 0xff"},
        {"no STOP", std::string("\x80\x02N", 3), "byte 3: the pickle ends without its STOP opcode"},
        {"an argument past the end", std::string("\x80\x02J\x01", 4), "byte 2: an argument runs past the member's end"},
        {"a GLOBAL without its lines", "cos\nsystem", "byte 0: an argument line runs past the member's end"},
        {"a GLOBAL of another module", "\x80\x02" "cos\nsystem\nX\x02\x00\x00\x00lsR.",
         "byte 2: unsupported pickle: it names 'os.system', which no TorchScript model holds"},
        {"an INST of another module", "(ibuiltins_x\neval\n.", "byte 1: unsupported pickle: it names 'builtins_x.eval'"},
        {"a memo index far ahead", std::string("\x80\x02Nr\x00\x00\x00\xf0.", 9), "byte 3: memo index 4026531840 out of sequence"},
        {"marks nested deep", std::string(10001, '(') + ".", "byte 10000: more than 10000 nested marks"},
        {"lists nested a million deep", "\x80\x02" + std::string(1000000, ']') + std::string(999999, 'a') + ".",
         "byte 100002: more than 100000 containers and objects"},
    };
    for (const Case& c : refused) {
        CAPTURE(c.what);
        CHECK_FAILS_WITH(check_pickle("m/data.pkl", c.bytes), ErrorKind::Assertion, "member 'm/data.pkl' " + c.fragment);
    }
    // The four globals are pushed and none is called, so what passes here is the names themselves.
    CHECK_NOTHROW(check_pickle("m/data.pkl", "\x80\x02" "c__torch__\nM\nctorch._utils\n_rebuild_tensor_v2\n"
                                             "ccollections\nOrderedDict\ncbuiltins\ncomplex\n."));
    // a memo written in sequence, and MARKs that their opcodes close, pass
    CHECK_NOTHROW(check_pickle("m/data.pkl", std::string("\x80\x02(Nq\x00Nq\x01h\x00t(Np2\n]e.", 19) + std::string(10000, '(') +
                                                 std::string(10000, 't') + "."));
}

TEST_CASE("a message from elsewhere shows its first non-empty line, escaped and quoted") {
    // Empty lines are skipped, the blanks before the text removed and the lines after it dropped.
    CHECK(first_line_quoted("\n\n  Unknown type name 'foo':\n  File ...") == "\"Unknown type name 'foo':\"");
    CHECK(first_line_quoted("found protocol = \v") == "\"found protocol = \\x0b\"");
    // Quote and backslash become hexadecimal escapes, so a quote in the text cannot be taken for
    // the closing one.
    CHECK(first_line_quoted("say \"hi\"\\") == "\"say \\x22hi\\x22\\x5c\"");
    CHECK(first_line_quoted("\n \n") == "\"\"");
    // A long line is cut at 200 characters, and the dots go inside the quotes.
    CHECK(first_line_quoted(std::string(500, 'a')) == "\"" + std::string(200, 'a') + "...\"");
}

TEST_CASE("every storage record holds the bytes its tensors declare on it, stored and present") {
    // a Conv2d(4, 8, 3) weight: 288 floats, 1,152 bytes
    const Tensor weight{"0", 288, 0, {8, 4, 3, 3}, {36, 9, 3, 1}};
    const std::string intact(1152, 'w');
    CHECK_NOTHROW(check_file(zip({{"m/data.pkl", tensor_pickle({weight})}, {"m/data/0", intact}})));
    // torch finds the record in any letter case, and reads that one
    CHECK_NOTHROW(check_file(zip({{"m/data.pkl", tensor_pickle({weight})}, {"m/DATA/0", intact}})));
    // 8 bytes short, 1144 are left. The key leads to m/data/0, the record is found as m/Data/0,
    // and the message uses the archive's own spelling.
    CHECK_FAILS_WITH(check_file(zip({{"m/data.pkl", tensor_pickle({weight})}, {"m/Data/0", intact.substr(8)}})),
                     ErrorKind::Assertion, "member 'm/Data/0' holds 1144 bytes, fewer than the 1152 bytes");
    struct Case {
        std::string what;
        std::vector<Entry> entries;
        std::string fragment;  // empty: the archive passes
    };
    // What a view needs follows from its farthest element: (offset + the sum of (size - 1) *
    // stride + 1) * bytes per element. Here that is (8 + 3 + 1) * 4 = 48, more than the 40 bytes
    // of the 10 elements the storage declares.
    const Tensor offset{"0", 10, 8, {4}, {1}};                   // elements 8 to 11 of 10
    // A stride of 0 adds nothing: 3 * 0 + 3 * 1 + 1 = 4 elements, so 16 bytes serve a shape that
    // counts 16 elements.
    const Tensor expanded{"0", 4, 0, {4, 4}, {0, 1}};             // a broadcast view reads 4 elements
    // A size of 0 means no farthest element, so the offset of 5 does not count either and an empty
    // record is enough.
    const Tensor empty{"0", 0, 5, {0, 3}, {3, 1}};                // no element: nothing is read
    const Tensor few{"0", 1, 0, {8, 4, 3, 3}, {36, 9, 3, 1}};     // the storage declares less than its view
    // (1073741824 + 1073741824 + 1) * 4 = 8589934596 bytes, more than 32 bits hold, so the sum has
    // to be taken in 64 bits.
    const Tensor huge{"0", 1, 0, {2, 2}, {int64_t{1} << 30, int64_t{1} << 30}};
    const Tensor doubles{"0", 3, 0, {3}, {1}, "DoubleStorage"};
    const Tensor second{"1", 8, 0, {8}, {1}};
    const std::string short_record = "member 'm/data/0' holds ";
    // A pickle's records are looked for in the folder named like the pickle: m/constants.pkl needs
    // m/constants/1, and m/data/1 does not serve it. A record under data/ has to be stored
    // uncompressed even when no pickle names it. The traced inputs' records have to be present,
    // but their length is not held against their tensors.
    const std::vector<Case> cases = {
        {"cut to nothing", {{"m/data.pkl", tensor_pickle({weight})}, {"m/data/0", ""}},
         short_record + "0 bytes, fewer than the 1152 bytes that 'm/data.pkl' declares on it at byte"},
        {"cut in half", {{"m/data.pkl", tensor_pickle({weight})}, {"m/data/0", intact.substr(576)}},
         short_record + "576 bytes, fewer than the 1152 bytes"},
        {"a storage declaring less than its view", {{"m/data.pkl", tensor_pickle({few})}, {"m/data/0", "abcd"}},
         short_record + "4 bytes, fewer than the 1152 bytes"},
        {"an offset", {{"m/data.pkl", tensor_pickle({offset})}, {"m/data/0", std::string(40, 'x')}},
         short_record + "40 bytes, fewer than the 48 bytes"},
        {"a vast extent", {{"m/data.pkl", tensor_pickle({huge})}, {"m/data/0", "abcd"}},
         short_record + "4 bytes, fewer than the 8589934596 bytes"},
        {"doubles", {{"m/data.pkl", tensor_pickle({doubles})}, {"m/data/0", std::string(16, 'x')}},
         short_record + "16 bytes, fewer than the 24 bytes"},
        {"a broadcast view", {{"m/data.pkl", tensor_pickle({expanded})}, {"m/data/0", std::string(16, 'x')}}, ""},
        {"an empty tensor", {{"m/data.pkl", tensor_pickle({empty})}, {"m/data/0", ""}}, ""},
        {"a longer record", {{"m/data.pkl", tensor_pickle({offset})}, {"m/data/0", std::string(100, 'x')}}, ""},
        {"a record missing", {{"m/data.pkl", tensor_pickle({weight, second})}, {"m/data/0", intact}},
         "member 'm/data/1', which 'm/data.pkl' names at byte"},
        {"constants keep their own folder",
         {{"m/constants.pkl", tensor_pickle({second})}, {"m/data/1", std::string(32, 'x')}},
         "member 'm/constants/1', which 'm/constants.pkl' names"},
        {"constants short", {{"m/constants.pkl", tensor_pickle({second})}, {"m/constants/1", "x"}},
         "member 'm/constants/1' holds 1 bytes, fewer than the 32 bytes that 'm/constants.pkl'"},
        {"a deflated record", {{"m/data.pkl", tensor_pickle({weight})}, {"m/data/0", intact, UINT64_MAX, 0, true}},
         "member 'm/data/0' holds a tensor's storage compressed"},
        {"a deflated record nothing names", {{"m/data/7", intact, UINT64_MAX, 0, true}},
         "member 'm/data/7' holds a tensor's storage compressed"},
        // torch writes the traced inputs' records without their data and never loads them
        {"traced inputs without data", {{"m/traced_inputs.pkl", tensor_pickle({weight})}, {"m/traced_inputs/0", ""}}, ""},
        {"traced inputs missing", {{"m/traced_inputs.pkl", tensor_pickle({weight})}},
         "member 'm/traced_inputs/0', which 'm/traced_inputs.pkl' names"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        if (c.fragment.empty()) CHECK_NOTHROW(check_file(zip(c.entries)));
        else CHECK_FAILS_WITH(check_file(zip(c.entries)), ErrorKind::Assertion, c.fragment);
    }
    // one storage shared by two views: the farther one decides
    const Tensor near{"0", 2, 0, {2}, {1}}, far{"0", 2, 6, {2}, {1}};
    CHECK_FAILS_WITH(check_file(zip({{"m/data.pkl", tensor_pickle({near, far})}, {"m/data/0", std::string(16, 'x')}})),
                     ErrorKind::Assertion, "holds 16 bytes, fewer than the 32 bytes");
    // a storage reached again through the memo counts for the same record
    const std::string memo_pickle = "\x80\x02(" + storage_id(near) + std::string("q\x00", 2) + "ctorch._utils\n_rebuild_tensor_v2\n" + std::string("(h\x00", 3) +
                                    integer(4) + int_tuple({4}) + int_tuple({1}) + "tRt.";
    // The storage is pushed once by its persistent id, put in the memo as 0 and fetched from there
    // by h for the rebuild call. That view reaches (4 + 3 + 1) * 4 = 32 bytes, while the storage
    // itself declares just 2 elements, 8 bytes.
    CHECK_FAILS_WITH(check_file(zip({{"m/data.pkl", memo_pickle}, {"m/data/0", std::string(8, 'x')}})),
                     ErrorKind::Assertion, "holds 8 bytes, fewer than the 32 bytes");
}

TEST_CASE("a pickle names only what a TorchScript archive holds, by whichever opcode, and rebuilds tensors as torch writes them") {
    struct Case {
        std::string what, bytes, fragment;
    };
    // None, packed into a tuple of one, then R and STOP: run for real, this would call whatever
    // was named before it.
    const std::string system_call = "N\x85R.";
    // A GLOBAL is refused at its own byte. A STACK_GLOBAL takes its two texts from the stack, so
    // it is refused after them and their memo entries, at 2 + 4 + 1 + 8 + 1 = 16. The case of
    // different ranks carries one integer more than the negative size, 5 bytes, hence byte 115
    // against 110.
    const std::vector<Case> refused = {
        {"os.system by STACK_GLOBAL",
         "\x80\x04\x8c\x02os\x94\x8c\x06system\x94\x93\x94\x8c\x02ls\x94\x85\x94R\x94.",
         "byte 16: unsupported pickle: it names 'os.system'"},
        {"builtins.eval by GLOBAL", "\x80\x02" "cbuiltins\neval\n" + system_call,
         "byte 2: unsupported pickle: it names 'builtins.eval'"},
        {"a torch function that is no rebuilder", "\x80\x02" "ctorch\nload\n" + system_call, "byte 2: unsupported pickle: it names 'torch.load'"},
        {"torch.storage of an unknown type", "\x80\x02" "ctorch\nEvilStorage\n.", "byte 2: unsupported pickle: it names 'torch.EvilStorage'"},
        {"a STACK_GLOBAL of no texts", "\x80\x04NN\x93.", "byte 4: unsupported pickle: a STACK_GLOBAL whose module"},
        {"the extension registry", "\x80\x02\x82\x01)R.", "byte 2: unsupported pickle: a reference into the extension registry"},
        {"a text persistent id", "P0\n.", "byte 0: unsupported pickle: a persistent id as text"},
        {"a persistent id of no storage", "\x80\x02" + unicode("x") + "\x85Q.", "byte 9: unsupported pickle: a persistent id that is not a tensor storage"},
        {"a negative size",
         "\x80\x02" "ctorch._utils\n_rebuild_tensor_v2\n(" + storage_id({"0", 4, 0, {}, {}}) + integer(0) + int_tuple({-1}) +
             int_tuple({1}) + "tR.",
         "byte 110: unsupported pickle: a tensor rebuilt from other than a storage, an offset and tuples"},
        {"sizes and strides of different ranks",
         "\x80\x02" "ctorch._utils\n_rebuild_tensor_v2\n(" + storage_id({"0", 4, 0, {}, {}}) + integer(0) + int_tuple({2, 2}) +
             int_tuple({1}) + "tR.",
         "byte 115: unsupported pickle: a tensor rebuilt from other than"},
        {"a memo entry never put", "\x80\x02h\x05.", "byte 2: memo index 5 that nothing was put at"},
        {"a tuple without its mark", "\x80\x02Nt.", "byte 3: an opcode that closes a MARK never set"},
        {"a REDUCE of nothing", "\x80\x02R.", "byte 2: an opcode that finds fewer values than it takes"},
    };
    for (const Case& c : refused) {
        CAPTURE(c.what);
        CHECK_FAILS_WITH(check_pickle("m/data.pkl", c.bytes), ErrorKind::Assertion, "member 'm/data.pkl' " + c.fragment);
    }
    // Names under __torch__ are the model's own classes; the others here are storages, helpers and
    // types that TorchScript pickles refer to.
    for (const auto& [module, name] : std::vector<std::pair<std::string, std::string>>{
             {"__torch__.torch.nn.modules.conv", "Conv2d"}, {"torch._utils", "_rebuild_tensor_v2"},
             {"torch", "BFloat16Storage"}, {"torch.jit._pickle", "restore_type_tag"}, {"collections", "OrderedDict"},
             {"torch", "device"}, {"builtins", "complex"}})
        CHECK(is_torchscript_global(module, name));
    // The module alone is not enough: torch._utils passes with _rebuild_tensor_v2 and not with
    // _load. __torch___x shares the first letters of __torch__ but is a different module, and an
    // empty name names no class.
    for (const auto& [module, name] : std::vector<std::pair<std::string, std::string>>{
             {"builtins", "eval"}, {"os", "system"}, {"torch", "load"}, {"torch._utils", "_load"}, {"__torch__", ""},
             {"__torch___x", "M"}, {"collections", "namedtuple"}})
        CHECK_FALSE(is_torchscript_global(module, name));
    // the traced inputs' record and the debug records name only what torch writes there
    for (const auto& [member, module, name, allowed] : std::vector<std::tuple<std::string, std::string, std::string, bool>>{
             {"m/traced_inputs.pkl", "torch._utils", "_rebuild_tensor_v2", true},
             {"m/traced_inputs.pkl", "torch", "FloatStorage", true},
             {"m/traced_inputs.pkl", "torch.jit._pickle", "restore_type_tag", true},
             {"m/traced_inputs.pkl", "collections", "OrderedDict", true},
             {"m/traced_inputs.pkl", "__torch__.os", "system", false},
             {"m/traced_inputs.pkl", "__torch__", "M", false},
             {"m/traced_inputs.pkl", "torch", "device", false},
             {"m/code/__torch__.py.debug_pkl", "torch.jit._pickle", "build_intlist", true},
             {"m/code/__torch__.py.debug_pkl", "__torch__.os", "system", false},
             {"m/code/__torch__.py.debug_pkl", "torch._utils", "_rebuild_tensor_v2", false},
             {"m/data.pkl", "__torch__.torch.nn.modules.conv", "Conv2d", true},
             {"m/constants.pkl", "torch._utils", "_rebuild_tensor_v2", true}}) {
        CAPTURE(member);
        CAPTURE(module + "." + name);
        // The answer depends on the member as well as the name: the model's own classes pass in
        // data.pkl but not in the traced inputs or a debug record, and the tensor rebuilder passes
        // in the traced inputs but not in a debug record.
        CHECK(is_record_global(member, module, name) == allowed);
    }
    // by GLOBAL, INST, STACK_GLOBAL (then called by OBJ, NEWOBJ or REDUCE): refused in the traced inputs
    for (const std::string& bytes : std::vector<std::string>{
             std::string("\x80\x02" "c__torch__.os\nsystem\nX\x01\x00\x00\x00x\x85R.", 32),
             std::string("\x80\x02(X\x01\x00\x00\x00xi__torch__.os\nsystem\n.", 31),
             std::string("\x80\x02(c__torch__.os\nsystem\nX\x01\x00\x00\x00xo.", 32),
             std::string("\x80\x04\x8c\x0c__torch__.os\x8c\x06system\x93)\x81.", 28)}) {
        CAPTURE(bytes);
        // The message gives the record's kind, which shows that the refusal comes from that
        // record's own list of names; it is the same whichever opcode does the naming.
        CHECK_FAILS_WITH(check_pickle("m/traced_inputs.pkl", bytes), ErrorKind::Assertion,
                         "'__torch__.os.system', which the record of the traced inputs does not hold");
        CHECK_FAILS_WITH(check_pickle("m/code/__torch__.py.debug_pkl", bytes), ErrorKind::Assertion,
                         "'__torch__.os.system', which a code member's debug record does not hold");
    }
    // the storages a pickle declares, with the bytes their tensors reach
    const std::vector<StorageUse> uses =
        check_pickle("m/constants.pkl", tensor_pickle({{"0", 2, 0, {2}, {1}, "DoubleStorage"}, {"1", 1, 3, {}, {}}}));
    REQUIRE(uses.size() == 2);
    CHECK(uses[0].key == "0");
    // Two elements of a DoubleStorage at 8 bytes each.
    CHECK(uses[0].bytes == 16);
    CHECK(uses[1].key == "1");
    CHECK(uses[1].bytes == 16);  // a scalar at element 3: four floats
}

// sizeof counts the bytes written in the literal, zeros included, and the terminating zero, which
// is taken off. The argument must be a literal: for a pointer, sizeof would give the pointer's own
// size.
#define BYTES(literal) std::string(literal, sizeof(literal) - 1)

// Source ranges as torch's pickler writes them (a string table, typed lists of indices),
// and as the older form without a table: torch's reader indexes the table with these
// numbers unchecked, so one past its table ends the process in torch's save; a range past
// its text it reads safely (and writes itself, past an empty source).
TEST_CASE("a code member's debug record is held to its string table") {
    // The name's ending is what makes check_pickle hold the bytes to the rules of a debug record.
    const std::string member = "m/code/__torch__.py.debug_pkl";
    struct Case {
        std::string what, bytes, fragment;
    };
    // A table of 3 texts has the indices 0 to 2, so 3 is the first one past it and -1 lies below
    // it. File names are looked up in the same table and held to the same range. The last case has
    // too few entries for a range, so it is refused for its shape before an index comes into
    // question.
    const std::vector<Case> refused = {
        {"a text index past the table",
         BYTES("\x80\x02\x58\x18\x00\x00\x00\x46\x4f\x52\x4d\x41\x54\x5f\x57\x49\x54\x48\x5f\x53\x54\x52\x49\x4e\x47\x5f\x54\x41"
             "\x42\x4c\x45\x71\x00\x58\x00\x00\x00\x00\x71\x01\x58\x03\x00\x00\x00\x61\x62\x63\x71\x02\x58\x04\x00\x00\x00\x66"
             "\x2e\x70\x79\x71\x03\x87\x71\x04\x4b\x00\x63\x74\x6f\x72\x63\x68\x2e\x6a\x69\x74\x2e\x5f\x70\x69\x63\x6b\x6c\x65"
             "\x0a\x62\x75\x69\x6c\x64\x5f\x69\x6e\x74\x6c\x69\x73\x74\x0a\x71\x05\x5d\x71\x06\x28\x4b\x01\x4b\x03\x65\x85\x71"
             "\x07\x52\x71\x08\x4b\x02\x4b\x01\x87\x71\x09\x4b\x00\x4b\x03\x87\x71\x0a\x4b\x00\x87\x71\x0b\x85\x71\x0c\x87\x71"
             "\x0d\x2e"),
         "source range 0 has a text index 3 outside its string table of 3 texts"},
        {"a negative text index",
         BYTES("\x80\x02\x58\x18\x00\x00\x00\x46\x4f\x52\x4d\x41\x54\x5f\x57\x49\x54\x48\x5f\x53\x54\x52\x49\x4e\x47\x5f\x54\x41"
             "\x42\x4c\x45\x71\x00\x58\x00\x00\x00\x00\x71\x01\x58\x03\x00\x00\x00\x61\x62\x63\x71\x02\x58\x04\x00\x00\x00\x66"
             "\x2e\x70\x79\x71\x03\x87\x71\x04\x4b\x00\x63\x74\x6f\x72\x63\x68\x2e\x6a\x69\x74\x2e\x5f\x70\x69\x63\x6b\x6c\x65"
             "\x0a\x62\x75\x69\x6c\x64\x5f\x69\x6e\x74\x6c\x69\x73\x74\x0a\x71\x05\x5d\x71\x06\x4a\xff\xff\xff\xff\x61\x85\x71"
             "\x07\x52\x71\x08\x4b\x02\x4b\x01\x87\x71\x09\x4b\x00\x4b\x00\x87\x71\x0a\x4b\x00\x87\x71\x0b\x85\x71\x0c\x87\x71"
             "\x0d\x2e"),
         "source range 0 has a text index -1 outside its string table of 3 texts"},
        {"a file name index past the table",
         BYTES("\x80\x02\x58\x18\x00\x00\x00\x46\x4f\x52\x4d\x41\x54\x5f\x57\x49\x54\x48\x5f\x53\x54\x52\x49\x4e\x47\x5f\x54\x41"
             "\x42\x4c\x45\x71\x00\x58\x00\x00\x00\x00\x71\x01\x58\x03\x00\x00\x00\x61\x62\x63\x71\x02\x58\x04\x00\x00\x00\x66"
             "\x2e\x70\x79\x71\x03\x87\x71\x04\x4b\x00\x63\x74\x6f\x72\x63\x68\x2e\x6a\x69\x74\x2e\x5f\x70\x69\x63\x6b\x6c\x65"
             "\x0a\x62\x75\x69\x6c\x64\x5f\x69\x6e\x74\x6c\x69\x73\x74\x0a\x71\x05\x5d\x71\x06\x4b\x01\x61\x85\x71\x07\x52\x71"
             "\x08\x4b\x07\x4b\x01\x87\x71\x09\x4b\x00\x4b\x03\x87\x71\x0a\x4b\x00\x87\x71\x0b\x85\x71\x0c\x87\x71\x0d\x2e"),
         "source range 0 has a file name index 7 outside its string table of 3 texts"},
        {"a record of one number",
         BYTES("\x80\x02\x58\x18\x00\x00\x00\x46\x4f\x52\x4d\x41\x54\x5f\x57\x49\x54\x48\x5f\x53\x54\x52\x49\x4e\x47\x5f\x54\x41"
             "\x42\x4c\x45\x71\x00\x58\x00\x00\x00\x00\x71\x01\x85\x71\x02\x4b\x00\x85\x71\x03\x85\x71\x04\x87\x71\x05\x2e"),
         "source range 0 is not as torch writes one"},
    };
    for (const Case& c : refused) {
        CAPTURE(c.what);
        // The prefix gives the member and its kind, the fragment the range at issue, counted from
        // 0.
        CHECK_FAILS_WITH(check_pickle(member, c.bytes), ErrorKind::Assertion,
                         "member '" + member + "', a code member's debug record: " + c.fragment);
        // the same pickle as another member is no debug record: its numbers index nothing
        CHECK_NOTHROW(check_pickle("m/constants.pkl", c.bytes));
    }
    // Start and end are positions in a text, not indices into the table, so a range past its text
    // or one that ends before it starts passes. The older form carries its text directly and has
    // no table to be held to.
    const std::vector<std::pair<std::string, std::string>> passed = {
        {"a range past its text (torch writes ranges past an empty source)", BYTES("\x80\x02\x58\x18\x00\x00\x00\x46\x4f\x52\x4d\x41\x54\x5f\x57\x49\x54\x48\x5f\x53\x54\x52\x49\x4e\x47\x5f\x54\x41"
             "\x42\x4c\x45\x71\x00\x58\x00\x00\x00\x00\x71\x01\x58\x03\x00\x00\x00\x61\x62\x63\x71\x02\x58\x04\x00\x00\x00\x66"
             "\x2e\x70\x79\x71\x03\x87\x71\x04\x4b\x00\x63\x74\x6f\x72\x63\x68\x2e\x6a\x69\x74\x2e\x5f\x70\x69\x63\x6b\x6c\x65"
             "\x0a\x62\x75\x69\x6c\x64\x5f\x69\x6e\x74\x6c\x69\x73\x74\x0a\x71\x05\x5d\x71\x06\x28\x4b\x01\x4b\x01\x65\x85\x71"
             "\x07\x52\x71\x08\x4b\x02\x4b\x01\x87\x71\x09\x4b\x02\x4b\x07\x87\x71\x0a\x4b\x00\x87\x71\x0b\x85\x71\x0c\x87\x71"
             "\x0d\x2e")},
        {"a range that ends before it starts", BYTES("\x80\x02\x58\x18\x00\x00\x00\x46\x4f\x52\x4d\x41\x54\x5f\x57\x49\x54\x48\x5f\x53\x54\x52\x49\x4e\x47\x5f\x54\x41"
             "\x42\x4c\x45\x71\x00\x58\x00\x00\x00\x00\x71\x01\x58\x03\x00\x00\x00\x61\x62\x63\x71\x02\x58\x04\x00\x00\x00\x66"
             "\x2e\x70\x79\x71\x03\x87\x71\x04\x4b\x00\x63\x74\x6f\x72\x63\x68\x2e\x6a\x69\x74\x2e\x5f\x70\x69\x63\x6b\x6c\x65"
             "\x0a\x62\x75\x69\x6c\x64\x5f\x69\x6e\x74\x6c\x69\x73\x74\x0a\x71\x05\x5d\x71\x06\x4b\x01\x61\x85\x71\x07\x52\x71"
             "\x08\x4b\x02\x4b\x01\x87\x71\x09\x4b\x03\x4b\x02\x87\x71\x0a\x4b\x00\x87\x71\x0b\x85\x71\x0c\x87\x71\x0d\x2e")},
        {"the older form, a range past its text", BYTES("\x80\x02\x4b\x00\x58\x03\x00\x00\x00\x61\x62\x63\x71\x00\x58\x04\x00\x00\x00\x66\x2e\x70\x79\x71\x01\x4b\x01\x87"
             "\x71\x02\x4b\x01\x4b\x06\x87\x71\x03\x86\x71\x04\x85\x71\x05\x2e")},
        {"a table and its indices", BYTES("\x80\x02\x58\x18\x00\x00\x00\x46\x4f\x52\x4d\x41\x54\x5f\x57\x49\x54\x48\x5f\x53\x54\x52\x49\x4e\x47\x5f\x54\x41"
             "\x42\x4c\x45\x71\x00\x58\x00\x00\x00\x00\x71\x01\x58\x03\x00\x00\x00\x61\x62\x63\x71\x02\x58\x04\x00\x00\x00\x66"
             "\x2e\x70\x79\x71\x03\x87\x71\x04\x4b\x00\x63\x74\x6f\x72\x63\x68\x2e\x6a\x69\x74\x2e\x5f\x70\x69\x63\x6b\x6c\x65"
             "\x0a\x62\x75\x69\x6c\x64\x5f\x69\x6e\x74\x6c\x69\x73\x74\x0a\x71\x05\x5d\x71\x06\x28\x4b\x01\x4b\x01\x65\x85\x71"
             "\x07\x52\x71\x08\x4b\x02\x4b\x01\x87\x71\x09\x4b\x00\x4b\x06\x87\x71\x0a\x4b\x00\x87\x71\x0b\x85\x71\x0c\x87\x71"
             "\x0d\x2e")},
        {"the older form, without a table", BYTES("\x80\x02\x4b\x00\x58\x06\x00\x00\x00\x61\x62\x63\x64\x65\x66\x71\x00\x58\x04\x00\x00\x00\x66\x2e\x70\x79\x71\x01"
             "\x4b\x01\x87\x71\x02\x4b\x01\x4b\x06\x87\x71\x03\x86\x71\x04\x85\x71\x05\x2e")},
    };
    for (const auto& [what, bytes] : passed) {
        CAPTURE(what);
        CHECK_NOTHROW(check_pickle(member, bytes));
        // The stricter holding has to accept these too, since it looks at kinds and counts of
        // entries and not at where a range lies.
        CHECK_NOTHROW(check_pickle(member, bytes, DebugRecords::kinds));
    }
}

// torch's reader takes the string table's form by position too, so a form of fewer entries
// is refused however far the record is held. Held to the kinds torch reads, every entry is
// of the kind and count torch writes there: torch refuses another kind in its own internal
// words when a save of the module reads the record, which a compile that never saves or
// names a place never meets, so unheld, each is left to torch.
TEST_CASE("a code member's debug record held to the kinds and counts torch reads") {
    const std::string member = "m/code/__torch__.py.debug_pkl";
    struct Case {
        // The looser of the modes that refuse the case: indices means that both modes do, kinds
        // that only the stricter one does.
        DebugRecords refused_from;
        std::string what, bytes, fragment;
    };
    // The messages keep two limits apart: a kind or count that torch reads, and an entry more than
    // torch writes. The difference is named at the level where it occurs, from the record through
    // its ranges and source down to a single index in the list of texts.
    const std::vector<Case> cases = {
        {DebugRecords::indices, "the string table's form without its ranges",
         BYTES("\x80\x02\x58\x18\x00\x00\x00\x46\x4f\x52\x4d\x41\x54\x5f\x57\x49\x54\x48\x5f\x53\x54\x52\x49\x4e\x47\x5f\x54\x41"
             "\x42\x4c\x45\x71\x00\x58\x00\x00\x00\x00\x71\x01\x58\x03\x00\x00\x00\x61\x62\x63\x71\x02\x58\x04\x00\x00\x00\x66"
             "\x2e\x70\x79\x71\x03\x87\x71\x04\x86\x71\x05\x2e"),
         "its string table's form holds 2 entries where torch reads 3"},
        {DebugRecords::indices, "the string table's form alone",
         BYTES("\x80\x02\x58\x18\x00\x00\x00\x46\x4f\x52\x4d\x41\x54\x5f\x57\x49\x54\x48\x5f\x53\x54\x52\x49\x4e\x47\x5f\x54\x41"
             "\x42\x4c\x45\x71\x00\x85\x71\x01\x2e"),
         "its string table's form holds 1 entry where torch reads 3"},
        {DebugRecords::kinds, "the older form's ranges as a list",
         BYTES("\x80\x02\x5d\x71\x00\x4b\x00\x63\x74\x6f\x72\x63\x68\x2e\x6a\x69\x74\x2e\x5f\x70\x69\x63\x6b\x6c\x65\x0a\x62\x75"
             "\x69\x6c\x64\x5f\x69\x6e\x74\x6c\x69\x73\x74\x0a\x71\x01\x5d\x71\x02\x28\x4b\x01\x4b\x01\x65\x85\x71\x03\x52\x71"
             "\x04\x4b\x02\x4b\x01\x87\x71\x05\x4b\x00\x4b\x06\x87\x71\x06\x4b\x00\x87\x71\x07\x61\x2e"),
         "its source ranges are a list where torch reads a tuple"},
        {DebugRecords::kinds, "the ranges as a list",
         BYTES("\x80\x02\x58\x18\x00\x00\x00\x46\x4f\x52\x4d\x41\x54\x5f\x57\x49\x54\x48\x5f\x53\x54\x52\x49\x4e\x47\x5f\x54\x41"
             "\x42\x4c\x45\x71\x00\x58\x00\x00\x00\x00\x71\x01\x58\x03\x00\x00\x00\x61\x62\x63\x71\x02\x58\x04\x00\x00\x00\x66"
             "\x2e\x70\x79\x71\x03\x87\x71\x04\x5d\x71\x05\x4b\x00\x63\x74\x6f\x72\x63\x68\x2e\x6a\x69\x74\x2e\x5f\x70\x69\x63"
             "\x6b\x6c\x65\x0a\x62\x75\x69\x6c\x64\x5f\x69\x6e\x74\x6c\x69\x73\x74\x0a\x71\x06\x5d\x71\x07\x28\x4b\x01\x4b\x01"
             "\x65\x85\x71\x08\x52\x71\x09\x4b\x02\x4b\x01\x87\x71\x0a\x4b\x00\x4b\x06\x87\x71\x0b\x4b\x00\x87\x71\x0c\x61\x87"
             "\x71\x0d\x2e"),
         "its source ranges are a list where torch reads a tuple"},
        {DebugRecords::kinds, "a number in the string table",
         BYTES("\x80\x02\x58\x18\x00\x00\x00\x46\x4f\x52\x4d\x41\x54\x5f\x57\x49\x54\x48\x5f\x53\x54\x52\x49\x4e\x47\x5f\x54\x41"
             "\x42\x4c\x45\x71\x00\x58\x00\x00\x00\x00\x71\x01\x4b\x05\x86\x71\x02\x4b\x00\x63\x74\x6f\x72\x63\x68\x2e\x6a\x69"
             "\x74\x2e\x5f\x70\x69\x63\x6b\x6c\x65\x0a\x62\x75\x69\x6c\x64\x5f\x69\x6e\x74\x6c\x69\x73\x74\x0a\x71\x03\x5d\x71"
             "\x04\x28\x4b\x01\x4b\x01\x65\x85\x71\x05\x52\x71\x06\x4b\x02\x4b\x01\x87\x71\x07\x4b\x00\x4b\x06\x87\x71\x08\x4b"
             "\x00\x87\x71\x09\x85\x71\x0a\x87\x71\x0b\x2e"),
         "its string table is a tuple of 2 where torch reads a tuple of texts"},
        {DebugRecords::kinds, "a fourth entry beside the table",
         BYTES("\x80\x02\x28\x58\x18\x00\x00\x00\x46\x4f\x52\x4d\x41\x54\x5f\x57\x49\x54\x48\x5f\x53\x54\x52\x49\x4e\x47\x5f\x54"
             "\x41\x42\x4c\x45\x71\x00\x58\x00\x00\x00\x00\x71\x01\x58\x03\x00\x00\x00\x61\x62\x63\x71\x02\x58\x04\x00\x00\x00"
             "\x66\x2e\x70\x79\x71\x03\x87\x71\x04\x4b\x00\x63\x74\x6f\x72\x63\x68\x2e\x6a\x69\x74\x2e\x5f\x70\x69\x63\x6b\x6c"
             "\x65\x0a\x62\x75\x69\x6c\x64\x5f\x69\x6e\x74\x6c\x69\x73\x74\x0a\x71\x05\x5d\x71\x06\x28\x4b\x01\x4b\x01\x65\x85"
             "\x71\x07\x52\x71\x08\x4b\x02\x4b\x01\x87\x71\x09\x4b\x00\x4b\x06\x87\x71\x0a\x4b\x00\x87\x71\x0b\x85\x71\x0c\x4b"
             "\x00\x74\x71\x0d\x2e"),
         "its string table's form holds 4 entries where torch writes 3"},
        {DebugRecords::kinds, "no entries at all",
         BYTES("\x80\x02\x29\x2e"),
         "it is an empty tuple where torch reads"},
        {DebugRecords::kinds, "a range as a list",
         BYTES("\x80\x02\x58\x18\x00\x00\x00\x46\x4f\x52\x4d\x41\x54\x5f\x57\x49\x54\x48\x5f\x53\x54\x52\x49\x4e\x47\x5f\x54\x41"
             "\x42\x4c\x45\x71\x00\x58\x00\x00\x00\x00\x71\x01\x58\x03\x00\x00\x00\x61\x62\x63\x71\x02\x58\x04\x00\x00\x00\x66"
             "\x2e\x70\x79\x71\x03\x87\x71\x04\x4b\x00\x5d\x71\x05\x28\x63\x74\x6f\x72\x63\x68\x2e\x6a\x69\x74\x2e\x5f\x70\x69"
             "\x63\x6b\x6c\x65\x0a\x62\x75\x69\x6c\x64\x5f\x69\x6e\x74\x6c\x69\x73\x74\x0a\x71\x06\x5d\x71\x07\x4b\x01\x61\x85"
             "\x71\x08\x52\x71\x09\x4b\x02\x4b\x01\x87\x71\x0a\x4b\x00\x4b\x06\x65\x4b\x00\x87\x71\x0b\x85\x71\x0c\x87\x71\x0d"
             "\x2e"),
         "its range is a list where torch reads a tuple"},
        {DebugRecords::kinds, "a start as a text",
         BYTES("\x80\x02\x58\x18\x00\x00\x00\x46\x4f\x52\x4d\x41\x54\x5f\x57\x49\x54\x48\x5f\x53\x54\x52\x49\x4e\x47\x5f\x54\x41"
             "\x42\x4c\x45\x71\x00\x58\x00\x00\x00\x00\x71\x01\x58\x03\x00\x00\x00\x61\x62\x63\x71\x02\x58\x04\x00\x00\x00\x66"
             "\x2e\x70\x79\x71\x03\x87\x71\x04\x4b\x00\x63\x74\x6f\x72\x63\x68\x2e\x6a\x69\x74\x2e\x5f\x70\x69\x63\x6b\x6c\x65"
             "\x0a\x62\x75\x69\x6c\x64\x5f\x69\x6e\x74\x6c\x69\x73\x74\x0a\x71\x05\x5d\x71\x06\x28\x4b\x01\x4b\x01\x65\x85\x71"
             "\x07\x52\x71\x08\x4b\x02\x4b\x01\x87\x71\x09\x58\x01\x00\x00\x00\x30\x71\x0a\x4b\x06\x87\x71\x0b\x4b\x00\x87\x71"
             "\x0c\x85\x71\x0d\x87\x71\x0e\x2e"),
         "its start is a text where torch reads a number"},
        {DebugRecords::kinds, "a source of four entries",
         BYTES("\x80\x02\x58\x18\x00\x00\x00\x46\x4f\x52\x4d\x41\x54\x5f\x57\x49\x54\x48\x5f\x53\x54\x52\x49\x4e\x47\x5f\x54\x41"
             "\x42\x4c\x45\x71\x00\x58\x00\x00\x00\x00\x71\x01\x58\x03\x00\x00\x00\x61\x62\x63\x71\x02\x58\x04\x00\x00\x00\x66"
             "\x2e\x70\x79\x71\x03\x87\x71\x04\x4b\x00\x28\x63\x74\x6f\x72\x63\x68\x2e\x6a\x69\x74\x2e\x5f\x70\x69\x63\x6b\x6c"
             "\x65\x0a\x62\x75\x69\x6c\x64\x5f\x69\x6e\x74\x6c\x69\x73\x74\x0a\x71\x05\x5d\x71\x06\x4b\x01\x61\x85\x71\x07\x52"
             "\x71\x08\x4b\x02\x4b\x01\x4b\x00\x74\x71\x09\x4b\x00\x4b\x06\x87\x71\x0a\x4b\x00\x87\x71\x0b\x85\x71\x0c\x87\x71"
             "\x0d\x2e"),
         "its source is a tuple of 4 where torch writes 3"},
        {DebugRecords::kinds, "a record of four entries",
         BYTES("\x80\x02\x58\x18\x00\x00\x00\x46\x4f\x52\x4d\x41\x54\x5f\x57\x49\x54\x48\x5f\x53\x54\x52\x49\x4e\x47\x5f\x54\x41"
             "\x42\x4c\x45\x71\x00\x58\x00\x00\x00\x00\x71\x01\x58\x03\x00\x00\x00\x61\x62\x63\x71\x02\x58\x04\x00\x00\x00\x66"
             "\x2e\x70\x79\x71\x03\x87\x71\x04\x28\x4b\x00\x63\x74\x6f\x72\x63\x68\x2e\x6a\x69\x74\x2e\x5f\x70\x69\x63\x6b\x6c"
             "\x65\x0a\x62\x75\x69\x6c\x64\x5f\x69\x6e\x74\x6c\x69\x73\x74\x0a\x71\x05\x5d\x71\x06\x28\x4b\x01\x4b\x01\x65\x85"
             "\x71\x07\x52\x71\x08\x4b\x02\x4b\x01\x87\x71\x09\x4b\x00\x4b\x06\x87\x71\x0a\x4b\x00\x4b\x00\x74\x71\x0b\x85\x71"
             "\x0c\x87\x71\x0d\x2e"),
         "the record is a tuple of 4 where torch writes at most 3"},
        {DebugRecords::kinds, "the texts as a tuple",
         BYTES("\x80\x02\x58\x18\x00\x00\x00\x46\x4f\x52\x4d\x41\x54\x5f\x57\x49\x54\x48\x5f\x53\x54\x52\x49\x4e\x47\x5f\x54\x41"
             "\x42\x4c\x45\x71\x00\x58\x00\x00\x00\x00\x71\x01\x58\x03\x00\x00\x00\x61\x62\x63\x71\x02\x58\x04\x00\x00\x00\x66"
             "\x2e\x70\x79\x71\x03\x87\x71\x04\x4b\x00\x4b\x01\x4b\x01\x86\x71\x05\x4b\x02\x4b\x01\x87\x71\x06\x4b\x00\x4b\x06"
             "\x87\x71\x07\x4b\x00\x87\x71\x08\x85\x71\x09\x87\x71\x0a\x2e"),
         "its source's texts are a tuple of 2 where torch reads a list of indices"},
        {DebugRecords::kinds, "a text in the list of texts",
         BYTES("\x80\x02\x58\x18\x00\x00\x00\x46\x4f\x52\x4d\x41\x54\x5f\x57\x49\x54\x48\x5f\x53\x54\x52\x49\x4e\x47\x5f\x54\x41"
             "\x42\x4c\x45\x71\x00\x58\x00\x00\x00\x00\x71\x01\x58\x03\x00\x00\x00\x61\x62\x63\x71\x02\x58\x04\x00\x00\x00\x66"
             "\x2e\x70\x79\x71\x03\x87\x71\x04\x4b\x00\x63\x74\x6f\x72\x63\x68\x2e\x6a\x69\x74\x2e\x5f\x70\x69\x63\x6b\x6c\x65"
             "\x0a\x62\x75\x69\x6c\x64\x5f\x69\x6e\x74\x6c\x69\x73\x74\x0a\x71\x05\x5d\x71\x06\x28\x4b\x01\x58\x01\x00\x00\x00"
             "\x61\x71\x07\x65\x85\x71\x08\x52\x71\x09\x4b\x02\x4b\x01\x87\x71\x0a\x4b\x00\x4b\x06\x87\x71\x0b\x4b\x00\x87\x71"
             "\x0c\x85\x71\x0d\x87\x71\x0e\x2e"),
         "an index of its source's texts is another value where torch reads a number"},
        {DebugRecords::kinds, "the older form, a number for its text",
         BYTES("\x80\x02\x4b\x00\x4b\x05\x58\x04\x00\x00\x00\x66\x2e\x70\x79\x71\x00\x4b\x01\x87\x71\x01\x4b\x00\x4b\x06\x87\x71"
             "\x02\x86\x71\x03\x85\x71\x04\x2e"),
         "its source's text is a number where torch reads a text"},
    };
    // the refusal of the record held as `held` ("" for none)
    auto refusal = [&member](const std::string& bytes, DebugRecords held) -> std::string {
        // Gives back the message, or an empty text when the bytes pass, so that the two modes can
        // be compared for the same bytes. An exception other than Error is not caught and fails
        // the test. The error's kind is checked here, for whichever mode refused.
        try {
            check_pickle(member, bytes, held);
        } catch (const Error& e) {
            CHECK(e.kind() == ErrorKind::Assertion);
            return e.what();
        }
        return "";
    };
    const std::string prefix = "member '" + member + "', a code member's debug record: ";
    for (const Case& c : cases) {
        CAPTURE(c.what);
        const std::string held = refusal(c.bytes, DebugRecords::kinds);
        // rfind from position 0 can match at the very start and nowhere else, so it tests for the
        // prefix. The message is passed along so that a failure shows it.
        CHECK_MESSAGE((held.rfind(prefix, 0) == 0 && held.find(c.fragment) != std::string::npos), held);
        const std::string unheld = refusal(c.bytes, DebugRecords::indices);
        // A case refused in both modes must give the same message in each, and the others must
        // pass the looser one. A refusal that moves from one mode to the other fails here.
        CHECK(unheld == (c.refused_from == DebugRecords::indices ? held : std::string()));
        // The member's name outweighs the mode: even when kinds are asked for, constants.pkl is
        // not held to a debug record's form.
        CHECK_NOTHROW(check_pickle("m/constants.pkl", c.bytes, DebugRecords::kinds));
    }
}
