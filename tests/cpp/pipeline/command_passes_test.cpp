// The command passes on compile graphs built in C++: the layout of every operator's words
// in CMD, the packed layout with time cursors, the chain's end, and the MCU structures'
// placement and registration.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "commands/instr_gen/command_chain.hpp"
#include "commands/instr_gen/command_kinds.hpp"
#include "ir/compile_graph.hpp"
#include "memory/memory_planner/space_offsets.hpp"
#include "pipeline/passes/passes.hpp"
#include "test_support.hpp"

using namespace npu::ir;
using namespace npu::passes;
using npu::ErrorKind;
using npu::instr::CMD_INFO;
using npu::instr::chain::END_MARKER;
using npu::instr::chain::NEXT_ADDR_MODE_BIT;
using Words = std::vector<uint32_t>;
using Names = std::vector<std::string>;

namespace {

// The chained words of one command of `kind`: word 0 its type id, word 1 a next-address
// placeholder, then `fill` counting up.
Words command(const char* kind, uint32_t fill) {
    const npu::instr::CommandKind& k = npu::instr::require_kind_by_name(kind);
    Words w{static_cast<uint32_t>(k.type_id), 0xA0A0};
    // ins_num counts the two head words too, so a three-word time command gets a single fill word.
    for (int i = 2; i < k.ins_num; ++i) w.push_back(fill++);
    return w;
}

// An operator whose write hook gives the commands of `kinds` (none: it writes nothing),
// recording the CMD offset it was given; one may refuse.
struct WritingOp : Operator {
    WritingOp(std::string name, Names kinds, bool refuses = false)
        : Operator(std::move(name)), kinds_(std::move(kinds)), refuses_(refuses) {}
    void write_op_cmd() override {
        if (refuses_) npu::fail_value("[ERROR] no command for this layout");
        // Keeps the offset as it stood when the hook ran, so a layout that sets cmd_addr only
        // afterwards is caught. A refusing operator never gets here and keeps -1.
        seen_addr = cmd_addr;
        // The hook may run more than once on the same operator; without clearing, a second layout
        // would append the words again.
        cmd_words.clear();
        cmd_kinds.clear();
        uint32_t fill = 100;
        for (const std::string& k : kinds_) {
            const Words w = command(k.c_str(), fill);
            // Each command starts its fill 100 higher, so a word's value tells which command it
            // belongs to.
            fill += 100;
            cmd_words.insert(cmd_words.end(), w.begin(), w.end());
            cmd_kinds.push_back(k);
        }
    }
    // An operator whose structure was never set returns an empty one, which the placement pass
    // must treat as having none.
    McuStructure mcu_structure() override { return structure; }
    Names kinds_;
    bool refuses_;
    int64_t seen_addr = -1;
    McuStructure structure;
};

// Running offsets for CMD and MCU, as the planner keeps them.
struct OffsetPlanner : npu::memory::PlannerInterface {
    npu::memory::SpaceOffsets spaces;
    int64_t space_size(const std::string& space) const override { return spaces.used(space); }
    int64_t place(int64_t, const std::string& space, int64_t size, int64_t, bool) override {
        return spaces.place(space, size);
    }
    // Releasing gives nothing back, so offsets grow until reset and can be predicted by adding
    // sizes.
    void release(int64_t, const std::string&) override {}
    int64_t place_scratch(int64_t) override { return 0; }
    void release_scratch() override {}
    void place_commands(int64_t size) override { spaces.place_commands(size); }
    int64_t place_mcu_struct(int64_t size) override { return spaces.place_mcu_struct(size); }
    void reset() override { spaces.reset(); }
};

struct RecordingNote : FailureNote {
    Names at;
    void failed_at(Operator& op) override { at.push_back(op.name_); }
};

// Cursor pairs numbered from 1, as TIME commands whose last word is the cursor's value.
struct CountingCursors : npu::timeline::TimeCursorInterface {
    Names registered;
    npu::timeline::CursorWords next_cursor_pair(const std::string& name) override {
        registered.push_back(name);
        // The id is taken after the push, so the first pair is 1 and ends in 0x1001 and 0x2001.
        const uint32_t id = static_cast<uint32_t>(registered.size());
        return {{3, 0xA0A0, 0x1000 + id}, {3, 0xA0A0, 0x2000 + id}};
    }
};

// The packed form of chained words, command by command, by the kind table's lengths.
Words packed(const Words& chained) {
    // Each command loses word 1, its next address, and has the mode bit set in word 0 instead, so
    // a 12-word command packs into 11. The input must hold whole commands, since the copy trusts
    // the table's length and would run past a truncated one.
    Words out;
    for (size_t at = 0; at < chained.size();) {
        // The type id is the low byte of word 0; the bits above it may carry other values and are
        // masked off for the lookup.
        const auto& kind = npu::instr::require_kind_by_id(chained[at] & 0xFF);
        out.push_back(chained[at] | NEXT_ADDR_MODE_BIT);
        out.insert(out.end(), chained.begin() + static_cast<std::ptrdiff_t>(at + 2),
                   chained.begin() + static_cast<std::ptrdiff_t>(at + kind.ins_num));
        at += static_cast<size_t>(kind.ins_num);
    }
    return out;
}

Words concat(std::initializer_list<Words> parts) {
    Words out;
    for (const Words& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

TEST_CASE("every operator writes its words at the next CMD offset, in order; the last with words is answered") {
    CompileGraph g;
    auto& a = g.make<WritingOp>("a", Names{"conv2d", "op"});
    auto& none = g.make<WritingOp>("none", Names{});
    auto& c = g.make<WritingOp>("c", Names{"time"});
    auto& tail = g.make<WritingOp>("tail", Names{});
    OffsetPlanner planner;
    Operator& last = lay_out_commands(g, Settings{}, planner);

    // Offsets in CMD are in bytes and words take four each: 12 words of conv2d and 17 of op make
    // 116 bytes.
    const int64_t a_bytes = 4 * static_cast<int64_t>(a.cmd_words.size());
    CHECK(a.cmd_words.size() == static_cast<size_t>(12 + 17));
    CHECK((a.seen_addr == 0 && a.cmd_addr == 0));
    CHECK((none.cmd_addr == a_bytes && none.cmd_words.empty()));
    CHECK(c.cmd_addr == a_bytes);  // an operator without words takes no room
    CHECK(tail.cmd_addr == a_bytes + 4 * 3);
    CHECK(planner.space_size("CMD") == a_bytes + 4 * 3);
    // tail comes later in the graph but has no words, so it cannot be the operator on which the
    // chain ends.
    CHECK(&last == &c);
    // written once more, the layout is the same
    lay_out_commands(g, Settings{}, planner);
    // The planner is not reset, so the second layout starts at byte 128, where the first ended: a
    // lands at 128 and c at 128 + 116 = 244.
    CHECK((a.cmd_addr == a_bytes + 12 && c.cmd_addr == 2 * a_bytes + 12));
}

TEST_CASE("a model whose operators write no word is refused; a failing write hook is noted at its operator") {
    CompileGraph g;
    g.make<WritingOp>("a", Names{});
    OffsetPlanner planner;
    CHECK_FAILS_WITH(lay_out_commands(g, Settings{}, planner), ErrorKind::Assertion,
                     "[ERROR] the model has no operator with NPU commands: there is nothing to run");
    // The lookup makes the same refusal when it is handed no operator at all.
    CHECK_FAILS_WITH(last_with_commands(nullptr), ErrorKind::Assertion, "there is nothing to run");

    // The wordless operator a stays in front, so the failure comes from the second hook the pass
    // runs.
    g.make<WritingOp>("bad", Names{"op"}, true);
    auto& after = g.make<WritingOp>("after", Names{"op"});
    RecordingNote note;
    CHECK_FAILS_WITH(lay_out_commands(g, Settings{}, planner, &note), ErrorKind::Value,
                     "[ERROR] no command for this layout");
    CHECK(note.at == Names{"bad"});
    // Still -1: the failure stops the pass before later operators are written.
    CHECK(after.seen_addr == -1);
}

TEST_CASE("the chain ends on the last command: chained, word 1 becomes the end marker; packed, it comes back") {
    for (const auto& kind : CMD_INFO) {
        CAPTURE(kind.name);
        const std::string name(kind.name);
        CompileGraph g;
        // A time command stands in front so that the last command has to be found; an end marker
        // put into the first one would show.
        auto& op = g.make<WritingOp>("op", Names{"time", name});
        op.write_op_cmd();
        // The fills 100 and 200 repeat those of the write hook, so these are the very words op
        // holds.
        const Words first = command("time", 100), second = command(name.c_str(), 200);

        Words want = op.cmd_words;
        // Word 1 of the second command: time has 3 words, so this is index 4. The other words must
        // stay as they are.
        want[first.size() + 1] = END_MARKER;
        close_command_chain(op, true);
        CHECK(op.cmd_words == want);

        op.cmd_words = packed(concat({first, second}));
        close_command_chain(op, false);
        // In the packed form the last command has no word 1 to overwrite. It must return to its
        // chained form, with the mode bit cleared and the marker inserted, which makes the
        // operator one word longer.
        Words last = second;
        last[1] = END_MARKER;
        CHECK(op.cmd_words == concat({packed(first), last}));
    }
}

TEST_CASE("a chain end that cannot be made leaves the words as they are") {
    struct Case {
        Names kinds;
        Words words;
        bool has_next_addr;
        const char* message;
    };
    // The first two cases fail on the kind name, missing or unknown. The last two give an fc
    // command too few words, once packed and once chained.
    const Case cases[] = {
        {{}, {3, 12, 5}, true, "op has no command kinds"},
        {{"tim"}, {3, 12, 5}, true, "no command kind is named 'tim'"},
        {{"fc"}, {0x20003, 5}, false, "list index out of range"},
        {{"fc"}, {0}, true, "list assignment index out of range"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.message);
        Operator op("op");
        op.cmd_kinds = c.kinds;
        op.cmd_words = c.words;
        CHECK_FAILS_WITH(close_command_chain(op, c.has_next_addr), ErrorKind::Index, c.message);
        // The words must be untouched after the failure, so the pass has to find the error before
        // it changes anything.
        CHECK(op.cmd_words == c.words);
    }
}

TEST_CASE("the packed layout frames named operators and, when asked, every operator with words") {
    struct Case {
        Names named;
        bool every;
        // cursor pairs around each operator's words, outermost last
        std::map<std::string, Names> frames;
    };
    // Naming an operator frames it even if it writes no words, while the flag for every operator
    // passes over empty ones. An operator chosen both ways gets two pairs, as b does in the last
    // case.
    const Case cases[] = {
        {{}, false, {}},
        {{"a", "empty"}, false, {{"a", {"a"}}, {"empty", {"empty"}}}},
        {{}, true, {{"a", {"a"}}, {"b", {"b"}}}},
        {{"b"}, true, {{"a", {"a"}}, {"b", {"b", "b"}}}},
    };
    for (const Case& c : cases) {
        CompileGraph g;
        auto& a = g.make<WritingOp>("a", Names{"conv2d"});
        auto& empty = g.make<WritingOp>("empty", Names{});
        auto& b = g.make<WritingOp>("b", Names{"op", "fc"});
        OffsetPlanner planner;
        // Fresh cursors and a fresh planner for each case, so ids start at 1 and offsets at 0
        // again.
        CountingCursors cursors;
        Operator* last = lay_out_packed_commands(g, Settings{}, planner, TimeFraming{c.named, c.every}, &cursors);
        CHECK(last == &b);

        // What each operator should hold: its chained words inside its cursor pairs (ids
        // in registration order), all packed.
        std::map<std::string, uint32_t> next_id;
        uint32_t id = 0;
        int64_t offset = 0;
        // This must be the order in which the operators were made, because ids and offsets are
        // both counted along it.
        for (WritingOp* op : {&a, &empty, &b}) {
            CAPTURE(op->name_);
            // Offsets follow the packed and framed sizes, so a frame on one operator moves those
            // after it. A pair adds two packed commands of two words, 16 bytes.
            CHECK(op->cmd_addr == offset);
            // A separate operator with the same kinds gives the words as they were before framing
            // and packing.
            WritingOp fresh("fresh", op->kinds_);
            fresh.write_op_cmd();
            Words words = fresh.cmd_words;
            Names kinds = fresh.cmd_kinds;
            const auto frames = c.frames.find(op->name_);
            if (frames != c.frames.end())
                for (size_t n = 0; n < frames->second.size(); ++n) {
                    ++id;
                    // Wraps from the inside out, so the outer pair has the higher id. In the last
                    // case a takes 1 and b takes 2 and 3, giving 0x1003, 0x1002, the words of b,
                    // 0x2002, 0x2003.
                    words = concat({{3, 0xA0A0, 0x1000 + id}, words, {3, 0xA0A0, 0x2000 + id}});
                    // The kinds must grow with the words, since closing the chain looks up the
                    // last command by its kind name.
                    kinds.insert(kinds.begin(), "time");
                    kinds.push_back("time");
                }
            const Words want = words.empty() ? words : packed(words);
            // This holds for b as well, though it is last: the layout leaves the chain open, and
            // ending it is left to close_command_chain.
            CHECK(op->cmd_words == want);
            CHECK(op->cmd_kinds == kinds);
            offset += 4 * static_cast<int64_t>(want.size());
        }
        CHECK(planner.space_size("CMD") == offset);
        CHECK(cursors.registered.size() == id);
    }
}

TEST_CASE("the packed layout answers no operator when none writes words, and needs cursors to frame") {
    CompileGraph g;
    g.make<WritingOp>("a", Names{});
    OffsetPlanner planner;
    // Unlike the chained layout, which throws when there is nothing to run, this one answers with
    // a null pointer that the caller must check.
    CHECK(lay_out_packed_commands(g, Settings{}, planner, TimeFraming{}, nullptr) == nullptr);
    // The operator a writes no words, but naming it still calls for a cursor pair, so missing
    // cursors are an error here.
    CHECK_FAILS_WITH(lay_out_packed_commands(g, Settings{}, planner, TimeFraming{{"a"}, false}, nullptr),
                     ErrorKind::Assertion, "[BUG] a is to be framed by time cursors, but the compile has no timeline");
}

TEST_CASE("MCU structures are placed in MCU and registered, in order; operators without one keep none") {
    struct Registry : npu::firmware::RegistryInterface {
        std::vector<std::pair<std::string, std::string>> got;
        int32_t register_structure(const std::string& type, const std::string& content) override {
            // Refuses before recording, so a failed registration leaves no entry and uses up no
            // id.
            if (type == "UNKNOWN") npu::fail("[BUG] fw_type UNKNOWN not in FW_DICT");
            got.emplace_back(type, content);
            // Ids start at 17, which cannot be confused with a count or with the unset value -1.
            return 16 + static_cast<int32_t>(got.size());
        }
    };
    CompileGraph g;
    auto& a = g.make<WritingOp>("a", Names{});
    auto& none = g.make<WritingOp>("none", Names{});
    auto& b = g.make<WritingOp>("b", Names{});
    a.structure = {"\x01\x02\x03", "MAXIMUM_SCALAR"};
    // The length is given because the content begins with NUL bytes, at which a plain literal
    // would end.
    b.structure = {std::string("\0\0\0\0\x05", 5), "MINIMUM_ELEMENTWISE"};
    OffsetPlanner planner;
    Registry registry;
    place_mcu_structs(g, Settings{}, planner, registry);
    CHECK((a.mcu_struct_addr == 0 && a.mcu_type_id == 17));
    // b follows directly after the 3 bytes of a, without alignment; its own 5 bytes bring the MCU
    // space to 8.
    CHECK((b.mcu_struct_addr == 3 && b.mcu_type_id == 18));
    CHECK((none.mcu_struct_addr == -1 && none.mcu_type_id == -1));
    CHECK(registry.got == std::vector<std::pair<std::string, std::string>>{{"MAXIMUM_SCALAR", a.structure.content},
                                                                             {"MINIMUM_ELEMENTWISE", b.structure.content}});
    CHECK(planner.space_size("MCU") == 8);

    none.structure = {"x", "UNKNOWN"};
    CHECK_FAILS_WITH(place_mcu_structs(g, Settings{}, planner, registry), ErrorKind::Assertion, "not in FW_DICT");
    // Both fields keep -1 after the refusal, so a failed operator must not be left with an address
    // and no type id.
    CHECK((none.mcu_struct_addr == -1 && none.mcu_type_id == -1));
}
