#include "os/cmd/cert.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/sutils/root.h"
#include "os/internal/pkg/log/log.h"
#include "os/internal/pkg/utils/utils.h"

namespace tvl::cmd {
namespace {

namespace fs = std::filesystem;

// The certificate is public: its owner writes it, everyone reads it (the hub and the
// core run as root). The key beside it stays 0600.
constexpr mode_t kCertMode = 0644;

Result<std::string> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes data through a temporary file and a rename, with the given mode.
Status WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode) {
  std::string tmp = path + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return Err(fmt::format("create {}: {}", tmp, std::strerror(errno)));
    out << data;
    out.flush();
    if (!out) {
      ::unlink(tmp.c_str());
      return Err(fmt::format("write {}: {}", tmp, std::strerror(errno)));
    }
  }
  if (::chmod(tmp.c_str(), mode) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string e = std::strerror(errno);
    ::unlink(tmp.c_str());
    return Err(fmt::format("replace {}: {}", path, e));
  }
  return Ok();
}

// "-----BEGIN Rsa Private Key-----" -> "-----BEGIN RSA PRIVATE KEY-----"; other
// lines stay as they are.
std::string CapitaliseBlockTypes(const std::string& pem) {
  std::string out;
  std::istringstream in(pem);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (!first) out.push_back('\n');
    first = false;
    if (line.starts_with("-----BEGIN ") || line.starts_with("-----END ")) {
      for (char& c : line) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    out += line;
  }
  if (!pem.empty() && pem.back() == '\n') out.push_back('\n');
  return out;
}

Status NormaliseKeyFile(const std::string& path) {
  auto data = ReadAll(path);
  if (!data) return std::unexpected(data.error());
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Err(fmt::format("stat {}: {}", path, std::strerror(errno)));
  return WriteFileAtomic(path, CapitaliseBlockTypes(*data), st.st_mode & 07777);
}

template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Free<X509, X509_free>>;
using BIOPtr = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Free<GENERAL_NAMES, GENERAL_NAMES_free>>;

constexpr const char* kLoopbackAddresses[] = {"127.0.0.1", "::1"};
constexpr const char* kLoopbackName = "localhost";

// A host name a DNS entry may carry: letters, digits, hyphens and dots, at most 253
// characters. Anything else is left out of the certificate.
bool IsDNSName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  }
  return true;
}

// The alternative names of a new certificate: the loopback addresses and the given
// interface addresses (unparsable and repeated ones left out), "localhost" and the
// host name.
Result<NamesPtr> AltNames(const CertNames& names) {
  NamesPtr out(sk_GENERAL_NAME_new_null());
  if (!out) return Err("certificate names");
  std::vector<std::string> seen;
  auto add = [&](int type, const std::string& value) -> bool {
    if (std::find(seen.begin(), seen.end(), value) != seen.end()) return true;
    GENERAL_NAME* gn = nullptr;
    if (type == GEN_IPADD) {
      ASN1_OCTET_STRING* ip = a2i_IPADDRESS(value.c_str());
      if (ip == nullptr) return true;
      gn = GENERAL_NAME_new();
      if (gn == nullptr) {
        ASN1_OCTET_STRING_free(ip);
        return false;
      }
      GENERAL_NAME_set0_value(gn, GEN_IPADD, ip);
    } else {
      if (!IsDNSName(value)) return true;
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      if (dns == nullptr || !ASN1_STRING_set(dns, value.data(), static_cast<int>(value.size()))) {
        ASN1_IA5STRING_free(dns);
        return false;
      }
      gn = GENERAL_NAME_new();
      if (gn == nullptr) {
        ASN1_IA5STRING_free(dns);
        return false;
      }
      GENERAL_NAME_set0_value(gn, GEN_DNS, dns);
    }
    if (!sk_GENERAL_NAME_push(out.get(), gn)) {
      GENERAL_NAME_free(gn);
      return false;
    }
    seen.push_back(value);
    return true;
  };
  bool ok = true;
  for (const char* a : kLoopbackAddresses) ok = ok && add(GEN_IPADD, a);
  for (const auto& a : names.addresses) ok = ok && add(GEN_IPADD, a);
  ok = ok && add(GEN_DNS, kLoopbackName);
  if (!names.host.empty()) ok = ok && add(GEN_DNS, names.host);
  if (!ok) return Err("certificate names");
  return out;
}

Status AddExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return Err(fmt::format("certificate extension {}", value));
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (!ok) return Err(fmt::format("certificate extension {}", value));
  return Ok();
}

Status CreateCert(const std::string& key_path, const std::string& cert_path, const CertNames& names) {
  auto pem = ReadAll(key_path);
  if (!pem) return std::unexpected(pem.error());
  if (pem->find("-----BEGIN ") == std::string::npos) return Err("failed to parse private key PEM");
  BIOPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  PKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return Err("failed to parse private key");

  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tarvelle"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  // A certificate that is no authority signs no certificates: clients refuse one that
  // claims to.
  for (auto [nid, value] : {std::pair{NID_key_usage, "critical,digitalSignature"},
                            std::pair{NID_ext_key_usage, "serverAuth"},
                            std::pair{NID_basic_constraints, "critical,CA:FALSE"}}) {
    if (auto st = AddExt(cert.get(), nid, value); !st) return st;
  }
  auto alt = AltNames(names);
  if (!alt) return std::unexpected(alt.error());
  if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, alt->get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return Err("certificate extension subjectAltName");
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return Err("failed to sign certificate");
  BIOPtr out(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(out.get(), cert.get()) != 1) return Err("failed to encode certificate");
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  return WriteFileAtomic(cert_path, std::string(data, static_cast<size_t>(n)), kCertMode);
}

}  // namespace

CertNames CurrentCertNames() {
  CertNames names;
  if (auto host = osutils::GetHostname(); host) {
    names.host = *host;
  } else {
    TVL_LOGW("certificate without the host name: {}", host.error().Text());
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    TVL_LOGW("certificate without the interface addresses: {}", std::strerror(errno));
    return names;
  }
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text) != nullptr) names.addresses.emplace_back(text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      // A link-local address means nothing without its interface, which a
      // certificate cannot name.
      const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) continue;
      if (::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text) != nullptr) names.addresses.emplace_back(text);
    }
  }
  ::freeifaddrs(list);
  return names;
}

bool CertServesNames(const std::string& pem, const CertNames& names) {
  BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) {
    ERR_clear_error();
    return false;
  }
  for (const char* a : kLoopbackAddresses) {
    if (X509_check_ip_asc(cert.get(), a, 0) != 1) return false;
  }
  for (const std::string& host : {std::string(kLoopbackName), names.host}) {
    if (host.empty() || !IsDNSName(host)) continue;
    if (X509_check_host(cert.get(), host.data(), host.size(), X509_CHECK_FLAG_NO_WILDCARDS, nullptr) != 1) {
      return false;
    }
  }
  const bool signs = (X509_get_extension_flags(cert.get()) & EXFLAG_KUSAGE) != 0 &&
                     (X509_get_key_usage(cert.get()) & KU_KEY_CERT_SIGN) != 0;
  return !(signs && X509_check_ca(cert.get()) == 0);
}

Status FixCertIn(const std::string& dir, const CertNames& names) {
  const std::string key = dir + "/" + std::string(kKeyFile);
  const std::string pub = dir + "/" + std::string(kPublicKeyFile);
  const std::string cert = dir + "/" + std::string(kCertFile);
  std::error_code ec;
  if (!fs::exists(key, ec) || !fs::exists(pub, ec)) return Ok();
  if (auto st = NormaliseKeyFile(key); !st) return st;
  if (auto st = NormaliseKeyFile(pub); !st) return st;
  if (fs::exists(cert, ec)) {
    auto pem = ReadAll(cert);
    if (!pem) return std::unexpected(pem.error());
    if (!CertServesNames(*pem, names)) {
      TVL_LOGI("renewing {}: it does not carry the device's names", cert);
      return CreateCert(key, cert, names);
    }
    // A certificate written by an earlier version may be group-writable.
    struct stat st{};
    if (::stat(cert.c_str(), &st) == 0 && (st.st_mode & 07777) != kCertMode && ::chmod(cert.c_str(), kCertMode) != 0) {
      return Err(fmt::format("chmod {}: {}", cert, std::strerror(errno)));
    }
    return Ok();
  }
  return CreateCert(key, cert, names);
}

void FixCert() {
  if (auto st = FixCertIn(sutils::RootPath(kSecretDir), CurrentCertNames()); !st) {
    TVL_LOG_FATAL("{}", st.error().Text());
  }
}

}  // namespace tvl::cmd
