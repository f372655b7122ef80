#pragma once

// The web files built into the executable: the pages, their scripts and the logo.

#include <optional>
#include <span>
#include <string_view>

namespace movinara {

// A file of the web/ folder, built into the executable.
struct Asset {
  std::string_view name;
  std::string_view data;
};

// Every built-in file.
std::span<const Asset> assets();

// The built-in file of that name (without the "web/" folder); none if there is no such file.
inline std::optional<std::string_view> findAsset(std::string_view name) {
  for (const auto& asset : assets())
    if (asset.name == name) return asset.data;
  return std::nullopt;
}

} // namespace movinara
