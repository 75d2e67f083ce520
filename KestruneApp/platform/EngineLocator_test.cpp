#include "KestruneApp/platform/EngineLocator.h"

#include <QDir>
#include <QTemporaryDir>

#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneCore/preview/PreviewEngine.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

struct Prefix {
  QTemporaryDir root;
  QString bin() const { return root.filePath(QStringLiteral("bin")); }
  QString libexec() const { return root.filePath(QStringLiteral("libexec/kestrune")); }
  QString put(const QString& dir, bool executable = true) const {
    QDir().mkpath(dir);
    const QString path = testing::writeScript(QDir(dir), QStringLiteral("quenby"), "exit 0\n");
    if (!executable) QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    return path;
  }
};

TEST(EngineLocator, SearchesBesideTheProgramThenLibexec) {
  const struct {
    bool inBin, binExecutable, inLibexec;
    const char* expected;  // "bin", "libexec" or ""
  } cases[] = {
      {true, true, true, "bin"},      {false, false, true, "libexec"},
      {true, false, true, "libexec"},  // not executable: not used
      {true, false, false, ""},       {false, false, false, ""},
  };
  for (const auto& c : cases) {
    Prefix prefix;
    if (c.inBin) prefix.put(prefix.bin(), c.binExecutable);
    if (c.inLibexec) prefix.put(prefix.libexec());
    const auto found =
        EngineLocator::locate(QStringLiteral("quenby"), {prefix.bin(), prefix.libexec()});
    const QString expected = QString::fromLatin1(c.expected);
    if (expected.isEmpty()) {
      EXPECT_FALSE(found.has_value());
    } else {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(found->toLocalFile(),
                QDir(expected == u"bin" ? prefix.bin() : prefix.libexec()).filePath("quenby"));
    }
  }
}

TEST(EngineLocator, NeverTheCurrentDirectory) {
  Prefix prefix;
  prefix.put(prefix.root.path());
  const QString before = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(prefix.root.path()));
  // Relative folders and names with paths would resolve against it.
  EXPECT_FALSE(EngineLocator::locate(QStringLiteral("quenby"), {QStringLiteral("."), QString()}));
  EXPECT_FALSE(EngineLocator::locate(QStringLiteral("./quenby"), {prefix.root.path()}));
  EXPECT_FALSE(EngineLocator::locate(QStringLiteral("quenby"), EngineLocator::searchDirectories()));
  QDir::setCurrent(before);
}

TEST(EngineLocator, DefaultFoldersAreTheProgramsAndLibexec) {
  const QStringList dirs = EngineLocator::searchDirectories();
  ASSERT_EQ(dirs.size(), 2);
  EXPECT_EQ(dirs[0], QCoreApplication::applicationDirPath());
  EXPECT_EQ(dirs[1],
            QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../libexec/kestrune"));
}

TEST(EngineLocator, OnePreviewHelperWhenDevelopIsTheSameProgram) {
  Prefix prefix;
  EXPECT_EQ(EngineLocator::previewEngine({prefix.bin()}), nullptr);
  prefix.put(prefix.bin());
  const auto first = EngineLocator::previewEngine({prefix.bin()});
  const auto second = EngineLocator::previewEngine({prefix.bin()});
  ASSERT_NE(first, nullptr);
  // The edition's develop program is the same file: no composite.
  EXPECT_EQ(dynamic_cast<CompositePreviewEngine*>(first.get()), nullptr);
  // Each call makes its own helper.
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace kestrune
