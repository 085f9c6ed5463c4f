// Build-time tool: compresses every file of the front-end's dist/ folder with brotli into a C++
// table keyed by the file's absolute path in the page's address space, with its content type.
#include <brotli/encode.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "shell/content_type.hpp"

namespace fs = std::filesystem;

namespace {

struct File {
  std::string key;  // "/index.html", "/assets/…"
  std::string type;
  std::string bytes;
};

std::string compress(const std::string& in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: embed_assets DIST_FOLDER OUTPUT.cpp\n");
    return 2;
  }
  const fs::path dist = argv[1];
  std::vector<File> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string key = "/" + fs::relative(it->path(), dist).generic_string();
    // The key goes into a C++ string literal and a URL path: plain characters only.
    if (!std::all_of(key.begin(), key.end(), [](unsigned char c) {
          return std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == '@';
        })) {
      std::fprintf(stderr, "embed_assets: unexpected characters in %s\n", key.c_str());
      return 1;
    }
    const auto type = tvx::shell::content_type_for(key);
    if (!type) {
      std::fprintf(stderr, "embed_assets: no content type for %s\n", key.c_str());
      return 1;
    }
    std::ifstream in(it->path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "embed_assets: cannot read %s\n", it->path().c_str());
      return 1;
    }
    files.push_back({std::move(key), std::string(*type), std::move(bytes)});
  }
  if (ec || files.empty()) {
    std::fprintf(stderr, "embed_assets: cannot list %s: %s\n", dist.c_str(), ec ? ec.message().c_str() : "empty");
    return 1;
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });

  std::ostringstream out;
  out << "// Generated at build time from the front-end's dist/ folder by embed_assets: do not edit.\n"
         "#include \"shell/assets.hpp\"\n\nnamespace tvx::shell {\nnamespace {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string packed = compress(files[i].bytes);
    if (packed.empty() && !files[i].bytes.empty()) {
      std::fprintf(stderr, "embed_assets: brotli failed on %s\n", files[i].key.c_str());
      return 1;
    }
    out << "const unsigned char data" << i << "[] = {";
    for (std::size_t j = 0; j < packed.size(); ++j) {
      if (j % 24 == 0) out << "\n";
      out << static_cast<unsigned>(static_cast<unsigned char>(packed[j])) << ',';
    }
    out << "0};\n";  // a trailing byte keeps empty files legal; the span leaves it out
    files[i].bytes = std::to_string(files[i].bytes.size()) + "," + std::to_string(packed.size());
  }
  out << "const Asset table[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto comma = files[i].bytes.find(',');
    out << "    {\"" << files[i].key << "\", \"" << files[i].type << "\", {data" << i << ", "
        << files[i].bytes.substr(comma + 1) << "}, " << files[i].bytes.substr(0, comma) << "},\n";
  }
  out << "};\n}  // namespace\n\nstd::span<const Asset> builtin_assets() { return table; }\n\n}  // namespace tvx::shell\n";

  const fs::path target = argv[2];
  const fs::path temp = target.string() + ".tmp";
  {
    std::ofstream f(temp, std::ios::binary | std::ios::trunc);
    f << out.str();
    if (!f.good()) {
      std::fprintf(stderr, "embed_assets: cannot write %s\n", temp.c_str());
      return 1;
    }
  }
  fs::rename(temp, target, ec);
  if (ec) {
    std::fprintf(stderr, "embed_assets: cannot write %s: %s\n", target.c_str(), ec.message().c_str());
    return 1;
  }
  return 0;
}
