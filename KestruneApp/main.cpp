#include <QApplication>

#include "KestruneApp/KestruneApp.h"

int main(int argc, char** argv) {
  // Before anything reads the settings or the language.
  kestrune::KestruneApp::setApplicationNames();
  QApplication app(argc, argv);
  kestrune::KestruneApp::widenBackgroundPool();
  kestrune::KestruneApp shell(kestrune::KestruneApp::Options{});
  if (shell.start() == kestrune::KestruneApp::Start::handedOver) return 0;
  return app.exec();
}
