// The device certificate as clients meet it, through the real program as `make run`
// starts it: a client whose only trust anchor is "tvl.cert" verifies the service's
// TLS listener by the names it reaches the device by, and refuses any other name.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/sutils/testing/wait.h"
#include "os/cmd/cert.h"
#include "os/cmd/server.h"
#include "os/cmd/tests/program.h"
#include "os/cmd/tests/system_pool.h"
#include "os/cmd/tests/test_util.h"
#include "os/internal/osservice/websocket/websocket_handler.h"

namespace tvl::cmd {
namespace {

using namespace testutil;

// The verification result of a TLS handshake with 127.0.0.1:`port`, trusting only
// `ca_file` and asking for `name` (an IP address or a host name); -1 when no
// handshake took place.
long VerifyAt(int port, const std::string& ca_file, const std::string& name) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return -1;
  long result = -1;
  if (SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) == 1) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);  // the result is read below
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval tv{10, 0};  // a listener that never answers ends the handshake
    if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      SSL* ssl = SSL_new(ctx);
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      const bool ip = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
      if (!ip) {
        X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
        SSL_set_tlsext_host_name(ssl, name.c_str());
      }
      SSL_set_fd(ssl, fd);
      if (SSL_connect(ssl) == 1) result = SSL_get_verify_result(ssl);
      SSL_free(ssl);
    }
    if (fd >= 0) ::close(fd);
  }
  SSL_CTX_free(ctx);
  return result;
}

TEST(CertProgramTest, ClientsTrustingOnlyTheDeviceCertificateVerifyItByName) {
  TempRoot root;
  root.Write("/tarvelle-mode", "3");
  ASSERT_TRUE(MakeSystemPool(root));
  const int port = FreePort();
  const int hub_port = FreePort();
  OSProgram program(root, {std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port),
                           std::string(osservice::kHubListenSetting) + "=127.0.0.1:" + std::to_string(hub_port)});
  ASSERT_GT(program.pid(), 0);
  ASSERT_TRUE(WaitReady(port, std::chrono::seconds(120))) << root.Read("/stderr.txt");
  const std::string cert = root.path() + std::string(kSecretDir) + "/" + std::string(kCertFile);
  ASSERT_TRUE(sutils::testing::WaitUntil([&] { return VerifyAt(hub_port, cert, "127.0.0.1") >= 0; },
                                         std::chrono::seconds(60)))
      << root.OsLog().substr(0, 4000);

  auto hostname = sutils::Cmd("nmcli", {"general", "hostname"});
  hostname.env = std::vector<std::string>{"TARVELLE_ROOT=" + root.path(), std::string("PATH=") + std::getenv("PATH")};
  const auto host = sutils::RunCmdWithRes(sutils::WithTimeout(std::move(hostname), std::chrono::seconds(30)));
  ASSERT_TRUE(host.ok());
  const std::string host_name(sutils::TrimSpace(host.out));
  ASSERT_FALSE(host_name.empty());

  struct Case {
    std::string name;
    bool verifies;
  } cases[] = {
      {"127.0.0.1", true}, {"localhost", true}, {host_name, true}, {"10.255.255.254", false}, {"other.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const long r = VerifyAt(hub_port, cert, c.name);
    EXPECT_EQ(r == X509_V_OK, c.verifies) << X509_verify_cert_error_string(r);
  }

  // A common client, given the certificate as its only authority.
  for (const std::string target : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(target);
    auto curl = sutils::Cmd("curl", {"-sS", "-o", "/dev/null", "--max-time", "20", "--noproxy", "*", "--cacert",
                                     cert, "https://" + target + ":" + std::to_string(hub_port) + "/"});
    const auto res = sutils::RunCmdWithRes(sutils::WithTimeout(std::move(curl), std::chrono::seconds(30)));
    EXPECT_TRUE(res.ok()) << res.err;
  }
}

}  // namespace
}  // namespace tvl::cmd
