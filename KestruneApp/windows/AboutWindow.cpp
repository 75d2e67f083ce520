#include "KestruneApp/windows/AboutWindow.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "KestruneApp/models/EngineVersion.h"
#include "KestruneApp/platform/PlainText.h"
#include "KestruneCore/settings/ProductConfig.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {

namespace {

QLabel* label(const QString& text, qreal pointScale = 1.0, bool secondary = false,
              bool bold = false) {
  auto* l = new QLabel;
  l->setTextFormat(Qt::PlainText);
  l->setText(text);
  l->setWordWrap(true);
  QFont font = l->font();
  font.setPointSizeF(font.pointSizeF() * pointScale);
  font.setBold(bold);
  l->setFont(font);
  if (secondary) l->setForegroundRole(QPalette::PlaceholderText);
  return l;
}

}  // namespace

AboutWindow::AboutWindow(AppInfo info, EngineVersion* engineVersion, OpenFeedback openFeedback,
                         OpenPath openPath, QWidget* parent)
    : QWidget(parent), info_(std::move(info)), engineVersion_(engineVersion) {
  const ProductConfig& product = ProductConfig::current();
  setWindowTitle(PlainText::windowTitle(kestrune::tr(QStringLiteral("about.title"), product.name)));

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(16);
  buildHeader(layout);
  auto* divider = new QFrame;
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  layout->addWidget(divider);
  layout->addLayout(buildNotices());
  layout->addLayout(buildButtons(std::move(openFeedback), std::move(openPath)));
  setFixedWidth(480);

  if (engineVersion_) {
    connect(engineVersion_, &EngineVersion::changed, this, &AboutWindow::updateEngineLine);
    engineVersion_->request();
  }
  updateEngineLine();
}

// The icon, the name, version and copyright, and the description.
void AboutWindow::buildHeader(QVBoxLayout* layout) {
  const ProductConfig& product = ProductConfig::current();
  auto* icon = new QLabel;
  icon->setPixmap(QApplication::windowIcon().pixmap(96, 96));
  icon->setAlignment(Qt::AlignCenter);
  layout->addWidget(icon);

  auto* names = new QVBoxLayout;
  names->setSpacing(4);
  for (QLabel* l : {label(product.name, 1.6, false, true), label(versionLine(), 0.95, true),
                    label(product.copyright, 0.95)}) {
    l->setAlignment(Qt::AlignCenter);
    names->addWidget(l);
  }
  layout->addLayout(names);

  const bool vantoc = product.kind == ProductKind::vantoc;
  QLabel* description = label(kestrune::tr(vantoc ? QStringLiteral("about.description_vantoc")
                                                  : QStringLiteral("about.description")),
                              0.95);
  description->setAlignment(Qt::AlignCenter);
  layout->addWidget(description);
}

// The credits and licence notices of the edition.
QVBoxLayout* AboutWindow::buildNotices() {
  auto* notices = new QVBoxLayout;
  notices->setSpacing(8);
  notices->addWidget(label(kestrune::tr(QStringLiteral("about.third_party")), 1.0, false, true));
  if (ProductConfig::current().kind == ProductKind::vantoc) {
    engineLabel_ = label(QString(), 0.95);
    notices->addWidget(engineLabel_);
    notices->addWidget(label(kestrune::tr(QStringLiteral("about.crates_vantoc")), 0.95));
    notices->addWidget(label(kestrune::tr(QStringLiteral("about.trademarks_vantoc")), 0.95, true));
  } else {
    notices->addWidget(
        label(kestrune::tr(QStringLiteral("about.engine"), QStringLiteral("0.3.6")), 0.95));
    notices->addWidget(label(kestrune::tr(QStringLiteral("about.crates")), 0.95));
    notices->addWidget(
        label(kestrune::tr(QStringLiteral("about.ffmpeg"), QStringLiteral("9.0.2")), 0.95));
    notices->addWidget(
        label(kestrune::tr(QStringLiteral("about.r3dsdk"), QStringLiteral("9.2.1")), 0.95));
    notices->addWidget(label(kestrune::tr(QStringLiteral("about.trademarks")), 0.95, true));
  }
  return notices;
}

// Licences and EULA (only when the licence folder is there), and Feedback.
QHBoxLayout* AboutWindow::buildButtons(OpenFeedback openFeedback, OpenPath openPath) {
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  const std::optional<QString> folder = info_.licensesFolder();
  licenses_ =
      new QPushButton(PlainText::actionText(kestrune::tr(QStringLiteral("about.show_licenses"))));
  licenses_->setToolTip(
      PlainText::toolTip(kestrune::tr(QStringLiteral("about.show_licenses_help"))));
  eula_ = new QPushButton(PlainText::actionText(kestrune::tr(QStringLiteral("about.eula"))));
  eula_->setToolTip(PlainText::toolTip(kestrune::tr(QStringLiteral("about.eula_help"))));
  feedback_ = new QPushButton(PlainText::actionText(kestrune::tr(QStringLiteral("feedback.menu"))));
  feedback_->setToolTip(PlainText::toolTip(kestrune::tr(QStringLiteral("feedback.help"))));
  licenses_->setEnabled(folder.has_value());
  eula_->setEnabled(folder.has_value());
  // A key the user did not aim at a button (Space or Return when the window
  // comes back) must not open a folder or the feedback window.
  for (QPushButton* b : {licenses_, eula_, feedback_}) b->setFocusPolicy(Qt::NoFocus);
  if (folder) {
    connect(licenses_, &QPushButton::clicked, this, [openPath, path = *folder] {
      if (openPath) openPath(path);
    });
    connect(eula_, &QPushButton::clicked, this,
            [openPath, path = *folder + QStringLiteral("/EULA.txt")] {
              if (openPath) openPath(path);
            });
  }
  connect(feedback_, &QPushButton::clicked, this, [openFeedback = std::move(openFeedback)] {
    if (openFeedback) openFeedback();
  });
  buttons->addStretch();
  buttons->addWidget(licenses_);
  buttons->addWidget(eula_);
  buttons->addWidget(feedback_);
  buttons->addStretch();
  return buttons;
}

QString AboutWindow::versionLine() const { return info_.versionText(); }

QString AboutWindow::engineLine() const {
  // A placeholder while the background fetch runs; without an engine, or
  // when it gave no answer, the line says so instead of waiting for ever.
  QString version;
  if (!engineVersion_)
    version = kestrune::tr(QStringLiteral("about.engine_missing"));
  else if (engineVersion_->text())
    version = *engineVersion_->text();
  else if (engineVersion_->isPending())
    version = QStringLiteral("…");
  else
    version = kestrune::tr(QStringLiteral("about.engine_unknown"));
  return kestrune::tr(QStringLiteral("about.crx_codec"), version);
}

void AboutWindow::updateEngineLine() {
  if (engineLabel_) engineLabel_->setText(engineLine());
}

}  // namespace kestrune
