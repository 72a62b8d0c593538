// Test data: bytes that differ from one seed to the next and from one
// offset to the next, so a transfer to the wrong place shows.
#pragma once

#include <cstddef>
#include <vector>

inline std::vector<unsigned char> Pattern(std::size_t bytes, unsigned seed)
{
    std::vector<unsigned char> data(bytes);
    unsigned x = seed * 2654435761u + 1;
    for (auto& c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<unsigned char>(x >> 16);
    }
    return data;
}
