// The output-name template of the same-folder location, with its percent codes.
#pragma once

#include <QCalendar>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QUrl>

#include "KestruneCore/settings/CompressionSetting.h"
#include "KestruneCore/queue/OutputPlanner.h"

namespace kestrune {

class FileNameFormat {
 public:
  FileNameFormat() = default;
  explicit FileNameFormat(QString templateText) : template_(std::move(templateText)) {}

  // "%o_%L%F".
  static FileNameFormat defaultFormat();
  static constexpr int counterDigits = 3;

  struct Key {
    QString code;
    QString meaning;  // in the interface language, looked up on each read
    friend bool operator==(const Key&, const Key&) = default;
  };
  // The codes of the help list, in order.
  static QList<Key> keys();

  const QString& templateText() const { return template_; }
  void setTemplateText(QString text) { template_ = std::move(text); }

  // The template with its codes replaced and nothing else done.
  QString expanded(const QUrl& source, const OutputProfile& profile, qint64 counter,
                   const QDateTime& date, const QCalendar& calendar = QCalendar()) const;
  // The output file name: the expansion with "/" and ":" made "-", trimmed,
  // and the output extension appended unless already there. A blank template
  // acts as the default one.
  QString fileName(const QUrl& source, const OutputProfile& profile, qint64 counter,
                   const QDateTime& date, const QCalendar& calendar = QCalendar()) const;

  // The same with the RAW profile of a setting.
  QString expanded(const QUrl& source, const CompressionSetting& setting, qint64 counter,
                   const QDateTime& date, const QCalendar& calendar = QCalendar()) const;
  QString fileName(const QUrl& source, const CompressionSetting& setting, qint64 counter,
                   const QDateTime& date, const QCalendar& calendar = QCalendar()) const;

  friend bool operator==(const FileNameFormat&, const FileNameFormat&) = default;

 private:
  QString template_ = QStringLiteral("%o_%L%F");
};

}  // namespace kestrune
