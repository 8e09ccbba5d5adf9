// Hash maps keyed per thread: a flat open-addressing map whose hasher mixes in a random
// key drawn once per thread, so inputs cannot be crafted to collide and no lock is taken.
// Iteration order therefore differs from run to run; callers must not depend on it.
#pragma once

#include <sys/random.h>

#include <cerrno>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <boost/unordered/unordered_flat_map.hpp>

#include "common/native.hpp"

namespace quelvar {

struct HashKey {
    std::uint64_t k0, k1;
};

inline HashKey draw_hash_key() {
    HashKey key;
    auto* out = reinterpret_cast<unsigned char*>(&key);
    std::size_t got = 0;
    while (got < sizeof key) {
        const ssize_t r = getrandom(out + got, sizeof key - got, 0);
        if (r > 0)
            got += static_cast<std::size_t>(r);
        else if (r < 0 && errno != EINTR)
            fault(std::string("getrandom failed: ") + std::strerror(errno));
    }
    return key;
}

inline const HashKey& thread_hash_key() {
    thread_local const HashKey key = draw_hash_key();
    return key;
}

// 64x64 -> 128-bit multiply folded back to 64 bits: every input bit reaches every output bit.
inline std::uint64_t fold_multiply(std::uint64_t a, std::uint64_t b) noexcept {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

// Copies the thread's key when constructed, so hashing reads no thread-local storage.
struct KeyedHash {
    using is_avalanching = void;  // the map may use the bits as they are, without post-mixing

    HashKey key = thread_hash_key();

    template <std::integral T>
    std::size_t operator()(T value) const noexcept {
        const auto x = static_cast<std::uint64_t>(value);
        return fold_multiply(fold_multiply(x ^ key.k0, key.k1 ^ c0) ^ c1, c2);
    }

    std::size_t operator()(std::string_view bytes) const noexcept {
        const char* p = bytes.data();
        std::size_t left = bytes.size();
        std::uint64_t h = key.k0 ^ (bytes.size() * c0);
        for (; left >= 8; p += 8, left -= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            h = fold_multiply(word ^ key.k1, h ^ c1);
        }
        std::uint64_t tail = 0;
        std::memcpy(&tail, p, left);
        h = fold_multiply(tail ^ key.k1, h ^ c2);
        return fold_multiply(h ^ key.k0, c0);
    }

private:
    static constexpr std::uint64_t c0 = 0x9e3779b97f4a7c15ull;
    static constexpr std::uint64_t c1 = 0xe7037ed1a0b428dbull;
    static constexpr std::uint64_t c2 = 0x8ebc6af09c88c6e3ull;
};

template <class Key, class Value>
using FlatMap = boost::unordered_flat_map<Key, Value, KeyedHash>;

}  // namespace quelvar
