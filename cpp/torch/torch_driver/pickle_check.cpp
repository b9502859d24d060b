/*
 * Walks the opcodes of a pickle without building its objects, refuses what the member may not
 * hold, and works out how many bytes of each storage are used. For each opcode, run finds where
 * the argument ends and step then acts it out on a stack, a list of marks and a memo of simplified
 * values. Persistent ids add storage uses, and tensor rebuilds raise their byte counts. For a
 * debug record, the value left at STOP goes on to DebugRecordCheck, which tests its shape and its
 * string table indices. Every refusal ends in fail, so control does not come back from one.
 */
#include "pickle_check.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "common/errors.hpp"
#include "common/quoted_text.hpp"

namespace npu::torch_driver {
namespace {

// How an opcode's argument is written.
enum class Arg { None, Fixed, Line, TwoLines, Length, Frame, Proto, Put, Memoize };

// One row of the table: it tells run how far an opcode's argument reaches before step gives the
// opcode its meaning. An opcode with a wrong row would shift every opcode read after it.
struct Opcode {
    unsigned char code;
    Arg arg;
    int bytes;  // Fixed: the argument's bytes; Length: the length field's bytes; Put: the index's bytes (0: a line)
};

// Every opcode of the pickle protocols 0 to 5.
constexpr Opcode OPCODES[] = {
    {'(', Arg::None, 0},      {'.', Arg::None, 0},     {'0', Arg::None, 0},      {'1', Arg::None, 0},
    {'2', Arg::None, 0},      {'F', Arg::Line, 0},     {'I', Arg::Line, 0},      {'J', Arg::Fixed, 4},
    {'K', Arg::Fixed, 1},     {'L', Arg::Line, 0},     {'M', Arg::Fixed, 2},     {'N', Arg::None, 0},
    {'P', Arg::Line, 0},      {'Q', Arg::None, 0},     {'R', Arg::None, 0},      {'S', Arg::Line, 0},
    {'T', Arg::Length, 4},    {'U', Arg::Length, 1},   {'V', Arg::Line, 0},      {'X', Arg::Length, 4},
    {'a', Arg::None, 0},      {'b', Arg::None, 0},     {'c', Arg::TwoLines, 0},  {'d', Arg::None, 0},
    {'}', Arg::None, 0},      {'e', Arg::None, 0},     {'g', Arg::Line, 0},      {'h', Arg::Fixed, 1},
    {'i', Arg::TwoLines, 0},  {'j', Arg::Fixed, 4},    {'l', Arg::None, 0},      {']', Arg::None, 0},
    {'o', Arg::None, 0},      {'p', Arg::Put, 0},      {'q', Arg::Put, 1},       {'r', Arg::Put, 4},
    {'s', Arg::None, 0},      {'t', Arg::None, 0},     {')', Arg::None, 0},      {'u', Arg::None, 0},
    {'G', Arg::Fixed, 8},     {0x80, Arg::Proto, 1},   {0x81, Arg::None, 0},     {0x82, Arg::Fixed, 1},
    {0x83, Arg::Fixed, 2},    {0x84, Arg::Fixed, 4},   {0x85, Arg::None, 0},     {0x86, Arg::None, 0},
    {0x87, Arg::None, 0},     {0x88, Arg::None, 0},    {0x89, Arg::None, 0},     {0x8a, Arg::Length, 1},
    {0x8b, Arg::Length, 4},   {'B', Arg::Length, 4},   {'C', Arg::Length, 1},    {0x8c, Arg::Length, 1},
    {0x8d, Arg::Length, 8},   {0x8e, Arg::Length, 8},  {0x8f, Arg::None, 0},     {0x90, Arg::None, 0},
    {0x91, Arg::None, 0},     {0x92, Arg::None, 0},    {0x93, Arg::None, 0},     {0x94, Arg::Memoize, 0},
    {0x95, Arg::Frame, 8},    {0x96, Arg::Length, 8},  {0x97, Arg::None, 0},     {0x98, Arg::None, 0},
};

// Null means the byte is no opcode, which run refuses, as it could not tell where the next one
// starts.
const Opcode* opcode_of(unsigned char c) {
    for (const Opcode& op : OPCODES)
        if (op.code == c) return &op;
    return nullptr;
}

// Only the low four bits count, so a caller may pass the whole byte for its second digit: 0xa7
// gives 7.
char hex_digit(int v) { return "0123456789abcdef"[v & 15]; }


// The bytes of one element of torch's storage type `torch.<type>Storage`; 0 for a type
// torch does not have.
uint64_t storage_element_bytes(const std::string& type) {
    // This is also the list of storage names that is_torchscript_global and is_record_global
    // accept, since both test for a result above 0. A type added here is thereby admitted as a
    // global too.
    static const std::pair<const char*, uint64_t> SIZES[] = {
        {"FloatStorage", 4},         {"DoubleStorage", 8},         {"HalfStorage", 2},
        {"BFloat16Storage", 2},      {"LongStorage", 8},           {"IntStorage", 4},
        {"ShortStorage", 2},         {"CharStorage", 1},           {"ByteStorage", 1},
        {"BoolStorage", 1},          {"ComplexHalfStorage", 4},    {"ComplexFloatStorage", 8},
        {"ComplexDoubleStorage", 16}, {"QInt8Storage", 1},         {"QUInt8Storage", 1},
        {"QInt32Storage", 4},        {"QUInt4x2Storage", 1},       {"QUInt2x4Storage", 1},
        {"Float8_e5m2Storage", 1},   {"Float8_e4m3fnStorage", 1},  {"Float8_e5m2fnuzStorage", 1},
        {"Float8_e4m3fnuzStorage", 1}, {"UInt16Storage", 2},       {"UInt32Storage", 4},
        {"UInt64Storage", 8},
    };
    for (const auto& [name, bytes] : SIZES)
        if (type == name) return bytes;
    return 0;
}

bool one_of(const std::string& s, std::initializer_list<const char*> names) {
    return std::any_of(names.begin(), names.end(), [&](const char* n) { return s == n; });
}

// Both callables take a storage, an offset, sizes and strides first, which is all rebuild_tensor
// reads. A call of any other _rebuild function adds nothing to the storage uses.
bool is_tensor_rebuild(const std::string& module, const std::string& name) {
    return module == "torch._utils" && one_of(name, {"_rebuild_tensor_v2", "_rebuild_qtensor"});
}

// A value on the pickle machine's stack, as far as the walk needs to know it.
struct Value {
    enum class Kind { Other, Int, Text, Tuple, List, Global, Storage } kind = Kind::Other;
    int64_t number = 0;                              // Int
    std::string text;                                // Text; Global: its module
    std::string name;                                // Global
    std::vector<std::shared_ptr<const Value>> items;  // Tuple; List: its integers (any other item as Other)
    size_t use = 0;                                  // Storage: its entry among the uses
    uint64_t element_bytes = 0;                      // Storage
};
using ValuePtr = std::shared_ptr<const Value>;

// One shared instance stands for everything the walk need not know. It must never be modified, as
// every holder would see the change; append_to leaves it alone because it is no List.
ValuePtr other() {
    static const ValuePtr one = std::make_shared<Value>();
    return one;
}

ValuePtr int_value(int64_t v) {
    auto value = std::make_shared<Value>();
    value->kind = Value::Kind::Int;
    value->number = v;
    return value;
}

// Copies the characters, so the value does not depend on the member's bytes.
ValuePtr text_value(std::string_view s) {
    auto value = std::make_shared<Value>();
    value->kind = Value::Kind::Text;
    value->text = std::string(s);
    return value;
}

// a * b + c, saturated at UINT64_MAX
uint64_t product(uint64_t a, uint64_t b) {
    // Dividing tests for the overflow without causing it: 2^33 times 2^31 would wrap to 0 but
    // gives UINT64_MAX here, so a huge shape cannot pass for a small one.
    if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
    return a * b;
}
uint64_t sum(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// A list as the walk keeps it: its integers, every other item as Other. The debug records
// read lists of integers alone, and a list that holds no list or tuple holds no cycle.
ValuePtr list_value(const std::vector<ValuePtr>& items) {
    auto value = std::make_shared<Value>();
    value->kind = Value::Kind::List;
    for (const ValuePtr& item : items) value->items.push_back(item->kind == Value::Kind::Int ? item : other());
    return value;
}

// Changes the list in place, so every holder sees the new items. That matters because a pickle
// usually memoizes a list while it is empty and fills it afterwards.
void append_to(const ValuePtr& list, const std::vector<ValuePtr>& items) {
    if (list->kind != Value::Kind::List) return;
    // Casting the const away is defined, since list_value creates each List as a non-const object.
    auto& held = std::const_pointer_cast<Value>(list)->items;
    for (const ValuePtr& item : items) held.push_back(item->kind == Value::Kind::Int ? item : other());
}

// The state of one walk over one member. It keeps a reference to the member's name and a view of
// its bytes, so both must outlive it. Opcodes reach the stack through push, pop, top and pop_mark,
// which hold the rule that nothing below the innermost open mark is taken by an opcode.
class PickleWalk {
public:
    PickleWalk(const std::string& member, std::string_view bytes) : member_(member), bytes_(bytes) {}

    std::vector<StorageUse> run();
    // The value the pickle leaves on the stack at its STOP (Other for none).
    const ValuePtr& result() const { return result_; }

private:
    // While step runs, at_ is still the offset of the opcode itself, as run advances it only
    // afterwards; the message therefore points at the opcode and not at its argument.
    [[noreturn]] void refuse(const std::string& what) const {
        fail("member " + quoted(member_) + " byte " + std::to_string(at_) + ": " + what);
    }
    // Reads the least significant byte first, as pickle writes binary numbers: the bytes 2c 01
    // give 300. There is no bounds test here, so the caller must know that all count bytes lie
    // within the member, and count may be 8 at most.
    uint64_t number(uint64_t from, int count) const {
        uint64_t v = 0;
        for (int i = count - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes_[from + i]);
        return v;
    }
    // Returns the offset behind the newline, where the next line or opcode starts.
    uint64_t line_end(uint64_t from) const {
        const size_t end = bytes_.find('\n', from);
        if (end == std::string_view::npos) refuse("an argument line runs past the member's end");
        return static_cast<uint64_t>(end) + 1;
    }
    // The lowest stack position an opcode may take from: the depth at the innermost open mark, or
    // 0 without one.
    size_t frame_base() const { return marks_.empty() ? 0 : marks_.back(); }
    void push(ValuePtr v) {
        if (stack_.size() >= MAX_PICKLE_STACK)
            refuse("more than " + std::to_string(MAX_PICKLE_STACK) + " values at once, more than torch's unpickler is given");
        stack_.push_back(std::move(v));
    }
    ValuePtr pop() {
        if (stack_.size() <= frame_base()) refuse("an opcode that finds fewer values than it takes");
        ValuePtr v = std::move(stack_.back());
        stack_.pop_back();
        return v;
    }
    const ValuePtr& top() const {
        if (stack_.size() <= frame_base()) refuse("an opcode that finds fewer values than it takes");
        return stack_.back();
    }
    // Hands out the values above the innermost mark in the order they were pushed, then closes it.
    // The resize only ever shrinks the stack, because pop stops at the mark and so the stack
    // cannot be shorter than it.
    std::vector<ValuePtr> pop_mark() {
        if (marks_.empty()) refuse("an opcode that closes a MARK never set");
        std::vector<ValuePtr> items(std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(marks_.back())),
                                    std::make_move_iterator(stack_.end()));
        stack_.resize(marks_.back());
        marks_.pop_back();
        return items;
    }
    // A tuple's items are fixed once it is made, and lists keep integers only, so values cannot
    // refer back to themselves and shared ownership frees them all.
    ValuePtr tuple(std::vector<ValuePtr> items) {
        auto value = std::make_shared<Value>();
        value->kind = Value::Kind::Tuple;
        value->items = std::move(items);
        return value;
    }
    // An index may replace an existing entry or add the next one, so the memo has no gaps and a
    // single large index cannot blow it up. With 3 entries, 0 to 3 are accepted and 4 is refused.
    // The value stays on the stack.
    void put(uint64_t index) {
        if (index > memo_.size())
            refuse("memo index " + std::to_string(index) + " out of sequence (next " + std::to_string(memo_.size()) + ")");
        if (index == memo_.size()) {
            if (memo_.size() >= MAX_PICKLE_MEMO)
                refuse("more than " + std::to_string(MAX_PICKLE_MEMO) + " memo entries, more than torch's unpickler is given");
            memo_.push_back(top());
        } else {
            memo_[index] = top();
        }
    }
    void get(uint64_t index) {
        if (index >= memo_.size()) refuse("memo index " + std::to_string(index) + " that nothing was put at");
        // Pushes the same object, not a copy: a list fetched from the memo and appended to also
        // changes in the memo.
        push(memo_[index]);
    }
    // The wide test comes first, so a name foreign to all TorchScript models is reported as such,
    // and one merely out of place in this member is reported with the member's kind.
    ValuePtr global(const std::string& module, const std::string& name) const {
        if (!is_torchscript_global(module, name))
            refuse("unsupported pickle: it names " + quoted(module + "." + name) + ", which no TorchScript model holds");
        if (!is_record_global(member_, module, name))
            refuse("unsupported pickle: it names " + quoted(module + "." + name) + ", which " + record_kind(member_) +
                   " does not hold");
        auto value = std::make_shared<Value>();
        value->kind = Value::Kind::Global;
        value->text = module;
        value->name = name;
        return value;
    }
    ValuePtr persistent_storage(const ValuePtr& id);
    void rebuild_tensor(const ValuePtr& args);
    void step(const Opcode& op, unsigned char code, uint64_t arg, uint64_t next);

    const std::string& member_;
    std::string_view bytes_;
    uint64_t at_ = 0;
    // Counts over the whole pickle and does not go down when a value is popped, unlike the size of
    // the stack.
    uint64_t containers_ = 0;
    std::vector<ValuePtr> stack_;
    // The stack depth at which each open mark was set, innermost last; a mark takes no slot on the
    // stack itself.
    std::vector<size_t> marks_;
    std::vector<ValuePtr> memo_;
    // Value::use indexes this vector. Entries are only added during the walk, so an index stays
    // good until run moves the vector out.
    std::vector<StorageUse> uses_;
    ValuePtr result_ = other();
};

// ('storage', torch.<type>Storage, key, location[, element count]), as torch's writer
// gives a tensor's storage.
ValuePtr PickleWalk::persistent_storage(const ValuePtr& id) {
    using K = Value::Kind;
    const auto& f = id->items;
    // The kind and the number of entries are tested before any entry is read, which keeps f[0] to
    // f[4] in bounds.
    const bool storage_id = id->kind == K::Tuple && (f.size() == 4 || f.size() == 5) && f[0]->kind == K::Text &&
                            f[0]->text == "storage" && f[1]->kind == K::Global && f[1]->text == "torch" &&
                            storage_element_bytes(f[1]->name) > 0 && f[2]->kind == K::Text && f[3]->kind == K::Text &&
                            (f.size() == 4 || (f[4]->kind == K::Int && f[4]->number >= 0));
    if (!storage_id)
        refuse("unsupported pickle: a persistent id that is not a tensor storage as torch writes it "
               "('storage', its type, key, location and element count)");
    StorageUse use;
    use.key = f[2]->text;
    use.at = at_;
    auto value = std::make_shared<Value>();
    value->kind = K::Storage;
    value->element_bytes = storage_element_bytes(f[1]->name);
    // Only the form of five entries states a count: 10 elements of a FloatStorage make 40 bytes.
    // Otherwise the size is known only through the tensors that rebuild_tensor sees.
    if (f.size() == 5) use.bytes = product(static_cast<uint64_t>(f[4]->number), value->element_bytes);
    // Taken before the entry is added, so it is the index that entry gets. Each persistent id adds
    // its own entry, and ids with the same key are not joined here.
    value->use = uses_.size();
    uses_.push_back(std::move(use));
    return value;
}

// _rebuild_tensor_v2(storage, offset, sizes, strides, ...): the bytes of the storage from
// its start to the tensor's last element.
void PickleWalk::rebuild_tensor(const ValuePtr& args) {
    using K = Value::Kind;
    // An empty tuple passes, as the sizes and strides of a tensor without dimensions are empty.
    // Excluding negative numbers lets the casts to unsigned below keep their values.
    auto ints = [](const ValuePtr& v) {
        return v->kind == K::Tuple && std::all_of(v->items.begin(), v->items.end(), [](const ValuePtr& i) {
                   return i->kind == K::Int && i->number >= 0;
               });
    };
    const auto& f = args->items;
    const bool as_written = args->kind == K::Tuple && f.size() >= 4 && f[0]->kind == K::Storage &&
                            f[1]->kind == K::Int && f[1]->number >= 0 && ints(f[2]) && ints(f[3]) &&
                            f[2]->items.size() == f[3]->items.size();
    if (!as_written)
        refuse("unsupported pickle: a tensor rebuilt from other than a storage, an offset and tuples of as many "
               "sizes as strides, none negative");
    uint64_t extent = 1;  // elements from the first to the last, one past
    for (size_t d = 0; d < f[2]->items.size(); ++d) {
        const uint64_t size = static_cast<uint64_t>(f[2]->items[d]->number);
        if (size == 0) return;  // no element: nothing of the storage is read
        // Sizes (2, 3) with strides (3, 1) give 1 + 1*3 + 2*1 = 6 elements. At offset 4 and 4
        // bytes per element, the storage is then used up to byte (4 + 6) * 4 = 40.
        extent = sum(extent, product(size - 1, static_cast<uint64_t>(f[3]->items[d]->number)));
    }
    StorageUse& use = uses_[f[0]->use];
    // Takes the maximum because several tensors may share one storage, and because the persistent
    // id may already have stated a larger size.
    use.bytes = std::max(use.bytes, product(sum(static_cast<uint64_t>(f[1]->number), extent), f[0]->element_bytes));
}

// Acts out one opcode whose argument spans arg to next, a range run has already found to lie
// within the member. Each case takes and leaves as many values as the opcode does, even where the
// result is only Other, so that the opcodes after it find the right stack depth.
void PickleWalk::step(const Opcode& op, unsigned char code, uint64_t arg, uint64_t next) {
    using K = Value::Kind;
    const std::string_view argument = bytes_.substr(arg, next - arg);
    auto line = [&](std::string_view a) { return a.substr(0, a.size() - 1); };  // without its newline
    switch (code) {
    case '(':
        if (marks_.size() >= static_cast<size_t>(MAX_PICKLE_MARKS))
            refuse("more than " + std::to_string(MAX_PICKLE_MARKS) + " nested marks");
        marks_.push_back(stack_.size());
        break;
    case '0':
        // A POP straight after a MARK takes away the mark itself, as Python's unpickler does, and
        // no value.
        if (stack_.size() == frame_base() && !marks_.empty()) pop_mark();
        else pop();
        break;
    case '1': pop_mark(); break;
    // Both slots share one object, so a list appended to through one of them changes in the other
    // as well.
    case '2': push(ValuePtr(top())); break;
    case 'I': case 'L': {
        std::string digits(line(argument));
        // Protocol 0 writes a long with a trailing L, as in 12L, which strtoll would stop at.
        if (!digits.empty() && digits.back() == 'L') digits.pop_back();
        char* end = nullptr;
        errno = 0;
        const long long v = std::strtoll(digits.c_str(), &end, 10);
        // 00 and 01 are how protocol 0 writes False and True, so they do not count as integers. A
        // number beyond 64 bits sets errno and becomes Other too.
        const bool plain = !digits.empty() && end && *end == 0 && errno == 0 && digits != "00" && digits != "01";
        push(plain ? int_value(v) : other());
        break;
    }
    // This one is signed: the bytes ff ff ff ff read as 4294967295, and the cast to int32_t makes
    // that -1. The one-byte and two-byte forms below are unsigned.
    case 'J': push(int_value(static_cast<int32_t>(number(arg, 4)))); break;
    case 'K': push(int_value(static_cast<int64_t>(number(arg, 1)))); break;
    case 'M': push(int_value(static_cast<int64_t>(number(arg, 2)))); break;
    case 0x8a: case 0x8b: {
        const uint64_t length = number(arg, op.bytes);
        // A length of 0 is how pickle writes the number 0. More than 8 bytes do not fit int64_t,
        // so such a number is kept as Other and not refused.
        if (length == 0 || length > 8) {
            push(length == 0 ? int_value(0) : other());
            break;
        }
        uint64_t v = number(arg + op.bytes, static_cast<int>(length));
        // Extends the sign of a shorter number: one byte ff has bit 7 set, so all bits from 8 up
        // are filled and the result is -1. At 8 bytes there is nothing to fill, and a shift by 64
        // would be undefined.
        if (length < 8 && (v >> (8 * length - 1)) & 1) v |= ~uint64_t{0} << (8 * length);  // sign
        push(int_value(static_cast<int64_t>(v)));
        break;
    }
    // The argument begins with its length field, 4 bytes here and 1 or 8 in the next two cases,
    // which is no part of the text.
    case 'X': case 'T': push(text_value(bytes_.substr(arg + 4, next - arg - 4))); break;
    case 'U': case 0x8c: push(text_value(bytes_.substr(arg + 1, next - arg - 1))); break;
    case 0x8d: push(text_value(bytes_.substr(arg + 8, next - arg - 8))); break;
    case 'V': push(text_value(line(argument))); break;
    case 'S': {
        std::string_view s = line(argument);
        // Quotes are removed only as a matching pair; escapes between them stay as they are
        // written.
        if (s.size() >= 2 && (s.front() == '\'' || s.front() == '"') && s.back() == s.front())
            s = s.substr(1, s.size() - 2);
        push(text_value(s));
        break;
    }
    // Floats, None, booleans, bytes, dictionaries and sets all count as Other: nothing later reads
    // their content, but each must take its place on the stack.
    case 'F': case 'G': case 'N': case 0x88: case 0x89: case 'B': case 'C': case 0x8e: case 0x96: case 0x97:
    case '}': case 0x8f:
        push(other());
        break;
    case ']': push(list_value({})); break;
    case ')': push(tuple({})); break;
    case 't': push(tuple(pop_mark())); break;
    case 0x85: case 0x86: case 0x87: {
        std::vector<ValuePtr> items(static_cast<size_t>(code - 0x84));
        // Filled from the back, as the last item is on top. The codes 0x85, 0x86 and 0x87 take 1,
        // 2 and 3 values.
        for (size_t i = items.size(); i-- > 0;) items[i] = pop();
        push(tuple(std::move(items)));
        break;
    }
    case 'l': push(list_value(pop_mark())); break;
    case 'd': case 0x91: pop_mark(); push(other()); break;
    case 'a': {
        const ValuePtr item = pop();
        append_to(top(), {item});
        break;
    }
    // Drops the value and the key; the call of top only makes sure that the dictionary they go
    // into is there.
    case 's': pop(); pop(); top(); break;
    case 'e': {
        const std::vector<ValuePtr> items = pop_mark();
        append_to(top(), items);
        break;
    }
    case 'u': case 0x90: pop_mark(); top(); break;
    // BUILD drops the state and leaves the object in place, while 0x98 exchanges the top value for
    // Other.
    case 'b': case 0x98: pop(); if (code == 'b') top(); else push(other()); break;
    case 0x81: pop(); pop(); push(other()); break;
    case 0x92: pop(); pop(); pop(); push(other()); break;
    case 'o': {
        // The class itself lies above the mark together with its arguments, so at least one value
        // must be there.
        if (pop_mark().empty()) refuse("an opcode that finds fewer values than it takes");
        push(other());
        break;
    }
    case 'R': {
        // The arguments are on top, and declarators are initialised from left to right, so args
        // has to be named first.
        const ValuePtr args = pop(), callable = pop();
        if (callable->kind == K::Global && is_tensor_rebuild(callable->text, callable->name)) rebuild_tensor(args);
        // torch's typed list of integers: build_intlist([...]) is the list itself
        const bool int_list = callable->kind == K::Global && callable->text == "torch.jit._pickle" &&
                              callable->name == "build_intlist" && args->kind == K::Tuple && args->items.size() == 1 &&
                              args->items[0]->kind == K::List;
        // Passing the list on, instead of Other, is what lets DebugRecordCheck see the text
        // indices of a source.
        push(int_list ? args->items[0] : other());
        break;
    }
    case 'c': case 'i': {
        // The argument is two lines, the module and then the name. Each offset lies behind a
        // newline, hence the 1 taken off at the end of both.
        const uint64_t module_end = line_end(arg);
        const std::string module(bytes_.substr(arg, module_end - 1 - arg));
        const std::string name(bytes_.substr(module_end, next - 1 - module_end));
        ValuePtr g = global(module, name);
        // INST also makes the instance from the values above the mark, so what it leaves is an
        // object and not the global. The name has been tested by then all the same.
        if (code == 'i') pop_mark(), g = other();
        push(std::move(g));
        break;
    }
    case 0x93: {
        // The name was pushed last, so it is popped first.
        const ValuePtr name = pop(), module = pop();
        if (module->kind != K::Text || name->kind != K::Text)
            refuse("unsupported pickle: a STACK_GLOBAL whose module and name are not texts");
        push(global(module->text, name->text));
        break;
    }
    case 0x82: case 0x83: case 0x84:
        refuse("unsupported pickle: a reference into the extension registry, which no TorchScript model holds");
    case 'P': refuse("unsupported pickle: a persistent id as text, which torch does not write");
    case 'Q': push(persistent_storage(pop())); break;
    case 'p': case 'q': case 'r': {
        uint64_t index = 0;
        if (op.bytes == 0) {
            const std::string_view digits = line(argument);
            // At most 18 digits fit a 64-bit number, so stoull cannot throw for range, and the
            // digit test keeps out the signs and spaces it would accept.
            if (digits.empty() || digits.size() > 18 ||
                !std::all_of(digits.begin(), digits.end(), [](char d) { return d >= '0' && d <= '9'; }))
                refuse("a memo index that is no number");
            index = std::stoull(std::string(digits));
        } else {
            index = number(arg, op.bytes);
        }
        put(index);
        break;
    }
    // MEMOIZE carries no index; the number of entries so far is the next one, so put always adds
    // here.
    case 0x94: put(memo_.size()); break;
    case 'g': {
        const std::string_view digits = line(argument);
        if (digits.empty() || digits.size() > 18 ||
            !std::all_of(digits.begin(), digits.end(), [](char d) { return d >= '0' && d <= '9'; }))
            refuse("a memo index that is no number");
        get(std::stoull(std::string(digits)));
        break;
    }
    case 'h': get(number(arg, 1)); break;
    case 'j': get(number(arg, 4)); break;
    default: break;  // PROTO, FRAME, STOP: nothing on the stack
    }
}

// Each round looks up the opcode, finds the end of its argument within the member and then calls
// step. The walk ends at STOP, and bytes behind it are not read; running out of bytes first is a
// refusal.
std::vector<StorageUse> PickleWalk::run() {
    const uint64_t n = bytes_.size();
    for (at_ = 0; at_ < n;) {
        const unsigned char code = static_cast<unsigned char>(bytes_[at_]);
        const Opcode* op = opcode_of(code);
        if (!op) refuse(std::string("unsupported pickle: opcode 0x") + hex_digit(code >> 4) + hex_digit(code) +
                        " is no pickle opcode");
        const uint64_t arg = at_ + 1;
        uint64_t next = arg;
        const int width = op->bytes;
        // Selects the opcodes that make a list, dictionary, tuple, set or object. strchr would
        // also match a zero byte through the literal's terminator, but zero is no opcode and was
        // refused above.
        if (std::strchr("]})lt" "dioR", static_cast<char>(code)) || (code >= 0x85 && code <= 0x87) || code == 0x81 ||
            code == 0x8f || code == 0x91 || code == 0x92) {
            if (++containers_ > MAX_PICKLE_CONTAINERS)
                refuse("more than " + std::to_string(MAX_PICKLE_CONTAINERS) +
                       " containers and objects, more than torch's unpickler is given");
        }
        // Has to come before the calls of number below, which read without a bounds test.
        // Comparing with n - next avoids a sum that could overflow.
        if (width > 0 && (next > n || uint64_t(width) > n - next)) refuse("an argument runs past the member's end");
        switch (op->arg) {
        case Arg::None:
        case Arg::Memoize: break;
        case Arg::Fixed: next += width; break;
        case Arg::Line: next = line_end(next); break;
        case Arg::TwoLines: next = line_end(line_end(next)); break;
        case Arg::Put: next = width == 0 ? line_end(next) : next + width; break;
        case Arg::Proto:
            if (number(next, 1) > 5) refuse("unsupported pickle: protocol " + std::to_string(number(next, 1)));
            next += 1;
            break;
        case Arg::Length:
        case Arg::Frame: {
            const uint64_t length = number(next, width);
            // The lengths of T and 0x8b are signed in the format, so a set top bit means a
            // negative one; X and B use the same four bytes unsigned.
            const bool negative = width == 4 && (length & 0x80000000u) && code != 'X' && code != 'B';
            if (negative) refuse("a negative length");
            next += width;
            // An eight-byte length can be close to 2^64, where next + length would wrap; the
            // remaining bytes are therefore compared instead.
            if (length > n - next)
                refuse((op->arg == Arg::Frame ? "a frame of " : "a value of ") + bytes_text(length) + ", beyond the member's " +
                       bytes_text(n));
            // A frame only announces how many bytes belong together. They are opcodes themselves,
            // so the walk goes on inside the frame and does not skip it.
            if (op->arg == Arg::Length) next += length;
            break;
        }
        }
        step(*op, code, arg, next);
        if (code == '.') {
            // With nothing above the innermost mark, result_ keeps the Other it started with.
            if (stack_.size() > frame_base()) result_ = stack_.back();
            // A member is not moved by a plain return, hence the std::move. It empties uses_, so a
            // walk is good for one run, while result can still be read.
            return std::move(uses_);
        }
        at_ = next;
    }
    refuse("the pickle ends without its STOP opcode");
}

using K = Value::Kind;

bool is_int(const ValuePtr& v) { return v->kind == K::Int; }

// The source ranges of a code member's debug record, as torch writes them: a tuple
// ("FORMAT_WITH_STRING_TABLE", (texts...), (record...)) or, in the older form, the tuple
// of records alone. A record is (byte offset, ((source), start, end)[, tag]); its source is
// (indices into the texts, the file name's index, first line) with a table, (text, file
// name, first line) without one. torch's reader takes each tuple's entries by position and
// indexes the table with the numbers it finds, unchecked: a tuple too short (the table's
// form among them) or an index past the table is refused. A value of another kind than
// torch reads there (a list for a tuple, a text for a number), or a tuple longer than it
// reads, torch refuses in its own words: held to DebugRecords::kinds, the walk refuses it
// too.
class DebugRecordCheck {
public:
    DebugRecordCheck(const std::string& member, const ValuePtr& root, DebugRecords held)
        : member_(member), root_(root), kinds_(held == DebugRecords::kinds) {}

    void run() {
        if (root_->kind == K::Tuple && !root_->items.empty() && root_->items[0]->kind == K::Text &&
            root_->items[0]->text == "FORMAT_WITH_STRING_TABLE") {
            // Refused whether or not kinds are held, because the lines below read entries 1 and 2.
            if (root_->items.size() < 3)
                refuse("its string table's form holds " + std::to_string(root_->items.size()) +
                       (root_->items.size() == 1 ? " entry" : " entries") +
                       " where torch reads 3 (the form's name, the texts and the source ranges)");
            const ValuePtr& table = root_->items[1];
            if (table->kind != K::Tuple ||
                !std::all_of(table->items.begin(), table->items.end(), [](const ValuePtr& t) { return t->kind == K::Text; })) {
                if (kinds_) refuse("its string table is " + kind_text(table) + " where torch reads a tuple of texts");
                // Without a tuple of texts there is nothing to hold the indices against, so the
                // check ends here when kinds are not held.
                return;
            }
            if (kinds_ && root_->items.size() != 3)
                refuse("its string table's form holds " + std::to_string(root_->items.size()) +
                       " entries where torch writes 3");
            // Points into the value that root_ owns and keeps alive for as long as this object
            // exists.
            table_ = &table->items;
            check_records(root_->items[2]);
        } else {
            // torch takes a tuple of no entries for neither form and refuses it
            if (kinds_ && root_->kind == K::Tuple && root_->items.empty())
                refuse("it is an empty tuple where torch reads its string table's form or its source ranges");
            // A root that is no tuple also arrives here, such as the Other of a pickle that left
            // nothing, and check_records decides on it.
            check_records(root_);
        }
    }

private:
    [[noreturn]] void refuse(const std::string& what) const {
        // Names no byte offset, unlike the walk's own refusals: the values keep no record of where
        // they were read.
        fail("member " + quoted(member_) + ", " + record_kind(member_) + ": " + what);
    }
    static std::string kind_text(const ValuePtr& v) {
        switch (v->kind) {
        case K::Int: return "a number";
        case K::Text: return "a text";
        case K::Tuple: return "a tuple of " + std::to_string(v->items.size());
        case K::List: return "a list";
        default: return "another value";
        }
    }
    std::string record_text(size_t k) const { return "source range " + std::to_string(k); }
    [[noreturn]] void refuse_record(size_t k, const std::string& what) const {
        refuse(record_text(k) + " is not as torch writes one (a byte offset, a source with its start and end, "
                                "and a tag): " + what);
    }
    // A tuple of at least `size` entries (held to kinds: of `size` to `most`); false for
    // another kind, which is refused when held to kinds.
    bool tuple_of(size_t k, const ValuePtr& v, size_t size, size_t most, const char* what) const {
        if (v->kind != K::Tuple) {
            if (kinds_) refuse_record(k, std::string(what) + " is " + kind_text(v) + " where torch reads a tuple");
            return false;
        }
        // A short tuple is refused in both modes, because callers read up to size entries once
        // this returns true.
        if (v->items.size() < size)
            refuse_record(k, std::string(what) + " is a tuple of " + std::to_string(v->items.size()) +
                                 " where torch reads " + std::to_string(size));
        if (kinds_ && v->items.size() > most)
            refuse_record(k, std::string(what) + " is a tuple of " + std::to_string(v->items.size()) +
                                 " where torch writes " + (most == size ? "" : "at most ") + std::to_string(most));
        return true;
    }
    void number_at(size_t k, const ValuePtr& v, const char* what) const {
        // Passes a value of another kind when kinds are not held, so a caller that goes on to use
        // the number has to test is_int itself.
        if (kinds_ && !is_int(v)) refuse_record(k, std::string(what) + " is " + kind_text(v) + " where torch reads a number");
    }

    void check_records(const ValuePtr& records) const {
        if (records->kind != K::Tuple) {
            if (kinds_) refuse("its source ranges are " + kind_text(records) + " where torch reads a tuple");
            return;
        }
        for (size_t k = 0; k < records->items.size(); ++k) {
            const ValuePtr& r = records->items[k];
            // The order matters: each test makes the next index valid. The record must have 2
            // entries before items[1] is read, and that range 3 before its items[0] is. A record
            // may have a third entry, the tag. One that fails without a refusal is skipped alone,
            // and the loop goes on.
            if (!tuple_of(k, r, 2, 3, "the record") || !tuple_of(k, r->items[1], 3, 3, "its range") ||
                !tuple_of(k, r->items[1]->items[0], 3, 3, "its source"))
                continue;
            number_at(k, r->items[0], "its byte offset");
            number_at(k, r->items[1]->items[1], "its start");
            number_at(k, r->items[1]->items[2], "its end");
            check_source(k, r->items[1]->items[0]);
        }
    }

    // A source's text indices and file name's index within the table. (Its range may run
    // past its text: torch writes ranges past an empty source, and reads them safely.)
    void check_source(size_t k, const ValuePtr& source) const {
        const auto& f = source->items;
        number_at(k, f[2], "its source's first line");
        // In the older form the source carries its text directly, so there is no index to test.
        if (!table_) {
            if (kinds_ && f[0]->kind != K::Text)
                refuse_record(k, "its source's text is " + kind_text(f[0]) + " where torch reads a text");
            return;
        }
        number_at(k, f[1], "its source's file name index");
        if (is_int(f[1])) table_text(k, f[1]->number, "file name");
        if (f[0]->kind != K::List) {
            if (kinds_) refuse_record(k, "its source's texts are " + kind_text(f[0]) + " where torch reads a list of indices");
            return;
        }
        // Items that were no integers have become Other when the list was kept, so a refusal calls
        // them "another value" whatever they were.
        for (const ValuePtr& index : f[0]->items) {
            number_at(k, index, "an index of its source's texts");
            if (is_int(index)) table_text(k, index->number, "text");
        }
    }

    void table_text(size_t k, int64_t index, const char* what) const {
        // The sign is tested before the cast to unsigned. A table of 3 texts takes the indices 0
        // to 2, and an empty one takes none.
        if (index < 0 || static_cast<uint64_t>(index) >= table_->size())
            refuse(record_text(k) + " has a " + what + " index " + std::to_string(index) +
                   " outside its string table of " + std::to_string(table_->size()) + " texts");
    }

    const std::string& member_;
    ValuePtr root_;
    bool kinds_;
    // Null means the older form without a string table.
    const std::vector<ValuePtr>* table_ = nullptr;
};

}  // namespace

bool is_torchscript_global(const std::string& module, const std::string& name) {
    // Classes of the model live under this prefix, so any name in it is accepted unless empty. The
    // dot keeps a module such as __torch__x out.
    if (module == "__torch__" || module.rfind("__torch__.", 0) == 0) return !name.empty();
    if (module == "torch._utils")
        return one_of(name, {"_rebuild_tensor_v2", "_rebuild_qtensor", "_rebuild_parameter", "_rebuild_sparse_tensor"});
    if (module == "torch.jit._pickle")
        return one_of(name, {"restore_type_tag", "build_intlist", "build_tensorlist", "build_doublelist",
                             "build_boollist", "build_tensor_from_id"});
    if (module == "torch") return one_of(name, {"Tensor", "device"}) || storage_element_bytes(name) > 0;
    return (module == "collections" && name == "OrderedDict") || (module == "builtins" && name == "complex");
}

namespace {

bool ends_with(const std::string& text, const std::string& end) {
    // The size is compared first, since the subtraction would wrap for a text shorter than the
    // ending.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool is_debug_record(const std::string& member) { return ends_with(folded_name(member), ".debug_pkl"); }

// Compares all that follows the first slash: model/traced_inputs.pkl matches, while
// model/code/traced_inputs.pkl and a name without a slash do not.
bool is_traced_inputs_record(const std::string& member) {
    const size_t slash = member.find('/');
    return slash != std::string::npos && folded_name(member.substr(slash + 1)) == "traced_inputs.pkl";
}

}  // namespace

// Lowers ASCII letters only and leaves all other bytes alone, so the result does not depend on the
// locale.
std::string folded_name(std::string name) {
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
}

// Supplies the words for refusals. The tests come in the same order as in is_record_global, so the
// kind named is the one whose limits were applied.
std::string record_kind(const std::string& member) {
    if (is_debug_record(member)) return "a code member's debug record";
    if (is_traced_inputs_record(member)) return "the record of the traced inputs";
    return "a TorchScript model";
}

// Narrows what is_torchscript_global admits and does not replace it: PickleWalk::global asks that
// first, so taking a whole module here still leaves only the names listed there.
bool is_record_global(const std::string& member, const std::string& module, const std::string& name) {
    // source ranges: lists of integers and texts
    if (is_debug_record(member)) return module == "torch.jit._pickle";
    // the tensors forward was traced with, by name
    if (is_traced_inputs_record(member))
        return (module == "torch._utils" && name == "_rebuild_tensor_v2") || module == "torch.jit._pickle" ||
               (module == "torch" && storage_element_bytes(name) > 0) ||
               (module == "collections" && name == "OrderedDict");
    return true;
}

std::vector<StorageUse> check_pickle(const std::string& member, std::string_view bytes, DebugRecords held) {
    PickleWalk walk(member, bytes);
    // Has to run before result is asked for, which is Other until the walk reaches STOP.
    std::vector<StorageUse> uses = walk.run();
    // The held argument matters for debug records only; for any other member the walk is the whole
    // check.
    if (is_debug_record(member)) DebugRecordCheck(member, walk.result(), held).run();
    return uses;
}

}  // namespace npu::torch_driver
