// The two edition records and the choice of the one in force.
#pragma once

#include <optional>

#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include "KestruneCore/settings/RawEnum.h"

namespace kestrune {

enum class ProductKind { halvek, vantoc };

template <>
struct EnumCases<ProductKind> {
  static constexpr std::array values{ProductKind::halvek, ProductKind::vantoc};
};
// "Halvek" or "Vantoc": the edition name, also the information-file value.
QString rawValue(ProductKind kind);

// The unit of manual compression targets.
enum class AmountUnit { bitsPerPixel, sigma };

struct ClosedRange {
  double lower;
  double upper;
  bool contains(double v) const { return v >= lower && v <= upper; }
  friend bool operator==(const ClosedRange&, const ClosedRange&) = default;
};

// " bpp" or " σ": after a value in the interface.
QString displaySuffix(AmountUnit unit);
// "bpp" or "sigma": after a value in tags and folder names.
QString tagSuffix(AmountUnit unit);
// 0.5...8.0 bits per pixel, 0.3...2.0 σ.
ClosedRange range(AmountUnit unit);

struct ProductConfig {
  ProductKind kind;
  QString name;
  QString copyright;
  QString bundleIdentifier;
  QUrl downloadURL;
  bool supportsHEVC;
  bool supportsResolution;
  AmountUnit amountUnit;
  QStringList fileExtensions;  // lower case, without the dot
  QString compressExecutable;
  QString compressDevelopmentPath;
  QString previewExecutable;
  QStringList previewArguments;
  QString previewDevelopmentPath;
  std::optional<QString> developExecutable;
  std::optional<QString> developDevelopmentPath;

  friend bool operator==(const ProductConfig&, const ProductConfig&) = default;

  // The record in force: the override when one is set, else the detected one.
  // Safe on any thread; the caller gets its own copy.
  static ProductConfig current();
  // Sets or clears (nullopt) the override for every later read of current().
  static void override(std::optional<ProductKind> kind);

  static const ProductConfig& config(ProductKind kind);
  static const ProductConfig& vantoc();
  static const ProductConfig& halvek();

  // The detection rule on its own: the information-file value counts only as a
  // string naming an edition exactly, then the environment value; neither
  // gives the Halvek record.
  static ProductKind detectKind(const QVariant& infoValue,
                                const std::optional<QString>& environmentValue);

  // Where the bundled executables live: the application's own directory, then
  // ../libexec/kestrune beside it.
  static QStringList bundleExecutableDirectories();
  // The executable file `name` in the first of `directories` that holds one;
  // when none does, the path in the first directory (the one a failure to
  // start then names). Empty without directories.
  static QString bundledExecutable(const QString& name, const QStringList& directories);
};

}  // namespace kestrune
