/*
 * Tests TolvaneCLIEngine's static helpers (environment and arguments) against expected maps and
 * lists. The ScriptedEngine fixture then drives version, probe, transcode, develop and runJob
 * through small shell scripts written into a temporary directory, so each case controls exactly
 * what the engine prints, which exit status it returns and how it reacts to SIGINT. RealEngine
 * tests run the built quenby binary and skip themselves when the build has none. Several scripts
 * read /proc, so those tests assume Linux.
 */
#include "KestruneCore/engine/TolvaneCLIEngine.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <mutex>

#include "KestruneCore/settings/AppPreferences.h"
#include "KestruneCore/text/Localization.h"
#include "KestruneCore/TestSupport_testonly.h"

namespace kestrune {
namespace {

KESTRUNE_QT_TESTS();

QUrl fileUrl(const QString& path) { return QUrl::fromLocalFile(path); }

// --- Environment and arguments -----------------------------------------------

TEST(TolvaneCLIEngineEnvironment, RemovesEngineVariablesAndSetsTheQueueSize) {
  // Exact names such as R3D, CBR or R3D_ONLY are removed, while longer names that merely start
  // with them (R3D_ONLY_AND_MORE, CBRX) are kept. The lowercase tlv_lower also survives, so the
  // match is case-sensitive. The parent's own TOLVANE_GPU_QUEUE of 99 is never passed through.
  const ChildProcess::Environment parent{{"PATH", "/usr/bin"},
                                         {"TOLVANE_X", "1"},
                                         {"TLV_Y", "1"},
                                         {"WATCH_Z", "1"},
                                         {"R3D", "1"},
                                         {"R3D_ONLY_AND_MORE", "keep"},
                                         {"TOLVANE_GPU_QUEUE", "99"},
                                         {"tlv_lower", "keep"},
                                         {"CBR", "1"},
                                         {"NEV", "1"},
                                         {"REWRAP", "1"},
                                         {"RMD", "1"},
                                         {"RMD_EV", "1"},
                                         {"R3D_ONLY", "1"},
                                         {"CBRX", "keep"}};
  const ChildProcess::Environment kept{
      {"PATH", "/usr/bin"}, {"R3D_ONLY_AND_MORE", "keep"}, {"tlv_lower", "keep"}, {"CBRX", "keep"}};
  // 16 cores is above the 14-core limit, so the result is only the kept names, with no queue
  // variable.
  EXPECT_EQ(TolvaneCLIEngine::environment(parent, 16), kept);
  ChildProcess::Environment withQueue = kept;
  withQueue.insert("TOLVANE_GPU_QUEUE", "4");
  // At 8 cores the queue is added with the value 4, replacing the parent's 99.
  EXPECT_EQ(TolvaneCLIEngine::environment(parent, 8), withQueue);

  struct Case {
    int cores;
    const char* queue;  // nullptr: absent
  };
  // The expected values fit half the core count with a floor of 1: 0, 1 and 3 cores give 1, 4
  // gives 2, 14 gives 7. From 15 cores up the variable is absent.
  for (const Case& c : {Case{0, "1"}, Case{1, "1"}, Case{3, "1"}, Case{4, "2"}, Case{14, "7"},
                        Case{15, nullptr}, Case{64, nullptr}}) {
    const auto env = TolvaneCLIEngine::environment({}, c.cores);
    if (c.queue) {
      EXPECT_EQ(env.value("TOLVANE_GPU_QUEUE"), c.queue) << c.cores;
    } else {
      EXPECT_FALSE(env.contains("TOLVANE_GPU_QUEUE")) << c.cores;
    }
  }
}

// Every compress command is "compress --json --quiet", then the amount and resolution flags, then
// the source path, "--output" and the output path. Paths containing spaces travel as single list
// elements, without shell quoting.
TEST(TolvaneCLIEngineArguments, CompressJobs) {
  const QUrl source = fileUrl(QStringLiteral("/clips/a b.CRM"));
  const QUrl output = fileUrl(QStringLiteral("/out/a b.CRM"));
  struct Case {
    CompressionAmount amount;
    OutputResolution resolution;
    AmountUnit unit;
    QStringList middle;
  };
  // Lossless is a flag on its own, and presets become "--preset <name>". The σ unit only changes
  // manual targets: the medium preset under σ still gives "--preset". Manual targets are printed
  // with one decimal from tenths, so 25 gives "2.5" and 10 gives "1.0". "--resolution 4k" follows
  // the amount flags.
  const Case cases[] = {
      {CompressionAmount::preset(Preset::lossless),
       OutputResolution::original,
       AmountUnit::bitsPerPixel,
       {"--lossless"}},
      {CompressionAmount::preset(Preset::light),
       OutputResolution::original,
       AmountUnit::bitsPerPixel,
       {"--preset", "light"}},
      {CompressionAmount::preset(Preset::medium),
       OutputResolution::original,
       AmountUnit::sigma,
       {"--preset", "medium"}},
      {CompressionAmount::preset(Preset::strong),
       OutputResolution::uhd4K,
       AmountUnit::bitsPerPixel,
       {"--preset", "strong", "--resolution", "4k"}},
      {CompressionAmount::manual(BppTarget::fromTenths(25)),
       OutputResolution::original,
       AmountUnit::bitsPerPixel,
       {"--bpp", "2.5"}},
      {CompressionAmount::manual(BppTarget::fromTenths(10)),
       OutputResolution::original,
       AmountUnit::bitsPerPixel,
       {"--bpp", "1.0"}},
      {CompressionAmount::manual(BppTarget::fromTenths(8)),
       OutputResolution::original,
       AmountUnit::sigma,
       {"--sigma", "0.8"}},
      {CompressionAmount::manual(BppTarget::fromTenths(8)),
       OutputResolution::uhd4K,
       AmountUnit::bitsPerPixel,
       {"--bpp", "0.8", "--resolution", "4k"}},
  };
  for (const Case& c : cases) {
    // The fields are, in order: source, output, amount and resolution.
    const TranscodeJob job{source, output, c.amount, c.resolution};
    const QStringList expected = QStringList{"compress", "--json", "--quiet"} + c.middle +
                                 QStringList{"/clips/a b.CRM", "--output", "/out/a b.CRM"};
    EXPECT_EQ(TolvaneCLIEngine::arguments(job, c.unit), expected)
        << c.middle.join(' ').toStdString();
  }
}

// The application's exports never replace a file: the name the queue planned
// free must still be free when the engine publishes.
TEST(TolvaneCLIEngineArguments, ExportJobs) {
  // The fields are, in order: source, output, width 3840, kbps 100000, constantBitrate false and
  // the params JSON text. "--no-replace" is always present, and "--cbr" is appended after it only
  // when constantBitrate is set.
  DevelopJob job{fileUrl("/c/a.CRM"),     fileUrl("/o/a.mp4"), 3840, 100000, false,
                 R"({"output":"rec709"})"};
  const QStringList variable{
      "export",      "/c/a.CRM", "--output", "/o/a.mp4", "--width",
      "3840",        "--kbps",   "100000",   "--params", R"({"output":"rec709"})",
      "--no-replace"};
  EXPECT_EQ(TolvaneCLIEngine::arguments(job), variable);
  job.constantBitrate = true;
  EXPECT_EQ(TolvaneCLIEngine::arguments(job), variable + QStringList{"--cbr"});
}

// --- Short commands against a scripted engine ---------------------------------

class ScriptedEngine : public ::testing::Test {
 protected:
  // An engine whose every command prints `output` (lines as given) to
  // standard output and `noise` to standard error, then exits with `status`.
  TolvaneCLIEngine engine(const QByteArray& output, int status = 0,
                          const QByteArray& noise = "diagnostics") {
    // Each call bumps count_, so every engine built within one test gets its own data file and
    // script and never overwrites an earlier case's.
    const QString dataPath = dir_.filePath(QStringLiteral("out%1").arg(++count_));
    testing::writeFile(dataPath, output);
    // The output is written to a file and cat'ed rather than echoed, so its bytes reach standard
    // output exactly, including a missing final line feed.
    const QString script =
        testing::writeScript(QDir(dir_.path()), QStringLiteral("engine%1").arg(count_),
                             QStringLiteral("cat '%1'; echo '%2' >&2; exit %3\n")
                                 .arg(dataPath, QString::fromUtf8(noise))
                                 .arg(status));
    // The same script serves as both executables, so develop runs it too.
    return TolvaneCLIEngine(fileUrl(script), fileUrl(script));
  }

  QTemporaryDir dir_;
  int count_ = 0;
};

TEST_F(ScriptedEngine, Version) {
  EXPECT_EQ(engine(R"({"event":"version","version":"quenby 0.1.0"})"
                   "\n")
                .version(),
            QStringLiteral("quenby 0.1.0"));
  // Without a final line feed the last line still counts, and the status is not read.
  EXPECT_EQ(engine(R"({"event":"version","version":"v2"})", 1).version(), QStringLiteral("v2"));
  const auto noVersion = EngineError::failed(tr("error.engine_no_version"));
  // Empty output fails with the same error as output that has no version text.
  EXPECT_EQ(engine("").version().error(), noVersion);
  // The garbage line is skipped, but the version event that follows has no "version" field, so the
  // call fails.
  EXPECT_EQ(engine("garbage\n{\"event\":\"version\"}\n").version().error(), noVersion);
  // Only the first version event is read.
  EXPECT_EQ(engine("{\"event\":\"version\"}\n{\"event\":\"version\",\"version\":\"x\"}\n")
                .version()
                .error(),
            noVersion);
}

TEST_F(ScriptedEngine, Probe) {
  const QByteArray clip =
      R"({"audio_tracks":4,"codec":"CRM","codestream_bytes":300,"event":"clip","file_bytes":1000,)"
      R"("fps":59.94,"frames":10,"height":32,"input":"x","timecode":null,"video_bytes":400,"width":64})";
  // The ClipInfo fields follow the event as width, height, frames, fps, file bytes, video bytes,
  // codestream bytes, codec and audio tracks. "input" and the null "timecode" are not checked.
  const ClipInfo full{64, 32, 10, 59.94, 1000, 400, 300, ClipCodec::crm, 4};
  // This clip has no fps and no audio_tracks, which become 0, and the codec NR3D maps to
  // ClipCodec::r3dNE.
  const QByteArray minimal =
      R"({"codec":"NR3D","codestream_bytes":3,"event":"clip","file_bytes":1,"frames":1,"height":2,"video_bytes":2,"width":2})";

  struct Case {
    const char* name;
    QByteArray output;
    int status;
    EngineResult<ClipInfo> expected;
  };
  // A clip event succeeds even with exit status 1. An error event with text wins even though a
  // clip follows it, while one without text is ignored. Codec names are matched case-sensitively,
  // and the lowercase name is quoted in the error. A missing key makes the clip incomplete, but a
  // negative width makes the whole line unreadable, which is judged like no clip at all.
  const Case cases[] = {
      {"clip event", clip + "\n", 0, full},
      {"clip after noise", "progress?\n\n" + clip + "\n", 1, full},
      {"no fps, no audio tracks", minimal + "\n", 0,
       ClipInfo{2, 2, 1, 0, 1, 2, 3, ClipCodec::r3dNE, 0}},
      {"error event wins over a clip event",
       R"({"error":"找不到 CRAW 視訊軌","event":"error"})"
       "\n" +
           clip + "\n",
       1, std::unexpected(EngineError::failed(QStringLiteral("找不到 CRAW 視訊軌")))},
      {"error event without a text does not stop the probe", "{\"event\":\"error\"}\n" + clip, 1,
       full},
      {"nothing", "", 1, std::unexpected(EngineError::failed(tr("error.engine_no_clip_info")))},
      {"unknown codec", QByteArray(clip).replace("\"CRM\"", "\"crm\"") + "\n", 0,
       std::unexpected(EngineError::failed(tr("error.unsupported_format", QStringLiteral("crm"))))},
      {"no codec", QByteArray(clip).replace("\"codec\":\"CRM\",", "") + "\n", 0,
       std::unexpected(EngineError::failed(tr("error.unsupported_format", tr("error.unknown"))))},
      {"missing size", QByteArray(clip).replace("\"width\":64", "\"w\":64") + "\n", 0,
       std::unexpected(EngineError::failed(tr("error.engine_clip_info_incomplete")))},
      {"negative width makes the line unreadable",
       QByteArray(clip).replace("\"width\":64", "\"width\":-1") + "\n", 0,
       std::unexpected(EngineError::failed(tr("error.engine_no_clip_info")))},
  };
  for (const Case& c : cases) {
    const auto result = engine(c.output, c.status).probe(fileUrl("/x.CRM"));
    EXPECT_EQ(result, c.expected) << c.name;
  }
}

// The script echoes its first three arguments inside an error event's text, so the probe's failure
// message shows the argument list: "probe", "--json" and the local path as a single argument.
TEST_F(ScriptedEngine, ProbeSendsThePath) {
  const QString script = testing::writeScript(
      QDir(dir_.path()), QStringLiteral("echoing"),
      QStringLiteral(
          "printf '{\"event\":\"error\",\"error\":\"%s|%s|%s\"}\\n' \"$1\" \"$2\" \"$3\"\n"));
  const TolvaneCLIEngine echoing(fileUrl(script), std::nullopt);
  EXPECT_EQ(echoing.probe(fileUrl(QStringLiteral("/a dir/clip 1.CRM"))).error().message,
            QStringLiteral("probe|--json|/a dir/clip 1.CRM"));
}

// The script puts the SigBlk field of its own /proc status into an error event, so the probe's
// failure message carries the child's blocked-signal mask in hex.
TEST_F(ScriptedEngine, EngineStartsWithTheCancelSignalsBlocked) {
  const QString script =
      testing::writeScript(QDir(dir_.path()), QStringLiteral("mask"),
                           QStringLiteral("printf '{\"event\":\"error\",\"error\":\"%s\"}\\n' "
                                          "\"$(grep SigBlk /proc/$$/status | cut -f2)\"\n"));
  const TolvaneCLIEngine reporting(fileUrl(script), std::nullopt);
  // SIGHUP, SIGINT and SIGTERM: bits 0, 1 and 14.
  EXPECT_EQ(reporting.probe(fileUrl(QStringLiteral("/x.CRM"))).error().message,
            QStringLiteral("0000000000004003"));
}

// A program that does not exist cannot start, and the error records that no job was started.
TEST_F(ScriptedEngine, MissingExecutableCannotStart) {
  const TolvaneCLIEngine missing(fileUrl(dir_.filePath(QStringLiteral("no-engine"))), std::nullopt);
  const auto version = missing.version();
  ASSERT_FALSE(version);
  // Only the start of the message is compared, the localized text with an empty argument; the rest
  // of the message is not fixed by this test.
  EXPECT_TRUE(version.error().message.startsWith(tr("error.cannot_start_engine", QString())))
      << version.error().message.toStdString();
  EXPECT_FALSE(version.error().jobStarted);
}

// --- Jobs --------------------------------------------------------------------

TEST_F(ScriptedEngine, TranscodeResult) {
  CancellationToken token;
  const QByteArray done =
      R"({"backend":"CPU","event":"done","fps":20.0,"frames":10,"input":"a","input_bytes":100,)"
      R"("output":"b","output_bytes":40,"seconds":0.5})"
      "\n";
  // Traced: input_bytes 100, output_bytes 40, frames 10, seconds 0.5, fps 20.0 and backend "CPU"
  // become TranscodeResult{100, 40, 10, 0.5, 20.0, "CPU"}.
  EXPECT_EQ(engine(done).transcode({}, token, nullptr),
            (TranscodeResult{100, 40, 10, 0.5, 20.0, QStringLiteral("CPU")}));
  // frames, seconds, fps and backend may be missing and default to 0 or empty text.
  EXPECT_EQ(engine(R"({"event":"done","input_bytes":1,"output_bytes":2})"
                   "\n")
                .transcode({}, token, nullptr),
            (TranscodeResult{1, 2, 0, 0, 0, QString()}));
  // A missing output_bytes makes the done event unusable.
  EXPECT_EQ(engine(R"({"event":"done","input_bytes":1})"
                   "\n")
                .transcode({}, token, nullptr)
                .error(),
            EngineError::failed(tr("error.engine_no_result")));
}

// For an export, the input bytes come from the source file's size on disk (1234), not from the
// event. fps is derived as frames divided by seconds, so 10 / 2.0 = 5.0, and it is 0 when seconds
// is absent. The backend joins renderer and encoder with " + ", or names whichever one is present.
// Without output_bytes the export fails.
TEST_F(ScriptedEngine, DevelopResult) {
  CancellationToken token;
  const QString source = dir_.filePath(QStringLiteral("source.CRM"));
  testing::writeFile(source, QByteArray(1234, 'c'));
  // The fields are, in order: source, output, width 0, kbps 1, no constant bitrate and empty
  // params.
  const DevelopJob job{fileUrl(source), fileUrl(dir_.filePath("o.mp4")), 0, 1, false, "{}"};

  struct Case {
    QByteArray done;
    EngineResult<TranscodeResult> expected;
  };
  const Case cases[] = {
      {R"({"encoder":"libx265","event":"done","frames":10,"output_bytes":50,"renderer":"marlet","seconds":2.0})",
       TranscodeResult{1234, 50, 10, 2.0, 5.0, QStringLiteral("marlet + libx265")}},
      {R"({"encoder":"libx265","event":"done","frames":10,"output_bytes":50})",
       TranscodeResult{1234, 50, 10, 0, 0, QStringLiteral("libx265")}},
      {R"({"event":"done","output_bytes":50,"renderer":"marlet"})",
       TranscodeResult{1234, 50, 0, 0, 0, QStringLiteral("marlet")}},
      {R"({"event":"done","frames":10})",
       std::unexpected(EngineError::failed(tr("error.develop_no_result")))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine(c.done + "\n").develop(job, token, nullptr), c.expected) << c.done.constData();
  }
  DevelopJob missingSource = job;
  missingSource.source = fileUrl(dir_.filePath("gone.CRM"));
  // A source that no longer exists gives 0 input bytes instead of a failure.
  EXPECT_EQ(engine(R"({"event":"done","output_bytes":5})"
                   "\n")
                .develop(missingSource, token, nullptr)
                ->inputBytes,
            0u);
}

// The script would create a marker file if it ran. Without a develop executable, develop fails
// before starting any process, even though the main executable exists.
TEST_F(ScriptedEngine, DevelopWithoutExecutableStartsNothing) {
  const QString marker = dir_.filePath(QStringLiteral("ran"));
  const QString script =
      testing::writeScript(QDir(dir_.path()), "marks", QStringLiteral("touch '%1'\n").arg(marker));
  const TolvaneCLIEngine noDevelop(fileUrl(script), std::nullopt);
  CancellationToken token;
  const auto result = noDevelop.develop(DevelopJob{}, token, nullptr);
  EXPECT_EQ(result.error(), EngineError::failed(tr("error.app_has_no_glimmerd")));
  EXPECT_FALSE(result.error().jobStarted);
  EXPECT_FALSE(QFileInfo::exists(marker));
}

// The job runner against scripted engines, one case per row.
TEST_F(ScriptedEngine, JobRunner) {
  // never runs to the end, before cancels the token before runJob is called, and onFirstProgress
  // cancels from inside the first progress callback.
  enum class Stop { never, before, onFirstProgress };
  struct Case {
    const char* name;
    QString script;
    Stop stop;
    QList<TranscodeProgress> progress;  // the callbacks expected
    EngineResult<QString> outcome;      // the done event's "output", or the error
  };
  // These shell fragments end in ';' so that cases can be built by concatenating them.
  const QString done = QStringLiteral(R"(echo '{"event":"done","output":"ok"}';)");
  // Each such line is expected to arrive as TranscodeProgress{0.5, 12.5}.
  const QString progress =
      QStringLiteral(R"(echo '{"event":"progress","fraction":0.5,"fps":12.5}';)");
  const auto failed = [](const QString& text) {
    return std::unexpected(EngineError::failed(text));
  };
  const auto cancelled = std::unexpected(EngineError::cancelled());
  // A missing fraction or a null fps becomes 0. A line split across reads is reassembled. Non-JSON
  // lines, a non-string event, an empty object, a blank line and unknown events are skipped.
  // Unlike version, a job ignores a final line without a line feed. Exit 3 means cancelled even
  // after done. A later error without text clears the kept text, while an empty text keeps
  // standard error out. Standard error is trimmed. The "ulimit -c 0" case dies by SIGQUIT, which
  // is reported as signal 3, not exit status 3.
  const Case cases[] = {
      {"two progress lines then done",
       progress + progress + done + "exit 0",
       Stop::never,
       {{0.5, 12.5}, {0.5, 12.5}},
       QStringLiteral("ok")},
      {"progress without fraction, null fps",
       QStringLiteral(R"(echo '{"event":"progress","fps":null}';)") + done,
       Stop::never,
       {{0, 0}},
       QStringLiteral("ok")},
      {"line split across reads",
       QStringLiteral(R"(printf '{"event":"do'; sleep 0.2; printf 'ne","output":"split"}\n';)"),
       Stop::never,
       {},
       QStringLiteral("split")},
      {"garbage lines are skipped",
       QStringLiteral(
           "echo 'not json'; echo '{\"event\":5}'; echo '{}'; echo; echo '{\"event\":\"clip\"}';") +
           done,
       Stop::never,
       {},
       QStringLiteral("ok")},
      {"final line without line feed is ignored",
       QStringLiteral(R"(printf '{"event":"done","output":"ok"}';)"),
       Stop::never,
       {},
       failed(tr("error.engine_exit_code", 0))},
      {"exit 3 with done is cancelled", done + "exit 3", Stop::never, {}, cancelled},
      {"exit 1 after an error event fails with its text",
       QStringLiteral(R"(echo '{"error":"壞了","event":"error"}'; echo noise >&2; exit 1)"),
       Stop::never,
       {},
       failed(QStringLiteral("壞了"))},
      {"a later error event without a text clears the kept one",
       QStringLiteral(
           R"(echo '{"error":"first","event":"error"}'; echo '{"event":"error"}'; echo noise >&2; exit 1)"),
       Stop::never,
       {},
       failed(QStringLiteral("noise"))},
      {"an empty error text never falls back to standard error",
       QStringLiteral(R"(echo '{"error":"","event":"error"}'; echo noise >&2; exit 1)"),
       Stop::never,
       {},
       failed(tr("error.engine_exit_code", 1))},
      {"exit 1 without an error event fails with standard error",
       QStringLiteral("printf '\\n  something broke \\n\\n' >&2; exit 1"),
       Stop::never,
       {},
       failed(QStringLiteral("something broke"))},
      {"exit 2 with nothing names the code",
       QStringLiteral("exit 2"),
       Stop::never,
       {},
       failed(tr("error.engine_exit_code", 2))},
      {"done with a failing status fails",
       done + "exit 1",
       Stop::never,
       {},
       failed(tr("error.engine_exit_code", 1))},
      {"killed by a signal is a failure",
       QStringLiteral("kill -KILL $$"),
       Stop::never,
       {},
       failed(tr("error.engine_signal", 9))},
      {"signal 3 is not exit status 3",
       QStringLiteral("ulimit -c 0; kill -QUIT $$"),
       Stop::never,
       {},
       failed(tr("error.engine_signal", 3))},
      {"stop before the start runs nothing",
       QStringLiteral("touch \"$0.ran\"; ") + done,
       Stop::before,
       {},
       cancelled},
      {"SIGINT gives exit 3",
       QStringLiteral("trap 'exit 3' INT; ") + progress + "while :; do sleep 0.02; done",
       Stop::onFirstProgress,
       {{0.5, 12.5}},
       cancelled},
      {"a hang is stopped by Stop",
       progress + "exec sleep 30",
       Stop::onFirstProgress,
       {{0.5, 12.5}},
       cancelled},
      {"done and exit 0 win over a late Stop",
       QStringLiteral("trap '' INT; ") + progress + done + "sleep 0.3; exit 0",
       Stop::onFirstProgress,
       {{0.5, 12.5}},
       QStringLiteral("ok")},
      {"a stop that the engine finishes anyway with a failure is cancelled",
       QStringLiteral("trap '' INT; ") + progress + "sleep 0.3; exit 1",
       Stop::onFirstProgress,
       {{0.5, 12.5}},
       cancelled},
  };
  int index = 0;
  for (const Case& c : cases) {
    // Scripts are numbered per case. The before case's script would touch "$0.ran", its own path
    // plus ".ran", which is checked below.
    const QString script = testing::writeScript(
        QDir(dir_.path()), QStringLiteral("job%1").arg(++index), c.script + "\n");
    CancellationToken token;
    // A token cancelled before runJob must keep the process from starting at all.
    if (c.stop == Stop::before) token.cancel();
    QList<TranscodeProgress> seen;
    const ProgressHandler onProgress = [&](const TranscodeProgress& p) {
      seen.append(p);
      // The callback runs on runJob's thread, so this cancel lands while the job is running. In
      // the "hang" case, the interrupt has to end the exec'ed sleep. In the "trap ''" cases, the
      // script ignores SIGINT and its own exit status decides.
      if (c.stop == Stop::onFirstProgress) token.cancel();
    };
    // Only the program is set, so the scripts run without arguments.
    ChildProcess::Options options;
    options.program = script;
    const auto result = runJob(options, token, onProgress);
    // The result is reduced to the done event's output text or the error, so each case compares
    // against a single type.
    const EngineResult<QString> outcome =
        result ? EngineResult<QString>(result->output.value_or(QString()))
               : EngineResult<QString>(std::unexpected(result.error()));
    EXPECT_EQ(outcome, c.outcome) << c.name << ": "
                                  << (result ? "done" : result.error().message.toStdString());
    EXPECT_EQ(seen, c.progress) << c.name;
    if (c.stop == Stop::before) {
      EXPECT_FALSE(QFileInfo::exists(script + ".ran")) << c.name;
      EXPECT_FALSE(result.error().jobStarted);
    }
  }
}

// The script ignores SIGINT and never exits. A 300 ms grace replaces the default 30 s, so the kill
// comes quickly, and the outcome is still cancelled, not a failure.
TEST_F(ScriptedEngine, AnEngineThatIgnoresStopIsKilledAfterItsGrace) {
  const QString script = testing::writeScript(
      QDir(dir_.path()), "stubborn",
      QStringLiteral(
          "trap '' INT\necho '{\"event\":\"progress\"}'\nwhile :; do sleep 0.05; done\n"));
  CancellationToken token;
  ChildProcess::Options options;
  options.program = script;
  const auto result = runJob(
      options, token, [&](const TranscodeProgress&) { token.cancel(); },
      std::chrono::milliseconds(300));
  EXPECT_EQ(result, EngineResult<CLIEvent>(std::unexpected(EngineError::cancelled())));

  // Also when it has closed its output and lingers.
  const QString closing =
      testing::writeScript(QDir(dir_.path()), "lingering",
                           QStringLiteral("trap '' INT\necho '{\"event\":\"progress\"}'\nexec >&-\n"
                                          "while :; do sleep 0.05; done\n"));
  // This script closes its standard output and keeps running, so the end of the output alone must
  // not make the runner stop waiting; it still has to kill the process after the grace.
  options.program = closing;
  // A fresh token is needed because the first one stays cancelled.
  CancellationToken second;
  const auto lingering = runJob(
      options, second, [&](const TranscodeProgress&) { second.cancel(); },
      std::chrono::milliseconds(300));
  EXPECT_EQ(lingering, EngineResult<CLIEvent>(std::unexpected(EngineError::cancelled())));
}

// Field 19 of /proc/$$/stat is the process's nice value, which the script reports as the done
// event's output.
TEST_F(ScriptedEngine, JobPriorityFollowsTheFullSpeedPreference) {
  const QString script = testing::writeScript(
      QDir(dir_.path()), "nice",
      QStringLiteral("n=$(cut -d' ' -f19 /proc/$$/stat); "
                     "echo \"{\\\"event\\\":\\\"done\\\",\\\"output\\\":\\\"$n\\\"}\"\n"));
  // The child's niceness is compared with this process's own.
  const int parentNice = getpriority(PRIO_PROCESS, 0);
  // A store of the test's own: a failed assertion leaves no preference behind.
  const testing::ScopedStandardStore store(std::make_shared<MemoryStore>());
  for (bool fullSpeed : {false, true}) {
    // This writes into the store installed just above, not into the real preferences.
    KeyValueStore::standard()->setValue(AppPreferences::kFullSpeed, fullSpeed);
    CancellationToken token;
    ChildProcess::Options options;
    options.program = script;
    const auto done = runJob(options, token, nullptr);
    ASSERT_TRUE(done);
    // Traced: with a parent nice of 0, a job without full speed runs at 10; with a parent nice of
    // 15 it stays at 15. With full speed the job inherits the parent's value unchanged.
    EXPECT_EQ(done->output->toInt(), fullSpeed ? parentNice : std::max(parentNice, 10));
  }
}

// --- The real engine ------------------------------------------------------------

class RealEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QFileInfo(testing::binaryPath("quenby")).isExecutable()) {
      GTEST_SKIP() << "no quenby executable in this build";
    }
  }
  // The real engine is built without an export executable.
  TolvaneCLIEngine engine() const {
    return TolvaneCLIEngine(fileUrl(testing::binaryPath("quenby")), std::nullopt);
  }
};

TEST_F(RealEngine, Version) { EXPECT_EQ(engine().version(), QStringLiteral("quenby 0.1.0")); }

// crmkit writes a small 64×32 clip of two frames. The probe is checked loosely, except for the
// codec, the frame count and the exact file size.
TEST_F(RealEngine, ProbeOfAKitClip) {
  QTemporaryDir dir;
  const QString clip = dir.filePath(QStringLiteral("KIT.CRM"));
  const int made = QProcess::execute(
      testing::binaryPath("crmkit"),
      {clip, "--width", "64", "--height", "32", "--frames", "2", "--mdat-align", "0"});
  ASSERT_EQ(made, 0);
  const auto info = engine().probe(fileUrl(clip));
  // A probe that reports itself as not built yet skips the test instead of failing it.
  if (!info && info.error().message.contains(QStringLiteral("not built yet"))) {
    GTEST_SKIP() << "quenby probe is not built yet";
  }
  ASSERT_TRUE(info) << info.error().message.toStdString();
  EXPECT_EQ(info->codec, ClipCodec::crm);
  EXPECT_EQ(info->frames, 2u);
  EXPECT_EQ(info->fileBytes, static_cast<quint64>(QFileInfo(clip).size()));
  EXPECT_GT(info->width, 0u);
  EXPECT_GT(info->height, 0u);
  EXPECT_GT(info->codestreamBytes, 0u);
  // The codestream is a part of the video data, so it cannot be larger.
  EXPECT_LE(info->codestreamBytes, info->videoBytes);
}

// Only the presence of the engine's message is checked, not its wording.
TEST_F(RealEngine, ProbeOfANonClipFailsWithTheEnginesMessage) {
  QTemporaryDir dir;
  const QString notAClip = dir.filePath(QStringLiteral("text.CRM"));
  ASSERT_TRUE(testing::writeFile(notAClip, "hello"));
  const auto info = engine().probe(fileUrl(notAClip));
  ASSERT_FALSE(info);
  EXPECT_FALSE(info.error().message.isEmpty());
}

}  // namespace
}  // namespace kestrune
