// Folding aliases into their targets in the compile graph's dependency maps, on the graph
// the per-operator overhead bench compiles: one input read by N Identity aliases, each read
// by an output copy. The batch the dependency pass runs (`merge_all`, long lists indexed
// once) against the same merges done one by one (each scanning and shifting the input's
// reader list). Prints both per alias at each size and their ratio; the batch's time per
// alias should stay flat as N grows.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "ir/compile_graph.hpp"

namespace {

using npu::ir::CompileGraph;
using npu::ir::Operator;

struct Wide {
    CompileGraph g;
    std::vector<std::pair<Operator*, Operator*>> merges;
    explicit Wide(int n) {
        Operator& input = g.make<Operator>("input");
        std::vector<Operator*> aliases;
        for (int i = 0; i < n; ++i) aliases.push_back(&g.make<Operator>("out" + std::to_string(i)));
        for (Operator* alias : aliases) g.add_dependency(*alias, input);
        for (int i = 0; i < n; ++i) g.add_dependency(g.make<Operator>("copy" + std::to_string(i)), *aliases[i]);
        for (Operator* alias : aliases) merges.emplace_back(&input, alias);
    }
};

}  // namespace

int main() {
    std::printf("alias merge: one input read by N aliases, each read by a copy\n");
    for (int n : {100, 1000, 10000}) {
        const int repeat = n >= 10000 ? 3 : 10;
        double batch = 1e30, single = 1e30;
        for (int r = 0; r < repeat; ++r) {
            Wide a(n), b(n);
            batch = std::min(batch, bench::best_seconds(1, [&] { a.g.merge_all(a.merges); }));
            single = std::min(single, bench::best_seconds(1, [&] {
                for (const auto& [target, alias] : b.merges) b.g.merge(*target, *alias);
            }));
            bench::sink += a.g.reader_count(*a.merges.front().first) + b.g.reader_count(*b.merges.front().first);
        }
        std::printf("  N = %5d: batch %7.3f us per alias, one by one %7.3f us per alias\n", n, batch / n * 1e6,
                    single / n * 1e6);
        bench::report("batch", batch, "one by one", single);
    }
}
