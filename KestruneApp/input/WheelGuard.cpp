#include "KestruneApp/input/WheelGuard.h"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QPointer>
#include <QScrollBar>
#include <QWheelEvent>

#include "KestruneApp/input/ScrollWheelAdjust.h"

namespace kestrune {
namespace {

QAbstractScrollArea* scrollAreaAround(QWidget* control) {
  for (QWidget* w = control->parentWidget(); w && !w->isWindow(); w = w->parentWidget()) {
    if (auto* area = qobject_cast<QAbstractScrollArea*>(w)) return area;
  }
  return nullptr;
}

void takeWheelFocus(QWidget* widget) {
  if ((widget->focusPolicy() & Qt::WheelFocus) == Qt::WheelFocus)
    widget->setFocusPolicy(Qt::StrongFocus);
}

}  // namespace

void WheelGuard::install() {
  static QPointer<WheelGuard> installed;
  if (installed || !qApp) return;
  installed = new WheelGuard(qApp);
  qApp->installEventFilter(installed);
  // Widgets shown from now on are seen as they show; these are not.
  for (QWidget* widget : QApplication::allWidgets()) takeWheelFocus(widget);
}

QWidget* WheelGuard::valueControlAt(QWidget* widget) {
  for (QWidget* w = widget; w; w = w->parentWidget()) {
    if (qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractSpinBox*>(w) ||
        (qobject_cast<QAbstractSlider*>(w) && !qobject_cast<QScrollBar*>(w))) {
      return w;
    }
    if (w->isWindow()) break;
  }
  return nullptr;
}

bool WheelGuard::eventFilter(QObject* watched, QEvent* event) {
  if (!watched->isWidgetType()) return false;
  auto* widget = static_cast<QWidget*>(watched);
  if (event->type() == QEvent::Show) {
    takeWheelFocus(widget);
    return false;
  }
  if (event->type() != QEvent::Wheel) return false;
  QWidget* control = valueControlAt(widget);
  if (!control || control->findChild<ScrollWheelAdjust*>(QString(), Qt::FindDirectChildrenOnly))
    return false;
  const QWidget* focus = QApplication::focusWidget();
  if (focus && (focus == control || control->isAncestorOf(focus))) return false;
  auto* wheel = static_cast<QWheelEvent*>(event);
  if (QAbstractScrollArea* area = scrollAreaAround(control)) {
    QWidget* viewport = area->viewport();
    QWheelEvent passed(viewport->mapFromGlobal(wheel->globalPosition()), wheel->globalPosition(),
                       wheel->pixelDelta(), wheel->angleDelta(), wheel->buttons(),
                       wheel->modifiers(), wheel->phase(), wheel->inverted(), wheel->source(),
                       wheel->pointingDevice());
    QCoreApplication::sendEvent(viewport, &passed);
  }
  wheel->accept();
  return true;
}

}  // namespace kestrune
