// Lookup and decompression of the compiled-in front-end.
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace tvx::shell {

const Asset* find_asset(std::span<const Asset> table, std::string_view path) {
  const auto it = std::lower_bound(table.begin(), table.end(), path,
                                   [](const Asset& a, std::string_view p) { return a.path < p; });
  return it != table.end() && it->path == path ? &*it : nullptr;
}

const Asset* resolve_asset(std::span<const Asset> table, std::string_view request_path) {
  const auto end = request_path.find_first_of("?#");
  std::string_view path = request_path.substr(0, end);
  if (path.empty() || path == "/") path = "/index.html";
  return find_asset(table, path);
}

std::expected<std::string, std::string> decompress(const Asset& asset) {
  std::string out(asset.size, '\0');
  std::size_t size = out.size();
  const auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) {
    return std::unexpected("the compiled-in asset " + std::string(asset.path) + " is damaged");
  }
  return out;
}

}  // namespace tvx::shell
