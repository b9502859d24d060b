// Folding aliases into their targets in the compile graph's dependency maps: the lists
// keep their order exactly (it decides the memory plan, hence the image), short lists and
// long indexed ones alike, and a batch gives what merges one by one give.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "ir/compile_graph.hpp"
#include "test_support.hpp"

using namespace npu::ir;

namespace {

using Merges = std::vector<std::pair<Operator*, Operator*>>;
using Lists = std::vector<std::pair<std::string, std::vector<std::string>>>;

Lists lists_of(const OpListMap& map) {
    Lists out;
    for (const auto& entry : map.entries()) {
        std::vector<std::string> names;
        for (const OpRef& op : entry.second) names.push_back(op->name_);
        out.emplace_back(entry.first->name_, std::move(names));
    }
    return out;
}

// The maps as merges leave them, kept the plain way: every entry found by a scan and taken
// out by shifting the rest.
struct ScannedMaps {
    Lists deps, readers;

    static std::vector<std::string>* find(Lists& map, const std::string& key) {
        for (auto& entry : map)
            if (entry.first == key) return &entry.second;
        return nullptr;
    }
    static std::vector<std::string>& at(Lists& map, const std::string& key) {
        if (auto* list = find(map, key)) return *list;
        map.emplace_back(key, std::vector<std::string>{});
        return map.back().second;
    }
    static void erase(Lists& map, const std::string& key) {
        map.erase(std::remove_if(map.begin(), map.end(), [&](const auto& e) { return e.first == key; }), map.end());
    }
    static bool replace_first(std::vector<std::string>& list, const std::string& from, const std::string& to) {
        auto it = std::find(list.begin(), list.end(), from);
        if (it == list.end()) return false;
        *it = to;
        return true;
    }
    static void remove_first(std::vector<std::string>& list, const std::string& name) {
        auto it = std::find(list.begin(), list.end(), name);
        REQUIRE(it != list.end());
        list.erase(it);
    }

    void add(const std::string& op, const std::string& dep) {
        at(deps, op).push_back(dep);
        at(readers, dep).push_back(op);
    }
    void merge(const std::string& dst, const std::string& src) {
        const std::vector<std::string> src_deps = *find(deps, src), src_readers = *find(readers, src);
        auto& dst_deps = at(deps, dst);
        dst_deps.insert(dst_deps.end(), src_deps.begin(), src_deps.end());
        for (const std::string& op : src_deps) replace_first(*find(readers, op), src, dst);
        auto& dst_readers = at(readers, dst);
        dst_readers.insert(dst_readers.end(), src_readers.begin(), src_readers.end());
        for (const std::string& op : src_readers) replace_first(*find(deps, op), src, dst);
        erase(deps, src);
        erase(readers, src);
        remove_first(*find(deps, dst), dst);
        remove_first(*find(readers, dst), dst);
    }
};

// `count` operators named prefix0, prefix1, ...
std::vector<Operator*> made(CompileGraph& g, const std::string& prefix, int count) {
    std::vector<Operator*> out;
    for (int i = 0; i < count; ++i) out.push_back(&g.make<Operator>(prefix + std::to_string(i)));
    return out;
}

std::vector<std::string> names_of(const std::vector<Operator*>& ops) {
    std::vector<std::string> out;
    for (const Operator* op : ops) out.push_back(op->name_);
    return out;
}

}  // namespace

TEST_CASE("merging aliases keeps every list's order, in short and in long lists") {
    // p is read by x, a1, y, a2, z and `extra` more readers e*; a1 and a2 alias p and are
    // read by r1 and r2, r2 also reading y; a2 also reads a constant c.
    for (const int extra : {0, 40}) {
        CAPTURE(extra);
        CompileGraph g;
        Operator& p = g.make<Operator>("p");
        Operator& c = g.make<Operator>("c");
        Operator& x = g.make<Operator>("x");
        Operator& a1 = g.make<Operator>("a1");
        Operator& y = g.make<Operator>("y");
        Operator& a2 = g.make<Operator>("a2");
        Operator& z = g.make<Operator>("z");
        const std::vector<Operator*> fill = made(g, "e", extra);
        Operator& r1 = g.make<Operator>("r1");
        Operator& r2 = g.make<Operator>("r2");
        for (Operator* reader : {&x, &a1, &y, &a2, &z}) g.add_dependency(*reader, p);
        for (Operator* reader : fill) g.add_dependency(*reader, p);
        g.add_dependency(a2, c);
        g.add_dependency(r1, a1);
        g.add_dependency(r2, y);
        g.add_dependency(r2, a2);

        g.merge_all({{&p, &a1}, {&p, &a2}});

        std::vector<std::string> p_readers{"x", "y", "z"};
        for (Operator* e : fill) p_readers.push_back(e->name_);
        p_readers.insert(p_readers.end(), {"r1", "r2"});
        CHECK(names_of(g.readers(p)) == p_readers);
        CHECK(names_of(g.producers(p)) == std::vector<std::string>{"c"});  // a2's other input moved to p
        CHECK(names_of(g.readers(c)) == std::vector<std::string>{"p"});
        CHECK(names_of(g.producers(r1)) == std::vector<std::string>{"p"});
        CHECK(names_of(g.producers(r2)) == std::vector<std::string>{"y", "p"});
        CHECK(g.dependency_map().find(a1) == nullptr);
        CHECK(g.reader_map().find(a2) == nullptr);
        CHECK(g.reader_count(p) == p_readers.size());
    }
}

TEST_CASE("a batch of merges gives what the same merges give one by one, scanned") {
    // Random graphs: operators read earlier ones (some twice), aliases read their target
    // and are read by later operators; a few operators are read by dozens of others, so
    // both short and indexed lists are edited, with repeated entries.
    for (uint64_t seed = 1; seed <= 40; ++seed) {
        CAPTURE(seed);
        Lcg rng(seed);
        CompileGraph g;
        ScannedMaps scanned;
        const int n = 30 + static_cast<int>(rng.next() % 90);
        const std::vector<Operator*> ops = made(g, "op", n);
        std::vector<Operator*> target(n, nullptr);  // an alias's target, else null
        std::vector<int> reader_count(n, 0);
        auto add = [&](int op, int dep) {
            g.add_dependency(*ops[op], *ops[dep]);
            scanned.add(ops[op]->name_, ops[dep]->name_);
            ++reader_count[dep];
        };
        auto earlier = [&](int i) {
            // half the reads go to one of three popular producers
            return rng.next() % 2 ? static_cast<int>(rng.next() % std::min(i, 3)) : static_cast<int>(rng.next() % i);
        };
        for (int i = 1; i < n; ++i) {
            const bool alias = rng.next() % 3 == 0;
            if (alias) {
                const int t = earlier(i);
                target[i] = ops[t];
                add(i, t);
                if (rng.next() % 4 == 0) add(i, earlier(i));  // a second input, perhaps the target again
            } else {
                const int inputs = 1 + static_cast<int>(rng.next() % 3);
                for (int k = 0; k < inputs; ++k) add(i, earlier(i));
            }
        }
        // every alias needs a reader: the last operator reads the ones nobody reads
        for (int i = 1; i < n - 1; ++i)
            if (target[i] && reader_count[i] == 0) add(n - 1, i);
        if (target[n - 1]) target[n - 1] = nullptr;  // nobody reads the last one: no alias

        Merges merges;
        for (int i = 1; i < n; ++i) {
            if (!target[i]) continue;
            Operator* root = target[i];
            while (target[std::find(ops.begin(), ops.end(), root) - ops.begin()])
                root = target[std::find(ops.begin(), ops.end(), root) - ops.begin()];
            merges.emplace_back(root, ops[i]);
            scanned.merge(root->name_, ops[i]->name_);
        }
        g.merge_all(merges);

        CHECK(lists_of(g.dependency_map()) == scanned.deps);
        CHECK(lists_of(g.reader_map()) == scanned.readers);
    }
}

TEST_CASE("a merge that finds the maps inconsistent stops the batch and leaves no empty link") {
    CompileGraph g;
    Operator& p = g.make<Operator>("p");
    const std::vector<Operator*> aliases = made(g, "a", 20);  // p's reader list is indexed
    const std::vector<Operator*> readers = made(g, "r", 20);
    for (size_t i = 0; i < aliases.size(); ++i) {
        g.add_dependency(*aliases[i], p);
        g.add_dependency(*readers[i], *aliases[i]);
    }
    Operator& lone = g.make<Operator>("lone");
    g.add_dependency(lone, p);  // reads p, but nobody reads it
    CHECK_FAILS_WITH(g.merge_all({{&p, aliases[0]}, {&p, aliases[1]}, {&p, &lone}}), npu::ErrorKind::Assertion,
                     "lone has no reader");
    // the two merges before it stand, and p's list holds no empty link
    std::vector<std::string> expected;
    for (size_t i = 2; i < aliases.size(); ++i) expected.push_back(aliases[i]->name_);
    expected.insert(expected.end(), {"lone", "r0", "r1"});
    CHECK(names_of(g.readers(p)) == expected);
}
