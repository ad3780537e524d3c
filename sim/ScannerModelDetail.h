#pragma once

// What the scanner model's two modes share: times on the line and how
// bytes are shown. Inside sim/ only.
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace sim::detail {

constexpr std::uint64_t kNsPerMs = 1'000'000;
constexpr std::uint8_t SYNC = 'U';
constexpr std::uint8_t HEADER_START = 'f';

inline std::uint64_t MsToNs(std::uint64_t ms)
{
    return ms >= UINT64_MAX / kNsPerMs ? UINT64_MAX : ms * kNsPerMs;
}

inline std::string Hex(std::span<const std::uint8_t> bytes, std::size_t max = 16)
{
    std::string out;
    char three[4];
    for (std::size_t i = 0; i < bytes.size() && i < max; ++i) {
        std::snprintf(three, sizeof(three), i == 0 ? "%02X" : " %02X", bytes[i]);
        out += three;
    }
    if (bytes.size() > max) {
        out += " ...";
    }
    return out;
}

inline int Word(std::uint8_t high, std::uint8_t low)
{
    return (high << 8) | low;
}

}  // namespace sim::detail
