// The media handler on real clips: ffprobe, GStreamer and the task center on a real
// NATS server, each test in a sandbox root of its own.
#include "os/internal/osservice/codec/codec_handler.h"

#include <gtest/gtest.h>
#include <gst/gst.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/jsonrec/jsonrec.h"
#include "common/natsasync/bus.h"
#include "common/natsasync/testing/nats_server.h"
#include "common/sutils/cmd.h"
#include "common/sutils/testing/sandbox_root.h"
#include "common/task-center/testing/memory_store.h"
#include "os/internal/osservice/codec/testing/sample_media.h"
#include "os/internal/osservice/vfs/tvlfs_handler.h"

namespace tvl::osservice::codec {

using namespace ::tvl::gstmedia;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using osentity::PlayParam;
using osentity::UserGroupNamespace;

// Owner of every request in these tests. Its fields have to agree with kSpace: files are written
// on disk under /home/ann/main/syspool and then looked up through this owner's syspool session.
const UserGroupNamespace kAnn{"ann", "", "main"};
constexpr char kSpace[] = "/home/ann/main/syspool";

// Each test gets its own sandbox root, file system, handler and in-memory task store. A task
// center exists only after StartCenter, so tests that need none call the handler directly. The
// on_stage_ hook lets a test step in at named points of a run.
class CodecTest : public sutils::testing::SandboxRootTest {
 protected:
  // Runs once per suite, so CodecTest and CodecProgressTest each fill the same static pointer.
  // GoogleTest runs suites one after another, and the first frees its string before the second
  // assigns its own.
  static void SetUpTestSuite() {
    auto made = testing::SharedSampleMedia();
    ASSERT_TRUE(made) << made.error().Text();
    media_dir_ = new std::string(*made);
  }
  static void TearDownTestSuite() { delete media_dir_; }

  // The base SetUp comes first because root_ has to exist before the film folder is made in it.
  void SetUp() override {
    SandboxRootTest::SetUp();
    fs::create_directories(root_ + kSpace + std::string("/films"));
    tvlfs_ = std::make_shared<vfs::TvlFSHandler>(nullptr);
    CodecDeps d = DefaultDeps(tvlfs_, nullptr);
    // Every test builds a new handler in the same process, and GStreamer cannot be used again once
    // gst_deinit has run.
    d.deinit_on_destroy = false;
    // A virtual call, which reaches CodecProgressTest's override because GoogleTest calls SetUp on
    // the fully built object.
    d.progress_tick = ProgressTick();
    // client_ is looked up at each request, not when the handler is built. The order needs this:
    // the handler is made here, while StartCenter makes the center later and registers the handler
    // with it.
    d.request_task = [this](std::shared_ptr<taskcenter::TaskDO> t) -> Status {
      if (!client_) return Err("no task center in this test");
      return client_->RequestTask(std::move(t));
    };
    // Reads on_stage_ anew at each stage, so a test can set its hook after SetUp; an empty hook
    // does nothing. A hook that waits holds the run at that stage, which the progress and cancel
    // tests rely on.
    d.on_stage = [this](std::string_view stage, taskcenter::TaskDO& task) {
      if (on_stage_) on_stage_(stage, task);
    };
    handler_ = std::make_shared<CodecHandler>(std::move(d));
    ASSERT_TRUE(handler_->Init());
  }
  // The reporter's tick: short, so that progress comes quickly.
  virtual std::chrono::milliseconds ProgressTick() const { return 50ms; }
  // The order matters: shutting the center down waits for a run in progress, which may still use
  // the connection and write below root_. Only then are the center, the connection and the sandbox
  // let go. A test may already have called Shutdown itself.
  void TearDown() override {
    if (client_) client_->Shutdown();
    client_.reset();
    conn_ = {};
    SandboxRootTest::TearDown();
  }

  // A clip copied into ann's space as /films/<as>.
  std::string Put(const std::string& clip, std::string as = "") {
    if (as.empty()) as = clip;
    // The returned path is relative to the space, as sessions and Param expect it. Put("clip.mp4")
    // writes root_ + "/home/ann/main/syspool/films/clip.mp4" and returns "/films/clip.mp4".
    fs::copy_file(*media_dir_ + "/" + clip, root_ + kSpace + "/films/" + as, fs::copy_options::overwrite_existing);
    return "/films/" + as;
  }
  std::shared_ptr<vfs::Session> Session() {
    auto s = tvlfs_->GetSession(kAnn, "syspool");
    EXPECT_TRUE(s);
    return *s;
  }
  // Builds the request for a path in ann's space: "/films/clip.mp4" becomes the UFI
  // "/ufi/pool/syspool/films/clip.mp4". The stream and level also name the result, so the defaults
  // lead to vs0_vl0.mkv.
  PlayParam Param(const std::string& path, int64_t stream = 0, int64_t level = 0) {
    PlayParam p;
    p.UGN = kAnn;
    p.UFI = "/ufi/pool/syspool" + path;
    p.VideoStreamIndex = stream;
    p.VideoLevel = level;
    return p;
  }
  // Asks the session for the folder, so the tests hold no copy of the cache layout. The path can
  // be had before anything has been cached there.
  std::string CacheDir(const std::string& path) { return Session()->GetCachePath(path); }

  // Starts the task center on a real NATS server with the handler registered.
  void StartCenter() {
    ASSERT_TRUE(server_.Start());
    auto c = natsasync::Dial(server_.url(), 5s);
    ASSERT_TRUE(c);
    conn_ = std::move(*c);
    // The center files its tasks in store_, which the tests read directly to find uuids, wait for
    // a status and inspect rows.
    auto tc = taskcenter::TaskCenter::Create(conn_, store_);
    ASSERT_TRUE(tc);
    client_ = *tc;
    RegisterTranscodingTask(*client_, handler_);
  }
  // The uuid of the only task of the type filed since `before` tasks.
  std::string LastTaskUuid() {
    auto tasks = store_->ExtractTasksByType(kTaskType, taskcenter::kStatusAll, -1);
    return tasks.empty() ? "" : tasks.back().UUID;
  }
  // Every task of the type, once each: the statuses are read one after another, so a
  // task that moves on between two reads can show up in both.
  std::vector<taskcenter::TaskDO> AllTasks() {
    std::vector<taskcenter::TaskDO> out;
    // The statuses are read in the order a task passes through them. A task that leaves one status
    // before it is read is then met in a later one; reading the end states first could miss it
    // altogether.
    for (const char* st : {taskcenter::kStatusWaiting, taskcenter::kStatusProcessing, taskcenter::kStatusSuccess,
                           taskcenter::kStatusFailed, taskcenter::kStatusCancel}) {
      for (auto& t : store_->ExtractTasksByType(kTaskType, st, -1)) {
        // The first copy found is kept, so its status may already be out of date. Queue relies
        // only on the count, Id and UUID.
        if (std::none_of(out.begin(), out.end(), [&](const auto& o) { return o.UUID == t.UUID; })) out.push_back(t);
      }
    }
    return out;
  }
  // Files a request and finds the uuid of the task it made, which AddTranscodingTask does not hand
  // back. The count has to grow by exactly one, and the highest Id is taken as the new task.
  // Returns an empty string when there is no task at all.
  std::string Queue(const PlayParam& p) {
    auto before = AllTasks().size();
    EXPECT_TRUE(handler_->AddTranscodingTask(p));
    auto all = AllTasks();
    EXPECT_EQ(all.size(), before + 1);
    // AllTasks groups by status, not by age. With a first task processing and a second one
    // waiting, the second is listed first, so the last entry is the newest only after sorting by
    // Id.
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.Id < b.Id; });
    return all.empty() ? "" : all.back().UUID;
  }

  static std::string* media_dir_;
  std::shared_ptr<vfs::TvlFSHandler> tvlfs_;
  std::shared_ptr<CodecHandler> handler_;
  // Set this before queueing a task: the run calls it from the center's side while the test goes
  // on.
  std::function<void(std::string_view, taskcenter::TaskDO&)> on_stage_;
  natsasync::testing::NatsServer server_;
  natsasync::Connection conn_;
  std::shared_ptr<taskcenter::testing::MemoryStore> store_ = std::make_shared<taskcenter::testing::MemoryStore>();
  std::shared_ptr<taskcenter::TaskCenter> client_;
};
std::string* CodecTest::media_dir_ = nullptr;

// The record is turned into JSON because the test is about which keys are present, and a default
// value in a struct field would not show that.
TEST_F(CodecTest, ProbeRecordKeepsFFprobeKeysAndOmitsEmptyOnes) {
  auto path = Put(testing::kClipMp4);
  auto info = handler_->GetVideoInfo(*Session(), path);
  ASSERT_TRUE(info) << info.error().Text();
  nlohmann::json j = jsonrec::ToJson(*info);
  ASSERT_EQ(j["streams"].size(), 2u);
  const auto& video = j["streams"][0];
  const auto& audio = j["streams"][1];
  EXPECT_EQ(video["codec_type"], "video");
  EXPECT_EQ(video["width"], 1280);
  EXPECT_EQ(video["height"], 720);
  EXPECT_EQ(video["pix_fmt"], "yuv420p");
  EXPECT_TRUE(video.contains("disposition"));
  // Video and audio streams share one record form, so a field that belongs to the other kind has
  // to be left out, not written as zero or an empty string.
  EXPECT_FALSE(video.contains("sample_rate"));
  EXPECT_FALSE(video.contains("side_data_list"));
  EXPECT_EQ(audio["codec_name"], "aac");
  // ffprobe writes the sample rate as a string but width and height as numbers, and the record
  // keeps both forms.
  EXPECT_EQ(audio["sample_rate"], "44100");
  for (const char* absent : {"width", "height", "pix_fmt", "level", "refs", "coded_width"}) {
    EXPECT_FALSE(audio.contains(absent)) << absent;
  }
  EXPECT_EQ(j["format"]["format_name"], "mov,mp4,m4a,3gp,3g2,mj2");
  EXPECT_EQ(j["format"]["nb_streams"], 2);
  // The name is the full path on disk that ffprobe was given, not the path within the space.
  EXPECT_EQ(j["format"]["filename"], root_ + kSpace + path);
  EXPECT_TRUE(j["format"]["tags"].contains("major_brand"));
}

// Covers a missing file, a text file, a folder with a video's name, a path that climbs out of the
// space and a link that leads out of it. Both GetVideoInfo and GetStreamList have to give the same
// error key for all five.
TEST_F(CodecTest, ProbeFailuresAreOneError) {
  std::ofstream(root_ + kSpace + "/films/notes.txt") << "not a video";
  fs::create_directories(root_ + kSpace + "/films/folder.mp4");
  // A link to a video outside the space is not followed out of it.
  fs::create_symlink(*media_dir_ + "/" + testing::kClipMp4, root_ + kSpace + "/films/outside.mp4");
  for (std::string path : {"/films/missing.mp4", "/films/notes.txt", "/films/folder.mp4", "/../../../etc/passwd",
                           "/films/outside.mp4"}) {
    auto info = handler_->GetVideoInfo(*Session(), path);
    ASSERT_FALSE(info) << path;
    EXPECT_EQ(info.error().i18n_key, kKeyQueryMediaInfoFail) << path;
    EXPECT_EQ(info.error().code, "A00500");
    auto list = handler_->GetStreamList(*Session(), path);
    ASSERT_FALSE(list) << path;
    EXPECT_EQ(list.error().i18n_key, kKeyQueryMediaInfoFail);
  }
}

TEST_F(CodecTest, StreamListsOfTheSampleClips) {
  struct Case {
    const char* clip;
    std::string format;
    size_t videos, audios, subtitles;
    // Degrees from 0 up to 360, so the clip's display matrix of -90 is reported as 270, that is
    // -90 + 360.
    int64_t rotate;
    // The sizes are those before rotation: the rotated clip still lists 1280x720, while the
    // portrait clip, stored upright, lists 720x1280. The 320x240 clip lists none.
    std::vector<std::pair<int64_t, int64_t>> levels;  // listed sizes
    // The pad name the demuxer gives the video, which the pipeline text must match exactly. It
    // depends on the format: MPEG-TS adds the stream ID in hex, so 0x100 gives video_0_0100, and
    // FLV has plain "video".
    std::string video_pad;
  } cases[] = {
      {testing::kClipMp4, "mov,mp4,m4a,3gp,3g2,mj2", 1, 1, 0, 0, {{1280, 720}}, "video_0"},
      {testing::kTwoAudioMp4, "mov,mp4,m4a,3gp,3g2,mj2", 1, 2, 0, 0, {{1280, 720}}, "video_0"},
      {testing::kClipMkv, "matroska,webm", 1, 1, 1, 0, {{1280, 720}}, "video_0"},
      {testing::kClipTs, "mpegts", 1, 1, 0, 0, {{1280, 720}}, "video_0_0100"},
      {testing::kClipFlv, "flv", 1, 1, 0, 0, {{1280, 720}}, "video"},
      {testing::kClipAvi, "avi", 1, 1, 0, 0, {{1280, 720}}, "video_0"},
      {testing::kRotatedMp4, "mov,mp4,m4a,3gp,3g2,mj2", 1, 1, 0, 270, {{1280, 720}}, "video_0"},
      {testing::kPortraitMp4, "mov,mp4,m4a,3gp,3g2,mj2", 1, 1, 0, 0, {{720, 1280}}, "video_0"},
      {testing::kSmallMp4, "mov,mp4,m4a,3gp,3g2,mj2", 1, 1, 0, 0, {}, "video_0"},
      {testing::kClipNut, "nut", 1, 0, 0, 0, {{1280, 720}}, "video_0"},
  };
  for (const auto& c : cases) {
    auto path = Put(c.clip);
    auto m = handler_->GetStreamList(*Session(), path);
    ASSERT_TRUE(m) << c.clip << ": " << m.error().Text();
    EXPECT_EQ(m->FileName, c.clip);
    EXPECT_EQ(m->FormatName, c.format) << c.clip;
    EXPECT_FALSE(m->Duration.empty()) << c.clip;
    // Fatal, unlike the counts below it, because the next lines read the first video stream.
    ASSERT_EQ(m->VideoStreams.size(), c.videos) << c.clip;
    EXPECT_EQ(m->AudioStreams.size(), c.audios) << c.clip;
    EXPECT_EQ(m->SubtitleStreams.size(), c.subtitles) << c.clip;
    const auto& v = m->VideoStreams[0];
    EXPECT_EQ(v.Rotate, c.rotate) << c.clip;
    // Also fatal: the loop below indexes ScaleList by the expected count.
    ASSERT_EQ(v.ScaleList.size(), c.levels.size()) << c.clip;
    for (size_t i = 0; i < c.levels.size(); ++i) {
      EXPECT_EQ(std::make_pair(v.ScaleList[i].Width, v.ScaleList[i].Height), c.levels[i]) << c.clip;
      EXPECT_FALSE(v.ScaleList[i].Cached);
    }
    EXPECT_EQ(GetVideoStreamName(m->FormatName, v), c.video_pad) << c.clip;
    // Index counts per kind; the origin index is ffprobe's own.
    for (size_t i = 0; i < m->AudioStreams.size(); ++i) {
      EXPECT_EQ(m->AudioStreams[i].Index, static_cast<int64_t>(i));
      EXPECT_NE(m->AudioStreams[i].OriginIndex, v.OriginIndex);
    }
  }
  // The loop above has already put this clip in place. Its video is ffprobe's stream 0 and its
  // audio tracks are 1 and 2, so the second track has Index 1 among the audios but OriginIndex 2.
  auto two = handler_->GetStreamList(*Session(), "/films/two_audio.mp4");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->AudioStreams[1].OriginIndex, 2);
  EXPECT_EQ(two->AudioStreams[1].Language, "deu");
  auto ts = handler_->GetStreamList(*Session(), "/films/clip.ts");
  ASSERT_TRUE(ts);
  EXPECT_EQ(ts->VideoStreams[0].ID, "0x100");
  EXPECT_EQ(GetAudioStreamName("mpegts", ts->AudioStreams[0]), "audio_0_0101");
}

// Checks the generated text and the refusals without playing anything. No plug-in for the VA-API
// is expected here, so the chains use decodebin and x264enc.
TEST_F(CodecTest, PipelinesOfRequests) {
  auto two = Put(testing::kTwoAudioMp4);
  auto pipe = handler_->GenTranscodingPipe(Param(two));
  ASSERT_TRUE(pipe) << pipe.error().Text();
  const std::string cache = CacheDir(two);
  // The folder has to be there before the pipeline plays, since filesink creates its file but no
  // folders.
  EXPECT_TRUE(fs::is_directory(cache));
  // A run writes under the _temp name, and the final name stands for a finished result. Stream 0
  // at level 0 gives vs0_vl0.
  EXPECT_EQ(pipe->temp_path, cache + "/vs0_vl0.mkv_temp");
  EXPECT_EQ(pipe->final_path, cache + "/vs0_vl0.mkv");
  // The whole text is compared, so the order of the parts counts too: one video branch, one branch
  // for each audio track, then the muxer. A limit of 0 on a GStreamer queue means no limit, which
  // leaves the queues before mux bounded by bytes alone and lets one branch run ahead of another.
  EXPECT_EQ(pipe->pipeline,
            "filesrc location=\"" + root_ + kSpace + two +
                "\" ! qtdemux name=demux "
                "demux.video_0 ! queue ! decodebin ! videoconvert ! videoscale ! video/x-raw,width=1280,height=720 ! "
                "x264enc speed-preset=ultrafast bitrate=2048 ! h264parse ! queue max-size-time=0 max-size-buffers=0 ! mux. "
                "demux.audio_0 ! queue ! decodebin ! audioconvert ! audioresample ! voaacenc ! queue max-size-time=0 "
                "max-size-buffers=0 ! mux. "
                "demux.audio_1 ! queue ! decodebin ! audioconvert ! audioresample ! voaacenc ! queue max-size-time=0 "
                "max-size-buffers=0 ! mux. "
                "matroskamux name=mux ! queue ! filesink location=" + cache + "/vs0_vl0.mkv_temp");

  auto ts = handler_->GenTranscodingPipe(Param(Put(testing::kClipTs)));
  ASSERT_TRUE(ts);
  EXPECT_NE(ts->pipeline.find("tsdemux name=demux demux.video_0_0100 ! queue ! decodebin"), std::string::npos);
  auto rot = handler_->GenTranscodingPipe(Param(Put(testing::kRotatedMp4)));
  ASSERT_TRUE(rot);
  // The picture is scaled to the listed size first and turned afterwards, so the caps still carry
  // the unrotated 1280x720.
  EXPECT_NE(rot->pipeline.find("width=1280,height=720 ! videoflip video-direction=8 ! x264enc"), std::string::npos);

  // The small clip has no levels, so even level 0 is out of range. The two-audio clip has one
  // video stream and one level, so 1 and -1 are out of range for either. The NUT clip has a level
  // but no demuxer, and the last path already fails at the probe.
  struct Bad {
    std::string path;
    int64_t stream, level;
    std::string key;
  } bad[] = {
      {Put(testing::kSmallMp4), 0, 0, kKeyPlayParamErr},
      {two, 1, 0, kKeyPlayParamErr},
      {two, 0, 1, kKeyPlayParamErr},
      {two, 0, -1, kKeyPlayParamErr},
      {two, -1, 0, kKeyPlayParamErr},
      {Put(testing::kClipNut), 0, 0, kKeyUnsupportedFormat},
      {"/films/none.mp4", 0, 0, kKeyQueryMediaInfoFail},
  };
  for (const auto& b : bad) {
    auto r = handler_->GenTranscodingPipe(Param(b.path, b.stream, b.level));
    ASSERT_FALSE(r) << b.path;
    EXPECT_EQ(r.error().i18n_key, b.key) << b.path << " " << b.stream << "/" << b.level;
  }
  // A file under the final name counts as a finished result whatever it holds. It is written last
  // because the same request had to be accepted at the top of this test.
  std::ofstream(cache + "/vs0_vl0.mkv") << "done";
  EXPECT_EQ(handler_->GenTranscodingPipe(Param(two)).error().i18n_key, kKeyTransComplete);
}

TEST_F(CodecTest, AQuoteInAFileNameAddsNoElement) {
  // Without the quoting this name would end the location and add a fakesink.
  const std::string evil = R"(x" ! fakesink name="evil.mp4)";
  auto path = Put(testing::kClipMp4, evil);
  auto pipe = handler_->GenTranscodingPipe(Param(path));
  ASSERT_TRUE(pipe) << pipe.error().Text();
  GError* err = nullptr;
  // Parsing builds the elements without playing them, so an element smuggled in through the name
  // could be found in the bin.
  GstElement* p = gst_parse_launch(pipe->pipeline.c_str(), &err);
  ASSERT_EQ(err, nullptr) << err->message;
  // Gives a new reference, or null when no element has that name. Null is the expected answer; a
  // found element has to be released.
  GstElement* sink = gst_bin_get_by_name(GST_BIN(p), "evil.mp4");
  EXPECT_EQ(sink, nullptr);
  if (sink) gst_object_unref(sink);
  gst_object_unref(p);

  // Playing it as well shows that the quoted location still leads to the real file, not merely
  // that the text parses.
  StartCenter();
  auto uuid = Queue(Param(path));
  ASSERT_TRUE(store_->WaitStatus(uuid, taskcenter::kStatusSuccess, 60s)) << store_->Get(uuid)->ErrMsg;
  EXPECT_TRUE(fs::exists(CacheDir(path) + "/vs0_vl0.mkv"));
}

// The reporter asks the pipeline for its duration ten times, a tick apart: with the
// appliance's tick of a second, a pipeline that is slow to start on a busy machine
// still shows its progress.
class CodecProgressTest : public CodecTest {
  // Ten ticks of 1 s give the pipeline about ten seconds to report its duration, against half a
  // second with the 50 ms tick of the other tests.
  std::chrono::milliseconds ProgressTick() const override { return 1s; }
};

TEST_F(CodecProgressTest, TranscodingTaskEndToEnd) {
  StartCenter();
  auto path = Put(testing::kClipMp4);
  // The pipeline keeps playing (its end-of-stream waits for the main loop) until the
  // reporter has read the duration, so the test sees the progress start. The task
  // center gives every claimed task an empty progress: only a total shows the start.
  on_stage_ = [](std::string_view stage, taskcenter::TaskDO& task) {
    if (stage != "watch") return;
    auto started = [&] {
      std::shared_ptr<taskcenter::Progress> p;
      {
        // The progress object can be put in place while this hook polls, so the shared pointer is
        // copied under the task's lock. The copy keeps the object alive while its snapshot is read
        // after the lock is released.
        std::lock_guard lk(task.rt->mu);
        p = task.Progress;
      }
      return p && p->Snapshot().Total > 0;
    };
    // Waits at most 600 x 25 ms, that is 15 s, so a total that never comes cannot hang the test;
    // the range check on Total below would then fail.
    for (int i = 0; i < 600 && !started(); ++i) std::this_thread::sleep_for(25ms);
  };
  auto uuid = Queue(Param(path));
  ASSERT_TRUE(store_->WaitStatus(uuid, taskcenter::kStatusSuccess, 60s)) << store_->Get(uuid)->ErrMsg;
  const std::string cache = CacheDir(path);
  EXPECT_TRUE(fs::is_regular_file(cache + "/vs0_vl0.mkv"));
  EXPECT_FALSE(fs::exists(cache + "/vs0_vl0.mkv_temp"));
  auto row = store_->Get(uuid);
  ASSERT_TRUE(row && row->Progress);
  auto prog = row->Progress->Snapshot();
  // The total is the clip's length in milliseconds: 2 s is 2000, with 100 either way for container
  // rounding.
  EXPECT_GE(prog.Total, 1900);
  EXPECT_LE(prog.Total, 2100);
  EXPECT_EQ(row->TaskType, "tarvelle_transcoding");
  EXPECT_EQ(row->TaskTitle, "message.task.codec_trans_title");  // no catalogue in this test
  EXPECT_EQ(row->UGN, kAnn);

  // The result: H.264 and AAC in Matroska, at the level's size.
  auto out = sutils::RunCmdWithRes(sutils::Cmd(
      "ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", cache + "/vs0_vl0.mkv"}));
  ASSERT_TRUE(out.ok()) << out.err;
  // One line per stream. The audio stream has no width or height, so its line holds the codec name
  // alone.
  EXPECT_EQ(out.out, "h264,1280,720\naac\n");

  // The list shows it cached, the file route finds it, a second request is refused.
  auto m = handler_->GetStreamList(*Session(), path);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->VideoStreams[0].ScaleList[0].Cached);
  // The look-up goes by owner, path, stream and level, so the same request that started the task
  // also finds its file.
  EXPECT_EQ(handler_->GetTranscodingFile(Param(path)), cache + "/vs0_vl0.mkv");
  auto again = handler_->AddTranscodingTask(Param(path));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().i18n_key, kKeyTransComplete);
  EXPECT_EQ(again.error().code, "A00500");

  // Force-removing the task deletes its result.
  taskcenter::TaskDO t;
  // The task is made by hand with nothing but a payload, which shows that ForceRemove works out
  // the file from the request and needs no row in the store.
  t.Payload = jsonrec::ToJson(Param(path));
  ASSERT_TRUE(handler_->ForceRemove(t));
  EXPECT_FALSE(fs::exists(cache + "/vs0_vl0.mkv"));
  EXPECT_EQ(handler_->GetTranscodingFile(Param(path)), "");
  EXPECT_TRUE(handler_->ForceRemove(t));  // nothing left: no error
}

TEST_F(CodecTest, CancelWhilePlayingLeavesNoFile) {
  StartCenter();
  auto path = Put(testing::kClipMp4);
  std::string uuid;
  // Atomic because the hook sets it from the run while the test body reads it.
  std::atomic<bool> cancelled_in_time{false};
  on_stage_ = [&](std::string_view stage, taskcenter::TaskDO& task) {
    if (stage != "bus") return;
    // The cancel arrives once the bus is stored: it is posted and ends the run.
    ASSERT_TRUE(conn_.Publish(task.EventUUID(), taskcenter::kControlCancel));
    // Holds the run at this stage until the cancel is recorded, so the short clip cannot finish
    // first. It uses task.UUID because Queue may not have returned the uuid to the test yet.
    cancelled_in_time = store_->WaitStatus(task.UUID, taskcenter::kStatusCancel, 20s);
  };
  uuid = Queue(Param(path));
  ASSERT_TRUE(store_->WaitStatus(uuid, taskcenter::kStatusCancel, 60s));
  // The status turns to cancelled while the run is still inside the hook, so it does not mean the
  // run is over. The files can be checked only after this wait.
  client_->Shutdown();  // waits for the run to end
  EXPECT_TRUE(cancelled_in_time);
  const std::string cache = CacheDir(path);
  EXPECT_FALSE(fs::exists(cache + "/vs0_vl0.mkv"));
  EXPECT_FALSE(fs::exists(cache + "/vs0_vl0.mkv_temp"));
  // Read again after the run has ended: its own error must not replace the cancelled status with a
  // failed one.
  EXPECT_EQ(store_->Get(uuid)->Status, taskcenter::kStatusCancel);
}

TEST_F(CodecTest, CancelBeforeTheBusIsStoredIsHonoured) {
  auto path = Put(testing::kClipMp4);
  // Straight on the processor: the cancel comes before Run has built its pipeline.
  taskcenter::TaskDO task;
  task.Payload = jsonrec::ToJson(Param(path));
  bool played = false;
  // "control" is reached before the pipeline exists and "bus" only once there is one to play. A
  // cancel at the first has to be remembered and acted on before the second, so played stays
  // false.
  on_stage_ = [&](std::string_view stage, taskcenter::TaskDO& t) {
    if (stage == "control") {
      ASSERT_TRUE(handler_->Cancel(t));
    }
    if (stage == "bus") played = true;
  };
  auto st = handler_->Run(task);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "task canceled");
  EXPECT_FALSE(played);
  const std::string cache = CacheDir(path);
  EXPECT_FALSE(fs::exists(cache + "/vs0_vl0.mkv"));
  EXPECT_FALSE(fs::exists(cache + "/vs0_vl0.mkv_temp"));
  // A cancel without any run is no error.
  taskcenter::TaskDO idle;
  // This task never went through Run, so there is nothing to stop, and Cancel still reports
  // success.
  EXPECT_TRUE(handler_->Cancel(idle));
}

// AddTranscodingTask accepts all three requests, as Queue expects. The faults come up only in the
// run, so they have to reach the user through the task's failed status and message.
TEST_F(CodecTest, FailedRunsEndTheTaskAndLeaveNoTemporaryFile) {
  StartCenter();
  struct Case {
    const char* clip;
    int64_t level;
    std::string err;  // part of the task's message
  } cases[] = {
      {testing::kBrokenMp4, 0, ""},                       // GStreamer's own error text
      {testing::kSmallMp4, 0, "error.codec.play_param_err"},  // no catalogue: the key
      {testing::kClipNut, 0, "error.codec.unsupported_video_format"},
  };
  for (const auto& c : cases) {
    auto path = Put(c.clip);
    auto uuid = Queue(Param(path, 0, c.level));
    ASSERT_TRUE(store_->WaitStatus(uuid, taskcenter::kStatusFailed, 60s)) << c.clip;
    auto row = store_->Get(uuid);
    EXPECT_FALSE(row->ErrMsg.empty()) << c.clip;
    // GStreamer words its own errors, so for the broken clip the message only has to be non-empty.
    if (!c.err.empty()) {
      EXPECT_EQ(row->ErrMsg, c.err) << c.clip;
    }
    const std::string cache = CacheDir(path);
    EXPECT_FALSE(fs::exists(cache + "/vs0_vl0.mkv")) << c.clip;
    EXPECT_FALSE(fs::exists(cache + "/vs0_vl0.mkv_temp")) << c.clip;
  }
}

TEST_F(CodecTest, OneTranscodingAtATime) {
  StartCenter();
  auto a = Queue(Param(Put(testing::kClipMp4)));
  auto b = Queue(Param(Put(testing::kTwoAudioMp4)));
  ASSERT_TRUE(store_->WaitStatus(a, taskcenter::kStatusSuccess, 60s));
  ASSERT_TRUE(store_->WaitStatus(b, taskcenter::kStatusSuccess, 60s));
  auto ra = store_->Get(a), rb = store_->Get(b);
  // The first task filed is expected to run first. With a limit of one, the second may start no
  // earlier than the moment the first ends.
  EXPECT_GE(rb->StartAt, ra->EndAt);
  // Reads back what RegisterTranscodingTask gave the center, so a change to the registration shows
  // up here.
  auto type = client_->GetTaskType(kTaskType);
  ASSERT_TRUE(type);
  EXPECT_EQ(type->Limit, 1);
  EXPECT_EQ(type->NotifyType, 2);
  EXPECT_EQ(type->NotifyTimeInterval, 1000);
  EXPECT_TRUE(type->NotifyRate);
  EXPECT_EQ(type->RateType, 3);
  EXPECT_TRUE(type->Persistent);
  EXPECT_EQ(type->AbilityFlag, 25);
}

TEST_F(CodecTest, CacheCleaningAndResultLookUp) {
  auto path = Put(testing::kClipMp4);
  auto other = Put(testing::kPortraitMp4);
  auto s = Session();
  // An empty list is an error, whereas a path with nothing cached is a success.
  EXPECT_EQ(handler_->CleanCache(*s, {}).error().Text(), "path empty");
  EXPECT_TRUE(handler_->CleanCache(*s, {path}));  // nothing cached: nothing to do
  const std::string cache = CacheDir(path), cache2 = CacheDir(other);
  fs::create_directories(cache);
  fs::create_directories(cache2);
  // Two finished results, one still being written and one file that is no transcoding result.
  // Cleaning may take only the first two.
  for (const char* f : {"vs0_vl0.mkv", "vs0_vl1.mkv", "vs0_vl2.mkv_temp", "thumb.jpg"}) std::ofstream(cache + "/" + f) << f;
  std::ofstream(cache2 + "/vs0_vl0.mkv") << "x";
  EXPECT_EQ(handler_->GetTranscodingFile(Param(path, 0, 1)), cache + "/vs0_vl1.mkv");
  // Level 2 exists only under its _temp name, so the look-up gives an empty string.
  EXPECT_EQ(handler_->GetTranscodingFile(Param(path, 0, 2)), "");  // still running
  // The missing film in the list neither fails the call nor keeps the results of the other path
  // from being removed.
  EXPECT_TRUE(handler_->CleanCache(*s, {path, "/films/missing.mp4"}));
  EXPECT_FALSE(fs::exists(cache + "/vs0_vl0.mkv"));
  EXPECT_FALSE(fs::exists(cache + "/vs0_vl1.mkv"));
  EXPECT_TRUE(fs::exists(cache + "/vs0_vl2.mkv_temp"));
  EXPECT_TRUE(fs::exists(cache + "/thumb.jpg"));
  EXPECT_TRUE(fs::exists(cache2 + "/vs0_vl0.mkv"));  // another file's results stay

  // Each row after the first copies a request that would find a file and spoils one field. The
  // look-up has no error to return, so every failure has to come back as an empty string.
  struct Case {
    const char* what;
    PlayParam p;
  } empty[] = {
      {"missing file", Param("/films/none.mp4")},
      {"bad ufi", [&] { auto p = Param(path); p.UFI = "abc"; return p; }()},
      {"no owner", [&] { auto p = Param(path); p.UGN.reset(); return p; }()},
      {"bad owner", [&] { auto p = Param(path); p.UGN = UserGroupNamespace{"../x", "", "main"}; return p; }()},
  };
  for (const auto& c : empty) EXPECT_EQ(handler_->GetTranscodingFile(c.p), "") << c.what;
}

// The clip and the request are good, so the stopped handler is the only reason for the failure.
// The run has to end before it opens a temporary file.
TEST_F(CodecTest, ARunAfterDestroyFailsAtOnce) {
  auto path = Put(testing::kClipMp4);
  ASSERT_TRUE(handler_->Destroy());
  taskcenter::TaskDO task;
  task.Payload = jsonrec::ToJson(Param(path));
  auto st = handler_->Run(task);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "codec service stopped");
  EXPECT_FALSE(fs::exists(CacheDir(path) + "/vs0_vl0.mkv_temp"));
}

}  // namespace
}  // namespace tvl::osservice::codec
