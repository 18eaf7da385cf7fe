// The seed inputs a fuzz target writes when asked: each a file of the folder,
// named by its case.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace varnok_fuzz {

using TSeeds = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

inline void WriteSeedFiles(const std::string& folder, const TSeeds& seeds) {
    std::filesystem::create_directories(folder);
    for (const auto& [name, bytes] : seeds) {
        std::ofstream out(std::filesystem::path(folder) / name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
}

}  // namespace varnok_fuzz
