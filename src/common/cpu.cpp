#include "common/cpu.hpp"

#include <cstdlib>
#include <string_view>

namespace quelvar::cpu {

namespace {

Level detected() noexcept {
    // "avx" includes the operating system's saving of the 256-bit registers.
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx");
    if (avx2 && __builtin_cpu_supports("avx512f")) return Level::Avx512;
    if (avx2) return Level::Avx2;
    if (__builtin_cpu_supports("avx")) return Level::Avx;
    return Level::Scalar;
}

// An unknown value leaves the detected level alone; the switch can only lower it.
Level allowed() noexcept {
    const char* v = std::getenv("QUELVAR_CPU_FEATURES");
    if (!v) return Level::Avx512;
    const std::string_view s(v);
    if (s == "scalar") return Level::Scalar;
    if (s == "avx") return Level::Avx;
    if (s == "avx2") return Level::Avx2;
    return Level::Avx512;
}

}  // namespace

Level level() noexcept {
    static const Level chosen = [] {
        const Level a = allowed(), d = detected();
        return a < d ? a : d;
    }();
    return chosen;
}

}  // namespace quelvar::cpu
