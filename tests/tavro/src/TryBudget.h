#pragma once
// The budget of a step that only has to succeed once and is tried again, each time afresh, while
// a busy machine lets it come out otherwise. Each try again is told on standard output as a line
// "[  AGAIN   ] <why>", which tools/test counts from ctest's log of the run.
#include <chrono>
#include <cstdio>
#include <string>

namespace TAVRO_TEST {

class TryBudget {
public:
    explicit TryBudget(std::chrono::milliseconds budget = std::chrono::seconds(60))
        : end_(std::chrono::steady_clock::now() + budget)
    {
    }

    // False once the budget has run out; else tells the try again and is true.
    bool another(const std::string& why) const
    {
        if (std::chrono::steady_clock::now() >= end_) return false;
        std::printf("[  AGAIN   ] %s\n", why.c_str());
        std::fflush(stdout);
        return true;
    }

private:
    std::chrono::steady_clock::time_point end_;
};

} // namespace TAVRO_TEST
