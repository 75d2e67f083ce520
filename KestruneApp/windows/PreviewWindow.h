// A preview window of its own for one queued clip (1100 × 760), so several
// clips can be compared side by side. It walks through the queue's probed
// clips, tries amounts of its own, and "Use This Compression" hands the
// chosen amount to the main window (only the amount; never during a run)
// and closes. A clip that is not queued (or never probed) shows "This clip
// is no longer in the queue"; a clip removed after it was shown keeps its
// preview. The title is the clip's file name as plain text.
//
// The registry keeps one window per clip: factory() makes them, and the
// window's "previewClip" property follows the clip it shows.
#pragma once

#include <QPointer>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "KestruneApp/widgets/PreviewBar.h"
#include "KestruneCore/queue/QueueItem.h"
#include "KestruneCore/settings/DevelopSetting.h"

class QStackedLayout;

namespace kestrune {

class CompressionQueue;
class PreviewEngine;
class PreviewModel;
class PreviewView;
class UnavailableView;
class ViewSettings;
class AppLanguage;
struct AppServices;

class PreviewWindow : public QWidget {
  Q_OBJECT
 public:
  static constexpr QSize defaultSize{1100, 760};

  PreviewWindow(const QUrl& clip, const AppServices& services, QWidget* parent = nullptr);
  // With `language`, a change of the interface language starts the window
  // over in the new language: a fresh model that takes the main window's
  // amount again.
  PreviewWindow(const QUrl& clip, CompressionQueue* queue, std::shared_ptr<PreviewEngine> engine,
                ViewSettings* viewSettings, AppLanguage* language = nullptr,
                QWidget* parent = nullptr);
  ~PreviewWindow() override;

  // The registry's preview factory: a new window for a clip URL, over the
  // services record, which must outlive the factory.
  static std::function<QWidget*(const QUrl&)> factory(const AppServices& services);

  const QUrl& clip() const { return clip_; }
  // Presents another clip (previous/next); the new model carries this
  // window's amount, mode, split, zoom and size.
  void setClip(const QUrl& clip);

  PreviewModel* model() const { return model_; }
  PreviewView* view() const { return view_; }
  UnavailableView* unavailableView() const { return unavailable_; }
  // The H.265 player while the window shows one.
  class InlineDevelopPreview* player() const;
  // Over the queue's probed items; none when the clip is not among them.
  std::optional<PreviewNavigation> navigation() const;

  QSize sizeHint() const override { return defaultSize; }

 Q_SIGNALS:
  void clipChanged(const QUrl& clip);

 private:
  void rebuild();
  void startOver();
  void updateTitle();
  void updateNavigation();
  void updateApply();
  // While the output is H.265 a probed clip shows the develop player instead
  // of the compression preview.
  void updateContent();
  // The queue's first item with this window's clip.
  std::optional<QueueItem> queuedItem() const;
  void dropPlayer();
  // Both previews' switch between the compressor and the player.
  std::function<void(OutputFormat)> switchMode() const;

  QUrl clip_;
  QPointer<CompressionQueue> queue_;
  std::shared_ptr<PreviewEngine> engine_;
  QPointer<ViewSettings> viewSettings_;
  PreviewModel* model_ = nullptr;
  QStackedLayout* stack_;
  PreviewView* view_ = nullptr;
  UnavailableView* unavailable_ = nullptr;
  QPointer<class InlineDevelopPreview> player_;
  std::optional<QueueItem> shownItem_;  // the item updateContent last showed
};

}  // namespace kestrune
