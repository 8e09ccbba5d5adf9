// Result vectors that are about to be filled once and handed to NumPy.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quelvar {

// An empty vector with room for n values. A large one asks the kernel for huge pages
// (as NumPy does for its own buffers): faulting in a fresh result page by page otherwise
// costs more than filling it.
template <class T>
std::vector<T> result_buffer(std::size_t n) {
    std::vector<T> out;
    out.reserve(n);
    constexpr std::uintptr_t page = 4096;
    const auto begin = (reinterpret_cast<std::uintptr_t>(out.data()) + page - 1) & ~(page - 1);
    const auto end = reinterpret_cast<std::uintptr_t>(out.data() + n) & ~(page - 1);
    if (end > begin && end - begin >= (std::uintptr_t{4} << 20))
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    return out;
}

}  // namespace quelvar
