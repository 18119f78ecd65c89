// The camera driver end to end: the real core with ipcam.so pulling from a
// real RTSP server on 127.0.0.1, and the media sink writing what arrived.
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>

#include "core_harness.h"
#include "media_tools.h"

namespace {

constexpr const char* kSink = "sink.so";
constexpr int kFramesPerGop = 25;

std::unique_ptr<RtspServer> g_server; // one per test program, two mounts

std::string CameraXml(uint32_t number, const std::string& name, const std::string& url,
                      const std::string& more = "") {
  return "<Camera Number=\"" + std::to_string(number) + "\" Name=\"" + name + "\" Url=\"" + url +
         "\"" + more + "/>";
}

void AddIpcamAndSink(CoreLayout& layout, const std::string& cameras,
                     const std::string& sinkConfig = "id 0x50000\n") {
  layout.AddPlugin(fs::path(CORVANE_SAMPLE_PLUGIN_DIR) / "ipcam.so");
  layout.AddProbe(kSink, sinkConfig, "media_sink");
  layout.WriteFile("ipcam.xml", "<?xml version=\"1.0\"?>\n<Cameras>" + cameras + "</Cameras>\n");
}

std::vector<std::string> Frames(const CoreLayout& layout, uint32_t camera) {
  return MediaLines(layout, kSink, "Video", " camera=" + std::to_string(camera) + " ");
}

std::vector<std::string> Alarms(const CoreLayout& layout, uint32_t camera) {
  return MediaLines(layout, kSink, "Alarm", "Camera Number=\"" + std::to_string(camera) + "\"");
}

long Field(const std::string& line, const std::string& key) {
  const std::string value = CallField(line, key);
  return value.empty() ? -1 : std::stol(value);
}

// Whether the key frame's NAL units put SPS (7) and PPS (8) before the IDR slice (5).
bool ParameterSetsFirst(const std::string& line) {
  std::vector<int> types;
  std::istringstream in(CallField(line, "nals"));
  for (std::string t; std::getline(in, t, ',');) types.push_back(std::stoi(t));
  const auto at = [&](int type) {
    return std::find(types.begin(), types.end(), type) - types.begin();
  };
  return at(7) < at(5) && at(8) < at(5) && at(5) < static_cast<long>(types.size());
}

// What every camera's frames must look like: key frames decodable on their
// own, the media description filled, times rising.
void ExpectWellFormed(const std::vector<std::string>& frames) {
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(CallField(frames.front(), "key"), "1") << frames.front();
  long pts = -1, capture = 0;
  for (const auto& line : frames) {
    EXPECT_EQ(CallField(line, "codec"), "1") << line;
    EXPECT_EQ(CallField(line, "w"), "320") << line;
    EXPECT_EQ(CallField(line, "h"), "180") << line;
    if (CallField(line, "key") == "1") {
      EXPECT_TRUE(ParameterSetsFirst(line)) << line;
    }
    EXPECT_GT(Field(line, "pts"), pts) << line;
    EXPECT_GE(Field(line, "capture"), capture) << line;
    EXPECT_EQ(Field(line, "capture") / 1000, Field(line, "ms")) << line;
    pts = Field(line, "pts");
    capture = Field(line, "capture");
  }
}

// "N camera(s) stopped in M ms": M, or -1.
long StopMillis(const std::string& out) {
  std::smatch match;
  static const std::regex line("camera\\(s\\) stopped in ([0-9]+) ms");
  return std::regex_search(out, match, line) ? std::stol(match[1]) : -1;
}

// The first line a command printed.
std::string CommandOutput(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char line[256];
    if (std::fgets(line, sizeof line, pipe)) out = line;
    ::pclose(pipe);
  }
  return out;
}

void StopCore(CoreProcess& core) {
  core.Signal(SIGTERM);
  const ExitStatus status = core.Wait(30s);
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0) << core.Stderr();
}

class Ipcam : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    g_server = std::make_unique<RtspServer>(std::vector<std::pair<std::string, fs::path>>{
        {"cam1", TestClip(60)}, {"cam2", TestClip(60)}});
    g_server->Start();
  }
  static void TearDownTestSuite() { g_server.reset(); }
};

} // namespace

// Two cameras, RTP over the RTSP connection and over UDP: every access unit
// the server sent arrives, from the first key frame on, with its parameter
// sets in-band and its media description. A server that stops sending
// without closing is noticed after 5 s.
TEST_F(Ipcam, TwoRtspCamerasPostWhatTheServerSent) {
  CoreLayout layout;
  AddIpcamAndSink(layout, CameraXml(1, "gate", g_server->Url("cam1")) +
                              CameraXml(2, "yard", g_server->Url("cam2"), " Transport=\"udp\""));
  CoreProcess core(layout);
  core.Start();
  ASSERT_TRUE(WaitUntil(
      [&] { return Frames(layout, 1).size() >= 100 && Frames(layout, 2).size() >= 100; }, 20s))
      << core.Stdout();
  g_server->Freeze();
  std::this_thread::sleep_for(300ms); // what was sent has arrived

  for (uint32_t camera : {1u, 2u}) {
    SCOPED_TRACE("camera " + std::to_string(camera));
    const auto frames = Frames(layout, camera);
    ExpectWellFormed(frames);
    const long sent = g_server->Sent("cam" + std::to_string(camera));
    EXPECT_GE(sent, static_cast<long>(frames.size()));
    EXPECT_LE(sent - static_cast<long>(frames.size()), kFramesPerGop);
    const auto alarms = Alarms(layout, camera);
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_NE(alarms[0].find("<?xml version=\"1.0\"?><Varn><Camera Number=\"" +
                             std::to_string(camera) + "\" Name=\"" +
                             (camera == 1 ? "gate" : "yard") + "\" State=\"online\"/></Varn>"),
              std::string::npos)
        << alarms[0];
  }

  ASSERT_TRUE(
      WaitUntil([&] { return Alarms(layout, 1).size() == 2 && Alarms(layout, 2).size() == 2; },
                8s)) // 5 s, not twice that
      << core.Stdout();
  g_server->Thaw();
  for (uint32_t camera : {1u, 2u})
    EXPECT_NE(Alarms(layout, camera)[1].find("State=\"offline\" Reason=\"no packet for 5 s\""),
              std::string::npos)
        << Alarms(layout, camera)[1];
  StopCore(core);
  const long stopMs = StopMillis(core.Stdout());
  EXPECT_GE(stopMs, 0) << core.Stdout();
  EXPECT_LT(stopMs, 1000);
}

// The server away for 10 s: one offline and one online alarm per camera,
// however many reconnections failed meanwhile, and frames flow again from a
// key frame.
TEST_F(Ipcam, ServerOutageGivesOneOfflineAndOneOnlineAlarm) {
  CoreLayout layout;
  AddIpcamAndSink(layout, CameraXml(1, "gate", g_server->Url("cam1")) +
                              CameraXml(2, "yard", g_server->Url("cam2")));
  CoreProcess core(layout);
  core.Start();
  ASSERT_TRUE(WaitUntil(
      [&] { return Frames(layout, 1).size() >= 25 && Frames(layout, 2).size() >= 25; }, 20s))
      << core.Stdout();
  g_server->Stop();
  ASSERT_TRUE(WaitUntil(
      [&] { return Alarms(layout, 1).size() == 2 && Alarms(layout, 2).size() == 2; }, 10s))
      << core.Stdout();
  const size_t before[] = {0, Frames(layout, 1).size(), Frames(layout, 2).size()};
  std::this_thread::sleep_for(10s);
  g_server->Start();
  ASSERT_TRUE(WaitUntil(
      [&] { return Alarms(layout, 1).size() >= 3 && Alarms(layout, 2).size() >= 3; }, 40s))
      << core.Stdout();
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Frames(layout, 1).size() >= before[1] + 25 &&
               Frames(layout, 2).size() >= before[2] + 25;
      },
      10s));
  StopCore(core);

  for (uint32_t camera : {1u, 2u}) {
    SCOPED_TRACE("camera " + std::to_string(camera));
    const auto alarms = Alarms(layout, camera);
    ASSERT_EQ(alarms.size(), 3u);
    EXPECT_NE(alarms[0].find("State=\"online\""), std::string::npos) << alarms[0];
    EXPECT_NE(alarms[1].find("State=\"offline\" Reason=\""), std::string::npos) << alarms[1];
    EXPECT_EQ(alarms[1].find("Reason=\"\""), std::string::npos) << alarms[1];
    EXPECT_NE(alarms[2].find("State=\"online\""), std::string::npos) << alarms[2];
    const auto frames = Frames(layout, camera);
    ExpectWellFormed(frames);
    ASSERT_GT(frames.size(), before[camera]);
    EXPECT_EQ(CallField(frames[before[camera]], "key"), "1") << frames[before[camera]];
  }
}

// A camera nobody serves is offline with a reason and retried with back-off,
// not in a loop; one that accepts and never answers does not delay Close.
// Credentials never reach the log; a bad Camera element is skipped by name.
TEST_F(Ipcam, UnservedAndHangingCameras) {
  SilentServer silent;
  CoreLayout layout;
  const uint16_t unused = UnusedPort();
  AddIpcamAndSink(
      layout,
      CameraXml(1, "gone", "rtsp://admin:s3cret@127.0.0.1:" + std::to_string(unused) + "/x") +
          CameraXml(2, "hung", "rtsp://127.0.0.1:" + std::to_string(silent.port()) + "/hang") +
          "<Camera Number=\"0\" Name=\"zero\" Url=\"x.mp4\"/>");
  CoreProcess core(layout);
  core.Start();
  ASSERT_TRUE(WaitUntil([&] { return !Alarms(layout, 1).empty() && silent.accepted() > 0; }, 15s))
      << core.Stdout();
  const auto alarm = Alarms(layout, 1).front();
  EXPECT_NE(alarm.find("Name=\"gone\" State=\"offline\" Reason=\"Connection refused\""),
            std::string::npos)
      << alarm;

  // The hung camera is offline once nothing came for 5 s; meanwhile the
  // unserved one was retried without burning the processor.
  const long before = CpuTicks(core.pid());
  ASSERT_TRUE(WaitUntil([&] { return !Alarms(layout, 2).empty(); }, 10s)) << core.Stdout();
  const long used = CpuTicks(core.pid()) - before;
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "ticks: " << used;
  EXPECT_NE(Alarms(layout, 2).front().find("Name=\"hung\" State=\"offline\" Reason=\"no answer "
                                           "for 5 s\""),
            std::string::npos)
      << Alarms(layout, 2).front();
  EXPECT_EQ(Alarms(layout, 1).size(), 1u); // retried meanwhile, still one alarm

  // Closed while the retry hangs again.
  ASSERT_TRUE(WaitUntil([&] { return silent.accepted() >= 2; }, 5s));
  StopCore(core);
  const std::string out = core.Stdout();
  const long stopMs = StopMillis(out);
  EXPECT_GE(stopMs, 0) << out;
  EXPECT_LT(stopMs, 1000);
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
  EXPECT_EQ(core.Stderr().find("s3cret"), std::string::npos);
  EXPECT_NE(out.find("rtsp://***@127.0.0.1:" + std::to_string(unused) + "/x"), std::string::npos)
      << out;
  EXPECT_NE(out.find("Camera #3 Number=\"0\" Name=\"zero\" skipped"), std::string::npos) << out;
  EXPECT_TRUE(Frames(layout, 2).empty());
}

// Without ipcam.xml the plug-in says why and runs with no camera.
TEST(IpcamFiles, MissingConfigurationIsAnErrorNotAFailure) {
  CoreLayout layout;
  layout.AddPlugin(fs::path(CORVANE_SAMPLE_PLUGIN_DIR) / "ipcam.so");
  CoreProcess core(layout);
  core.Start();
  ASSERT_TRUE(core.WaitForStdout("ipcam: cannot open ipcam.xml: No such file or directory; "
                                 "running with no camera"))
      << core.Stdout();
  StopCore(core);
}

// A file camera plays at its real pace, again and again, with time stamps
// rising across the loop; the viewer's media search brings its key frames
// back and the newest becomes a JPEG picture.
TEST(IpcamFiles, LoopingFileAndTheViewersSnapshot) {
  CoreLayout layout;
  AddIpcamAndSink(layout,
                  "<Camera Number=\"1\" Name=\"lobby\" Url=\"" + TestClip(3).string() +
                      "\" Loop=\"1\"/>",
                  "id 0x50000\nstore 1\n");
  layout.AddPlugin(fs::path(CORVANE_SAMPLE_PLUGIN_DIR) / "viewer.so");
  CoreProcess core(layout);
  core.Start();
  ASSERT_TRUE(WaitUntil([&] { return layout.Exists("snapshots/1.jpg"); }, 20s)) << core.Stdout();
  ASSERT_TRUE(WaitUntil([&] { return Frames(layout, 1).size() >= 100; }, 10s));
  StopCore(core);

  const auto frames = Frames(layout, 1);
  ExpectWellFormed(frames);
  const double span =
      static_cast<double>(Field(frames.back(), "capture") - Field(frames.front(), "capture")) / 1e6;
  EXPECT_NEAR(static_cast<double>(frames.size() - 1) / span, 25.0, 2.0) << span;
  EXPECT_EQ(MediaLines(layout, kSink, "Video", " key=1 ").size(), (frames.size() + 24) / 25);

  const std::string jpeg = layout.ReadFile("snapshots/1.jpg");
  ASSERT_GT(jpeg.size(), 3u);
  EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_EQ(CommandOutput("ffprobe -v error -show_entries stream=codec_name,width,height -of "
                          "csv=p=0 '" +
                          (layout.work / "snapshots" / "1.jpg").string() + "'"),
            "mjpeg,320,180\n");
  const std::string out = core.Stdout();
  EXPECT_NE(out.find("viewer: camera 1 (320x180) is pictured in snapshots/1.jpg"),
            std::string::npos)
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("search 0001 \\(last 3 s\\): [1-9][0-9]* stored "
                                                "frames came back .*; 1 provider\\(s\\) done")))
      << out;
}

namespace {

// The camera's video lines, one list per connection: a new list starts at
// each of its offline alarms.
std::vector<std::vector<std::string>> Sessions(const CoreLayout& layout, uint32_t camera) {
  std::vector<std::vector<std::string>> sessions(1);
  const std::string video = "Video camera=" + std::to_string(camera) + " ";
  const std::string number = "Camera Number=\"" + std::to_string(camera) + "\"";
  std::string all = layout.ReadFile(std::string(kSink) + ".media");
  all.erase(all.find_last_of('\n') == std::string::npos ? 0 : all.find_last_of('\n') + 1);
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(video, 0) == 0) sessions.back().push_back(line);
    if (line.rfind("Alarm ", 0) == 0 && line.find(number) != std::string::npos &&
        line.find("State=\"offline\"") != std::string::npos)
      sessions.emplace_back();
  }
  return sessions;
}

} // namespace

// Sources that start between two key frames, as a camera does when the driver
// connects mid-GOP: the clip's first 15 frames refer to frames it does not
// hold. Played once, played in a loop, or served by an RTSP server that ends
// the stream after the clip (so the driver reconnects), the first frame
// posted each time is a key frame with its parameter sets, and the 15
// frames before it are never posted.
TEST(IpcamMidGop, FirstFramePostedAfterEachConnectionIsAKeyFrame) {
  const fs::path clip = MidGopClip();
  constexpr size_t kPlayable = 25; // from the key frame to the clip's end
  RtspServer server({{"mid", clip}});
  server.Start();
  CoreLayout layout;
  AddIpcamAndSink(layout, CameraXml(1, "once", clip.string()) +
                              CameraXml(2, "loop", clip.string(), " Loop=\"1\"") +
                              CameraXml(3, "rtsp", server.Url("mid")));
  CoreProcess core(layout);
  core.Start();
  // Two whole connections to the server (its counts reach their file every
  // 50 ms, so they are waited for too), and the loop has come round.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Sessions(layout, 3).size() >= 3 && Frames(layout, 2).size() > kPlayable &&
               server.Sent("mid") >= 80;
      },
      30s))
      << core.Stdout() << "\nsent " << server.Sent("mid");
  StopCore(core);

  const auto once = Frames(layout, 1);
  ExpectWellFormed(once);
  EXPECT_EQ(once.size(), kPlayable);
  const auto loop = Frames(layout, 2);
  ExpectWellFormed(loop);
  for (size_t i = 0; i < loop.size(); ++i)
    EXPECT_EQ(CallField(loop[i], "key"), i % kPlayable == 0 ? "1" : "0") << i << ": " << loop[i];
  const auto sessions = Sessions(layout, 3);
  ExpectWellFormed(Frames(layout, 3));
  for (size_t s = 0; s < 2; ++s) {
    SCOPED_TRACE("connection " + std::to_string(s + 1));
    ASSERT_FALSE(sessions[s].empty());
    EXPECT_EQ(CallField(sessions[s].front(), "key"), "1") << sessions[s].front();
    EXPECT_TRUE(ParameterSetsFirst(sessions[s].front())) << sessions[s].front();
    EXPECT_LE(sessions[s].size(), kPlayable);
    EXPECT_GE(sessions[s].size(), kPlayable - 2); // the server's last frames may not arrive
  }
  EXPECT_GE(server.Sent("mid"), 80); // the server did send the leading frames
}

// The core runs out of memory for a moment (the machine looks like 128 MiB
// and the sink takes 256 MiB until the core announces that it throttles):
// the core refuses live video, the driver drops every frame up to the next
// key frame, counts them, and streams again from that key frame. The memory
// runs out 2 s in, so the episode takes in the 3 s clip's loop back to its
// key frame: a frame awaited after the loop that the core refuses counts too.
TEST(IpcamThrottle, ThrottledFramesAreDroppedUpToTheNextKeyFrame) {
  CoreLayout layout;
  AddIpcamAndSink(layout, CameraXml(1, "lobby", TestClip(3).string(), " Loop=\"1\""),
                  "id 0x50000\nballast 256\n");
  CoreProcess::Options options;
  options.environment = {"LD_PRELOAD=" +
                             (fs::path(CORVANE_TEST_PLUGIN_DIR) / "small_machine.so").string(),
                         "CORVANE_TEST_TOTAL_RAM=" + std::to_string(128u << 20)};
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer's runtime comes after the preloaded library.
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.environment.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                                ":verify_asan_link_order=0");
#endif
  CoreProcess core(layout, options);
  core.Start();
  ASSERT_TRUE(core.WaitForStdout("streaming again after", 30s)) << core.Stdout();
  const size_t resumed = Frames(layout, 1).size();
  ASSERT_TRUE(WaitUntil([&] { return Frames(layout, 1).size() >= resumed + 10; }, 10s));
  StopCore(core);

  const std::string out = core.Stdout();
  EXPECT_NE(out.find("memory limits, throttling:128MiB"), std::string::npos) << out;
  EXPECT_EQ(core.CountStdout("available system memory is low, throttling audio/video"), 1u);
  EXPECT_EQ(MediaLines(layout, kSink, "Ballast").size(), 2u); // held, then released
  EXPECT_EQ(core.CountStdout("throttled by the core, dropping frames up to the next key frame"), 1u)
      << out;
  std::smatch match;
  ASSERT_TRUE(std::regex_search(out, match,
                                std::regex("streaming again after ([0-9]+) dropped frame\\(s\\)")));
  const long dropped = std::stol(match[1]);
  EXPECT_GT(dropped, 0);
  ASSERT_TRUE(std::regex_search(
      out, match, std::regex("([0-9]+) video and 0 audio frames posted, ([0-9]+) dropped")));
  EXPECT_GE(std::stol(match[1]), static_cast<long>(Frames(layout, 1).size()));
  EXPECT_EQ(std::stol(match[2]), dropped);

  // Frames keep their 40 ms spacing on the time line (3600 at 90 kHz): the
  // one gap is the dropped frames, and the frame after it is a key frame.
  const auto frames = Frames(layout, 1);
  ExpectWellFormed(frames);
  long missing = 0, gaps = 0;
  for (size_t i = 1; i < frames.size(); ++i) {
    const long step = Field(frames[i], "pts") - Field(frames[i - 1], "pts");
    if (step == 3600) continue;
    ++gaps;
    missing += step / 3600 - 1;
    EXPECT_EQ(step % 3600, 0) << frames[i];
    EXPECT_EQ(CallField(frames[i], "key"), "1") << frames[i];
  }
  EXPECT_EQ(gaps, 1);
  EXPECT_EQ(missing, dropped);
}
