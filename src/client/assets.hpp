#pragma once
// The page files, compiled into the program.
#include <optional>
#include <span>
#include <string_view>

namespace quorvel {

struct EmbeddedFile {
  std::string_view name;
  std::string_view bytes;
};

std::span<const EmbeddedFile> embeddedFiles();

inline std::optional<std::string_view> embeddedFile(std::string_view name) {
  for (const auto& file : embeddedFiles())
    if (file.name == name) return file.bytes;
  return std::nullopt;
}

}  // namespace quorvel
