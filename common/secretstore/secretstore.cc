#include "common/secretstore/secretstore.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <filesystem>

#include "common/sutils/fileio.h"

namespace tvl::secretstore {
namespace {

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// The reason of the last failure of the crypto library ("" when it gave none); the
// library's error queue is left empty.
std::string LibraryReason() {
  unsigned long e = ERR_get_error();
  char buf[256] = {0};
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace

void KeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

Result<RsaKey> LoadRsaKey(const std::string& key_path, KeyKind kind, const KeyErrors& errs) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(key_path, ec)) return Err(std::string(errs.no_file));
  auto text = sutils::ReadFile(key_path);
  if (!text) return std::unexpected(text.error());
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text->data(), int(text->size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long der_len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &der, &der_len) != 1) {
    ERR_clear_error();
    return Err(std::string(errs.no_pem));
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  const unsigned char* p = der;
  EVP_PKEY* k = kind == KeyKind::kPrivate ? d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, der_len)
                                          : d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, der_len);
  OPENSSL_clear_free(der, size_t(der_len));
  RsaKey key(k);
  if (!key || EVP_PKEY_get_bits(key.get()) <= 0) {
    std::string reason = LibraryReason();
    std::string msg(errs.bad_key);
    if (errs.with_reason && !reason.empty()) msg += ": " + reason;
    return Err(std::move(msg));
  }
  ERR_clear_error();  // the decoders tried before the one that read the key leave theirs
  return key;
}

size_t ModulusBytes(const RsaKey& key) { return size_t((EVP_PKEY_get_bits(key.get()) + 7) / 8); }

Result<std::string> RsaDecryptBlock(std::string_view cipher, const std::string& key_path, const KeyErrors& errs) {
  auto key = LoadRsaKey(key_path, KeyKind::kPrivate, errs);
  if (!key) return std::unexpected(key.error());
  const size_t k = ModulusBytes(*key);
  if (cipher.size() % k != 0) return Err(std::string(kErrDecrypt));
  std::string out;
  for (size_t off = 0; off < cipher.size(); off += k) {
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key->get(), nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
      ERR_clear_error();
      return Err(std::string(kErrDecrypt));
    }
    // No implicit rejection: a wrong key or a damaged piece is an error, not noise.
    EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_pkcs1_implicit_rejection", "0");
    std::string plain(k, '\0');
    size_t plain_len = plain.size();
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &plain_len,
                         reinterpret_cast<const unsigned char*>(cipher.data() + off), k) <= 0) {
      ERR_clear_error();
      return Err(std::string(kErrDecrypt));
    }
    out.append(plain.data(), plain_len);
  }
  return out;
}

}  // namespace tvl::secretstore
