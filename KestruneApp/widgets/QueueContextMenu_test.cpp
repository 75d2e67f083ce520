#include "KestruneApp/widgets/QueueContextMenu.h"

#include <gtest/gtest.h>

#include <QMenu>

#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneApp/testing/FakeCompressionEngine_testonly.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

ClipInfo clip(quint32 w, quint32 h, double bpp, double fps = 25, ClipCodec codec = ClipCodec::crm) {
  return ClipInfo{w, h, 1, fps, 1000, 1000, static_cast<quint64>(bpp * w * h / 8), codec, 0};
}

QueueItem item(const QString& name, std::optional<ClipInfo> info,
               QueueItem::State state = QueueItem::State::ready()) {
  QueueItem it = QueueItem::manual(QUrl::fromLocalFile("/clips/" + name));
  it.info = info;
  it.state = std::move(state);
  return it;
}

// "Text" for an entry, "[Text]" when disabled, "--" for a divider.
QStringList entries(const QMenu& menu) {
  QStringList out;
  for (QAction* a : menu.actions()) {
    if (a->isSeparator())
      out.append("--");
    else
      out.append(a->isEnabled() ? a->text() : "[" + a->text() + "]");
  }
  return out;
}

class QueueMenuTest : public ::testing::Test {
 protected:
  void SetUp() override { ProductConfig::override(ProductKind::vantoc); }
  void TearDown() override { ProductConfig::override(std::nullopt); }
  std::shared_ptr<testing::FakeCompressionEngine> engine =
      std::make_shared<testing::FakeCompressionEngine>();
  CompressionQueue queue{engine};
};

TEST_F(QueueMenuTest, EntriesByFormatCountAndState) {
  QueueItem a = item("A.CRM", clip(100, 10, 4));
  QueueItem b = item("B.CRM", clip(100, 10, 4));
  queue.setItems_testonly({a, b});
  QueueContextMenu::Actions withWindow{[](const QueueItem&) {}, {}, {}};

  struct Case {
    const char* name;
    OutputFormat format;
    QList<QueueItem> items;
    bool copied;
    bool openInWindow;
    QStringList want;
  } cases[] = {
      {"raw, one", OutputFormat::raw, {a}, false, false, {"Show in File Manager", "--", "Remove"}},
      {"raw, one, host opens windows",
       OutputFormat::raw,
       {a},
       false,
       true,
       {"Open Preview in New Window", "Show in File Manager", "--", "Remove"}},
      {"raw, two",
       OutputFormat::raw,
       {a, b},
       false,
       true,
       {"Show in File Manager", "--", "Remove"}},
      {"hevc, one, nothing copied",
       OutputFormat::hevc,
       {a},
       false,
       false,
       {"Copy Adjustments", "[Paste Adjustments]", "Apply Adjustments to All 2 Clips", "--",
        "Show in File Manager", "--", "Remove"}},
      {"hevc, two, copied",
       OutputFormat::hevc,
       {a, b},
       true,
       false,
       {"Paste Adjustments to 2 Clips", "--", "Show in File Manager", "--", "Remove"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queue.setFormat(c.format);
    if (c.copied) queue.copyAdjustments(a.id);
    QMenu menu;
    QueueContextMenu::fill(menu, c.items, queue,
                           c.openInWindow ? withWindow : QueueContextMenu::Actions{});
    EXPECT_EQ(entries(menu), c.want);
  }
}

TEST_F(QueueMenuTest, NoWindowEntryWithoutClipInfoAndApplyNeedsTwoClips) {
  QueueItem failed = item("F.CRM", std::nullopt, QueueItem::State::failed("bad"));
  queue.setItems_testonly({failed});
  queue.setFormat(OutputFormat::hevc);
  QMenu menu;
  QueueContextMenu::fill(menu, {failed}, queue, {[](const QueueItem&) {}, {}, {}});
  EXPECT_EQ(entries(menu), (QStringList{"Copy Adjustments", "[Paste Adjustments]",
                                        "[Apply Adjustments to All 1 Clips]", "--",
                                        "Show in File Manager", "--", "Remove"}));
}

TEST_F(QueueMenuTest, RevealAndRemoveActOnTheMenuItems) {
  QueueItem done = item("D.CRM", clip(100, 10, 4), QueueItem::State::done({10, 5, 1, 1, 1, "x"}));
  done.output = QUrl::fromLocalFile("/clips/Compressed Light/D.CRM");
  QueueItem pending = item("P.CRM", clip(100, 10, 4));
  QueueItem other = item("O.CRM", clip(100, 10, 4));
  queue.setItems_testonly({done, pending, other});
  QList<QUrl> revealed;
  int afterRemove = 0;
  QMenu menu;
  QueueContextMenu::fill(
      menu, {done, pending}, queue,
      {{}, [&](const QList<QUrl>& urls) { revealed = urls; }, [&] { ++afterRemove; }});
  for (QAction* a : menu.actions())
    if (!a->isSeparator()) a->trigger();
  EXPECT_EQ(revealed, (QList<QUrl>{*done.output, pending.source}));
  EXPECT_EQ(afterRemove, 1);
  ASSERT_EQ(queue.items().size(), 1);
  EXPECT_EQ(queue.items().first().id, other.id);
}

TEST_F(QueueMenuTest, AmpersandsInTextsAreNotMnemonics) {
  // No text key carries '&' today; the menu still escapes what it shows.
  QueueItem a = item("A&B.CRM", clip(100, 10, 4));
  queue.setItems_testonly({a});
  QMenu menu;
  QueueContextMenu::fill(menu, {a}, queue, {});
  for (QAction* action : menu.actions())
    EXPECT_FALSE(action->text().contains(QRegularExpression("&[^&]")));
}

TEST_F(QueueMenuTest, TargetTexts) {
  struct Case {
    const char* name;
    OutputFormat format;
    CompressionAmount amount;
    std::optional<ClipInfo> info;
    std::optional<DevelopOutput> curve;
    std::optional<QString> want;
  } cases[] = {
      {"no clip info",
       OutputFormat::raw,
       CompressionAmount::preset(Preset::light),
       std::nullopt,
       {},
       std::nullopt},
      {"light of 4.0 bpp",
       OutputFormat::raw,
       CompressionAmount::preset(Preset::light),
       clip(100, 10, 4),
       {},
       "3.0 bpp"},
      {"lossless preset",
       OutputFormat::raw,
       CompressionAmount::preset(Preset::lossless),
       clip(100, 10, 4),
       {},
       "Lossless"},
      {"manual 3.2",
       OutputFormat::raw,
       CompressionAmount::manual(BppTarget::fromTenths(32)),
       clip(100, 10, 4),
       {},
       "3.2 bpp"},
      {"manual above the source",
       OutputFormat::raw,
       CompressionAmount::manual(BppTarget::fromTenths(50)),
       clip(100, 10, 4),
       {},
       "Lossless"},
      {"empty clip",
       OutputFormat::raw,
       CompressionAmount::preset(Preset::light),
       clip(0, 0, 0),
       {},
       "Lossless"},
      {"hevc 4K 25p crm",
       OutputFormat::hevc,
       CompressionAmount::preset(Preset::light),
       clip(3840, 2160, 4),
       {},
       "Rec.709 100 Mb/s"},
      {"hevc HD 25p",
       OutputFormat::hevc,
       CompressionAmount::preset(Preset::light),
       clip(1920, 1080, 4),
       {},
       "Rec.709 25 Mb/s"},
      {"hevc n-raw default curve",
       OutputFormat::hevc,
       CompressionAmount::preset(Preset::light),
       clip(3840, 2160, 4, 25, ClipCodec::nraw),
       {},
       "N-Log 100 Mb/s"},
      {"hevc set curve", OutputFormat::hevc, CompressionAmount::preset(Preset::light),
       clip(3840, 2160, 4), DevelopOutput::log3g10, "Log3G10 100 Mb/s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queue.setFormat(c.format);
    queue.setSetting({c.amount, OutputResolution::original});
    QueueItem it = item(c.info && c.info->codec == ClipCodec::nraw ? "A.NEV" : "A.CRM", c.info);
    it.adjustments.output = c.curve;
    EXPECT_EQ(targetText(queue, it), c.want);
  }
}

TEST_F(QueueMenuTest, WatchItemsFollowTheirFolder) {
  queue.setFormat(OutputFormat::hevc);
  QueueItem it = item("A.CRM", clip(100, 10, 4));
  WatchFolder folder;
  folder.format = OutputFormat::raw;
  folder.setting = {CompressionAmount::preset(Preset::medium), OutputResolution::original};
  it.watch = folder;
  EXPECT_EQ(targetText(queue, it), QStringLiteral("2.2 bpp"));
}

}  // namespace
}  // namespace kestrune
