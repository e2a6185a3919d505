#include "tarveapt/secret/secret.h"

#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "tarveapt/utils/files.h"

namespace tvl::kup::secret {

namespace {

std::string OpenSSLError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {0};
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return std::string(what) + (e ? std::string(": ") + buf : std::string());
}

void EnsureDir(const std::string& path) {
  if (utils::PathExist(path)) return;
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (!ec) ::chmod(path.c_str(), 0700);
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

}  // namespace

Result<std::string> RsaDecryptBlock(std::string_view cipher, const std::string& key_path) {
  if (!utils::FileExists(key_path)) return Err(std::string(kErrNoFile));
  auto pem = sutils::ReadFile(key_path);
  if (!pem) return std::unexpected(pem.error());
  // The first PEM block, of whatever type; it must hold a PKCS#1 RSA private key.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem->data(), int(pem->size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long der_len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &der, &der_len) != 1) {
    ERR_clear_error();
    return Err(std::string(kErrBadKey));
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  const unsigned char* p = der;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, der_len));
  OPENSSL_free(der);
  if (!key) return Err(OpenSSLError("x509: failed to parse private key"));
  const size_t k = size_t((EVP_PKEY_get_bits(key.get()) + 7) / 8);
  if (k == 0) return Err("x509: failed to parse private key");

  std::string out;
  for (size_t off = 0; off < cipher.size(); off += k) {
    std::string_view piece = cipher.substr(off, k);
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
      return Err(OpenSSLError("crypto/rsa: decryption error"));
    }
    // No implicit rejection: a wrong key or a damaged piece is an error, not noise.
    EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_pkcs1_implicit_rejection", "0");
    std::string plain(k, '\0');
    size_t plain_len = plain.size();
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &plain_len,
                         reinterpret_cast<const unsigned char*>(piece.data()), piece.size()) <= 0) {
      ERR_clear_error();
      return Err("crypto/rsa: decryption error");
    }
    out.append(plain.data(), plain_len);
  }
  return out;
}

Result<std::string> ReadFile(std::string_view name, bool absolute) {
  std::string path;
  if (absolute) {
    path = sutils::RootPath(name);
    EnsureDir(std::filesystem::path(path).parent_path().string());
  } else {
    EnsureDir(sutils::RootPath(kEncryptDir));
    path = sutils::RootPath(kEncryptDir) + "/" + std::string(name);
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Err(std::string(kErrNoFile));
  auto data = sutils::ReadFile(path);
  if (!data) return std::unexpected(data.error());
  return RsaDecryptBlock(*data, sutils::RootPath(kKeyFile));
}

bool EntryExists(std::string_view name) {
  struct stat st{};
  std::string path = sutils::RootPath(kEncryptDir) + "/" + std::string(name);
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string GetUUID() {
  auto v = ReadSysEncFile<std::string>(kUUIDEntry);
  return v ? *v : std::string();
}

}  // namespace tvl::kup::secret
