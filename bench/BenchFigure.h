#pragma once
// One machine-readable line per figure, which bench/run.sh gathers across runs:
// FIGURE<TAB>name<TAB>value<TAB>unit<TAB>target ("-" or a comparison such as "<= 1.3").
#include <cstdio>

inline void bench_figure(const char *name, double value, const char *unit, const char *target = "-") {
    std::printf("FIGURE\t%s\t%.6g\t%s\t%s\n", name, value, unit, target);
    std::fflush(stdout);
}
