// The checks a TorchScript file passes before torch opens it: the zip directory, the code
// scan and the pickle walk, on archives and texts built here.
#include <string>
#include <vector>

#include "test_support.hpp"
#include "torch/torch_driver/archive_check.hpp"

using namespace npu;
using namespace npu::torch_driver;

namespace {

void put(std::string& b, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
}

struct Entry {
    std::string name, data;
    uint64_t declared = UINT64_MAX;  // the size the directory declares; the data's own by default
    uint64_t offset_shift = 0;       // moves the directory's offset of the local header back
};

// A zip archive of stored members, as torch writes it, with the faults an entry asks for.
std::string zip(const std::vector<Entry>& entries) {
    std::string file, dir;
    for (const Entry& e : entries) {
        const uint64_t offset = file.size();
        const uint64_t size = e.declared == UINT64_MAX ? e.data.size() : e.declared;
        put(file, 0x04034b50, 4);
        put(file, 20, 2), put(file, 0, 2), put(file, 0, 2), put(file, 0, 4), put(file, 0, 4);
        put(file, e.data.size(), 4), put(file, e.data.size(), 4);
        put(file, e.name.size(), 2), put(file, 0, 2);
        file += e.name + e.data;
        put(dir, 0x02014b50, 4);
        put(dir, 20, 2), put(dir, 20, 2), put(dir, 0, 2), put(dir, 0, 2), put(dir, 0, 4), put(dir, 0, 4);
        put(dir, e.data.size(), 4), put(dir, size, 4);
        put(dir, e.name.size(), 2), put(dir, 0, 2), put(dir, 0, 2), put(dir, 0, 2), put(dir, 0, 2), put(dir, 0, 4);
        put(dir, offset - e.offset_shift, 4);
        dir += e.name;
    }
    const uint64_t dir_offset = file.size();
    file += dir;
    put(file, 0x06054b50, 4);
    put(file, 0, 2), put(file, 0, 2), put(file, entries.size(), 2), put(file, entries.size(), 2);
    put(file, dir.size(), 4), put(file, dir_offset, 4), put(file, 0, 2);
    return file;
}

std::vector<ArchiveMember> members_of(const std::string& file) {
    return archive_members(file.size(), [&file](uint64_t offset, size_t count) {
        return offset >= file.size() ? std::string() : file.substr(offset, count);
    });
}

// {"a": 1} as protocol 2 writes it
const std::string PICKLE = std::string("\x80\x02}q\x00(X\x01\x00\x00\x00" "aq\x01K\x01u.", 18);

}  // namespace

TEST_CASE("a well-formed archive lists its members where their data lies") {
    const std::string file = zip({{"m/data.pkl", PICKLE}, {"m/code/__torch__.py", "x = 1\n"}, {"m/data/0", "abcd"}});
    const std::vector<ArchiveMember> members = members_of(file);
    REQUIRE(members.size() == 3);
    CHECK(members[1].name == "m/code/__torch__.py");
    CHECK(file.substr(members[1].data_offset, members[1].stored_size) == "x = 1\n");
    CHECK(file.substr(members[2].data_offset, members[2].size) == "abcd");
    CHECK_FALSE(members[0].deflated);
    CHECK(is_code_member(members[1].name));
    CHECK_FALSE(is_code_member("m/code/__torch__.py.debug_pkl"));
    CHECK(is_pickle_member("m/code/__torch__.py.debug_pkl"));
    CHECK(is_pickle_member(members[0].name));
    CHECK_FALSE(is_pickle_member(members[2].name));
}

TEST_CASE("an archive whose directory lies or leaves its root is refused by member") {
    struct Case {
        std::string what;
        std::string file;
        std::string fragment;
    };
    const uint64_t huge = uint64_t{1} << 30;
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
    put(inner, 0x04034b50, 4), put(inner, 20, 2), put(inner, 0, 6), put(inner, 0, 6), put(inner, 4, 4), put(inner, 4, 4);
    put(inner, 8, 2), put(inner, 0, 2);
    inner += "m/data/1abcd";
    std::string overlapping = zip({{"m/data/0", inner}, {"m/data/1", "abcd"}});
    const size_t second_entry = overlapping.find("PK\x01\x02", overlapping.find("PK\x01\x02") + 4);
    overlapping[second_entry + 42] = 38;  // the second entry's local header: inside the first member's data
    for (int i = 43; i < 46; ++i) overlapping[second_entry + i] = 0;
    CHECK_FAILS_WITH(members_of(overlapping), ErrorKind::Assertion,
                     "members 'm/data/0' and 'm/data/1' overlap in the file");
    // a directory that counts more members than it holds, and one cut short
    std::string counted = zip({{"m/data.pkl", PICKLE}});
    counted[counted.size() - 12] = 9, counted[counted.size() - 14] = 9;
    CHECK_FAILS_WITH(members_of(counted), ErrorKind::Assertion, "counts 9 members, more than its");
    const std::string whole = zip({{"m/data.pkl", PICKLE}});
    CHECK_FAILS_WITH(members_of(whole.substr(0, whole.size() - 30)), ErrorKind::Assertion, "not a zip archive");
}

TEST_CASE("tensor storage may reach the archive bound, which counts every member") {
    // declared sizes alone: the stored data is not there, so the checks refuse it later
    const uint64_t quarter = uint64_t(ir::tensor::MAX_TENSOR_BYTES);
    CHECK_FAILS_WITH(members_of(zip({{"m/data/0", "x", 4 * quarter}, {"m/data/1", "x", MAX_RECORD_BYTES + 1}})),
                     ErrorKind::Assertion, "its members declare more than the 1140850688 bytes");
    CHECK_FAILS_WITH(members_of(zip({{"m/data/0", "x", 4 * quarter}})), ErrorKind::Assertion,
                     "declares 1073741824 bytes but stores 1 bytes uncompressed");
}

TEST_CASE("code nested or chained beyond what torch's parser survives is refused by line") {
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    struct Case {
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
    };
    for (const Case& c : refused) {
        CAPTURE(c.what);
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
    };
    for (const std::string& text : passed) CHECK_NOTHROW(check_code("m/code/__torch__.py", text));
}

TEST_CASE("pickles are walked, never run: lengths beyond the member, odd opcodes and no STOP are refused") {
    CHECK_NOTHROW(check_pickle("m/data.pkl", PICKLE));
    struct Case {
        std::string what, bytes, fragment;
    };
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
    CHECK_NOTHROW(check_pickle("m/data.pkl", "\x80\x02" "c__torch__\nM\nctorch._utils\n_rebuild_tensor_v2\n"
                                             "ccollections\nOrderedDict\ncbuiltins\nset\n."));
    // a memo written in sequence, and MARKs that their opcodes close, pass
    CHECK_NOTHROW(check_pickle("m/data.pkl", std::string("\x80\x02(Nq\x00Nq\x01h\x00t(Np2\n]e.", 19) + std::string(10000, '(') +
                                                 std::string(10000, 't') + "."));
}

TEST_CASE("a message from elsewhere shows its first non-empty line, escaped and quoted") {
    CHECK(first_line_quoted("\n\n  Unknown type name 'foo':\n  File ...") == "\"Unknown type name 'foo':\"");
    CHECK(first_line_quoted("found protocol = \v") == "\"found protocol = \\x0b\"");
    CHECK(first_line_quoted("say \"hi\"\\") == "\"say \\x22hi\\x22\\x5c\"");
    CHECK(first_line_quoted("\n \n") == "\"\"");
    CHECK(first_line_quoted(std::string(500, 'a')) == "\"" + std::string(200, 'a') + "...\"");
}
