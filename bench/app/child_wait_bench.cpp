// Children started and waited for back to back, as the queue's probes and
// the preview helper's restarts go: wall time per child, from its start to
// its reaped exit status. A wait that only looks now and then shows here as
// time per child well above the child's own.
#include <benchmark/benchmark.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <memory>

#include "KestruneCore/engine/ChildProcess.h"

namespace {

using kestrune::ChildProcess;

// Starts the program, reads its output to the end, then waits for it. The
// argument: 0 collects standard error (as engine jobs do), 1 drops it (as
// the short commands, the probe among them, do).
void runChildren(benchmark::State& state, const QString& program, const QStringList& arguments) {
  for (auto _ : state) {
    ChildProcess::Options options;
    options.program = program;
    options.arguments = arguments;
    options.error = state.range(0) == 0 ? ChildProcess::Stream::pipe : ChildProcess::Stream::null;
    ChildProcess process;
    if (!process.start(options)) {
      state.SkipWithError("the child did not start");
      return;
    }
    while (process.readLine().status == ChildProcess::LineRead::Status::line) {}
    if (!process.wait().exitedWith(0)) {
      state.SkipWithError("the child failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TrueChild(benchmark::State& state) { runChildren(state, QStringLiteral("/bin/true"), {}); }
BENCHMARK(BM_TrueChild)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The engine's probe of a small synthetic clip, both from this program's
// folder (bin/ of the build).
void BM_QuenbyProbe(benchmark::State& state) {
  const QString bin = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget().section(u'/', 0, -2);
  const QString quenby = bin + QStringLiteral("/quenby");
  const QString crmkit = bin + QStringLiteral("/crmkit");
  if (!QFileInfo(quenby).isExecutable() || !QFileInfo(crmkit).isExecutable()) {
    state.SkipWithError("no quenby or crmkit beside this program");
    return;
  }
  QTemporaryDir dir;
  const QString clip = dir.filePath(QStringLiteral("probe.CRM"));
  {
    ChildProcess::Options make;
    make.program = crmkit;
    make.arguments = {clip,
                      QStringLiteral("--width"),
                      QStringLiteral("256"),
                      QStringLiteral("--height"),
                      QStringLiteral("128"),
                      QStringLiteral("--frames"),
                      QStringLiteral("1"),
                      QStringLiteral("--no-audio")};
    ChildProcess kit;
    if (!kit.start(make) || !kit.wait().exitedWith(0)) {
      state.SkipWithError("crmkit failed");
      return;
    }
  }
  runChildren(state, quenby, {QStringLiteral("probe"), clip, QStringLiteral("--json")});
}
BENCHMARK(BM_QuenbyProbe)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
