// The H.265 bit-rate controls of the settings bar: standard, high or a custom
// rate, the rate the choice gives for the first probed clip, and constant bit
// rate. Reads and writes the queue's develop setting; keeps no copy.
#pragma once

#include <QWidget>

#include "KestruneCore/settings/DevelopSetting.h"

class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QSpinBox;

namespace kestrune {

class CompressionQueue;

class DevelopSettingsRow : public QWidget {
  Q_OBJECT

 public:
  enum class BitrateMode { standard, high, custom };

  explicit DevelopSettingsRow(CompressionQueue& queue, QWidget* parent = nullptr);

  // --- The row's rules, on the queue -------------------------------------
  static BitrateMode bitrateMode(const HEVCBitrate& bitrate);
  // Standard and high replace the rate; custom starts from the rate the
  // current choice gives the first probed clip, in whole Mb/s, and keeps a
  // custom rate already set. Constant bit rate is left alone.
  static void setBitrateMode(CompressionQueue& queue, BitrateMode mode);
  // The kbit/s of the current choice for the first probed clip (a 6060 × 3410
  // clip at 23.976 fps while none is probed).
  static qint64 exampleKbps(const CompressionQueue& queue);
  // The custom rate in whole Mb/s, else the example's.
  static qint64 customMbps(const CompressionQueue& queue);
  // Kept inside 8…800 Mb/s: the field shows what the export uses.
  static void setCustomMbps(CompressionQueue& queue, qint64 mbps);
  // "100 Mb/s".
  static QString exampleText(qint64 kbps);

  // --- Parts, for the bar's layout and for tests --------------------------
  QComboBox* bitratePicker() const { return picker_; }
  QLabel* exampleLabel() const { return example_; }
  QSpinBox* customField() const { return customField_; }
  QWidget* customGroup() const { return customGroup_; }
  QCheckBox* constantBitrateSwitch() const { return cbr_; }

 private:
  // The row in named steps, left to right, then what it follows.
  void buildChoice(QHBoxLayout* layout);
  void buildCustomRate(QHBoxLayout* layout);
  void buildConstantBitrate(QHBoxLayout* layout);
  void followQueue();
  void refresh();

  CompressionQueue& queue_;
  QComboBox* picker_;
  QLabel* example_;
  QWidget* customGroup_;
  QSpinBox* customField_;
  QCheckBox* cbr_;
};

}  // namespace kestrune
