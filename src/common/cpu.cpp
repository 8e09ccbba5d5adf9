#include "common/cpu.hpp"

#include <cstdlib>
#include <string_view>

namespace quelvar::cpu {

namespace {

Level detected() noexcept {
    // "avx" includes the operating system's saving of the 256-bit registers.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx")) return Level::Avx2;
    if (__builtin_cpu_supports("avx")) return Level::Avx;
    return Level::Scalar;
}

// An unknown value leaves the detected level alone; the switch can only lower it.
Level allowed() noexcept {
    const char* v = std::getenv("QUELVAR_CPU_FEATURES");
    if (!v) return Level::Avx2;
    const std::string_view s(v);
    if (s == "scalar") return Level::Scalar;
    if (s == "avx") return Level::Avx;
    return Level::Avx2;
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
