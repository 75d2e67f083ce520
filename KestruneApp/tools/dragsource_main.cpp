// vantoc-dragsource PATH…: a test-only window that starts a drag of its
// arguments as file URLs when the pointer is pressed in it and moved. It
// makes drops onto the application scriptable in a real X server (xdotool
// presses, moves and releases; the X drag-and-drop protocol does the rest).
// It prints "drag: taken" whenever the window under the pointer answers that
// it takes the drag (a script releases only then), and "drop: accepted" or
// "drop: ignored" after each drag.
#include <QApplication>
#include <QDrag>
#include <QFileInfo>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>
#include <QVBoxLayout>
#include <cstdio>
#include <optional>

namespace {

class DragSource : public QWidget {
 public:
  explicit DragSource(QList<QUrl> urls) : urls_(std::move(urls)) {
    setWindowTitle(QStringLiteral("vantoc-dragsource"));
    auto* layout = new QVBoxLayout(this);
    QStringList names;
    for (const QUrl& url : urls_) names.append(url.toLocalFile());
    auto* label = new QLabel(names.join('\n'), this);
    label->setTextFormat(Qt::PlainText);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(label);
    resize(320, 200);
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton) pressedAt_ = event->position().toPoint();
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    if (!pressedAt_ || !(event->buttons() & Qt::LeftButton)) return;
    if ((event->position().toPoint() - *pressedAt_).manhattanLength() <
        QApplication::startDragDistance())
      return;
    pressedAt_.reset();
    auto* drag = new QDrag(this);
    auto* data = new QMimeData;
    data->setUrls(urls_);
    drag->setMimeData(data);
    connect(drag, &QDrag::actionChanged, this, [](Qt::DropAction action) {
      if (action == Qt::IgnoreAction) return;
      std::printf("drag: taken\n");
      std::fflush(stdout);
    });
    const Qt::DropAction action = drag->exec(Qt::CopyAction | Qt::LinkAction, Qt::CopyAction);
    std::printf("drop: %s\n", action == Qt::IgnoreAction ? "ignored" : "accepted");
    std::fflush(stdout);
  }
  void mouseReleaseEvent(QMouseEvent*) override { pressedAt_.reset(); }

 private:
  QList<QUrl> urls_;
  std::optional<QPoint> pressedAt_;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QList<QUrl> urls;
  for (const QString& arg : app.arguments().mid(1))
    urls.append(QUrl::fromLocalFile(QFileInfo(arg).absoluteFilePath()));
  if (urls.isEmpty()) {
    std::fprintf(stderr, "usage: vantoc-dragsource PATH…\n");
    return 2;
  }
  DragSource window(urls);
  window.show();
  return app.exec();
}
