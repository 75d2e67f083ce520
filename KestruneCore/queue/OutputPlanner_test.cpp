/*
 * Tests how output profiles derive their tags, folder names and extensions from settings, how kbps
 * round to Mbps, and the default file names. It then tests where each location mode puts an output
 * and how taken names push a plan onto numbered suffixes. Two more checks: SuffixHints must change
 * no chosen name, and sourceDate falls back from creation to modification date to now. Every
 * planning test uses a fixed source and date and gives `isTaken` as a lambda over a set of local
 * paths, so only the sourceDate test touches the disk.
 */
#include "KestruneCore/queue/OutputPlanner.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "KestruneCore/queue/FileNameFormat.h"

namespace kestrune {
namespace {

// A fixed date keeps any date field of a file-name format the same from run to run.
const QDateTime kPlanDate(QDate(2026, 3, 9), QTime(12, 0));
const QUrl kPlanSource = QUrl::fromLocalFile("/clips/A001C002.CRM");
// The light preset at original resolution: its RAW profile has the tag "Light", no resolution tag,
// and the folder "Compressed Light".
const CompressionSetting kLight{CompressionAmount::preset(Preset::light),
                                OutputResolution::original};

QUrl file(const char* path) { return QUrl::fromLocalFile(QString::fromUtf8(path)); }

// The set is copied into the lambda, so it outlives the argument; URLs are compared as local
// paths, so the cases can be written as plain path strings.
auto takenAmong(QSet<QString> paths) {
  return [paths](const QUrl& url) { return paths.contains(url.toLocalFile()); };
}
// With nothing taken, outputURL returns folder / name with no suffix.
const auto nothingTaken = [](const QUrl&) { return false; };

TEST(OutputProfile, RawAndDevelopProfiles) {
  struct Case {
    OutputProfile profile;
    OutputProfile expected;
    const char* tag;
  };
  const CompressionSetting manualUhd{CompressionAmount::manual(BppTarget::fromTenths(25)),
                                     OutputResolution::uhd4K};
  // A resolution of 4K adds "4K" to both the tag and the folder name. The 250 kbps case rounds to
  // "0Mbps" yet keeps the bitrate tag. make with OutputFormat::raw ignores the develop arguments
  // and equals raw(setting).
  const Case cases[] = {
      {OutputProfile::raw(kLight), {"Light", "", "", "Compressed Light", std::nullopt}, "Light"},
      {OutputProfile::raw(manualUhd),
       {"2.5bpp", "4K", "", "Compressed 2.5bpp 4K", std::nullopt},
       "2.5bpp 4K"},
      {OutputProfile::hevc(DevelopOutput::rec709, OutputResolution::uhd4K, 100000, false),
       {"Rec709", "4K", "100Mbps", "Developed 4K", "mp4"},
       "Rec709 4K 100Mbps"},
      {OutputProfile::hevc(DevelopOutput::log3g10, OutputResolution::original, 240000, true),
       {"Log3G10", "", "240Mbps CBR", "Developed", "mp4"},
       "Log3G10 240Mbps CBR"},
      {OutputProfile::hevc(DevelopOutput::nlog, OutputResolution::original, 250, false),
       {"NLog", "", "0Mbps", "Developed", "mp4"},
       "NLog 0Mbps"},
      {OutputProfile::make(OutputFormat::hevc, manualUhd, DevelopOutput::rec709, 8000, false),
       {"Rec709", "4K", "8Mbps", "Developed 4K", "mp4"},
       "Rec709 4K 8Mbps"},
      {OutputProfile::make(OutputFormat::raw, manualUhd, DevelopOutput::rec709, 8000, false),
       OutputProfile::raw(manualUhd), "2.5bpp 4K"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.profile, c.expected) << c.tag;
    // tag() joins only the non-empty fields: "Log3G10", "" and "240Mbps CBR" give "Log3G10 240Mbps
    // CBR".
    EXPECT_EQ(c.profile.tag(), c.tag);
  }
}

TEST(OutputProfile, Mbps) {
  const std::pair<qint64, qint64> cases[] = {
      {1500, 2}, {99499, 99}, {99500, 100}, {8000, 8}, {250, 0}, {499, 0}, {500, 1}, {0, 0},
  };
  for (auto [kbps, mbps] : cases) EXPECT_EQ(OutputProfile::mbps(kbps), mbps) << kbps;
}

TEST(OutputProfile, DefaultFileNames) {
  const auto raw = OutputProfile::raw(kLight);
  const auto hevc =
      OutputProfile::hevc(DevelopOutput::rec709, OutputResolution::original, 1, false);
  EXPECT_EQ(raw.defaultFileName(kPlanSource), "A001C002.CRM");
  EXPECT_EQ(hevc.defaultFileName(kPlanSource), "A001C002.mp4");
  // With no extension, RAW keeps the bare name, while H.265 still appends ".mp4".
  EXPECT_EQ(raw.defaultFileName(file("/clips/CLIP")), "CLIP");
  EXPECT_EQ(hevc.defaultFileName(file("/clips/CLIP")), "CLIP.mp4");
  // Only the last dot splits off the extension, and a leading-dot name such as ".hidden" stays
  // whole.
  EXPECT_EQ(raw.defaultFileName(file("/clips/a.b.crm")), "a.b.crm");
  EXPECT_EQ(raw.defaultFileName(file("/clips/.hidden")), ".hidden");
  EXPECT_EQ(raw.fileExtensionFor(kPlanSource), "CRM");
  EXPECT_EQ(hevc.fileExtensionFor(kPlanSource), "mp4");
}

TEST(OutputPlanner, PlansByLocation) {
  struct Case {
    QUrl source;
    OutputProfile profile;
    OutputLocation location;
    const char* expected;
  };
  const auto raw = OutputProfile::raw(kLight);
  const auto hevc4k =
      OutputProfile::hevc(DevelopOutput::rec709, OutputResolution::uhd4K, 100000, false);
  // In these cases the default format under sameFolder adds "_" and the curve tag before the
  // extension ("_Light", "_Rec709"), not the full tag. A source at the root gets "/Compressed
  // Light" directly under it. "#" and "%" must survive the round trip through a URL unchanged.
  const Case cases[] = {
      {kPlanSource, raw, OutputLocation::subfolder(), "/clips/Compressed Light/A001C002.CRM"},
      {kPlanSource, raw, OutputLocation::fixedFolder(file("/out")),
       "/out/Compressed Light/A001C002.CRM"},
      {kPlanSource, raw, OutputLocation::sameFolder(), "/clips/A001C002_Light.CRM"},
      {kPlanSource, hevc4k, OutputLocation::subfolder(), "/clips/Developed 4K/A001C002.mp4"},
      {kPlanSource, hevc4k, OutputLocation::sameFolder(), "/clips/A001C002_Rec709.mp4"},
      {file("/clips/CLIP"), raw, OutputLocation::subfolder(), "/clips/Compressed Light/CLIP"},
      {file("/A.CRM"), raw, OutputLocation::subfolder(), "/Compressed Light/A.CRM"},
      {file("/clips/a#1 100%.CRM"), raw, OutputLocation::sameFolder(), "/clips/a#1 100%_Light.CRM"},
  };
  for (const auto& c : cases) {
    const QUrl url = OutputPlanner::outputURL(c.source, c.profile, c.location, FileNameFormat(), 1,
                                              kPlanDate, nothingTaken);
    EXPECT_EQ(url.toLocalFile(), QString::fromUtf8(c.expected));
  }
  // sameFolder ignores the profile's folder name, so this overload taking a setting gives the
  // source's own folder.
  EXPECT_EQ(OutputPlanner::directory(kPlanSource, kLight, OutputLocation::sameFolder()),
            file("/clips"));
  // Under subfolder the format and counter are ignored; under sameFolder "%o-%C" with counter 3
  // gives "A001C002-003" plus the source's extension.
  EXPECT_EQ(OutputPlanner::fileName(kPlanSource, raw, OutputLocation::subfolder(),
                                    FileNameFormat("%o-%C"), 3, kPlanDate),
            "A001C002.CRM");
  EXPECT_EQ(OutputPlanner::fileName(kPlanSource, raw, OutputLocation::sameFolder(),
                                    FileNameFormat("%o-%C"), 3, kPlanDate),
            "A001C002-003.CRM");
}

TEST(OutputPlanner, AvoidsTakenNames) {
  struct Case {
    QUrl source;
    QSet<QString> taken;
    const char* expected;
  };
  // Suffixes start at -2 and go before the extension. The first free number wins, so a gap at -2
  // is filled even though -3 is taken. Only the last dot splits "a.b.CRM".
  const Case cases[] = {
      {kPlanSource, {}, "/clips/Compressed Light/A001C002.CRM"},
      {kPlanSource,
       {"/clips/Compressed Light/A001C002.CRM"},
       "/clips/Compressed Light/A001C002-2.CRM"},
      {kPlanSource,
       {"/clips/Compressed Light/A001C002.CRM", "/clips/Compressed Light/A001C002-2.CRM"},
       "/clips/Compressed Light/A001C002-3.CRM"},
      {kPlanSource,  // a gap is filled
       {"/clips/Compressed Light/A001C002.CRM", "/clips/Compressed Light/A001C002-3.CRM"},
       "/clips/Compressed Light/A001C002-2.CRM"},
      {file("/clips/name"), {"/clips/Compressed Light/name"}, "/clips/Compressed Light/name-2"},
      {file("/clips/a.b.CRM"),
       {"/clips/Compressed Light/a.b.CRM"},
       "/clips/Compressed Light/a.b-2.CRM"},
  };
  for (const auto& c : cases) {
    const QUrl url = OutputPlanner::outputURL(c.source, kLight, OutputLocation::subfolder(),
                                              FileNameFormat(), 1, kPlanDate, takenAmong(c.taken));
    EXPECT_EQ(url.toLocalFile(), QString::fromUtf8(c.expected));
  }
  // Many taken names in a row.
  QSet<QString> many{"/clips/Compressed Light/A001C002.CRM"};
  // 499 names taken in a row: the search must run on to -500 without stopping early.
  for (int n = 2; n < 500; ++n)
    many.insert(QString("/clips/Compressed Light/A001C002-%1.CRM").arg(n));
  EXPECT_EQ(OutputPlanner::outputURL(kPlanSource, kLight, OutputLocation::subfolder(),
                                     FileNameFormat(), 1, kPlanDate, takenAmong(many))
                .toLocalFile(),
            "/clips/Compressed Light/A001C002-500.CRM");
}

// A plan that remembers where its searches ended gives the names of one
// that searches each time from the bare name.
TEST(OutputPlanner, SuffixHintsGiveTheSameNames) {
  const QString folder = "/clips/Compressed Light/";
  QSet<QString> withHints{folder + "A001C002-2.CRM", folder + "A001C002-5.CRM", folder + "B-3.mp4"};
  // Both sets start equal, and each loop adds the found name to its own set, so every name refused
  // once stays refused, which is what the hints require.
  QSet<QString> without = withHints;
  OutputPlanner::SuffixHints hints;
  const auto takenIn = [](const QSet<QString>& set) {
    return [&set](const QUrl& url) { return set.contains(url.toLocalFile()); };
  };
  for (int i = 0; i < 30; ++i) {
    // Every third clip is B with the H.265 profile, a separate name group whose -3 is already
    // taken.
    const QUrl source = file(i % 3 == 2 ? "/clips/B.CRM" : "/clips/A001C002.CRM");
    const OutputProfile profile =
        i % 3 == 2
            ? OutputProfile::hevc(DevelopOutput::rec709, OutputResolution::original, 1, false)
            : OutputProfile::raw(kLight);
    const QUrl hinted =
        OutputPlanner::outputURL(source, profile, OutputLocation::subfolder(), FileNameFormat(),
                                 i + 1, kPlanDate, takenIn(withHints), &hints);
    const QUrl plain =
        OutputPlanner::outputURL(source, profile, OutputLocation::subfolder(), FileNameFormat(),
                                 i + 1, kPlanDate, takenIn(without));
    ASSERT_EQ(hinted, plain) << i;
    withHints.insert(hinted.toLocalFile());
    without.insert(plain.toLocalFile());
  }
  // The 20 A clips take 1 (the bare name) and 3 to 22, skipping the taken -2 and -5, so the last
  // is -22.
  EXPECT_TRUE(without.contains(folder + "A001C002-22.CRM"));
}

TEST(OutputPlanner, SourceDate) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath("A.CRM");
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("x");
  f.close();
  const QDateTime modified(QDate(2020, 1, 2), QTime(3, 4, 5));
  ASSERT_TRUE(f.open(QIODevice::ReadWrite));
  // The modification time is set after the write, since writing would otherwise replace it.
  ASSERT_TRUE(f.setFileTime(modified, QFileDevice::FileModificationTime));
  f.close();
  const QDateTime date = OutputPlanner::sourceDate(QUrl::fromLocalFile(path));
  // The creation date when the file system keeps one, else the modification date.
  const QDateTime birth = QFileInfo(path).birthTime();
  // Some file systems keep no birth time, and then the modification date set above must come back.
  EXPECT_EQ(date, birth.isValid() ? birth : modified);

  const QDateTime before = QDateTime::currentDateTime();
  // A missing file has neither date, so the result is the current time. The check allows one
  // second before the moment taken just before the call.
  const QDateTime missing =
      OutputPlanner::sourceDate(QUrl::fromLocalFile(dir.filePath("gone.CRM")));
  EXPECT_GE(missing, before.addSecs(-1));
}

}  // namespace
}  // namespace kestrune
