// A driver's compile as a list of named passes, run in order. The list is the one
// account of what a compile does: the entry runs it, the time of each pass is charged to
// its stage (`stage_seconds`), the driver methods that run one pass are bound from it,
// and the driver module hands it to the host as `PASSES`. Plain C++.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "stage_clock.hpp"

namespace npu::driver {

template <class Compile>
struct Pass {
    const char* name;   // what the pass does
    const char* stage;  // the stage its time is charged to; nullptr: the pass charges its own
    void (*run)(Compile&);
    const char* method = nullptr;  // the driver method that runs this pass alone, if any
};

template <class Compile>
using PassList = std::vector<Pass<Compile>>;

// The passes of `parts`, one list after another.
template <class Compile>
PassList<Compile> joined(std::initializer_list<PassList<Compile>> parts) {
    PassList<Compile> out;
    for (const PassList<Compile>& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

template <class Compile>
void run_passes(Compile& c, const PassList<Compile>& passes, StageClock& clock) {
    for (const Pass<Compile>& pass : passes) {
        pass.run(c);
        if (pass.stage) clock.mark(pass.stage);
    }
}

}  // namespace npu::driver
