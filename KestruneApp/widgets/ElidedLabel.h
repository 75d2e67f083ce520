// A one-line label for names and paths from the disk: it takes the width its
// layout gives it (never widening the window for a long name), shortens the
// text in its middle to fit, shows line breaks as a symbol, and carries the
// whole text as its tool tip.
#pragma once

#include <QLabel>

namespace kestrune {

class ElidedLabel : public QLabel {
  Q_OBJECT

 public:
  explicit ElidedLabel(QWidget* parent = nullptr);

  void setFullText(const QString& text);
  const QString& fullText() const { return full_; }

  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void elide();

  QString full_;
};

}  // namespace kestrune
