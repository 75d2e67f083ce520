#include "KestruneApp/platform/PlainText.h"

#include <QAction>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QTextDocument>
#include <QWidget>
#include <QWindow>

#include "KestruneApp/testing/AppTestSupport_testonly.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

// Names a disk may hand us, each aimed at one way a widget reads text.
const QString kHostile[] = {
    QStringLiteral("<b>x</b>.CRM"),
    QStringLiteral("A&B.CRM"),
    QStringLiteral("&&&.CRM"),
    QStringLiteral("clip[*].CRM"),
    QStringLiteral("[*][*]one[*].CRM"),
    QStringLiteral("&amp;&lt;.CRM"),
    QStringLiteral("<img src=\"/etc/passwd\">.CRM"),
    QStringLiteral("it's \"quoted\".CRM"),
    QStringLiteral("two\nlines.CRM"),
    QStringLiteral("<qt>rich</qt>"),
    QStringLiteral("中文 片段.CRM"),
    QStringLiteral("plain.CRM"),
};

QString fromHtml(const QString& html) {
  QTextDocument document;
  document.setHtml(html);
  return document.toPlainText();
}

TEST(PlainText, HostileNamesShowLiterallyEverywhere) {
  for (const QString& name : kHostile) {
    SCOPED_TRACE(name.toStdString());

    QLabel label;
    label.setText(QStringLiteral("<i>before</i>"));
    PlainText::setLabel(&label, name);
    EXPECT_EQ(label.textFormat(), Qt::PlainText);
    EXPECT_EQ(label.text(), name);

    const QString tip = PlainText::toolTip(name);
    EXPECT_TRUE(Qt::mightBeRichText(tip));
    EXPECT_EQ(fromHtml(tip), name);

    // A button shows "&&" as "&" and makes no mnemonic of it.
    const QString buttonText = PlainText::actionText(name);
    EXPECT_TRUE(QKeySequence::mnemonic(buttonText).isEmpty());
    QAction action;
    action.setText(buttonText);
    EXPECT_EQ(action.iconText(), name);

    QWidget window;
    window.setWindowTitle(PlainText::windowTitle(name));
    window.setWindowModified(true);
    window.winId();
    ASSERT_NE(window.windowHandle(), nullptr);
    EXPECT_EQ(window.windowHandle()->title(), name);

    const QString body = PlainText::notificationBody(name);
    EXPECT_FALSE(body.contains(QLatin1Char('<')));
    EXPECT_FALSE(body.contains(QLatin1Char('>')));
    EXPECT_EQ(fromHtml(body), QString(name).replace(QLatin1Char('\n'), QLatin1Char(' ')));
  }
}

TEST(PlainText, UnescapedTextWouldHaveBeenReadAsMarkup) {
  // The fault the helpers guard against, shown once.
  QAction action;
  action.setText(QStringLiteral("A&B.CRM"));
  EXPECT_EQ(action.iconText(), QStringLiteral("AB.CRM"));
  EXPECT_EQ(fromHtml(QStringLiteral("<b>x</b>.CRM")), QStringLiteral("x.CRM"));
}

TEST(PlainText, EmptyToolTipStaysEmpty) { EXPECT_TRUE(PlainText::toolTip(QString()).isEmpty()); }

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

TEST(PlainText, OneLineShowsEveryLineBreakAsASymbol) {
  const QString mark(QChar(0x23CE));
  const struct {
    QString in;
    QString out;
  } cases[] = {
      {"A001.CRM", "A001.CRM"},
      {"card\nA", "card" + mark + "A"},
      {"card\r\nA", "card" + mark + "A"},
      {"a\rb\u2028c\u2029d\u0085e", "a" + mark + "b" + mark + "c" + mark + "d" + mark + "e"},
      {"\n\n", mark + mark},
  };
  for (const auto& c : cases) EXPECT_EQ(PlainText::oneLine(c.in), c.out) << c.in.toStdString();
}

}  // namespace
}  // namespace kestrune
