/*
 * Builds the two edition records once each and picks the one in force. Each record is a
 * function-local static made on first use; detected() fixes the build's choice once from a
 * compiled-in key and an environment variable, and a process-wide override, guarded by its own
 * mutex, takes precedence in current(). One record's engine paths are found at run time in the
 * program's folder or a libexec folder beside it.
 */
#include "KestruneCore/settings/ProductConfig.h"

#include <mutex>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

namespace kestrune {
namespace {

// The engine found from the program's own location (a build tree's bin/ holds
// both; an installed prefix has it in libexec/), so that no build machine's
// path is compiled in and a copied build still finds its engine.
QString developmentEngine() {
  // When neither folder holds an executable of that name, the result is the path in the program's
  // own folder; with no folder known it is empty.
  return ProductConfig::bundledExecutable(QStringLiteral("quenby"),
                                          ProductConfig::bundleExecutableDirectories());
}

// Designated initializers must follow ProductConfig's field order. Compression, preview and
// development all run one executable, preview with a serve argument, so all three development
// paths come from the same search.
ProductConfig makeVantoc() {
  return ProductConfig{
      .kind = ProductKind::vantoc,
      .name = QStringLiteral("Vantoc"),
      .copyright = QStringLiteral("© 2025 Kestrune. All rights reserved."),
      .bundleIdentifier = QStringLiteral("app.kestrune.vantoc"),
      .downloadURL = QUrl(QStringLiteral("https://kestrune.example/vantoc")),
      .supportsHEVC = true,
      .supportsResolution = true,
      .amountUnit = AmountUnit::bitsPerPixel,
      .fileExtensions = {QStringLiteral("crm")},
      .compressExecutable = QStringLiteral("quenby"),
      .compressDevelopmentPath = developmentEngine(),
      .previewExecutable = QStringLiteral("quenby"),
      .previewArguments = {QStringLiteral("serve")},
      .previewDevelopmentPath = developmentEngine(),
      .developExecutable = QStringLiteral("quenby"),
      .developDevelopmentPath = developmentEngine(),
  };
}

// Unlike the other record, its development paths are fixed relative paths, not searched for.
ProductConfig makeHalvek() {
  return ProductConfig{
      .kind = ProductKind::halvek,
      .name = QStringLiteral("Halvek"),
      .copyright = QStringLiteral("© 2025 Kestrune. All rights reserved."),
      .bundleIdentifier = QStringLiteral("app.kestrune.halvek"),
      .downloadURL = QUrl(QStringLiteral("https://kestrune.example/halvek")),
      .supportsHEVC = true,
      .supportsResolution = true,
      .amountUnit = AmountUnit::bitsPerPixel,
      .fileExtensions = {QStringLiteral("nev"), QStringLiteral("r3d")},
      .compressExecutable = QStringLiteral("dunmare"),
      .compressDevelopmentPath = QStringLiteral("Engine/target/release/dunmare"),
      .previewExecutable = QStringLiteral("pellisk"),
      .previewArguments = {},
      .previewDevelopmentPath = QStringLiteral("Engine/target/release/pellisk"),
      .developExecutable = QStringLiteral("glimmerd"),
      .developDevelopmentPath = QStringLiteral("Engine/target/glimmerd/glimmerd"),
  };
}

const ProductConfig& detected() {
  // Built once on first call; the environment is read then, and later changes to it are not seen.
  static const ProductConfig record = [] {
    // An unset variable stays nullopt, while one set to empty becomes an empty string, which names
    // no edition.
    std::optional<QString> env;
    if (qEnvironmentVariableIsSet("KESTRUNE_PRODUCT"))
      env = qEnvironmentVariable("KESTRUNE_PRODUCT");
    // Always a string QVariant, so detectKind's type check passes and the compiled-in text must
    // match an edition name exactly to win over the environment.
    const QVariant info = QString::fromUtf8(KESTRUNE_PRODUCT_KEY);
    return ProductConfig::config(ProductConfig::detectKind(info, env));
  }();
  return record;
}

QMutex& overrideLock() {
  static QMutex lock;
  return lock;
}
std::optional<ProductKind> overrideKind;  // guarded by overrideLock()

}  // namespace

// Only vantoc gives "Vantoc"; every other kind gives "Halvek", and fromRawValue matches text
// against exactly these strings.
QString rawValue(ProductKind kind) {
  return kind == ProductKind::vantoc ? QStringLiteral("Vantoc") : QStringLiteral("Halvek");
}

QString displaySuffix(AmountUnit unit) {
  return unit == AmountUnit::sigma ? QStringLiteral(" σ") : QStringLiteral(" bpp");
}

QString tagSuffix(AmountUnit unit) {
  return unit == AmountUnit::sigma ? QStringLiteral("sigma") : QStringLiteral("bpp");
}

ClosedRange range(AmountUnit unit) {
  return unit == AmountUnit::sigma ? ClosedRange{0.3, 2.0} : ClosedRange{0.5, 8.0};
}

// The override is copied under the lock, which is released before the record is copied out.
ProductConfig ProductConfig::current() {
  std::optional<ProductKind> kind;
  {
    QMutexLocker locker(&overrideLock());
    kind = overrideKind;
  }
  return kind ? config(*kind) : detected();
}

void ProductConfig::override(std::optional<ProductKind> kind) {
  QMutexLocker locker(&overrideLock());
  overrideKind = kind;
}

const ProductConfig& ProductConfig::config(ProductKind kind) {
  return kind == ProductKind::vantoc ? vantoc() : halvek();
}

const ProductConfig& ProductConfig::vantoc() {
  static const ProductConfig record = makeVantoc();
  return record;
}

const ProductConfig& ProductConfig::halvek() {
  static const ProductConfig record = makeHalvek();
  return record;
}

// For example, an info value of "vantoc" fails the exact, case-sensitive match and an environment
// value of "Vantoc" then decides; a non-string info value, such as a qint64, is passed over by its
// type alone.
ProductKind ProductConfig::detectKind(const QVariant& infoValue,
                                      const std::optional<QString>& environmentValue) {
  if (infoValue.typeId() == QMetaType::QString) {
    if (auto kind = fromRawValue<ProductKind>(infoValue.toString())) return *kind;
  }
  if (environmentValue) {
    if (auto kind = fromRawValue<ProductKind>(*environmentValue)) return *kind;
  }
  return ProductKind::halvek;
}

QStringList ProductConfig::bundleExecutableDirectories() {
  QString appDir;
  if (QCoreApplication::instance()) {
    appDir = QCoreApplication::applicationDirPath();
  } else {
    // Without an application object, the Linux /proc/self/exe link gives the running binary; its
    // canonical path is empty when it cannot be resolved, which leaves no directories.
    appDir = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    appDir = appDir.isEmpty() ? QString() : QFileInfo(appDir).absolutePath();
  }
  if (appDir.isEmpty()) return {};
  // For a program in /opt/x/bin this yields /opt/x/bin and, once cleanPath removes the ..,
  // /opt/x/libexec/kestrune.
  return {appDir, QDir::cleanPath(appDir + QStringLiteral("/../libexec/kestrune"))};
}

QString ProductConfig::bundledExecutable(const QString& name, const QStringList& directories) {
  for (const QString& dir : directories) {
    const QFileInfo candidate(QDir(dir).filePath(name));
    if (candidate.isFile() && candidate.isExecutable()) return candidate.filePath();
  }
  return directories.isEmpty() ? QString() : QDir(directories.first()).filePath(name);
}

}  // namespace kestrune
