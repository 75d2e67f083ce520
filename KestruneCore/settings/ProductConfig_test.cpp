/*
 * Tests edition detection from its two sources, the process-wide override, the two records' fields
 * and equality, the small unit helpers, and the search for bundled executables in a temporary bin
 * and libexec pair.
 */
#include "KestruneCore/settings/ProductConfig.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace kestrune {
namespace {

TEST(ProductConfig, DetectionPrefersTheInformationFile) {
  struct Case {
    const char* what;
    QVariant info;
    std::optional<QString> env;
    ProductKind kind;
  };
  // The information value wins whenever it is a string naming an edition exactly; otherwise an
  // exact environment value decides, and anything else, wrong case or an empty string included,
  // gives halvek.
  const Case cases[] = {
      {"both name an edition", QVariant("Vantoc"), QString("Halvek"), ProductKind::vantoc},
      {"information only", QVariant("Halvek"), std::nullopt, ProductKind::halvek},
      {"no information, environment", QVariant(), QString("Vantoc"), ProductKind::vantoc},
      {"wrong case, environment", QVariant("vantoc"), QString("Vantoc"), ProductKind::vantoc},
      {"a number, no environment", QVariant(qint64(1)), std::nullopt, ProductKind::halvek},
      {"a number, environment", QVariant(qint64(1)), QString("Vantoc"), ProductKind::vantoc},
      {"nothing", QVariant(), std::nullopt, ProductKind::halvek},
      {"neither names one", QVariant("Other"), QString("VANTOC"), ProductKind::halvek},
      {"empty environment", QVariant(), QString(""), ProductKind::halvek},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProductConfig::detectKind(c.info, c.env), c.kind) << c.what;
  }
}

// The override is process-wide state, so this test ends by clearing it, leaving the detected
// record for every later test.
TEST(ProductConfig, ThisBuildIsVantocAndTheOverrideWins) {
  EXPECT_EQ(ProductConfig::current(), ProductConfig::vantoc());
  ProductConfig::override(ProductKind::halvek);
  EXPECT_EQ(ProductConfig::current(), ProductConfig::halvek());
  ProductConfig::override(ProductKind::vantoc);
  EXPECT_EQ(ProductConfig::current().kind, ProductKind::vantoc);
  ProductConfig::override(std::nullopt);
  EXPECT_EQ(ProductConfig::current(), ProductConfig::vantoc());
}

TEST(ProductConfig, Records) {
  const ProductConfig& v = ProductConfig::vantoc();
  EXPECT_EQ(v.name, "Vantoc");
  EXPECT_EQ(v.amountUnit, AmountUnit::bitsPerPixel);
  EXPECT_EQ(v.fileExtensions, QStringList{"crm"});
  EXPECT_EQ(v.compressExecutable, "quenby");
  EXPECT_EQ(v.previewExecutable, "quenby");
  EXPECT_EQ(v.previewArguments, QStringList{"serve"});
  EXPECT_EQ(v.developExecutable, "quenby");
  // Found from this program's own folder, not compiled in.
  EXPECT_EQ(v.compressDevelopmentPath, ProductConfig::bundledExecutable(
                                           "quenby", ProductConfig::bundleExecutableDirectories()));
  // The searched path lies in whichever of the two directories matched, or in the program's folder
  // when neither holds the executable.
  EXPECT_TRUE(
      v.compressDevelopmentPath.startsWith(QCoreApplication::applicationDirPath()) ||
      v.compressDevelopmentPath.startsWith(ProductConfig::bundleExecutableDirectories().value(1)));
  EXPECT_EQ(v.developDevelopmentPath, v.compressDevelopmentPath);
  EXPECT_TRUE(v.supportsHEVC);
  EXPECT_TRUE(v.supportsResolution);

  const ProductConfig& h = ProductConfig::halvek();
  EXPECT_EQ(h.fileExtensions, (QStringList{"nev", "r3d"}));
  EXPECT_EQ(h.developExecutable, "glimmerd");
  EXPECT_EQ(h.developDevelopmentPath, "Engine/target/glimmerd/glimmerd");
  EXPECT_TRUE(h.previewArguments.isEmpty());
  EXPECT_EQ(ProductConfig::config(ProductKind::halvek), h);
  EXPECT_NE(v, h);

  // Records differ when any one field differs.
  ProductConfig copy = v;
  EXPECT_EQ(copy, v);
  // Resetting one optional field alone makes the defaulted equality fail.
  copy.developDevelopmentPath.reset();
  EXPECT_NE(copy, v);

  EXPECT_EQ(rawValue(ProductKind::vantoc), "Vantoc");
  // A UTF-16 literal converts to the QStringView that fromRawValue takes.
  EXPECT_EQ(fromRawValue<ProductKind>(u"Halvek"), ProductKind::halvek);
  EXPECT_EQ(displaySuffix(AmountUnit::sigma), QString::fromUtf8(" σ"));
  EXPECT_EQ(tagSuffix(AmountUnit::bitsPerPixel), "bpp");
  EXPECT_EQ(range(AmountUnit::sigma), (ClosedRange{0.3, 2.0}));
  const QStringList dirs = ProductConfig::bundleExecutableDirectories();
  // Two directories are expected: the program's folder and the libexec one derived from it.
  ASSERT_EQ(dirs.size(), 2);
  EXPECT_TRUE(dirs[1].endsWith("/libexec/kestrune"));
}

TEST(ProductConfig, BundledExecutableBesideTheProgramThenInLibexec) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const QString bin = root.filePath("bin");
  const QString libexec = root.filePath("libexec/kestrune");
  ASSERT_TRUE(QDir().mkpath(bin));
  ASSERT_TRUE(QDir().mkpath(libexec));
  const QStringList dirs{bin, libexec};
  // Writes a small script and sets owner permissions with or without execute; an ASSERT inside the
  // lambda returns only from it.
  auto put = [](const QString& path, bool executable) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n");
    file.close();
    file.setPermissions(executable ? QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                   : QFile::ReadOwner | QFile::WriteOwner);
  };

  // Nowhere: the path beside the program, for the failure to name.
  EXPECT_EQ(ProductConfig::bundledExecutable("quenby", dirs), bin + "/quenby");
  put(libexec + "/quenby", true);
  EXPECT_EQ(ProductConfig::bundledExecutable("quenby", dirs), libexec + "/quenby");
  // A file that cannot run, or a folder, beside the program is passed over.
  put(bin + "/quenby", false);
  // bin holds a quenby without execute permission, so the search moves on to the executable in
  // libexec.
  EXPECT_EQ(ProductConfig::bundledExecutable("quenby", dirs), libexec + "/quenby");
  ASSERT_TRUE(QDir().mkpath(bin + "/quenby.d"));
  // The directory quenby.d is not a file and libexec has none, so the result is the fallback path
  // in bin, which here names that directory.
  EXPECT_EQ(ProductConfig::bundledExecutable("quenby.d", dirs), bin + "/quenby.d");
  // Beside the program wins over libexec.
  QFile::remove(bin + "/quenby");
  put(bin + "/quenby", true);
  EXPECT_EQ(ProductConfig::bundledExecutable("quenby", dirs), bin + "/quenby");
  // No directories means nothing to search and no fallback, so the result is empty.
  EXPECT_EQ(ProductConfig::bundledExecutable("quenby", {}), QString());
}

}  // namespace
}  // namespace kestrune
