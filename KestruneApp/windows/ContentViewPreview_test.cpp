// The main window's inline preview: Return opens it in place of the queue,
// the preview keys step through the clips, Escape brings the list back with
// its selection.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QToolButton>

#include "KestruneApp/models/QueueSelection.h"
#include "KestruneApp/models/ViewSettings.h"
#include "KestruneApp/preview/PreviewModel.h"
#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneApp/testing/FakeCompressionEngine_testonly.h"
#include "KestruneApp/testing/GatedPreviewEngine_testonly.h"
#include "KestruneApp/widgets/PreviewBar.h"
#include "KestruneApp/windows/ContentView.h"
#include "KestruneApp/windows/InlinePreview.h"
#include "KestruneApp/windows/PreviewView.h"
#include "KestruneApp/windows/PreviewWindow.h"
#include "KestruneApp/windows/WindowRegistry.h"
#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/settings/ProductConfig.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

class ContentViewPreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProductConfig::override(ProductKind::vantoc);
    ASSERT_TRUE(dir.isValid());
    preview->setOpen(true);
    services.queue = &queue;
    services.previewEngine = preview;
    services.viewSettings = &settings;
    services.windows = &registry;
    registry.setPreviewFactory(PreviewWindow::factory(services));
    QList<QUrl> clips;
    for (const char* name : {"A001.CRM", "A002.CRM", "A003.CRM"}) {
      ASSERT_TRUE(testing::writeFile(dir.filePath(name), QByteArray(64, 'x')));
      clips.append(QUrl::fromLocalFile(dir.filePath(name)));
    }
    queue.add(clips);
    ASSERT_TRUE(testing::waitFor([&] {
      return queue.items().size() == 3 &&
             std::all_of(queue.items().begin(), queue.items().end(),
                         [](const QueueItem& it) { return it.info.has_value(); });
    }));
    view = std::make_unique<ContentView>(services);
    view->resize(1360, 760);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get(), testing::kWaitLimitMs));
  }
  void TearDown() override {
    view.reset();
    registry.closeAll();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    ProductConfig::override(std::nullopt);
  }

  QUrl shownClip() const {
    InlinePreview* host = view->inlinePreview();
    return host ? host->clip() : QUrl();
  }
  void key(Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    // Where the window system would deliver it: the focused widget.
    QWidget* focus = QApplication::focusWidget();
    QTest::keyClick(focus ? focus : view->window(), k, modifiers);
    QCoreApplication::processEvents();  // navigation runs from the event loop
  }

  QTemporaryDir dir;
  std::shared_ptr<testing::FakeCompressionEngine> engine =
      std::make_shared<testing::FakeCompressionEngine>();
  CompressionQueue queue{engine};
  std::shared_ptr<testing::GatedPreviewEngine> preview =
      std::make_shared<testing::GatedPreviewEngine>();
  ViewSettings settings{std::make_shared<MemoryStore>()};
  WindowRegistry registry;
  AppServices services;
  std::unique_ptr<ContentView> view;
};

TEST_F(ContentViewPreviewTest, ReturnOpensEscapeReturnsWithTheSelection) {
  key(Qt::Key_Down);
  const QSet<QUuid> selected{queue.items().at(0).id};
  ASSERT_EQ(view->selection().ids(), selected);
  key(Qt::Key_Return);
  ASSERT_NE(view->inlinePreview(), nullptr);
  EXPECT_EQ(shownClip(), queue.items().at(0).source);
  EXPECT_FALSE(queue.isRunning());  // Return previewed, it did not start the run
  EXPECT_EQ(view->inlinePreview()->view()->navigationControls()->positionText(), QString("1／3"));

  // The preview's keys: the queue's handler stands aside.
  view->inlinePreview()->model()->setZoom(PreviewZoom::percent(200));
  key(Qt::Key_Down);
  EXPECT_EQ(shownClip(), queue.items().at(1).source);
  key(Qt::Key_BracketRight, Qt::ControlModifier);
  EXPECT_EQ(shownClip(), queue.items().at(2).source);
  EXPECT_EQ(view->inlinePreview()->model()->zoom(), PreviewZoom::percent(200));
  key(Qt::Key_Up);
  EXPECT_EQ(shownClip(), queue.items().at(1).source);
  EXPECT_EQ(view->selection().ids(), selected);  // the list's selection is untouched
  key(Qt::Key_Delete);
  EXPECT_EQ(queue.items().size(), 3);  // not the queue's Delete while previewing

  key(Qt::Key_Escape);
  EXPECT_EQ(view->inlinePreview(), nullptr);
  EXPECT_EQ(view->selection().ids(), selected);
  key(Qt::Key_Down);  // the queue's keys again
  EXPECT_EQ(view->selection().ids(), QSet<QUuid>{queue.items().at(1).id});
}

TEST_F(ContentViewPreviewTest, TheInlinePreviewFollowsTheSettingsBarAmount) {
  key(Qt::Key_Down);
  key(Qt::Key_Return);
  ASSERT_NE(view->inlinePreview(), nullptr);
  CompressionSetting setting = queue.setting();
  setting.amount = CompressionAmount::preset(Preset::strong);
  queue.setSetting(setting);
  EXPECT_EQ(view->inlinePreview()->model()->amount(), CompressionAmount::preset(Preset::strong));
}

TEST_F(ContentViewPreviewTest, RemovingThePreviewedClipBringsTheListBack) {
  key(Qt::Key_Down);
  key(Qt::Key_Return);
  ASSERT_NE(view->inlinePreview(), nullptr);
  queue.remove({queue.items().at(0).id});
  EXPECT_EQ(view->inlinePreview(), nullptr);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(ContentViewPreviewTest, NewWindowOpensOneWindowPerClip) {
  key(Qt::Key_Down);
  key(Qt::Key_Return);
  ASSERT_NE(view->inlinePreview(), nullptr);
  view->inlinePreview()->view()->newWindowButton()->click();
  view->inlinePreview()->view()->newWindowButton()->click();
  QCoreApplication::processEvents();
  EXPECT_EQ(registry.openWindows().size(), 1);
  EXPECT_NE(registry.previewWindow(queue.items().at(0).source), nullptr);
}

}  // namespace
}  // namespace kestrune
