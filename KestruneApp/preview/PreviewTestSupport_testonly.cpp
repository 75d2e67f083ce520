#include "KestruneApp/preview/PreviewTestSupport_testonly.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <memory>

#include "KestruneCore/settings/KeyValueStore.h"
#include "KestruneCore/text/AppLanguage.h"

namespace kestrune::testing {
namespace {

class PreviewApplication : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "kestrune-preview-test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) app_ = std::make_unique<QApplication>(argc, argv);
    KeyValueStore::setStandard(std::make_shared<MemoryStore>());
    AppLanguage::shared().setChoice(AppLanguage::Choice::english);
  }
  void TearDown() override {
    KeyValueStore::setStandard(nullptr);
    app_.reset();
  }

 private:
  std::unique_ptr<QApplication> app_;
};

}  // namespace

void installPreviewTestApplication() {
  static const bool installed = [] {
    ::testing::AddGlobalTestEnvironment(new PreviewApplication);
    return true;
  }();
  (void)installed;
}

EngineResult<PreviewResult> resultOf(qint64 width, qint64 height, quint64 sourceBytes,
                                     quint64 outputBytes) {
  PreviewResult r;
  r.width = width;
  r.height = height;
  r.before = QByteArray(width * height * 4, '\x80');
  r.after = QByteArray(width * height * 4, '\x70');
  r.sigma = std::vector<float>(static_cast<size_t>(width * height), 0.6f);
  r.sourceFrameBytes = sourceBytes;
  r.outputFrameBytes = outputBytes;
  r.frames = 240;
  return r;
}

GatedRenderEngine::~GatedRenderEngine() = default;

EngineResult<PreviewResult> GatedRenderEngine::render(const PreviewRequest& request) {
  std::unique_lock lock(mutex_);
  const int index = static_cast<int>(requests_.size());
  requests_.push_back(request);
  changed_.notify_all();
  changed_.wait(lock, [&] { return released_ || replies_.contains(index); });
  if (auto it = replies_.find(index); it != replies_.end()) return it->second;
  return std::unexpected(EngineError::cancelled());
}

EngineResult<ThumbnailImage> GatedRenderEngine::thumbnail(const QUrl&, qint64, qint64) {
  return std::unexpected(EngineError::failed("no thumbnails here"));
}

EngineResult<DevelopInfo> GatedRenderEngine::developInfo(const QUrl&) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return released_ || !developGated_; });
  if (developFails_) return std::unexpected(EngineError::failed("no develop info"));
  DevelopInfo info;
  info.timecode = timecode_;
  return info;
}

bool GatedRenderEngine::waitForRequests(int count, int timeoutMs) {
  return QTest::qWaitFor([&] { return requestCount() >= count; }, timeoutMs);
}

int GatedRenderEngine::requestCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(requests_.size());
}

PreviewRequest GatedRenderEngine::request(int index) const {
  std::lock_guard lock(mutex_);
  return requests_.value(index);
}

void GatedRenderEngine::reply(int index, EngineResult<PreviewResult> result) {
  std::lock_guard lock(mutex_);
  replies_.insert_or_assign(index, std::move(result));
  changed_.notify_all();
}

void GatedRenderEngine::releaseAll() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

void GatedRenderEngine::setDevelopInfo(std::optional<Timecode> timecode, bool fails, bool gated) {
  std::lock_guard lock(mutex_);
  timecode_ = timecode;
  developFails_ = fails;
  developGated_ = gated;
}

void GatedRenderEngine::releaseDevelopInfo() {
  std::lock_guard lock(mutex_);
  developGated_ = false;
  changed_.notify_all();
}

}  // namespace kestrune::testing
