#include "KestruneApp/windows/AddClipsDialog.h"

#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QPointer>
#include <QLineEdit>
#include <QTemporaryDir>

#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneApp/testing/FakeCompressionEngine_testonly.h"
#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

// The next Add dialog opens in the folder the last one added from: the one
// it showed, or the one a typed path leads to.
TEST(AddClipsDialog, OpensWhereTheLastOneAddedFrom) {
  QTemporaryDir dir;
  ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("a")));
  ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("b")));
  const QString a = dir.filePath(QStringLiteral("a"));
  const QString b = dir.filePath(QStringLiteral("b"));
  ASSERT_TRUE(testing::writeFile(a + QStringLiteral("/A001.CRM")));
  ASSERT_TRUE(testing::writeFile(b + QStringLiteral("/B001.CRM")));
  const QString clipA = a + QStringLiteral("/A001.CRM");
  const QString clipB = b + QStringLiteral("/B001.CRM");
  struct Case {
    const char* name;
    QString shown;  // the folder the dialog shows
    QString typed;  // a path typed into its name field, when set
    QString clip;   // what reaches the queue (a folder is scanned for clips)
    QString next;   // where the next dialog opens
  } cases[] = {
      {"a clip chosen where the dialog is", a, QStringLiteral("A001.CRM"), clipA, a},
      {"the folder shown, added as it is", b, QString(), clipB, b},
      {"a clip's path typed", a, clipB, clipB, b},
      {"a folder's path typed", b, a, clipA, dir.path()},
  };
  CompressionQueue queue{std::make_shared<testing::FakeCompressionEngine>()};
  QWidget parent;
  parent.show();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFileDialog* dialog = AddClipsDialog::open(&parent, queue);
    dialog->setDirectory(c.shown);
    if (!c.typed.isEmpty()) {
      auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      ASSERT_NE(name, nullptr);
      name->setText(c.typed);
    }
    QMetaObject::invokeMethod(dialog, "accept");
    ASSERT_TRUE(testing::waitFor([&] { return !queue.items().isEmpty(); }));
    EXPECT_EQ(queue.items().first().source, QUrl::fromLocalFile(c.clip));
    QSet<QUuid> all;
    for (const QueueItem& it : queue.items()) all.insert(it.id);
    queue.remove(all);

    QFileDialog* next = AddClipsDialog::open(&parent, queue);
    EXPECT_EQ(next->directory().absolutePath(), QDir(c.next).absolutePath());
    next->reject();
  }
}

// Folder mode would label the name field "Directory:", though clips are
// taken as well.
TEST(AddClipsDialog, NameFieldSaysWhatItTakesInBothLanguages) {
  const struct {
    AppLanguage::Choice language;
    const char* label;
  } cases[] = {
      {AppLanguage::Choice::chinese, "片段或資料夾："},
      {AppLanguage::Choice::english, "Clips or folders:"},
  };
  CompressionQueue queue{std::make_shared<testing::FakeCompressionEngine>()};
  QWidget parent;
  parent.show();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::useLanguage(c.language);
    QPointer<QFileDialog> dialog = AddClipsDialog::open(&parent, queue);
    ASSERT_NE(dialog, nullptr);
    auto* label = dialog->findChild<QLabel*>(QStringLiteral("fileNameLabel"));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QString::fromUtf8(c.label));
    EXPECT_EQ(dialog->labelText(QFileDialog::FileName), QString::fromUtf8(c.label));
    dialog->reject();
  }
  testing::useLanguage(AppLanguage::Choice::english);
}

}  // namespace
}  // namespace kestrune
