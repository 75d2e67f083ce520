// Ending modal dialogs before windows are destroyed.
//
// A dialog run with exec() (Qt's own message boxes, such as a file chooser's
// "Directory not found") runs a nested event loop. A window deleted from
// inside that loop takes the dialog's code out from under its own stack
// frames and corrupts the heap. So quitting and window rebuilds end every
// modal dialog and popup first, and destroy windows only once the loops those
// ran have returned.
#pragma once

#include <QObject>
#include <functional>

class QWidget;

namespace kestrune::ModalLoops {

// Notes the event loop level a window is shown at; exec() runs the window's
// loop one level deeper. The registry's application filter calls it for every
// window shown.
void noteShown(QWidget* window);

// Ends every edit in progress as Escape would, reverted (a list's name editor,
// a value typed into a spin box that stores when the edit ends, or a field
// that asked for it with onEditsEnd: the window's end would commit them; a
// spin box with keyboard tracking has stored each keystroke already), every
// modal dialog (message boxes included, the innermost first) and every
// popup, then calls `step`: at once when none of their loops can be on
// the stack, else from the event loop once they have returned (ending any
// dialog opened meanwhile). A dialog that would delete itself on close is
// deleted only then, since its own code may be what runs the loop. Nothing
// is called when `context` is gone first.
void endThen(QObject* context, std::function<void()> step);

// For a field that keeps what is typed apart from what is stored and writes
// it when the field loses the focus (as its window's end does): endThen calls
// `revert` first, while `context` lives, to drop what is typed unstored.
void onEditsEnd(QObject* context, std::function<void()> revert);

}  // namespace kestrune::ModalLoops
