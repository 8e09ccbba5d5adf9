// Which vector paths this process may take: what the processor and the operating system
// support, lowered by QUELVAR_CPU_FEATURES=scalar|avx|avx2 so that every vector path and its
// scalar reference can be tested on one machine. Read once, at first use.
#pragma once

namespace quelvar::cpu {

enum class Level { Scalar = 0, Avx = 1, Avx2 = 2 };

Level level() noexcept;

inline bool has_avx() noexcept { return level() >= Level::Avx; }
inline bool has_avx2() noexcept { return level() >= Level::Avx2; }

}  // namespace quelvar::cpu
