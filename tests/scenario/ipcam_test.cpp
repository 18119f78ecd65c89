// The camera driver end to end: the real core with ipcam.so pulling from a
// real RTSP server on 127.0.0.1, and the media sink writing what arrived.
#include <csignal>
#include <gtest/gtest.h>
#include <regex>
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
