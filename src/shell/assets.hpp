#pragma once
// The front-end compiled into the executable: brotli-compressed files keyed by their absolute path
// in the page's address space, and their lookup and decompression.
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tvx::shell {

struct Asset {
  std::string_view path;  // "/index.html", "/assets/index-….js"
  std::string_view content_type;
  std::span<const unsigned char> brotli;
  std::size_t size = 0;  // bytes once decompressed
};

// The table generated at build time from web/dist (sorted by path); linked from tvx_assets.
std::span<const Asset> builtin_assets();

// The entry of exactly this path in a table sorted by path.
const Asset* find_asset(std::span<const Asset> table, std::string_view path);

// The asset a request path names: "/" is the start page; a query or fragment is not part of the
// path. None for anything the table does not hold (no prefix or case folding).
const Asset* resolve_asset(std::span<const Asset> table, std::string_view request_path);

std::expected<std::string, std::string> decompress(const Asset& asset);

}  // namespace tvx::shell
