#include "platform/protect.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include "base/files.hpp"
#include "platform/folders.hpp"

namespace tvx::platform {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr char kVersion = 1;
constexpr std::string_view kAad = "tunvexor protect v1";

// Key bytes wiped when dropped.
struct Key {
  std::array<unsigned char, kKeySize> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::expected<void, std::string> load_key(const std::filesystem::path& file, Key& key) {
  auto text = files::read_file(file, kKeySize);
  if (!text) return std::unexpected(text.error());
  if (text->size() != kKeySize) {
    OPENSSL_cleanse(text->data(), text->size());
    return std::unexpected("protection key " + file.string() + " has the wrong size");
  }
  std::copy(text->begin(), text->end(), key.bytes.begin());
  OPENSSL_cleanse(text->data(), text->size());
  return {};
}

// Publishes a fresh key with link(2), which never replaces a key that another process made first
// and never shows a half-written one.
std::expected<void, std::string> create_key(const std::filesystem::path& file) {
  if (auto dir = files::ensure_private_dir(file.parent_path()); !dir) return dir;
  Key key;
  if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1) {
    return std::unexpected("no random bytes for the protection key");
  }
  std::array<unsigned char, 8> tag{};
  RAND_bytes(tag.data(), static_cast<int>(tag.size()));
  std::string suffix = ".new-" + std::to_string(::getpid()) + "-";
  for (auto b : tag) suffix += "0123456789abcdef"[b & 0xf];
  const auto tmp = file.string() + suffix;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected("Cannot write " + tmp + ": " + files::errno_text(errno));
  bool ok = ::write(fd, key.bytes.data(), key.bytes.size()) == static_cast<ssize_t>(key.bytes.size()) &&
            ::fsync(fd) == 0;
  int err = errno;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::link(tmp.c_str(), file.c_str()) != 0 && errno != EEXIST) {
    ok = false;
    err = errno;
  }
  ::unlink(tmp.c_str());
  if (!ok) return std::unexpected("Cannot write " + file.string() + ": " + files::errno_text(err));
  return {};
}

// What stands at the key's name when it did not load: nothing, something that can never serve as
// the key, or a passing failure (out of descriptors, say) that must not cost the user the key.
enum class KeyFault { missing, damaged, passing };

KeyFault key_fault(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return errno == ENOENT ? KeyFault::missing : KeyFault::passing;
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeySize)) return KeyFault::damaged;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    ::close(fd);
    return KeyFault::passing;
  }
  return errno == EACCES || errno == EPERM ? KeyFault::damaged : KeyFault::passing;
}

// The key to protect with: the one in the file, else a new one. A key file that can never serve
// (wrong size, unreadable, a link, not a file) is set aside, never overwritten, and a new key
// made: values protected with the old one no longer open and are read as they stand, but every
// later save works again.
std::expected<void, std::string> usable_key(const std::filesystem::path& file, Key& key) {
  static std::mutex repair;  // one repair at a time, so a fresh key is never taken for a damaged one
  std::lock_guard lock(repair);
  auto loaded = load_key(file, key);
  if (loaded) return {};
  switch (key_fault(file)) {
    case KeyFault::passing: return loaded;
    case KeyFault::damaged:
      if (auto aside = files::set_aside(file, ".damaged", files::Aside::move); !aside) {
        return std::unexpected(aside.error());
      }
      break;
    case KeyFault::missing: break;
  }
  if (auto made = create_key(file); !made) return made;
  return load_key(file, key);
}

}  // namespace

std::filesystem::path default_protect_key_path() { return local_app_data() / "tunvexor" / "protect.key"; }

std::expected<std::string, std::string> protect_data(std::string_view plain, const std::filesystem::path& key_file) {
  Key key;
  if (auto usable = usable_key(key_file, key); !usable) return std::unexpected(usable.error());
  std::string out(1 + kNonceSize + plain.size() + kTagSize, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  p[0] = kVersion;
  unsigned char* nonce = p + 1;
  unsigned char* body = nonce + kNonceSize;
  if (RAND_bytes(nonce, kNonceSize) != 1) return std::unexpected("no random bytes for protection");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(kAad.data()),
                              static_cast<int>(kAad.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), body, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), body + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + plain.size()) == 1;
  if (!ok) return std::unexpected("protection failed");
  return out;
}

std::expected<std::string, std::string> unprotect_data(std::string_view blob, const std::filesystem::path& key_file) {
  if (blob.size() < 1 + kNonceSize + kTagSize || blob[0] != kVersion) return std::unexpected("not protected data");
  Key key;
  if (auto loaded = load_key(key_file, key); !loaded) return std::unexpected(loaded.error());
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  const unsigned char* nonce = p + 1;
  const unsigned char* body = nonce + kNonceSize;
  const std::size_t body_size = blob.size() - 1 - kNonceSize - kTagSize;
  std::array<unsigned char, kTagSize> tag{};
  std::copy(body + body_size, body + body_size + kTagSize, tag.begin());
  std::string out(body_size, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(kAad.data()),
                              static_cast<int>(kAad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), dst, &n, body, static_cast<int>(body_size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), dst + n, &n) == 1;
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected("protected data does not open with this user's key");
  }
  return out;
}

}  // namespace tvx::platform
