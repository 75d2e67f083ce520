// The content of the file-name codes popover: every code with its meaning and
// what it gives for the example clip (a click appends it to the format), then
// the whole file name the format gives.
#pragma once

#include <QDateTime>
#include <QList>
#include <QUrl>
#include <QWidget>

#include "KestruneCore/queue/FileNameFormat.h"
#include "KestruneCore/queue/OutputPlanner.h"

class QLabel;
class QPushButton;

namespace kestrune {

class FileNameFormatHelp : public QWidget {
  Q_OBJECT

 public:
  explicit FileNameFormatHelp(QWidget* parent = nullptr);

  // The inputs; each change recomputes the examples.
  void setFormat(const FileNameFormat& format);
  void setProfile(const OutputProfile& profile);
  void setExample(const QUrl& source, const QDateTime& date);
  const FileNameFormat& format() const { return format_; }

  // What the whole format gives (counter 1), and what one code alone gives.
  QString resultName() const;
  QString codeExample(const QString& code) const;

  // Parts, for tests.
  QList<QPushButton*> codeButtons() const { return codeButtons_; }
  QLabel* resultLabel() const { return result_; }
  QLabel* exampleLabel(int row) const { return examples_.value(row); }

 Q_SIGNALS:
  // A code was appended: the format as it now should be.
  void formatEdited(const kestrune::FileNameFormat& format);

 private:
  void refresh();

  FileNameFormat format_;
  OutputProfile profile_;
  QUrl source_;
  QDateTime date_;
  QList<QString> codes_;
  QList<QPushButton*> codeButtons_;
  QList<QLabel*> examples_;
  QLabel* result_ = nullptr;
};

}  // namespace kestrune
