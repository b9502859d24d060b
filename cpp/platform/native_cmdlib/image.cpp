/*
 * Builds the NPU area, the operator records and the initial data in memory and writes them out as
 * three files when flush is called. CommandWords gathers a command's body, place_block puts it
 * behind a two-word head at a chosen offset, and set_next links placed commands afterwards.
 * Records are appended with empty slots, and fill patches them through the byte offsets that
 * write_record returned. Each call that can refuse does its checks by `require`, which throws,
 * before it changes the image, so a refused call leaves the image as it was. One image at a time
 * sits in a static slot.
 */
#include "image.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace npu::native_image {

using namespace npu::native;

namespace {

// Copies the bits rather than converting the value: 1.0f gives 0x3F800000, not 1. As a map key the
// bits also order every float, NaN included, and keep 0.0f and -0.0f apart.
uint32_t float_bits_of(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// The block [begin, end) touches no block of `blocks` (start -> end).
bool npu_free(const std::map<int64_t, int64_t>& blocks, int64_t begin, int64_t end) {
    // The blocks held never overlap, so the two neighbours decide. With one block [0, 20), a block
    // [20, 40) is free as the ends are exclusive, while [16, 24) fails on the predecessor's end,
    // 20 > 16.
    auto next = blocks.lower_bound(begin);
    if (next != blocks.end() && next->first < end) return false;
    if (next != blocks.begin() && std::prev(next)->second > begin) return false;
    return true;
}

// An empty vector may give a null data pointer, so size 0 succeeds without reaching fwrite.
bool put_bytes(FILE* f, const void* bytes, size_t size) { return size == 0 || std::fwrite(bytes, 1, size, f) == size; }

// Creates the file at `path` and lets `write` fill it; false when any step fails.
template <class Write>
bool write_file(const std::string& path, Write&& write) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool written = write(f);
    // fclose comes first in the condition so that the file is closed even after a failed write.
    // Its result counts too, since buffered bytes may fail to reach the disk only there.
    return std::fclose(f) == 0 && written;
}

// Chosen over the template above for a const vector, as flush passes its members. A non-const
// vector would match the callable version more closely and fail to compile.
template <class T>
bool write_file(const std::string& path, const std::vector<T>& values) {
    return write_file(path, [&](FILE* f) { return put_bytes(f, values.data(), values.size() * sizeof(T)); });
}

}  // namespace

void CommandWords::float_word(float f) { word(float_bits_of(f)); }

// Three words that say where the vector lies; its elements are not copied here, `elements` does
// that for inline data.
void CommandWords::vector(const CmdVector& v) {
    word(v.addr_type);
    int_word(v.offset);
    word(v.length);
}

void CommandWords::matrix(const CmdMatrix& m) {
    word(m.addr_type);
    int_word(m.offset);
    int_word(m.row);
    int_word(m.col);
}

void CommandWords::array4d(const CmdArray4D& a) {
    word(a.addr_type);
    int_word(a.offset);
    ints(a.dims, 4);
}

// The length varies with the rank: 3 + dim words, so a rank 2 tensor takes five. array4d in
// contrast always takes six.
void CommandWords::tensor(const CmdTensor& t) {
    word(t.addr_type);
    int_word(t.offset);
    int_word(t.dim);
    ints(t.shape, t.dim);
}

void CommandWords::ints(const int32_t* values, int count) {
    for (int i = 0; i < count; ++i) int_word(values[i]);
}

// Stops at the first chunk that fails. With nothing pushed there are no chunks, and the result is
// true with no bytes written.
bool WordChunks::write(FILE* f) const {
    for (const std::vector<uint32_t>& chunk : chunks_)
        if (!put_bytes(f, chunk.data(), chunk.size() * 4)) return false;
    return true;
}

// Rounds up for an odd count: 5 elements take 3 words, the last with its upper half zero.
void CommandWords::elements(const Element* values, int64_t count) {
    words_.reserve(words_.size() + static_cast<size_t>((count + 1) / 2));
    pack_elements(values, count, [this](uint32_t w) { words_.push_back(w); });
}

// The first byte goes to the lowest bits and a short last word is filled with zero: bytes 1, 2, 3,
// 4, 5 become 0x04030201 and 0x00000005.
void CommandWords::bytes(const uint8_t* values, int64_t count) {
    for (int64_t i = 0; i < count; i += 4) {
        uint32_t w = 0;
        for (int64_t k = 0; k < 4 && i + k < count; ++k) w |= static_cast<uint32_t>(values[i + k]) << (8 * k);
        word(w);
    }
}

// Opens no file: the paths are first used in flush, so a bad path shows up there.
Image::Image(std::string cmd_path, std::string ops_path, std::string data_path, const CmdConfig& config)
    : cmd_path_(std::move(cmd_path)), ops_path_(std::move(ops_path)), data_path_(std::move(data_path)),
      config_(config) {}

// A minimum size of 0 bytes leaves the block as long as its head and body.
int32_t Image::place(Kind kind, CmdContent* content, const CommandWords& body) {
    return place_block(kind, content, body, 0);
}

// `bytes` is a minimum size for the block, and the result is the size really taken, in bytes. The
// tail is written last, so a refusal leaves the caller's tail offset alone.
int32_t Image::place_block(Kind kind, CmdContent* content, const CommandWords& body, int64_t bytes) {
    const CmdContent& c = deref(content);
    require(c.tail_cmd_offset != nullptr, STATUS_BAD_ARGUMENT);
    require(c.append == 0 || c.append == 1, STATUS_BAD_ARGUMENT);
    require(c.offset >= 0 && c.offset % 4 == 0, STATUS_OUT_OF_AREA);
    // The 2 counts the header and next words. A body of 3 words with `bytes` 0 takes 5 words (20
    // bytes); with `bytes` 64 it takes 16, the last 11 of them zero.
    const int64_t words = std::max<int64_t>(2 + static_cast<int64_t>(body.words().size()), bytes / 4);
    // The header carries the word count, which has to fit its mask.
    require(words <= static_cast<int64_t>(WORD_COUNT_MASK), STATUS_OUT_OF_AREA);
    const int64_t begin = c.offset, end = begin + 4 * words;
    require(end <= NPU_AREA_CAP, STATUS_OUT_OF_AREA);
    require(npu_free(blocks_, begin, end), STATUS_OVERLAP);

    // The area reaches just to the furthest block end, and gaps stay zero: a first block of 20
    // bytes at offset 64 makes it 84 bytes long.
    if (static_cast<int64_t>(npu_.size()) < end) npu_.resize(static_cast<size_t>(end), 0);
    std::vector<uint32_t> all;
    all.reserve(static_cast<size_t>(words));
    all.push_back(header_word(kind, static_cast<uint32_t>(words), c.append == 1));
    all.push_back(static_cast<uint32_t>(NO_NEXT_COMMAND));
    all.insert(all.end(), body.words().begin(), body.words().end());
    all.resize(static_cast<size_t>(words), 0u);
    std::memcpy(npu_.data() + begin, all.data(), all.size() * 4);
    // Both containers must gain the same start: `blocks_` serves the overlap test, `block_starts_`
    // the lookup in set_next.
    blocks_.emplace(begin, end);
    block_starts_.insert(begin);
    *c.tail_cmd_offset = c.offset;
    return static_cast<int32_t>(end - begin);
}

// The command must already be placed, as its next word at byte 4 is overwritten. The target is
// checked for range alone, so a link may be made before its target is placed; -1 is stored as
// 0xFFFFFFFF.
void Image::set_next(int32_t command_offset, int32_t next_offset) {
    require(block_starts_.count(command_offset) == 1, STATUS_BAD_ARGUMENT);
    require(next_offset >= -1 && next_offset < NPU_AREA_CAP, STATUS_BAD_ARGUMENT);
    const uint32_t next = static_cast<uint32_t>(next_offset);
    std::memcpy(npu_.data() + command_offset + 4, &next, 4);
}

// Appends one record: nine head words, the input ids, one slot per input, the shape, then the
// attributes. The returned byte offsets are what a later fill needs to reach the slots and
// attributes.
VacancyInfo Image::write_record(const CmdCommonOp& op) {
    require(op.input_ops_num >= 0 && op.input_ops_num <= MAX_RECORD_INPUTS, STATUS_BAD_ARGUMENT);
    require(op.dim_num >= 0 && op.dim_num <= MAX_RANK, STATUS_BAD_ARGUMENT);
    require(op.attr_size % 4 == 0 && op.attr_size <= 4u * RECORD_ARRAY_LEN, STATUS_BAD_ARGUMENT);
    require(op.input_ops_num == 0 || op.input_ops_id != nullptr, STATUS_BAD_ARGUMENT);
    require(op.dim_num == 0 || op.shape != nullptr, STATUS_BAD_ARGUMENT);
    // Size and pointer come together or not at all, so the copy below never reads through a null
    // pointer.
    require((op.attr_size == 0) == (op.attr == nullptr), STATUS_BAD_ARGUMENT);
    const int64_t inputs = op.input_ops_num, attrs = op.attr_size / 4;

    RecordSpan span{};
    span.begin = static_cast<int64_t>(records_.size());
    // Inputs count twice, once for the id and once for the slot. With 2 inputs, 4 dimensions and 8
    // attribute bytes this is 9 + 4 + 4 + 2 = 19 words.
    const int64_t words = 9 + 2 * inputs + op.dim_num + attrs;
    require(4 * (span.begin + words) <= NPU_AREA_CAP, STATUS_OUT_OF_AREA);
    const uint32_t head[] = {static_cast<uint32_t>(words),
                             static_cast<uint32_t>(op.op_id),
                             static_cast<uint32_t>(op.op_type_id),
                             static_cast<uint32_t>(op.input_ops_num),
                             op.output_addr,
                             static_cast<uint32_t>(op.dim_num),
                             op.attr_size,
                             op.cmd_addr,
                             op.addr_type};
    records_.insert(records_.end(), std::begin(head), std::end(head));
    for (int64_t i = 0; i < inputs; ++i) records_.push_back(static_cast<uint32_t>(op.input_ops_id[i]));
    span.slots = static_cast<int64_t>(records_.size());
    // Slots start as 0xFFFFFFFF until fill writes an offset into them.
    records_.insert(records_.end(), static_cast<size_t>(inputs), static_cast<uint32_t>(-1));
    span.slots_end = static_cast<int64_t>(records_.size());
    for (int32_t i = 0; i < op.dim_num; ++i) records_.push_back(static_cast<uint32_t>(op.shape[i]));
    span.attr = static_cast<int64_t>(records_.size());
    records_.insert(records_.end(), op.attr, op.attr + attrs);
    span.attr_end = static_cast<int64_t>(records_.size());
    // Records are appended in order, so `spans_` stays sorted by `begin`, which the binary search
    // in fill relies on.
    spans_.push_back(span);

    VacancyInfo info{};
    info.op_offset = static_cast<int32_t>(4 * span.begin);
    info.op_attr_offset = static_cast<int32_t>(4 * span.attr);
    info.op_input_ops_base_offset = static_cast<int32_t>(4 * span.slots);
    // Marks the inputs that have a slot; those past RECORD_ARRAY_LEN get no mark, and the other
    // entries stay zero.
    for (int64_t i = 0; i < std::min<int64_t>(inputs, RECORD_ARRAY_LEN); ++i) info.op_input_ops_index[i] = 1;
    last_record_ = info;
    return info;
}

// Patches records already written. Every address is checked in a first pass and the words are
// stored in a second, so one bad address leaves all records untouched.
void Image::fill(const VacancyData& data) {
    // Byte offsets of a record's region, as a span test.
    auto inside = [this](int64_t byte_offset, int64_t bytes, bool slots) {
        if (byte_offset < 0 || byte_offset % 4 != 0 || bytes < 0) return false;
        const int64_t first = byte_offset / 4, last = first + bytes / 4;
        // The record holding `first`: the last one that begins at or before it.
        auto after = std::upper_bound(spans_.begin(), spans_.end(), first,
                                      [](int64_t word, const RecordSpan& s) { return word < s.begin; });
        if (after == spans_.begin()) return false;
        const RecordSpan& s = *std::prev(after);
        // The whole range must lie in the one region asked for. In a first record with 2 inputs
        // the slots are words 11 and 12, so byte offsets 44 and 48 pass, and 52, the first shape
        // word or beyond, is refused.
        const int64_t lo = slots ? s.slots : s.attr, hi = slots ? s.slots_end : s.attr_end;
        return first >= lo && last <= hi;
    };
    require(data.op_input_ops_num >= 0, STATUS_BAD_ARGUMENT);
    const int32_t inputs = std::min(data.op_input_ops_num, RECORD_ARRAY_LEN);
    // A zero slot address marks no vacancy (offset 0 is a record's first word, never a slot).
    for (int32_t i = 0; i < inputs; ++i)
        require(data.op_offset_addr[i] == 0 || inside(data.op_offset_addr[i], 4, true), STATUS_BAD_ARGUMENT);
    require(data.op_attr_size >= 0 && data.op_attr_size % 4 == 0 && data.op_attr_size <= 4 * RECORD_ARRAY_LEN,
            STATUS_BAD_ARGUMENT);
    if (data.op_attr_size > 0) require(inside(data.op_attr_offset, data.op_attr_size, false), STATUS_BAD_ARGUMENT);

    for (int32_t i = 0; i < inputs; ++i)
        if (data.op_offset_addr[i] != 0)
            records_[static_cast<size_t>(data.op_offset_addr[i] / 4)] = static_cast<uint32_t>(data.op_input_ops_offset[i]);
    for (int32_t k = 0; k < data.op_attr_size / 4; ++k)
        records_[static_cast<size_t>(data.op_attr_offset / 4 + k)] = static_cast<uint32_t>(data.op_attr[k]);
}

// Adds one entry to the initial data. Ranges are compared within one address type, so the same
// offset may be used once under each type.
void Image::add_constant(const CmdVector& constant) {
    require(constant.addr_type == CPU_COMMON_ADDR || constant.addr_type == CPU_IN_ADDR ||
                constant.addr_type == CPU_OUT_ADDR,
            STATUS_BAD_ARGUMENT);
    require(constant.offset >= 0 && constant.data != nullptr, STATUS_BAD_ARGUMENT);
    // Elements are 2 bytes each: 3 of them at offset 8 cover bytes 8 to 13, with `end` 14.
    const int64_t begin = constant.offset, end = begin + 2 * static_cast<int64_t>(constant.length);
    require(end <= NPU_AREA_CAP, STATUS_OUT_OF_AREA);
    const auto key = std::make_pair(constant.addr_type, begin);
    // The map is sorted by type and then start, so a neighbour may belong to another type; the
    // type tests below skip it.
    auto next = constants_.lower_bound(key);
    if (next != constants_.end() && next->first.first == constant.addr_type)
        require(next->first.second >= end, STATUS_OVERLAP);
    if (next != constants_.begin() && std::prev(next)->first.first == constant.addr_type)
        require(std::prev(next)->second <= begin, STATUS_OVERLAP);
    // The entry's words go straight into the data chunks: address type, offset, length, elements.
    data_.push(constant.addr_type);
    data_.push(static_cast<uint32_t>(constant.offset));
    data_.push(constant.length);
    pack_elements(constant.data, constant.length, [this](uint32_t w) { data_.push(w); });
    // An empty constant still writes its three head words but takes no range. Recorded, it would
    // make a later constant with the same start count as an overlap.
    if (end > begin) constants_.emplace(key, end);
}

bool Image::holds(int32_t type_id, float index) const {
    return fits_.count({type_id, float_bits_of(index)}) == 1;
}

// Gives the set without storing it; that takes a call to hold. In the held case the rank comes
// from the stored set and `para.rank` is not looked at.
FitSet Image::fit_for(const MaclaurinPara& para) const {
    // Both arrays must be zero to ask for the held set; one nonzero entry in either makes the
    // arrays count as given. -0.0f compares equal to 0.0f and so counts as zero.
    const bool empty = std::all_of(std::begin(para.span), std::end(para.span), [](Element e) { return e == 0; }) &&
                       std::all_of(std::begin(para.p_value), std::end(para.p_value), [](float f) { return f == 0.0f; });
    if (empty) {
        auto held = fits_.find({para.type_id, float_bits_of(para.index)});
        require(held != fits_.end(), STATUS_FIT_NOT_HELD);
        return held->second;
    }
    require(para.rank >= 0 && para.rank <= MACLARIN_PARA_LEN, STATUS_BAD_ARGUMENT);
    FitSet set{};
    std::copy(std::begin(para.span), std::end(para.span), set.span);
    std::copy(std::begin(para.p_value), std::end(para.p_value), set.p_value);
    set.rank = para.rank;
    return set;
}

// A second set for the same type id and index bits replaces the first.
void Image::hold(const MaclaurinPara& para, const FitSet& set) {
    fits_[{para.type_id, float_bits_of(para.index)}] = set;
}

// The files are written in turn and the first failure stops the rest, so earlier files may already
// be replaced. The image is unchanged, and a later flush writes each file anew from its start.
int32_t Image::flush() const {
    const bool ok = write_file(cmd_path_, npu_) && write_file(ops_path_, records_) &&
                    write_file(data_path_, [this](FILE* f) { return data_.write(f); });
    return ok ? STATUS_OK : STATUS_FILE;
}

// Empty until a caller fills it through the returned reference. Resetting or refilling it ends the
// life of the image that current_image handed out, so such references must not be kept across
// that.
std::optional<Image>& image_slot() {
    static std::optional<Image> slot;
    return slot;
}

// Throws when the slot is empty, so it belongs inside a body run by `guarded`, which turns the
// refusal into a status.
Image& current_image() {
    std::optional<Image>& slot = image_slot();
    require(slot.has_value(), STATUS_NO_IMAGE);
    return *slot;
}

}  // namespace npu::native_image
