// The appliance's VA-API pipeline texts, run on the stand-in elements of
// platform/sim/gst (put on GST_PLUGIN_PATH before GStreamer starts).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

#include "common/jsonrec/jsonrec.h"
#include "common/sutils/cmd.h"
#include "common/sutils/testing/sandbox_root.h"
#include "os/internal/osservice/codec/codec_handler.h"
#include "os/internal/osservice/codec/testing/sample_media.h"
#include "os/internal/osservice/vfs/tvlfs_handler.h"

namespace tvl::osservice::codec {

using namespace ::tvl::gstmedia;
namespace {

namespace fs = std::filesystem;

// Runs before any test, while the process has one thread. A registry file of its own
// keeps the stand-ins out of the registry that other programs on this machine read.
class PluginPath : public ::testing::Environment {
 public:
  void SetUp() override {
    // The process id keeps test processes running side by side from sharing one registry file.
    registry_ = "/tmp/tvl-gst-registry-" + std::to_string(::getpid()) + ".bin";
    ::setenv("GST_PLUGIN_PATH", TVL_SIM_GST_DIR, 1);
    ::setenv("GST_REGISTRY", registry_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form does not throw, so a registry file that was never written does no harm
    // here.
    std::filesystem::remove(registry_, ec);
  }

 private:
  std::string registry_;
};
// The variable exists only to make this call during static initialisation, before the tests are
// started. GoogleTest takes ownership of the environment and deletes it.
const auto* const kPluginPath = ::testing::AddGlobalTestEnvironment(new PluginPath);

// Has no task center: the test calls Run on the handler itself, so a run's result comes back as a
// plain status.
class VAStandInTest : public sutils::testing::SandboxRootTest {
 protected:
  static void SetUpTestSuite() {
    auto made = testing::SharedSampleMedia();
    ASSERT_TRUE(made) << made.error().Text();
    media_dir_ = new std::string(*made);
  }
  static void TearDownTestSuite() { delete media_dir_; }
  void SetUp() override {
    SandboxRootTest::SetUp();
    fs::create_directories(root_ + "/home/ann/main/syspool/films");
    tvlfs_ = std::make_shared<vfs::TvlFSHandler>(nullptr);
    auto d = DefaultDeps(tvlfs_, nullptr);
    d.deinit_on_destroy = false;
    handler_ = std::make_shared<CodecHandler>(std::move(d));
    ASSERT_TRUE(handler_->Init());
  }
  // Copies the clip as well as building the request. copy_file throws when the target exists, so a
  // test can use each clip only once.
  osentity::PlayParam Param(const std::string& clip) {
    fs::copy_file(*media_dir_ + "/" + clip, root_ + "/home/ann/main/syspool/films/" + clip);
    osentity::PlayParam p;
    p.UGN = osentity::UserGroupNamespace{"ann", "", "main"};
    p.UFI = "/ufi/pool/syspool/films/" + clip;
    return p;
  }

  static std::string* media_dir_;
  std::shared_ptr<vfs::TvlFSHandler> tvlfs_;
  std::shared_ptr<CodecHandler> handler_;
};
std::string* VAStandInTest::media_dir_ = nullptr;

// For each clip, checks the chain in the text, then runs it and has ffprobe read the result.
TEST_F(VAStandInTest, TheVAChainsRunOnTheStandIns) {
  // Checked first, so that a plug-in folder that was not picked up is reported by element name and
  // not just as a chain that differs.
  for (const char* e : {"vah264dec", "vah265dec", "vapostproc", "vah264enc", "vah264lpenc"}) {
    EXPECT_TRUE(ElementInstalled(e)) << e;
  }
  struct Case {
    const char* clip;
    // A part of the pipeline text, not the whole. The AVI clip holds MPEG-4 part 2, so it is
    // decoded by decodebin but still goes through vapostproc.
    std::string chain;
    // The size after turning: the rotated clip is scaled to 1280x720 and then flipped, so its
    // result is 720x1280.
    std::string result;  // ffprobe's codec,width,height of the video
  } cases[] = {
      {testing::kClipMp4,
       "demux.video_0 ! queue ! vah264dec ! vapostproc ! video/x-raw,width=1280,height=720,format=NV12 ! vah264enc "
       "bitrate=2048 ! h264parse",
       "h264,1280,720"},
      {testing::kRotatedMp4,
       "vapostproc ! video/x-raw,width=1280,height=720,format=NV12 ! vapostproc video-direction=8 ! vah264enc "
       "bitrate=2048",
       "h264,720,1280"},
      {testing::kClipAvi, "demux.video_0 ! queue ! decodebin ! vapostproc", "h264,1280,720"},
  };
  for (const auto& c : cases) {
    auto p = Param(c.clip);
    // Gives the text and the paths to check. It leaves no file under the final name, so the Run
    // below is not refused as already complete.
    auto pipe = handler_->GenTranscodingPipe(p);
    ASSERT_TRUE(pipe) << c.clip << ": " << pipe.error().Text();
    EXPECT_NE(pipe->pipeline.find(c.chain), std::string::npos) << pipe->pipeline;
    taskcenter::TaskDO task;
    task.Payload = jsonrec::ToJson(p);
    auto st = handler_->Run(task);
    ASSERT_TRUE(st) << c.clip << ": " << st.error().Text();
    auto out = sutils::RunCmdWithRes(sutils::Cmd(
        "ffprobe", {"-v", "error", "-select_streams", "v", "-show_entries", "stream=codec_name,width,height", "-of",
                    "csv=p=0", pipe->final_path}));
    ASSERT_TRUE(out.ok()) << out.err;
    EXPECT_EQ(out.out, c.result + "\n") << c.clip;
    // Success also means that the temporary file is gone and only the final name is left.
    EXPECT_FALSE(fs::exists(pipe->temp_path));
  }
}

}  // namespace
}  // namespace tvl::osservice::codec
