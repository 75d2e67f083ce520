#include "KestruneApp/platform/LoginItem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace kestrune {
namespace {

QString readAll(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

QString execLine(const QString& entry) {
  for (const QString& line : entry.split(u'\n'))
    if (line.startsWith(QStringLiteral("Exec="))) return line.mid(5);
  return {};
}

TEST(LoginItem, ExecValueReadsBackToTheSameArguments) {
  const QStringList paths = {
      QStringLiteral("/usr/bin/vantoc"),       QStringLiteral("/opt/My Apps/vantoc"),
      QStringLiteral("/opt/a\"b/vantoc"),      QStringLiteral("/opt/a`b/vantoc"),
      QStringLiteral("/opt/$HOME/vantoc"),     QStringLiteral("/opt/back\\slash/vantoc"),
      QStringLiteral("/opt/100%/vantoc"),      QStringLiteral("/opt/semi;colon&amp/vantoc"),
      QStringLiteral("/opt/tab\there/vantoc"), QStringLiteral("/opt/新資料夾/vantoc"),
  };
  for (const QString& path : paths) {
    const QStringList argv = {path, QStringLiteral("--autostart")};
    const QString value = LoginItem::execValue(argv);
    EXPECT_FALSE(value.contains(u'\n')) << value.toStdString();
    EXPECT_EQ(LoginItem::parseExecValue(value), argv) << value.toStdString();
  }
}

TEST(LoginItem, QuotesExactlyWhatTheRulesReserve) {
  struct Case {
    QString arg;
    QString value;
  };
  const Case cases[] = {
      {QStringLiteral("/usr/bin/vantoc"), QStringLiteral("/usr/bin/vantoc")},
      {QStringLiteral("/a b"), QStringLiteral("\"/a b\"")},
      {QStringLiteral("/a\"b"), QStringLiteral("\"/a\\\\\"b\"")},
      {QStringLiteral("/a$b"), QStringLiteral("\"/a\\\\$b\"")},
      {QStringLiteral("/a`b"), QStringLiteral("\"/a\\\\`b\"")},
      // Quoting doubles the backslash, the string escape doubles both.
      {QStringLiteral("/a\\b"), QStringLiteral("\"/a\\\\\\\\b\"")},
      {QStringLiteral("/a%b"), QStringLiteral("/a%%b")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LoginItem::execValue({c.arg}), c.value) << c.arg.toStdString();
}

TEST(LoginItem, RegistersOnceAndUnregistersOnlyItsOwnEntry) {
  QTemporaryDir dir;
  const QString autostart = dir.path() + QStringLiteral("/autostart");
  LoginItem item(autostart, QStringLiteral("/opt/Kestrune Apps/bin/vantoc"));

  EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
  EXPECT_EQ(item.sync(false), std::nullopt);
  EXPECT_FALSE(QFile::exists(item.filePath()));

  EXPECT_EQ(item.sync(true), std::nullopt);
  ASSERT_EQ(item.status(), LoginItem::Status::enabled);
  const QString entry = readAll(item.filePath());
  EXPECT_TRUE(entry.contains(LoginItem::kMarker));
  EXPECT_EQ(LoginItem::parseExecValue(execLine(entry)),
            QStringList(
                {QStringLiteral("/opt/Kestrune Apps/bin/vantoc"), QStringLiteral("--autostart")}));

  // Already enabled: the file is not written again (a line added by hand stays).
  {
    QFile file(item.filePath());
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write("# kept\n");
  }
  EXPECT_EQ(item.sync(true), std::nullopt);
  EXPECT_TRUE(readAll(item.filePath()).endsWith(QStringLiteral("# kept\n")));

  EXPECT_EQ(item.sync(false), std::nullopt);
  EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
  EXPECT_FALSE(QFile::exists(item.filePath()));
}

TEST(LoginItem, LeavesAForeignFileAlone) {
  QTemporaryDir dir;
  LoginItem item(dir.path(), QStringLiteral("/usr/bin/vantoc"));
  const QByteArray foreign = "[Desktop Entry]\nType=Application\nExec=/usr/bin/something-else\n";
  {
    QFile file(item.filePath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(foreign);
  }
  EXPECT_EQ(item.status(), LoginItem::Status::foreign);
  EXPECT_EQ(item.sync(false), std::nullopt);
  EXPECT_EQ(item.sync(true), std::nullopt);
  EXPECT_EQ(readAll(item.filePath()).toUtf8(), foreign);
}

TEST(LoginItem, WritesNothingWhenNotRunningInstalled) {
  QTemporaryDir dir;
  LoginItem item(dir.path() + QStringLiteral("/autostart"), QString());
  EXPECT_EQ(item.sync(true), std::nullopt);
  EXPECT_FALSE(QFileInfo::exists(dir.path() + QStringLiteral("/autostart")));
}

TEST(LoginItem, ReportsAFolderItCannotCreate) {
  QTemporaryDir dir;
  QFile blocker(dir.path() + QStringLiteral("/autostart"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));  // a file where the folder should be
  blocker.close();
  LoginItem item(blocker.fileName(), QStringLiteral("/usr/bin/vantoc"));
  EXPECT_TRUE(item.sync(true).has_value());
}

}  // namespace
}  // namespace kestrune
