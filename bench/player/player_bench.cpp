// The develop player over the real engine: plays a clip through `quenby
// serve` and the helper client in a player view of the given window size and
// reports the delivered frames per second, the strides playback chose, how
// long a slider move during playback takes to show its frame, and where the
// time of one cycle goes (engine call, picture, drawing).
//
//   player-bench CLIP [--seconds S] [--window WxH] [--show | --interactive] [--rate R]
//
// Runs offscreen unless --show (then on $DISPLAY). Pin it with taskset to
// measure on fewer cores; the helper inherits the affinity.
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSlider>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>

#include "KestruneApp/preview/DevelopPreviewModel.h"
#include "KestruneApp/windows/DevelopPreviewView.h"
#include "KestruneCore/engine/TolvaneCLIEngine.h"
#include "KestruneCore/preview/PelliskHelper.h"

using namespace kestrune;
using Clock = std::chrono::steady_clock;

namespace {

// Times every develop call on its way through the helper client.
class TimingEngine final : public PreviewEngine {
 public:
  struct Call {
    qint64 frame;
    qint64 width;
    std::optional<qint64> next;
    Clock::time_point start;
    Clock::time_point end;
    qint64 bytes;
  };
  explicit TimingEngine(std::shared_ptr<PreviewEngine> inner) : inner_(std::move(inner)) {}
  EngineResult<PreviewResult> render(const PreviewRequest& r) override { return inner_->render(r); }
  EngineResult<ThumbnailImage> thumbnail(const QUrl& c, qint64 f, qint64 w) override {
    return inner_->thumbnail(c, f, w);
  }
  EngineResult<DevelopInfo> developInfo(const QUrl& c) override { return inner_->developInfo(c); }
  EngineResult<WhiteBalanceResult> whiteBalance(const WhiteBalanceRequest& r) override {
    return inner_->whiteBalance(r);
  }
  EngineResult<ThumbnailImage> developFrame(const DevelopPreviewRequest& r) override {
    const auto start = Clock::now();
    auto reply = inner_->developFrame(r);
    const auto end = Clock::now();
    std::lock_guard lock(mutex_);
    calls_.push_back({r.frame, r.pixelWidth, r.nextFrame, start, end, reply ? qint64(reply->rgba.size()) : -1});
    if (!reply) std::fprintf(stderr, "develop failed: %s\n", qPrintable(reply.error().message));
    return reply;
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::shared_ptr<PreviewEngine> inner_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool waitFor(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  bool show = false;
  bool interactive = false;
  for (int i = 1; i < argc; ++i) {
    interactive |= QByteArray(argv[i]) == "--interactive";
    show |= QByteArray(argv[i]) == "--show" || QByteArray(argv[i]) == "--interactive";
  }
  if (!show && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: player-bench CLIP [--seconds S] [--window WxH] [--show] [--rate R]\n");
    return 2;
  }
  const QString clipPath = QFileInfo(args[1]).absoluteFilePath();
  double seconds = 8;
  int windowW = 1100, windowH = 760, rate = 1;
  for (int i = 2; i + 1 < args.size(); ++i) {
    if (args[i] == "--seconds") seconds = args[i + 1].toDouble();
    if (args[i] == "--rate") rate = args[i + 1].toInt();
    if (args[i] == "--window") {
      const auto parts = args[i + 1].split('x');
      if (parts.size() == 2) windowW = parts[0].toInt(), windowH = parts[1].toInt();
    }
  }
  const QString quenby = QCoreApplication::applicationDirPath() + "/quenby";
  const QUrl clip = QUrl::fromLocalFile(clipPath);
  TolvaneCLIEngine cli(QUrl::fromLocalFile(quenby), std::nullopt);
  const auto info = cli.probe(clip);
  if (!info) {
    std::fprintf(stderr, "probe failed: %s\n", qPrintable(info.error().message));
    return 1;
  }
  std::printf("clip %ux%u, %u frames at %.3f fps; %u cores available\n", info->width, info->height, info->frames,
              info->fps, std::thread::hardware_concurrency());

  auto engine = std::make_shared<TimingEngine>(std::make_shared<PelliskHelper>(quenby, QStringList{"serve"}));
  DevelopPreviewModel model(clip, *info, engine);
  ValueAdjustmentsBinding binding;
  DevelopPreviewView::Actions actions;
  if (interactive) {
    // A player to try by hand: the bar's actions only report themselves.
    actions.onClose = [] { std::printf("close\n"); };
    actions.onApply = [] { std::printf("apply\n"); };
    actions.onSwitchMode = [](OutputFormat) { std::printf("switch to the compressor\n"); };
  }
  DevelopPreviewView view(&model, &binding, true, DevelopNavigation{1, 3, {}, [] { std::printf("next clip\n"); }},
                          actions, nullptr);
  view.resize(windowW, windowH);
  view.setWindowTitle("Vantoc player bench");
  view.show();
  if (interactive) {
    QObject::connect(&binding, &AdjustmentsBinding::changed, [&] {
      std::printf("adjustments: %s\n", qPrintable(binding.get().jsonString(info->codec)));
      std::fflush(stdout);
    });
    return app.exec();
  }

  // Paused: the first picture at the canvas width.
  if (!waitFor([&] { return !model.image().isNull() && !model.isRendering(); }, 60000)) {
    std::fprintf(stderr, "no first picture\n");
    return 1;
  }
  const auto first = engine->calls();
  std::printf("canvas %lldx%lld device pixels; paused width %lld; first develop %.1f ms (cold)\n",
              model.viewPixelWidth(), model.viewPixelHeight(), first.back().width,
              ms(first.back().end - first.back().start));
  const qint64 playingWidth =
      PlaybackTiming::playingWidth(model.viewport().crop.width, info->width, model.viewport().pixelWidth);
  std::printf("playing width %lld (⌊0.245 × %u⌋ = %lld, within the viewport)\n", playingWidth, info->width,
              qint64(std::floor(0.245 * info->width)));

  // Playback passes from frame 0 until `seconds` have passed.
  model.setFrame(0);
  waitFor([&] { return !model.isRendering() && model.lastRendered() && model.lastRendered()->frame == 0; }, 20000);
  const size_t before = engine->calls().size();
  QElapsedTimer wall;
  wall.start();
  std::vector<double> fpsSeen;
  while (wall.elapsed() < seconds * 1000) {
    if (model.playbackRate() == 0) {
      if (model.frame() != 0) {
        model.setFrame(0);
        waitFor([&] { return !model.isRendering(); }, 20000);
      }
      model.setPlaybackRate(rate);
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    if (model.renderedFPS()) fpsSeen.push_back(*model.renderedFPS());
  }
  model.pause();
  waitFor([&] { return !model.isRendering(); }, 20000);
  const auto all = engine->calls();
  std::vector<TimingEngine::Call> played(all.begin() + before, all.end());
  std::map<qint64, int> strides;
  std::vector<double> engineMs, cycleMs;
  qint64 playedWidth = 0;
  int playedFrames = 0;
  for (size_t i = 0; i < played.size(); ++i) {
    if (played[i].width != playingWidth) continue;  // a paused full-width frame between passes
    playedWidth = played[i].width;
    ++playedFrames;
    engineMs.push_back(ms(played[i].end - played[i].start));
    if (i > 0 && played[i - 1].width == playingWidth && played[i].frame > played[i - 1].frame) {
      strides[played[i].frame - played[i - 1].frame]++;
      cycleMs.push_back(ms(played[i].start - played[i - 1].start));
    }
  }
  const double clipSecondsShown = [&] {
    qint64 frames = 0;
    for (auto [s, n] : strides) frames += s * n;
    return frames / std::max(info->fps, 1.0);
  }();
  // Only the time while playing counts (not the pauses between passes).
  const double playingSeconds = std::accumulate(cycleMs.begin(), cycleMs.end(), 0.0) / 1000;
  std::printf(
      "playback %d×: %d frames developed at width %lld in %.2f s of playing = %.1f fps "
      "delivered; clip time covered %.2f s per second played\n",
      rate, playedFrames, playedWidth, playingSeconds, cycleMs.size() / playingSeconds,
      clipSecondsShown / playingSeconds);
  std::printf("strides:");
  for (auto [s, n] : strides) std::printf(" %lld×%d", s, n);
  std::printf("\ncycle median %.1f ms; engine call (develop + transfer) median %.1f ms; last shown fps %.1f\n",
              median(cycleMs), median(engineMs), fpsSeen.empty() ? 0.0 : fpsSeen.back());

  // A slider move during playback: press (pauses), move, then the frame shows.
  std::vector<double> seekMs;
  for (int trial = 0; trial < 5; ++trial) {
    model.setFrame(trial * 7 % std::max<quint32>(info->frames, 1));
    model.setPlaybackRate(rate);
    waitFor([&] { return false; }, 400);  // play a little
    const qint64 target = (trial * 37 + info->frames / 2) % std::max<quint32>(info->frames, 1);
    const auto t0 = Clock::now();
    Q_EMIT view.frameSlider()->sliderPressed();
    view.frameSlider()->setValue(int(target));
    waitFor(
        [&] {
          return model.lastRendered() && model.lastRendered()->frame == target && !model.isRendering() &&
                 model.lastRendered()->pixelWidth == model.viewport().pixelWidth;
        },
        20000);
    QCoreApplication::processEvents();
    view.canvas()->repaint();
    seekMs.push_back(ms(Clock::now() - t0));
  }
  std::printf("slider move during playback → frame shown: median %.1f ms, max %.1f ms\n", median(seekMs),
              *std::max_element(seekMs.begin(), seekMs.end()));

  // Picture and drawing costs at the playing width and at the paused width.
  for (qint64 w : {playedWidth, model.viewport().pixelWidth}) {
    ThumbnailImage reply;
    reply.width = w;
    reply.height = w * info->height / std::max<quint32>(info->width, 1);
    reply.rgba = QByteArray(reply.width * reply.height * 4, char(90));
    std::vector<double> pictureMs;
    for (int i = 0; i < 20; ++i) {
      const auto t0 = Clock::now();
      auto picture = developedPicture(reply);
      pictureMs.push_back(ms(Clock::now() - t0));
    }
    // Transfer stand-in: the raw file written and read back where the helper puts it.
    const QString path = PelliskHelper::workDirectoryParent() + "/player-bench-transfer.raw";
    std::vector<double> fileMs;
    for (int i = 0; i < 10; ++i) {
      const auto t0 = Clock::now();
      {
        QFile f(path);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(reply.rgba);
      }
      QFile f(path);
      f.open(QIODevice::ReadOnly);
      (void)f.readAll();
      fileMs.push_back(ms(Clock::now() - t0));
    }
    QFile::remove(path);
    std::printf("width %lld (%lldx%lld): picture build %.2f ms, file write+read %.2f ms\n", w, reply.width,
                reply.height, median(pictureMs), median(fileMs));
  }
  std::vector<double> drawMs;
  for (int i = 0; i < 20; ++i) {
    const auto t0 = Clock::now();
    (void)view.canvas()->grab();
    drawMs.push_back(ms(Clock::now() - t0));
  }
  std::printf("drawing the canvas (%dx%d points): %.2f ms\n", view.canvas()->width(), view.canvas()->height(),
              median(drawMs));
  model.detach();
  return 0;
}
