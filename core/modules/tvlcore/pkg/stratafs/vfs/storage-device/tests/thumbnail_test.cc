// Thumbnails of a plugged-in device's photos, which the device cannot make itself: the
// core's facade asks the OS service's real thumbnail routes (libvips), first its cache,
// then its generator, which keeps what it made; a second request is answered from that
// cache without the file.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/sutils/cmd.h"
#include "common/sutils/testing/sandbox_root.h"
#include "common/web/app.h"
#include "common/web/server.h"
#include "core/internal/tarvehttp/request.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/storage-device/devices.h"
#include "os/cmd/i18n.h"
#include "os/cmd/storage/routes_thumbnail.h"
#include "os/internal/pkg/libvips/libvips.h"

namespace tvl::stratafs::device {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadAll(fs::File& f) {
  std::string out;
  char buf[8192];
  for (;;) {
    auto n = f.Read(buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

class DeviceThumbnailTest : public sutils::testing::SandboxRootTest {
 protected:
  void SetUp() override {
    SandboxRootTest::SetUp();
    cmd::InitCatalogues();
    ASSERT_TRUE(libvips::Start());
    images_ = std::make_shared<images::Images>(images::Options{});
    app_ = std::make_shared<web::App>();
    auto& g = app_->Group("/os").Group("/fs");
    storageroutes::RegisterThumbnailRoutesWith(g, storageroutes::ThumbnailServices{.files = {}, .images = [this] { return images_; }});
    server_ = std::make_unique<web::Server>(app_);
    auto port = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(port);
    server_->Start();
    saved_os_ = core::tarvehttp::GetOSSettings();
    core::tarvehttp::SetOSSettings({"http://127.0.0.1:" + std::to_string(*port), 60000ms});
    vfs::ResetRegistryForTest();
    vfs::SetRegistryEnv({[] { return 3; }});
  }
  void TearDown() override {
    EXPECT_TRUE(vfs::WaitStorageEvents(15s));
    vfs::ResetRegistryForTest();
    vfs::SetRegistryEnv({});
    core::tarvehttp::SetOSSettings(saved_os_);
    if (server_) server_->Shutdown(2s);
    SandboxRootTest::TearDown();
  }

  std::shared_ptr<images::Images> images_;
  std::shared_ptr<web::App> app_;
  std::unique_ptr<web::Server> server_;
  core::tarvehttp::OSSettings saved_os_;
};

TEST_F(DeviceThumbnailTest, MadeOnceByTheOSServiceThenServedFromItsCache) {
  const std::string media = root_ + "/media/6F1C-22A0";
  stdfs::create_directories(media + "/photos");
  auto made = sutils::RunCmd(sutils::WithTimeout(
      sutils::Cmd("convert", {"-size", "640x480", "gradient:red-blue", media + "/photos/a.jpg"}), 60s));
  ASSERT_TRUE(made) << made.error().msg;
  osentity::BlockDevice dev;
  dev.Name = "sdb1";
  dev.Tran = "usb";
  ASSERT_TRUE(MountBlockDevice(dev, "/media/6F1C-22A0"));
  auto mounts = vfs::ListFS(vfs::SharedOwner(), "usb");
  ASSERT_EQ(mounts.size(), 1u);
  auto v = mounts.front();

  auto first = v->Thumbnail("/photos/a.jpg", osentity::ThumbnailType{"pixel256"});
  ASSERT_TRUE(first) << first.error().msg;
  const std::string thumb = ReadAll(**first);
  ASSERT_GT(thumb.size(), 2u);
  EXPECT_EQ(thumb.substr(0, 2), "\xff\xd8") << "a JPEG";
  EXPECT_LT(thumb.size(), stdfs::file_size(media + "/photos/a.jpg"));
  EXPECT_EQ((*first)->Name(), "thumbnail.jpg");

  // The file goes; the same thumbnail still comes, from the OS service's cache.
  stdfs::remove(media + "/photos/a.jpg");
  auto again = v->Thumbnail("/photos/a.jpg", osentity::ThumbnailType{"pixel256"});
  ASSERT_TRUE(again) << again.error().msg;
  EXPECT_TRUE(ReadAll(**again) == thumb);
  // Another kind of the same file is made anew, and the file is gone.
  EXPECT_FALSE(v->Thumbnail("/photos/a.jpg", osentity::ThumbnailType{"pixel512"}));
}

}  // namespace
}  // namespace tvl::stratafs::device
