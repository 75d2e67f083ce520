#include "KestruneCore/text/Localization.h"

#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "KestruneCore/text/AppLanguage.h"
#include "KestruneCore/settings/KeyValueStore.h"
#include "KestruneCore/text/UIText.h"

namespace kestrune {
namespace {

// Every key of the table, in table order.
// clang-format off
const char* const kKeys[] = {
    "preview.zoom", "preview.zoom_help", "preview.fit", "preview.back", "preview.show_player",
    "preview.show_player_help", "preview.show_compare", "preview.show_compare_help",
    "preview.back_help", "preview.previous_clip", "preview.next_clip", "preview.clip",
    "preview.compression", "preview.view", "preview.split", "preview.compressed",
    "preview.difference", "preview.original", "preview.hold_original_help", "preview.new_window",
    "preview.new_window_help", "preview.open_in_new_window", "preview.frame",
    "preview.frame_label_help", "preview.frame_label_help_no_timecode", "preview.cannot_preview",
    "preview.original_badge", "preview.compressed_difference", "preview.use_compression",
    "preview.apply_amount_disabled_help", "preview.apply_amount_help", "preview.preview",
    "preview.clip_no_longer_queue", "preview.sigma_legend_help", "preview.engine_missing",
    "preview.engine_missing_detail", "preview.cannot_create_image", "preview.cancelled",
    "develop.view_assist", "develop.view709_help", "develop.view_assist_badge",
    "develop.play_backward_help", "develop.pause_help", "develop.play_help",
    "develop.play_forward_help", "develop.rate_help", "develop.output",
    "develop.estimate_note_crm", "develop.output_help_nraw", "develop.output_help_r3d",
    "develop.white_balance_exposure", "develop.white_balance_picker_help",
    "develop.iso_as_shot_help", "develop.temperature", "develop.tint", "develop.exposure",
    "develop.colour_noise", "develop.saturation", "develop.chroma_noise_reduction",
    "develop.chroma_nr_help", "develop.lens_distortion_correction", "develop.choose_cube",
    "develop.replace", "develop.remove_lut", "develop.lut_help", "develop.reset_camera",
    "develop.reset_to_camera_help", "develop.apply", "develop.apply_help", "develop.choose",
    "develop.reset_item_help", "develop.locked_running", "develop.locked_done", "queue.layout", "queue.list", "queue.thumbnails",
    "queue.drop_clips_here", "queue.drop_hint_crm", "queue.drop_hint", "queue.output_format",
    "queue.resolution", "queue.original", "queue.resolution_help", "queue.output_location",
    "queue.subfolder", "queue.beside_original", "queue.chosen_folder", "queue.file_name_format",
    "queue.name_format_codes", "queue.name_format_help", "queue.folder_help",
    "queue.delete_originals", "queue.trash_help", "queue.format_help_raw",
    "queue.format_help_keys", "queue.format_help_hevc_crm", "queue.layout_help",
    "queue.stop_help", "queue.start_help", "queue.format_help_hevc", "queue.lossless_help",
    "queue.preset_help", "queue.preset_help_mixed", "queue.manual_help", "queue.subfolder_named",
    "queue.location_help_subfolder", "queue.location_help_same", "queue.location_help_fixed",
    "queue.append_code", "queue.result", "queue.duplicate_name_note", "queue.bitrate",
    "queue.standard", "queue.high", "queue.custom", "queue.bitrate_help",
    "queue.custom_bitrate_help", "queue.example_bitrate_help", "queue.cbr", "queue.cbr_help",
    "queue.slider_help", "queue.manual_bpp", "queue.manual_sigma", "queue.slider_help_sigma",
    "queue.preset_help_sigma", "queue.manual_help_sigma", "queue.lossless_help_sigma",
    "queue.format_help_crm", "queue.not_set", "queue.open_preview_new_window",
    "queue.copy_adjustments", "queue.paste_adjustments", "queue.paste_adjustments_clips",
    "queue.apply_to_all", "queue.apply_to_all_help", "queue.show_finder", "queue.remove",
    "queue.remove_button_help", "queue.name", "queue.output_name", "queue.format", "queue.size",
    "queue.frames_column", "queue.file_size", "queue.target", "queue.status",
    "queue.preview_button", "queue.adjusted_help", "queue.retry", "queue.reading",
    "queue.pending", "queue.original_moved_trash", "queue.clip_detail", "queue.add",
    "queue.clear_finished", "queue.stop", "queue.start_converting", "queue.start_compressing",
    "queue.add_button", "queue.finished_summary", "queue.pending_count",
    "queue.progress_position", "queue.about_left", "queue.duration_hours",
    "queue.duration_minutes", "queue.duration_seconds", "queue.language",
    "menu.file", "menu.edit", "menu.window", "menu.help", "menu.close_window", "menu.quit",
    "prefs.title", "menu.settings", "menu.add_folder", "menu.minimize",
    "size.zero", "size.byte", "size.bytes",
    "format.original_name_without_extension", "format.original_name_extension",
    "format.output_extension_dot", "format.curve_code", "format.resolution_code",
    "format.bitrate_code", "format.counter_code", "format.year_4_digits",
    "format.year_last_2_digits", "format.month_2_digits", "format.day_2_digits",
    "format.percent_code", "format.none", "error.no_clips_found", "error.skipped_non_clips",
    "error.cannot_create_output_folder", "error.trash_failed", "error.unsupported_format",
    "error.unknown", "error.engine_no_version", "error.engine_no_clip_info",
    "error.engine_clip_info_incomplete", "error.engine_no_result", "error.cannot_start_engine",
    "error.engine_exit_code", "error.app_has_no_glimmerd", "error.develop_no_result",
    "error.engine_no_hevc", "error.engine_signal", "error.output_not_verified",
    "error.no_trash_folder",
    "error.cannot_create_thumbnail", "error.helper_incomplete_thumbnail",
    "error.cannot_read_as_shot", "error.helper_incomplete_as_shot",
    "error.cannot_render_developed_frame", "error.helper_incomplete_frame",
    "error.cannot_measure_white_balance", "error.helper_incomplete_white_balance",
    "error.preview_helper_quit_unexpectedly", "error.helper_send_failed",
    "error.cannot_start_preview_helper", "error.preview_failed", "error.helper_incomplete_image",
    "error.difference_data_incomplete", "error.engine_no_hevc_preview", "about.title",
    "about.version", "about.version_build", "about.description", "about.third_party",
    "about.engine", "about.crates", "about.ffmpeg", "about.r3dsdk", "about.trademarks",
    "about.description_vantoc", "about.crx_codec", "about.crates_vantoc",
    "about.trademarks_vantoc", "about.show_licenses", "about.show_licenses_help", "about.eula",
    "about.eula_help", "about.engine_missing", "about.engine_unknown", "watch.window_title", "watch.window_menu", "watch.add", "watch.add_help",
    "watch.choose_folder", "watch.choose_output", "watch.watch_button", "watch.output_button",
    "watch.empty", "watch.empty_hint", "watch.output_to", "watch.output_default",
    "watch.output_curve", "watch.output_curve_help", "watch.enabled_help", "watch.remove_help",
    "watch.state_paused", "watch.state_watching", "watch.state_waiting", "watch.state_converting",
    "watch.recent", "watch.failed_count", "watch.login_on", "watch.login_off",
    "watch.menu_open_main", "watch.menu_open_watch", "watch.menu_pause_all",
    "watch.menu_resume_all", "watch.menu_quit", "watch.menu_idle", "watch.menu_converting",
    "watch.badge_help", "watch.output_exists", "watch.notification_title",
    "watch.notification_body", "watch.quiet_label", "watch.add_title", "watch.bottom_help",
    "watch.field_folder", "watch.field_folder_help", "watch.field_output",
    "watch.field_output_help", "watch.field_setting", "watch.not_chosen", "watch.choose",
    "watch.cancel", "watch.add_confirm", "watch.scan_label", "prefs.general", "prefs.priority",
    "prefs.priority_responsive", "prefs.priority_full_speed", "prefs.priority_help",
    "prefs.show_timecode", "prefs.watch_defaults", "prefs.watch_defaults_help",
    "prefs.quiet_seconds", "prefs.quiet_seconds_help", "prefs.scan_seconds",
    "prefs.scan_seconds_help", "prefs.seconds", "prefs.background", "prefs.launch_at_login",
    "prefs.hide_dock_at_login", "prefs.hide_dock_no_tray", "prefs.notify_failures", "feedback.menu", "feedback.title",
    "feedback.intro", "feedback.email", "feedback.send", "feedback.sending", "feedback.sent",
    "feedback.failed", "feedback.too_many", "feedback.help",
    "feedback.no_endpoint", "feedback.timed_out", "error.preview_helper_timed_out",
    "error.work_folder_not_private", "error.no_file_manager",
};
// clang-format on

// The texts shown through the plain lookup alone, which may hold a bare "%"
// (the percent code's meaning is one of them: the code list reads it plainly).
const QSet<QString> kPlainOnly{"prefs.priority_help", "develop.estimate_note_crm",
                               "preview.zoom_help", "develop.white_balance_picker_help",
                               "format.percent_code"};

// The arguments a text takes: the count of "%@" or the highest "%n$@".
int placeholderCount(const QString& text) {
  QString rest = text;
  rest.remove(QStringLiteral("%%"));
  int sequential = 0;
  int positional = 0;
  static const QRegularExpression pattern(QStringLiteral("%(?:([0-9]+)\\$)?@"));
  for (auto it = pattern.globalMatch(rest); it.hasNext();) {
    const auto m = it.next();
    if (m.captured(1).isEmpty()) {
      ++sequential;
    } else {
      positional = std::max(positional, m.captured(1).toInt());
    }
  }
  return std::max(sequential, positional);
}

class Texts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    KeyValueStore::setStandard(std::make_shared<MemoryStore>());
    AppLanguage::setPreferredLanguagesSource([] { return QStringList{"zh-Hant-TW"}; });
  }
  void english() { AppLanguage::shared().setChoice(AppLanguage::Choice::english); }
  void chinese() { AppLanguage::shared().setChoice(AppLanguage::Choice::chinese); }
};

TEST_F(Texts, TableHoldsEveryKeyInBothLanguages) {
  const auto rows = uiTextRows();
  ASSERT_EQ(rows.size(), std::size(kKeys));
  ASSERT_EQ(uiStrings().size(), static_cast<qsizetype>(std::size(kKeys)));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_STREQ(rows[i].key, kKeys[i]);
    const UIText text = uiStrings().value(QString::fromUtf8(kKeys[i]));
    EXPECT_FALSE(text.zh.trimmed().isEmpty()) << kKeys[i];
    EXPECT_FALSE(text.en.trimmed().isEmpty()) << kKeys[i];
  }
}

TEST_F(Texts, PlaceholdersAgreeBetweenLanguages) {
  static const QRegularExpression barePercent(QStringLiteral("%(?![@%]|[0-9]+\\$@)"));
  for (const UITextRow& row : uiTextRows()) {
    const QString zh = QString::fromUtf8(row.zh);
    const QString en = QString::fromUtf8(row.en);
    EXPECT_EQ(placeholderCount(zh), placeholderCount(en)) << row.key;
    EXPECT_EQ(zh.count(QStringLiteral("%%")), en.count(QStringLiteral("%%"))) << row.key;
    if (!kPlainOnly.contains(QString::fromUtf8(row.key))) {
      QString z = zh, e = en;
      EXPECT_FALSE(z.remove(QStringLiteral("%%")).contains(barePercent)) << row.key;
      EXPECT_FALSE(e.remove(QStringLiteral("%%")).contains(barePercent)) << row.key;
    }
  }
}

TEST_F(Texts, LookupsInBothLanguages) {
  struct Case {
    const char* key;
    const char* zh;
    const char* en;
  };
  const Case cases[] = {
      {"queue.start_compressing", "開始壓縮", "Start Compressing"},
      {"preview.cancelled", "已取消", "Cancelled"},
      {"format.none", "無", "None"},
      {"watch.output_exists", "輸出檔已經存在，略過", "The output file already exists; skipped"},
      {"queue.original_moved_trash", " · 原檔已移到垃圾桶", " · original moved to the Trash"},
      {"error.no_clips_found", "沒有找到 .CRM 檔案", "No .CRM files found"},
      // A real line break between the folder and the hint.
      {"queue.folder_help", "%@\n按一下更改", "%@\nClick to change"},
      {"no.such_key", "no.such_key", "no.such_key"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    chinese();
    EXPECT_EQ(tr(c.key), QString::fromUtf8(c.zh)) << c.key;
    english();
    EXPECT_EQ(tr(c.key), QString::fromUtf8(c.en)) << c.key;
  }
}

TEST_F(Texts, FormattedLookups) {
  english();
  EXPECT_EQ(tr("preview.fit", 50), "Fit (50%)");
  EXPECT_EQ(tr("queue.progress_position", 2, 7), "2 of 7");
  EXPECT_EQ(tr("queue.location_help_fixed", "/Volumes/Out", "the subfolder “Developed”"),
            QString::fromUtf8("Output goes to the subfolder “Developed” under /Volumes/Out, with the "
                              "original's file name"));
  EXPECT_EQ(tr("error.skipped_non_clips", 1), "Skipped 1 files that are not .CRM");
  EXPECT_EQ(tr("queue.folder_help", "/out"), "/out\nClick to change");
  EXPECT_EQ(tr("queue.pending_count", 12345), "12345 clips pending");
  EXPECT_EQ(tr("no.such %@ key", 3), "no.such 3 key");  // an unknown key is its own format
  chinese();
  EXPECT_EQ(tr("preview.fit", 50), QString::fromUtf8("符合視窗（50%）"));
  EXPECT_EQ(tr("queue.progress_position", 2, 7), QString::fromUtf8("第 2／7 個"));
  EXPECT_EQ(tr("queue.location_help_fixed", "/Volumes/Out", QString::fromUtf8("子資料夾「Developed」")),
            QString::fromUtf8("輸出寫到 /Volumes/Out 底下的子資料夾「Developed」，檔名與原檔相同"));
  EXPECT_EQ(tr("queue.folder_help", "/out"), QString::fromUtf8("/out\n按一下更改"));
}

TEST(FormatText, Placeholders) {
  struct Case {
    const char* format;
    QStringList args;
    const char* expected;
  };
  const Case cases[] = {
      {"%@ and %@", {"a", "b"}, "a and b"},
      {"%2$@ under %1$@", {"a", "b"}, "b under a"},
      {"%@ %@ %@", {"a"}, "a  "},    // a missing argument gives nothing
      {"%3$@|%0$@|%99999999999999$@", {"a"}, "|%0$@|%99999999999999$@"},
      {"100%%", {}, "100%"},
      {"50%", {}, "50%"},            // a trailing percent stays
      {"%d %s %", {"x"}, "%d %s %"},  // other specifiers are plain text
      {"%1$", {"x"}, "%1$"},
      {"%1$@%@", {"a", "b"}, "aa"},  // positions do not move the sequence
      {"", {"a"}, ""},
      {"%@", {"%@"}, "%@"},          // arguments are not formatted again
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatText(QString::fromUtf8(c.format), c.args), QString::fromUtf8(c.expected)) << c.format;
  }
}

TEST(FormatText, ArgumentsAsPlainText) {
  EXPECT_EQ(describe(12345), "12345");
  EXPECT_EQ(describe(qint64(-9000000000)), "-9000000000");
  EXPECT_EQ(describe(0.5), "0.5");
  EXPECT_EQ(describe(2.0), "2.0");
  EXPECT_EQ(describe(1e16), "1e+16");
  EXPECT_EQ(describe(true), "true");
  EXPECT_EQ(describe("片段"), QString::fromUtf8("片段"));
  EXPECT_EQ(describe(std::string("x")), "x");
  EXPECT_EQ(describe(0.1f), "0.10000000149011612");
}

TEST(AppLanguageRules, EnglishFlagFromChoiceAndPreferredLanguages) {
  using C = AppLanguage::Choice;
  struct Case {
    C choice;
    QStringList preferred;
    bool english;
  };
  const Case cases[] = {
      {C::english, {"zh-Hant-TW"}, true},
      {C::chinese, {"en-US"}, false},
      {C::system, {"zh-Hant-TW", "en-US"}, false},
      {C::system, {"en-US", "zh-Hant-TW"}, true},
      {C::system, {"ja-JP"}, true},
      {C::system, {}, false},
      {C::system, {"zh-Hans-CN"}, false},
      {C::system, {"zh"}, false},
      {C::system, {"ZH-TW"}, true},  // the prefix test is case-sensitive
      {C::system, {"z"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppLanguage::englishFor(c.choice, c.preferred), c.english) << c.preferred.join(",").toStdString();
  }
}

TEST(AppLanguageRules, StoredChoice) {
  using C = AppLanguage::Choice;
  const std::pair<QVariant, C> cases[] = {
      {QVariant(), C::system},         {QVariant("system"), C::system}, {QVariant("zh"), C::chinese},
      {QVariant("en"), C::english},    {QVariant("EN"), C::system},     {QVariant("english"), C::system},
      {QVariant(qint64(1)), C::system}, {QVariant(true), C::system},
  };
  for (const auto& [stored, choice] : cases) EXPECT_EQ(AppLanguage::choiceFromStored(stored), choice);
  EXPECT_EQ(rawValue(C::chinese), "zh");
  EXPECT_EQ(menuTitle(C::system), "Auto");
  EXPECT_EQ(menuTitle(C::chinese), QString::fromUtf8("中文"));
  EXPECT_EQ(menuTitle(C::english), "English");
  EXPECT_EQ(allCases<C>()[0], C::system);
}

TEST_F(Texts, SettingTheChoiceWritesEveryTimeAndNotifiesOnChange) {
  const auto store = std::make_shared<MemoryStore>();
  KeyValueStore::setStandard(store);
  AppLanguage& language = AppLanguage::shared();
  language.setChoice(AppLanguage::Choice::chinese);
  QSignalSpy changed(&language, &AppLanguage::choiceChanged);

  store->remove("app.language");
  language.setChoice(AppLanguage::Choice::chinese);  // the same value
  EXPECT_EQ(store->value("app.language"), QVariant("zh"));
  EXPECT_EQ(changed.count(), 0);
  EXPECT_FALSE(AppLanguage::isEnglish());

  language.setChoice(AppLanguage::Choice::system);  // preferred: zh-Hant-TW
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(store->value("app.language"), QVariant("system"));
  EXPECT_FALSE(AppLanguage::isEnglish());

  // The system choice is decided again at every set, even of the same value.
  AppLanguage::setPreferredLanguagesSource([] { return QStringList{"en-GB"}; });
  language.setChoice(AppLanguage::Choice::system);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_TRUE(AppLanguage::isEnglish());
  EXPECT_EQ(tr("format.none"), "None");
  AppLanguage::setPreferredLanguagesSource([] { return QStringList{"zh-Hant-TW"}; });
}

}  // namespace
}  // namespace kestrune
