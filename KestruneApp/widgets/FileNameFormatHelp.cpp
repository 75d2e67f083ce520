#include "KestruneApp/widgets/FileNameFormatHelp.h"

#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "KestruneApp/platform/PlainText.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {

namespace {

QFont monospaced() { return QFontDatabase::systemFont(QFontDatabase::FixedFont); }

void makeSecondary(QLabel* label) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
  label->setPalette(palette);
}

}  // namespace

FileNameFormatHelp::FileNameFormatHelp(QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  // With the popover's own margin this makes 16 on every side.
  column->setContentsMargins(4, 4, 4, 4);
  column->setSpacing(8);

  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(16);
  grid->setVerticalSpacing(4);
  int row = 0;
  for (const FileNameFormat::Key& key : FileNameFormat::keys()) {
    auto* button = new QPushButton(PlainText::actionText(key.code), this);
    button->setFont(monospaced());
    button->setToolTip(kestrune::tr(QStringLiteral("queue.append_code")));
    button->setAutoDefault(false);
    connect(button, &QPushButton::clicked, this, [this, code = key.code] {
      FileNameFormat edited = format_;
      edited.setTemplateText(edited.templateText() + code);
      setFormat(edited);
      Q_EMIT formatEdited(edited);
    });
    auto* meaning = PlainText::setLabel(new QLabel(this), key.meaning);
    auto* example = PlainText::setLabel(new QLabel(this), QString());
    example->setFont(monospaced());
    makeSecondary(example);
    grid->addWidget(button, row, 0);
    grid->addWidget(meaning, row, 1);
    grid->addWidget(example, row, 2);
    codes_.append(key.code);
    codeButtons_.append(button);
    examples_.append(example);
    ++row;
  }
  column->addLayout(grid);

  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  column->addWidget(divider);

  auto* resultRow = new QHBoxLayout;
  resultRow->setSpacing(8);
  auto* resultTitle =
      PlainText::setLabel(new QLabel(this), kestrune::tr(QStringLiteral("queue.result")));
  makeSecondary(resultTitle);
  result_ = PlainText::setLabel(new QLabel(this), QString());
  result_->setFont(monospaced());
  result_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  resultRow->addWidget(resultTitle);
  resultRow->addWidget(result_);
  resultRow->addStretch(1);
  column->addLayout(resultRow);

  auto* note = PlainText::setLabel(new QLabel(this),
                                   kestrune::tr(QStringLiteral("queue.duplicate_name_note")));
  QFont callout = note->font();
  callout.setPointSizeF(callout.pointSizeF() * 0.9);
  note->setFont(callout);
  makeSecondary(note);
  column->addWidget(note);

  refresh();
}

void FileNameFormatHelp::setFormat(const FileNameFormat& format) {
  if (format == format_) return;
  format_ = format;
  refresh();
}

void FileNameFormatHelp::setProfile(const OutputProfile& profile) {
  if (profile == profile_) return;
  profile_ = profile;
  refresh();
}

void FileNameFormatHelp::setExample(const QUrl& source, const QDateTime& date) {
  if (source == source_ && date == date_) return;
  source_ = source;
  date_ = date;
  refresh();
}

QString FileNameFormatHelp::resultName() const {
  return format_.fileName(source_, profile_, 1, date_);
}

QString FileNameFormatHelp::codeExample(const QString& code) const {
  // The code alone, expanded without the file-name clean-up.
  return FileNameFormat(code).expanded(source_, profile_, 1, date_);
}

void FileNameFormatHelp::refresh() {
  for (int i = 0; i < codes_.size(); ++i) examples_[i]->setText(codeExample(codes_[i]));
  result_->setText(resultName());
}

}  // namespace kestrune
