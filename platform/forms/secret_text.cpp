/*
 * Encrypts and decrypts single text values with AES-256-GCM under one key, which is read from its
 * file again for each value. ProtectSecret may create that key through LoadKey, while
 * UnprotectSecret only reads it, so a failed decryption never leaves a new key behind. Both
 * directions must agree on the blob layout, the sizes and the associated data, or values already
 * stored stop decrypting.
 */
#include "platform/forms/secret_text.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/os/folders.h"

namespace platform::forms {
namespace {

// The cipher reads exactly this many bytes from the key pointer, and a key file of another size is
// refused.
constexpr std::size_t kKeySize = 32;
// This is the default GCM nonce length in OpenSSL, which is why no call sets it. Another value
// would need an explicit length call in both directions.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Binds every cipher text to this use, so a value made for something else of
// ours never decrypts as a settings password.
constexpr std::string_view kAssociatedData = "brenvoy settings password";

using Key = std::array<unsigned char, kKeySize>;

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Owns one file descriptor and closes it on every return path. Copying is deleted because two
// owners would close the same number twice; a negative value means nothing to close.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The checks use fstat on the open descriptor, so they describe the very file that is read next. A
// symbolic link as the last path part is refused at opening. On false, key may be partly filled.
bool ReadKeyFile(const std::string& path, Key& key) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return false;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size != static_cast<off_t>(kKeySize))
    return false;
  std::size_t done = 0;
  // A read may return fewer bytes than asked or be interrupted by a signal, so it repeats until 32
  // bytes are in. An early end counts as failure.
  while (done < kKeySize) {
    ssize_t n = ::read(fd.get(), key.data() + done, kKeySize - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Creates the key file without ever exposing a partly written key: the key is
// written to a private temporary file that is then linked to the final name.
// If another process won the race, its key is used.
bool CreateKeyFile(const std::string& path, Key& key, std::string* error) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  ::chmod(folder.c_str(), 0700);
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    if (error) *error = "no random numbers for the password key";
    return false;
  }
  // The temporary file lies in the same folder because a hard link cannot cross file systems.
  // mkostemp replaces the X characters in place, so temp then holds the real name.
  std::string temp = (folder / "secret.key.XXXXXX").string();
  int raw = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (raw < 0) {
    if (error) *error = std::string("cannot create the password key file: ") + std::strerror(errno);
    return false;
  }
  Fd fd(raw);
  // The key must be on disk before it gets its final name, since passwords encrypted with a lost
  // key are unreadable.
  bool written = ::write(fd.get(), key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
                 ::fsync(fd.get()) == 0;
  // Unlike rename, link fails when the target exists, so it cannot replace a key that another
  // process has already used.
  bool linked = written && ::link(temp.c_str(), path.c_str()) == 0;
  // Saved now because the unlink that follows may change errno.
  int linkErrno = errno;
  ::unlink(temp.c_str());
  if (linked) return true;
  // Reading the winner's file overwrites the key generated here, so both processes encrypt with
  // the same one.
  if (written && linkErrno == EEXIST && ReadKeyFile(path, key)) return true;
  if (error) *error = std::string("cannot create the password key file: ") + std::strerror(linkErrno);
  return false;
}

// A key file of the wrong size can decrypt nothing any more; it is moved
// aside (not deleted) so that new passwords can be stored again.
bool SetAsideDamagedKeyFile(const std::string& path, std::string* error) {
  struct stat info {};
  // A missing file counts as success, as nothing stands in the way of a new one. lstat looks at a
  // link itself, which then fails the regular file test.
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT;
  // A file of the right size that could not be read, for example for lack of permission, stays in
  // place and gives an error, because its key may still be good.
  if (S_ISREG(info.st_mode) && info.st_size != static_cast<off_t>(kKeySize) &&
      ::rename(path.c_str(), (path + ".damaged").c_str()) == 0)
    return true;
  if (error) *error = "the password key file cannot be read";
  return false;
}

// Reading comes first, so an existing good key is never replaced. With create false a failure
// returns at once, without touching the disk or setting error.
bool LoadKey(bool create, Key& key, std::string* error) {
  const std::string path = SecretKeyFilePath();
  if (ReadKeyFile(path, key)) return true;
  if (!create) return false;
  if (!SetAsideDamagedKeyFile(path, error)) return false;
  return CreateKeyFile(path, key, error);
}

std::string Base64Encode(const std::vector<unsigned char>& bytes) {
  // EVP_EncodeBlock also writes a closing zero byte, hence the extra one; its result leaves that
  // byte out. For 33 bytes the buffer is 45 long and the text 44.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::vector<unsigned char>> Base64Decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out(3 * text.size() / 4);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes: "QQ==" yields 3, and taking off the two
  // padding characters leaves the 1 real byte.
  std::size_t padding = 0;
  if (text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

}  // namespace

std::string SecretKeyFilePath() { return platform::os::ConfigFolder() + "brenvoy/secret.key"; }

bool IsProtectedSecret(std::string_view stored) { return stored.starts_with(kSecretPrefix); }

std::optional<std::string> ProtectSecret(std::string_view plain, std::string* error) {
  Key key{};
  if (!LoadKey(true, key, error)) return std::nullopt;
  // GCM cipher text is as long as the plain text, so a 5-byte password takes 12 + 5 + 16 = 33
  // bytes.
  std::vector<unsigned char> blob(kNonceSize + plain.size() + kTagSize);
  // Each value needs a fresh nonce, because GCM loses its protection when one repeats under the
  // same key. It also makes equal passwords look different when stored.
  if (RAND_bytes(blob.data(), kNonceSize) != 1) {
    if (error) *error = "no random numbers for the password";
    return std::nullopt;
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The first update has no output buffer, which makes OpenSSL authenticate the associated data
  // without encrypting it. The tag exists only after the final call, so the order of this chain
  // matters.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), blob.data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                              reinterpret_cast<const unsigned char*>(kAssociatedData.data()),
                              static_cast<int>(kAssociatedData.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), blob.data() + kNonceSize, &len,
                              reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), blob.data() + kNonceSize + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                                blob.data() + kNonceSize + plain.size()) == 1;
  if (!ok) {
    if (error) *error = "the password could not be encrypted";
    return std::nullopt;
  }
  return std::string(kSecretPrefix) + Base64Encode(blob);
}

std::optional<std::string> UnprotectSecret(std::string_view stored) {
  if (!IsProtectedSecret(stored)) return std::string(stored);
  auto blob = Base64Decode(stored.substr(kSecretPrefix.size()));
  // This must come before the subtraction below, which would wrap around for a shorter blob.
  // Exactly 28 bytes is valid and stands for an empty password.
  if (!blob || blob->size() < kNonceSize + kTagSize) return std::nullopt;
  Key key{};
  if (!LoadKey(false, key, nullptr)) return std::nullopt;
  const std::size_t cipherSize = blob->size() - kNonceSize - kTagSize;
  std::string plain(cipherSize, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The tag has to be set before the final call, which compares it. Until that call succeeds the
  // decrypted bytes are unverified, so plain is returned only afterwards.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), blob->data()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                              reinterpret_cast<const unsigned char*>(kAssociatedData.data()),
                              static_cast<int>(kAssociatedData.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                              blob->data() + kNonceSize, static_cast<int>(cipherSize)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                                blob->data() + kNonceSize + cipherSize) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  if (!ok) return std::nullopt;
  return plain;
}

}  // namespace platform::forms
