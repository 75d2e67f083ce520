#include "KestruneApp/windows/MissingEngineView.h"

#include "KestruneApp/resources/Symbols.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {

MissingEngineView::MissingEngineView(QWidget* parent)
    : UnavailableView(symbol(QStringLiteral("exclamationmark.triangle")),
                      kestrune::tr(QStringLiteral("preview.engine_missing")),
                      kestrune::tr(QStringLiteral("preview.engine_missing_detail")), parent) {
  setObjectName(QStringLiteral("MissingEngineView"));
}

}  // namespace kestrune
