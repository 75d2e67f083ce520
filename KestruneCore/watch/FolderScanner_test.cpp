/*
 * Runs FolderScanner::scan against real temporary directories. A fixture builds files under a
 * QTemporaryDir, and its helpers turn snapshot clips and file keys back into paths relative to it
 * for comparison. The cases cover hidden entries, matching and ordering by extension, skipped
 * output and excluded folders, change detection between snapshots, vanished roots, symbolic links
 * and unreadable sub-folders. The expectations treat ".crm" as a clip extension of the current
 * product.
 */
#include "KestruneCore/watch/FolderScanner.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

namespace kestrune {
namespace {

using FolderScanner::Snapshot;

class FolderScannerTest : public ::testing::Test {
 protected:
  // Every helper writes into tmp, so an invalid temporary directory stops the test before anything
  // is created.
  void SetUp() override { ASSERT_TRUE(tmp.isValid()); }

  QString path(const QString& relative) const { return tmp.filePath(relative); }
  QUrl root() const { return QUrl::fromLocalFile(tmp.path()); }

  // mkpath creates the missing parent folders first, so one call such as file("sub/deeper/d.Crm")
  // builds the whole branch. The default content is four bytes, which the size check below
  // expects.
  void file(const QString& relative, const QByteArray& bytes = "data") {
    const QString p = path(relative);
    QDir().mkpath(QFileInfo(p).absolutePath());
    QFile f(p);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << p.toStdString();
    f.write(bytes);
  }

  QStringList clipNames(const Snapshot& s) const {
    QStringList names;
    // Clips keep scan's sorted order and are compared as they are; fileNames sorts its list
    // because QHash iteration order is unspecified.
    for (const QUrl& u : s.clips) names << QDir(tmp.path()).relativeFilePath(u.toLocalFile());
    return names;
  }

  QStringList fileNames(const Snapshot& s) const {
    QStringList names;
    for (auto it = s.files.begin(); it != s.files.end(); ++it) {
      names << QDir(tmp.path()).relativeFilePath(it.key());
    }
    names.sort();
    return names;
  }

  QTemporaryDir tmp;
};

// A hidden file, a hidden folder's contents and a hidden clip are all skipped, so nothing at all
// is recorded.
TEST_F(FolderScannerTest, OnlyHiddenEntriesGiveTheEmptySnapshot) {
  file(".DS_Store");
  file(".hidden/clip.crm");
  file(".clip.crm");
  EXPECT_EQ(FolderScanner::scan(root()), Snapshot::empty());
}

TEST_F(FolderScannerTest, ClipsByExtensionInPathOrder) {
  file("a/c.CRM");
  file("A/b.crm");
  file("notes.txt");
  file("z.crm.txt");
  file("sub/deeper/d.Crm");
  const Snapshot s = FolderScanner::scan(root());
  // Extension matching ignores case, while "z.crm.txt" is no clip because only its last extension
  // counts. "A/" comes before "a/" because uppercase letters have lower code points.
  EXPECT_EQ(clipNames(s), (QStringList{"A/b.crm", "a/c.CRM", "sub/deeper/d.Crm"}));
  EXPECT_EQ(fileNames(s),
            (QStringList{"A/b.crm", "a/c.CRM", "notes.txt", "sub/deeper/d.Crm", "z.crm.txt"}));
  // Keys are the watched folder's path followed by the relative path.
  EXPECT_TRUE(s.files.contains(tmp.path() + "/notes.txt"));
  // The default content "data" is four bytes.
  EXPECT_EQ(s.files.value(tmp.path() + "/notes.txt").size, 4);
  // scan cleans the folder path, so a trailing slash gives identical keys and clips.
  EXPECT_EQ(FolderScanner::scan(QUrl::fromLocalFile(tmp.path() + "/")), s)
      << "a trailing slash names the same folder";
}

TEST_F(FolderScannerTest, OutputFoldersAndTheExcludedFolderAreNotEntered) {
  // The prefixes are case-sensitive. "Compressed " needs its space while "Developed" alone is
  // enough, so "Developedish" is skipped but "Compressedfoo" and "compressed x" are walked.
  // "Compressed note.crm" is a file, so the prefix does not apply to it.
  struct Case {
    const char* relative;
    bool recorded;
  } cases[] = {
      {"Compressed Light/x.crm", false},
      {"Developed 4K/y.crm", false},
      {"Developed/y.crm", false},
      {"Developedish/y.crm", false},
      {"out/done.crm", false},  // the excluded folder
      {"Compressedfoo/z.crm", true},
      {"compressed x/w.crm", true},
      {"developed/v.crm", true},
      {"Compressed note.crm", true},  // a file, not a folder
      {"deep/Compressed Strong/u.crm", false},
      {"deep/kept.crm", true},
  };
  for (const auto& c : cases) file(c.relative);
  // The excluded URL has a ".." and a trailing slash; once cleaned it names tmp/out, so that
  // folder is skipped.
  const Snapshot s = FolderScanner::scan(root(), QUrl::fromLocalFile(tmp.path() + "/deep/../out/"));
  for (const auto& c : cases) {
    EXPECT_EQ(s.files.contains(path(c.relative)), c.recorded) << c.relative;
    EXPECT_EQ(s.clips.contains(QUrl::fromLocalFile(path(c.relative))), c.recorded) << c.relative;
  }
}

TEST_F(FolderScannerTest, AnyChangeMakesTheNextSnapshotDiffer) {
  file("clip.crm", "frames");
  file("sub/notes.txt", "n");
  const Snapshot first = FolderScanner::scan(root());
  EXPECT_EQ(FolderScanner::scan(root()), first) << "nothing changed";

  {  // grown, not a clip
    QFile f(path("sub/notes.txt"));
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write("more");
  }
  const Snapshot grown = FolderScanner::scan(root());
  // The file grew from one byte to five, so its entry's size differs even if the time resolution
  // hid the write.
  EXPECT_NE(grown, first);

  // Only the modification date.
  const struct timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
  // Setting both access and modification times to 1000000000 seconds leaves the size alone, so
  // only modifiedNanoseconds can make this snapshot differ.
  ASSERT_EQ(::utimes(QFile::encodeName(path("clip.crm")).constData(), times), 0);
  const Snapshot touched = FolderScanner::scan(root());
  EXPECT_NE(touched, grown);
  // modified() works in milliseconds, which read back as exactly 1000000000 seconds.
  EXPECT_EQ(touched.files.value(path("clip.crm")).modified().toSecsSinceEpoch(), 1000000000);

  // An empty file still adds a key, with size 0.
  file("sub/new.bin", "");
  const Snapshot added = FolderScanner::scan(root());
  EXPECT_NE(added, touched);

  ASSERT_TRUE(QFile::remove(path("sub/new.bin")));
  // Removing the file restores the earlier picture, because the change to sub's own time is not
  // recorded: folders are never entries.
  EXPECT_EQ(FolderScanner::scan(root()), touched);
}

TEST_F(FolderScannerTest, MissingOrVanishedFolderScansEmpty) {
  // opendir fails on the first folder, so a path that never existed gives the empty snapshot.
  EXPECT_EQ(FolderScanner::scan(QUrl::fromLocalFile(path("nowhere"))), Snapshot::empty());
  file("card/clip.crm");
  const QUrl card = QUrl::fromLocalFile(path("card"));
  EXPECT_EQ(FolderScanner::scan(card).clips.size(), 1);
  ASSERT_TRUE(QDir(path("card")).removeRecursively());
  // Once the root has gone, the first opendir fails again and everything found before is dropped.
  EXPECT_EQ(FolderScanner::scan(card), Snapshot::empty());
  file("plain.crm");
  // opendir on a regular file fails, so a file given as the folder scans empty.
  EXPECT_EQ(FolderScanner::scan(QUrl::fromLocalFile(path("plain.crm"))), Snapshot::empty())
      << "a file is not a folder";
}

TEST_F(FolderScannerTest, LinksAreRecordedButNotFollowed) {
  file("elsewhere/target.crm");
  QDir().mkpath(path("watched"));
  ASSERT_TRUE(QFile::link(path("elsewhere"), path("watched/linked folder")));
  // "loop" points back at the watched folder; since links are never entered, the walk cannot
  // cycle.
  ASSERT_TRUE(QFile::link(path("watched"), path("watched/loop")));
  ASSERT_TRUE(QFile::link(path("elsewhere/target.crm"), path("watched/alias.crm")));
  const Snapshot s = FolderScanner::scan(QUrl::fromLocalFile(path("watched")));
  QStringList names;
  for (auto it = s.files.begin(); it != s.files.end(); ++it)
    names << QFileInfo(it.key()).fileName();
  names.sort();
  // Both folder links are recorded as plain entries, because the stat without following reports a
  // link, not a directory.
  EXPECT_EQ(names, (QStringList{"alias.crm", "linked folder", "loop"}));
  ASSERT_EQ(s.clips.size(), 1);
  // The clip keeps the link's own path, not its target's.
  EXPECT_EQ(s.clips[0].toLocalFile(), path("watched/alias.crm"));
}

TEST_F(FolderScannerTest, UnreadableSubFolderIsPassedOver) {
  // The superuser passes permission checks, so opendir on a mode-0 folder would succeed and the
  // case could not be tested.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  file("open/a.crm");
  file("locked/b.crm");
  ASSERT_EQ(::chmod(QFile::encodeName(path("locked")).constData(), 0), 0);
  const Snapshot s = FolderScanner::scan(root());
  ::chmod(QFile::encodeName(path("locked")).constData(), 0700);
  EXPECT_EQ(clipNames(s), QStringList{"open/a.crm"});
}

}  // namespace
}  // namespace kestrune
