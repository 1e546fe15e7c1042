// Figures of this process from a /proc file of "Key: value" lines (status, smaps_rollup), for the
// benchmarks that report their own memory.
#pragma once

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <map>
#include <string>

// The value of each of `keys` found in `path` (in the file's unit, kB for memory).
inline std::map<std::string, long> procFields(const char* path,
                                              std::initializer_list<const char*> keys) {
    std::map<std::string, long> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        for (const char* key : keys) {
            const std::string prefix = std::string(key) + ":";
            if (line.compare(0, prefix.size(), prefix) == 0)
                out[key] = std::strtol(line.c_str() + prefix.size(), nullptr, 10);
        }
    }
    return out;
}
