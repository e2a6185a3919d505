// The core's SFTP server alone, for the SFTP benchmark: one login ("bench", password
// "bench") confined to <folder>, on a free loopback port that it prints as "port N";
// it serves until its standard input ends.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/modules/tvlcore/internal/application/fs-share/sftp_server.h"

int main(int argc, char** argv) {
  using namespace tvl::core::fsshare;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <folder> <host key>\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  SftpServerOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  o.host_key = argv[2];
  o.check = [folder](const std::string& user, const std::string& password) -> tvl::Result<SftpPermissions> {
    if (user != "bench" || password != "bench") return tvl::Err("password rejected");
    return SftpPermissions{user, folder};
  };
  SftpServer srv(std::move(o));
  if (auto st = srv.Start(); !st) {
    std::fprintf(stderr, "%s\n", st.error().msg.c_str());
    return 1;
  }
  std::printf("port %d\n", srv.Port());
  std::fflush(stdout);
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  srv.Stop();
  return 0;
}
