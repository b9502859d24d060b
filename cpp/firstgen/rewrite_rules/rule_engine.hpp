// The rewrite-rule runner of the first generation: the rules of a table tried in table
// order on one operator list. A rule is a check, which answers the position in the list
// where the rule applies (-1 for nowhere), and a replacement, which rewrites the list at
// that position. Plain C++, over any table and list: the d100 driver runs the built-in
// rules on its compile's list, the host's runner the host's rule table on a host list.
#pragma once

#include <cstddef>
#include <cstdint>

namespace npu::firstgen::rewrite {

// Runs `table`'s rules on `list`: while a rule's check finds a position, its replacement
// there, then the same rule again on the rewritten list (each check searches it afresh);
// once its check finds nothing, the next rule. A rule passed is not tried again in the
// run. The table's size is read anew at every step. `Table` answers
//   size_t size();                                       how many rules it holds now
//   int64_t check(size_t rule, List& list);              a position, or -1
//   void replace(size_t rule, List& list, int64_t at);   rewrites `list` (or makes it
//                                                        another list) at `at`
// A replacement must leave its check unable to match the same place again, or the run
// does not end.
template <class Table, class List>
void run_rules(Table& table, List& list) {
    for (size_t rule = 0; rule < table.size();) {
        const int64_t at = table.check(rule, list);
        if (at >= 0)
            table.replace(rule, list, at);
        else
            ++rule;
    }
}

}  // namespace npu::firstgen::rewrite
