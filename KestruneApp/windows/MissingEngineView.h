// What the main window shows when the compression engine was not found.
#pragma once

#include "KestruneApp/widgets/UnavailableView.h"

namespace kestrune {

class MissingEngineView : public UnavailableView {
  Q_OBJECT
 public:
  explicit MissingEngineView(QWidget* parent = nullptr);
};

}  // namespace kestrune
