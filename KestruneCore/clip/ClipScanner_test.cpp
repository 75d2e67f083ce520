#include "KestruneCore/clip/ClipScanner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QTemporaryDir>

#include "KestruneCore/clip/ClipInfo.h"
#include "KestruneCore/platform/FilePath.h"
#include "KestruneCore/settings/ProductConfig.h"
#include "KestruneCore/TestSupport_testonly.h"

namespace kestrune {
namespace {

class ClipScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProductConfig::override(ProductKind::vantoc);
    ASSERT_TRUE(dir_.isValid());
  }
  void TearDown() override { ProductConfig::override(std::nullopt); }

  QString path(const QString& relative) const { return dir_.filePath(relative); }
  QUrl url(const QString& relative) const { return QUrl::fromLocalFile(path(relative)); }
  void make(const QString& relative) { ASSERT_TRUE(testing::writeFile(path(relative))); }
  // The found paths relative to the temporary folder.
  QStringList scan(const QList<QUrl>& urls) const {
    QStringList relative;
    for (const QUrl& found : ClipScanner::clips(urls)) {
      relative << QDir(dir_.path()).relativeFilePath(filepath::path(found));
    }
    return relative;
  }

  QTemporaryDir dir_;
};

TEST_F(ClipScannerTest, WalksFoldersSkippingHiddenAndCompressedOutputs) {
  for (const char* f :
       {"card/b.crm", "card/A.CRM", "card/.hidden.crm", "card/Compressed Light/c.crm",
        "card/day2/d.crm", "card/day2/notes.txt", "card/.cache/e.crm", "card/Developed/f.crm",
        "card/Compressedx/g.crm", "card/h.crm2", "card/i.Crm"}) {
    make(QString::fromUtf8(f));
  }
  EXPECT_EQ(scan({url("card")}),
            (QStringList{"card/A.CRM", "card/Compressedx/g.crm", "card/Developed/f.crm",
                         "card/b.crm", "card/day2/d.crm", "card/i.Crm"}));
}

TEST_F(ClipScannerTest, FilesGivenDirectly) {
  make(".hidden.crm");
  make("notes.txt");
  make("clip.CRM");
  // A hidden clip given by itself is taken; a non-clip and a missing path are not.
  EXPECT_EQ(scan({url(".hidden.crm"), url("notes.txt"), url("missing.crm"), url("clip.CRM")}),
            (QStringList{".hidden.crm", "clip.CRM"}));
}

TEST_F(ClipScannerTest, TopFolderNamedCompressedIsStillWalked) {
  make("Compressed Light/a.crm");
  make("Compressed Light/Compressed Medium/b.crm");
  EXPECT_EQ(scan({url("Compressed Light")}), QStringList{"Compressed Light/a.crm"});
}

TEST_F(ClipScannerTest, SortsByCodePointAndKeepsDuplicates) {
  for (const char* f : {"f/clip10.crm", "f/clip9.crm", "f/Z.crm", "f/a.crm", "f/é.crm"}) make(f);
  EXPECT_EQ(
      scan({url("f"), url("f/a.crm")}),
      (QStringList{"f/Z.crm", "f/a.crm", "f/a.crm", "f/clip10.crm", "f/clip9.crm", "f/é.crm"}));
}

TEST_F(ClipScannerTest, LinksAreNotFollowedIntoFolders) {
  make("real/a.crm");
  ASSERT_EQ(::symlink(QFile::encodeName(path("real")).constData(),
                      QFile::encodeName(path("real/loop")).constData()),
            0);
  ASSERT_EQ(::symlink(QFile::encodeName(path("real/a.crm")).constData(),
                      QFile::encodeName(path("real/link.crm")).constData()),
            0);
  // The folder link neither loops nor repeats; a link to a clip is a clip.
  EXPECT_EQ(scan({url("real")}), (QStringList{"real/a.crm", "real/link.crm"}));
}

TEST_F(ClipScannerTest, EditionDecidesTheExtensions) {
  make("x/a.crm");
  make("x/b.NEV");
  make("x/c.r3d");
  EXPECT_EQ(scan({url("x")}), QStringList{"x/a.crm"});
  ProductConfig::override(ProductKind::halvek);
  EXPECT_EQ(scan({url("x")}), (QStringList{"x/b.NEV", "x/c.r3d"}));
}

TEST(ClipInfo, BitsPerPixel) {
  ClipInfo info{4096, 2160, 10, 25, 0, 0, 44236800, ClipCodec::crm, 0};
  EXPECT_DOUBLE_EQ(info.bitsPerPixel(), 4.0);
  for (auto zero : {&ClipInfo::width, &ClipInfo::height, &ClipInfo::frames}) {
    ClipInfo empty = info;
    empty.*zero = 0;
    EXPECT_EQ(empty.bitsPerPixel(), 0.0);
  }
  // The product is taken in floating point, so large clips do not overflow.
  ClipInfo huge{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0, ~quint64{0}, ClipCodec::crm, 0};
  EXPECT_GT(huge.bitsPerPixel(), 0.0);
}

TEST(ClipCodecRaw, OnlyTheExactTexts) {
  EXPECT_EQ(fromRawValue<ClipCodec>(u"CRM"), ClipCodec::crm);
  EXPECT_EQ(fromRawValue<ClipCodec>(u"NRAW"), ClipCodec::nraw);
  EXPECT_EQ(fromRawValue<ClipCodec>(u"NR3D"), ClipCodec::r3dNE);
  EXPECT_EQ(fromRawValue<ClipCodec>(u"crm"), std::nullopt);
}

}  // namespace
}  // namespace kestrune
