// Finds the engine program and builds preview engines over it. The engine is
// looked for beside the application (a build tree's bin/ holds both), then in
// ../libexec/kestrune (an installed prefix). Never in the current directory,
// and no build machine's path is compiled in: a program named like the engine
// in whatever folder the user started us from is never run.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <memory>
#include <optional>

namespace kestrune {

class PreviewEngine;

namespace EngineLocator {

// The folders searched, in order: the application's own directory, then
// ../libexec/kestrune beside it.
QStringList searchDirectories();

// The first executable regular file named `name` in `directories` (default:
// searchDirectories()). A name holding a path separator finds nothing.
std::optional<QUrl> locate(const QString& name, const QStringList& directories);
std::optional<QUrl> locate(const QString& name);

// A new preview engine for the current edition, or none when its preview
// program is missing: one helper when the develop program is the same file
// (or absent), else a composite of two helpers. Starts no process.
std::shared_ptr<PreviewEngine> previewEngine(const QStringList& directories);
std::shared_ptr<PreviewEngine> previewEngine();

// Whether the application runs from an installed prefix (its engine in
// ../libexec/kestrune) rather than from a build tree.
bool runsInstalled();

}  // namespace EngineLocator
}  // namespace kestrune
