#include "ZvlManger/AdminPin.h"

#include "zvl_build_config.h"

#include <cstddef>
#include <cstdlib>

#ifndef ZVL_DEFAULT_ADMIN_PIN
#error "ZVL_DEFAULT_ADMIN_PIN must be defined by the build"
#endif

namespace {

constexpr unsigned char mask(size_t i)
{
    return static_cast<unsigned char>((0x5A + 0x3D * i) ^ (i << 3));
}

// Scrambled while compiling, so the plain PIN does not stand in the library file.
template <size_t N>
struct Scrambled {
    unsigned char bytes[N];
    consteval Scrambled(const char (&plain)[N]) : bytes{}
    {
        for (size_t i = 0; i < N; ++i) {
            bytes[i] = static_cast<unsigned char>(plain[i]) ^ mask(i);
        }
    }
    static constexpr size_t length = N - 1;
};

constexpr Scrambled kBuildDefault(ZVL_DEFAULT_ADMIN_PIN);

} // namespace

std::string defaultAdminPin()
{
    if (const char *configured = std::getenv("ZVL_ADMIN_PIN"); configured && *configured) {
        return configured;
    }
    std::string pin(kBuildDefault.length, '\0');
    for (size_t i = 0; i < kBuildDefault.length; ++i) {
        pin[i] = static_cast<char>(kBuildDefault.bytes[i] ^ mask(i));
    }
    return pin;
}
