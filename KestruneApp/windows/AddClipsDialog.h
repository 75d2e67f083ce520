// The one Add dialog, wherever Add is started (the File menu, Ctrl+O, the
// bottom bar): clips and folders alike (the queue's scanner finds the clips
// in a folder), titled for what it does, opening in the folder the last one
// added from. What is chosen goes to the queue in the dialog's order.
#pragma once

class QFileDialog;
class QWidget;

namespace kestrune {

class CompressionQueue;

namespace AddClipsDialog {

// Opens the dialog window-modally over `parent`'s window and returns it; it
// ends when closed.
QFileDialog* open(QWidget* parent, CompressionQueue& queue);

}  // namespace AddClipsDialog
}  // namespace kestrune
