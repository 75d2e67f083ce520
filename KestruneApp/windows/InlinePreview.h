// The main window's host of the compression preview: shows one queued
// clip's PreviewView in place of the queue (embedded, no apply button).
//
// The host owns the model. Given another clip it builds a new model that
// carries the old one's mode, split, zoom and view size, detaches the old
// one and frees it; a render still in flight for the old clip lands nowhere.
// While it is open it follows the queue's amount (the settings bar).
//
// The main window (ContentView) makes one with the application's services
// and calls showClip() with the clip to preview; it listens to:
// - closeRequested(): Back or Escape; go back to the list;
// - navigateRequested(clip): previous/next clip (‹ ›, Up/Down, Ctrl+[ / Ctrl+]);
//   the main window records the clip as the previewed one and calls
//   showClip(clip) again;
// - openInWindowRequested(clip): "New Window" (already opened through the
//   services' window registry when there is one);
// - switchModeRequested(format): the Player button / P (already asked of the
//   queue with switchFormat; it refuses during a run).
// Navigation runs over the queue's probed clips in queue order.
#pragma once

#include <QPointer>
#include <QUrl>
#include <QWidget>
#include <memory>
#include <optional>

#include "KestruneApp/widgets/PreviewBar.h"
#include "KestruneCore/settings/DevelopSetting.h"

namespace kestrune {

class CompressionQueue;
class PreviewEngine;
class PreviewModel;
class PreviewView;
class ViewSettings;
class WindowRegistry;
struct AppServices;

class InlinePreview : public QWidget {
  Q_OBJECT
 public:
  // Uses services.queue, services.previewEngine and services.viewSettings
  // (for "showsTimecode" and the Back button's list or grid icon).
  explicit InlinePreview(const AppServices& services, QWidget* parent = nullptr);
  InlinePreview(CompressionQueue* queue, std::shared_ptr<PreviewEngine> engine,
                ViewSettings* viewSettings, WindowRegistry* windows = nullptr,
                QWidget* parent = nullptr);
  ~InlinePreview() override;

  // Shows this clip. The same clip again keeps the model (and its frame); a
  // clip that is not queued or not yet probed keeps what is shown.
  void showClip(const QUrl& clip);
  // The clip of the model shown, or empty.
  QUrl clip() const;

  PreviewModel* model() const { return model_; }
  PreviewView* view() const { return view_; }
  // Over the queue's probed items, in queue order; none when the clip is not among them.
  std::optional<PreviewNavigation> navigation() const;

 Q_SIGNALS:
  void closeRequested();
  void navigateRequested(const QUrl& clip);
  void openInWindowRequested(const QUrl& clip);
  void switchModeRequested(kestrune::OutputFormat format);

 private:
  void rebuild(const QUrl& clip);
  void followSetting();
  void updateNavigation();

  QPointer<CompressionQueue> queue_;
  std::shared_ptr<PreviewEngine> engine_;
  QPointer<ViewSettings> viewSettings_;
  QPointer<WindowRegistry> windows_;
  PreviewModel* model_ = nullptr;
  PreviewView* view_ = nullptr;
};

}  // namespace kestrune
