// The "nothing to show here" view: a large symbol, a title and a detail line,
// centred. Title and detail are shown as plain text.
#pragma once

#include <QIcon>
#include <QWidget>

class QLabel;

namespace kestrune {

class UnavailableView : public QWidget {
  Q_OBJECT
 public:
  UnavailableView(const QIcon& icon, const QString& title, const QString& detail,
                  QWidget* parent = nullptr);

  void setIcon(const QIcon& icon);
  void setTitle(const QString& title);
  void setDetail(const QString& detail);
  QString title() const;
  QString detail() const;

 private:
  QLabel* icon_;
  QLabel* title_;
  QLabel* detail_;
};

}  // namespace kestrune
