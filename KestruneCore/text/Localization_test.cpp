/*
 * Checks the two-language text table and its lookups. A scanner finds the string keys of every tr(
 * call in the application's sources, and the test requires each key to have a row with non-blank
 * Chinese and English. Rows must agree on placeholders between languages. formatText, describe and
 * the AppLanguage rules are checked case by case. Tests in the Texts fixture share a memory store
 * as the standard store, with the preferred languages fixed to "zh-Hant-TW". Those tests flip the
 * shared AppLanguage between Chinese and English, so system resolves to Chinese unless a test
 * changes the source.
 */
#include "KestruneCore/text/Localization.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "KestruneCore/TestSupport_testonly.h"
#include "KestruneCore/text/AppLanguage.h"
#include "KestruneCore/settings/KeyValueStore.h"
#include "KestruneCore/text/UIText.h"

namespace kestrune {
namespace {

// The text lookups written in the program's sources: for each tr( call,
// the string literals of its first argument (both sides of a choice such
// as `tr(busy ? QStringLiteral("a.b") : QStringLiteral("a.c"))`).
QStringList lookedUpLiterals(const QString& source) {
  QStringList literals;
  // The lookbehind rejects calls such as "str(" or "ptr(". "QObject::tr(key)" does match, but it
  // has no literal, so it adds nothing.
  static const QRegularExpression call(QStringLiteral("(?<![A-Za-z0-9_])tr\\("));
  for (auto it = call.globalMatch(source); it.hasNext();) {
    // Scanning starts just after "tr(", with one parenthesis open.
    qsizetype i = it.next().capturedEnd();
    int depth = 1;
    QString literal;
    bool inLiteral = false;
    for (; i < source.size() && depth > 0; ++i) {
      const QChar c = source.at(i);
      if (inLiteral) {
        // An escaped character is taken as it is, so \" does not end the literal. Parentheses
        // inside a literal never change the depth.
        if (c == u'\\' && i + 1 < source.size()) {
          literal += source.at(++i);
        } else if (c == u'"') {
          inLiteral = false;
          // Each closed literal is recorded. This is how both sides of a "? :" choice are
          // collected.
          literals << literal;
        } else {
          literal += c;
        }
      } else if (c == u'"') {
        inLiteral = true;
        literal.clear();
      } else if (c == u'(') {
        ++depth;
      } else if (c == u')') {
        --depth;
      } else if (c == u',' && depth == 1) {
        // Commas inside a nested call have depth above 1 and are passed over. A nested tr is still
        // found on its own by the outer match loop.
        break;  // the arguments after the key are filled in, not looked up
      }
    }
  }
  return literals;
}

// A table key: lower-case words joined by dots ("queue.retry").
bool isKey(const QString& text) {
  // Needs at least two dot-separated parts of lower-case letters, digits or underscores. So
  // "queue" alone or "a b.c" is not a key.
  static const QRegularExpression pattern(QStringLiteral("^[a-z0-9_]+(\\.[a-z0-9_]+)+$"));
  return pattern.match(text).hasMatch();
}

// file -> literals looked up, over the application's sources (tests aside).
std::map<QString, QStringList> sourceLookups() {
  std::map<QString, QStringList> lookups;
  for (const char* folder : {"/KestruneApp", "/KestruneCore"}) {
    // Paths are joined to the source root the build passes in as KESTRUNE_SOURCE_DIR.
    QDirIterator it(QString::fromUtf8(KESTRUNE_SOURCE_DIR) + QString::fromUtf8(folder),
                    {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString path = it.next();
      // Any path containing "_test" is skipped, and that includes test-only support files.
      if (path.contains(QStringLiteral("_test"))) continue;
      QFile file(path);
      if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read " << path.toStdString();
        continue;
      }
      const QStringList literals = lookedUpLiterals(QString::fromUtf8(file.readAll()));
      if (!literals.isEmpty()) lookups[path] = literals;
    }
  }
  return lookups;
}

// The texts shown through the plain lookup alone, which may hold a bare "%"
// (the percent code's meaning is one of them: the code list reads it plainly).
const QSet<QString> kPlainOnly{"prefs.priority_help", "develop.estimate_note_crm",
                               "preview.zoom_help", "develop.white_balance_picker_help",
                               "format.percent_code"};

// The arguments a text takes: the count of "%@" or the highest "%n$@".
int placeholderCount(const QString& text) {
  QString rest = text;
  // "%%" is removed first, so "%%@" is a literal percent followed by "@", not a placeholder.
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
  // For example, "%@ %@" gives 2 and "%2$@ under %1$@" gives 2. A text that mixes both styles
  // counts as the larger of the two.
  return std::max(sequential, positional);
}

class Texts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Set once for the whole suite, so every setChoice in these tests writes to memory.
    store_ = std::make_unique<testing::ScopedStandardStore>(std::make_shared<MemoryStore>());
    // With this source, the system choice resolves to Chinese.
    AppLanguage::setPreferredLanguagesSource([] { return QStringList{"zh-Hant-TW"}; });
  }
  static void TearDownTestSuite() {
    AppLanguage::setPreferredLanguagesSource({});
    store_.reset();
  }
  void english() { AppLanguage::shared().setChoice(AppLanguage::Choice::english); }
  void chinese() { AppLanguage::shared().setChoice(AppLanguage::Choice::chinese); }

 private:
  static inline std::unique_ptr<testing::ScopedStandardStore> store_;
  testing::ScopedLanguage language_;
};

TEST(TextLookupScan, FindsTheKeysOfEachCall) {
  struct Case {
    const char* source;
    QStringList literals;
  };
  const Case cases[] = {
      {R"(label(kestrune::tr("queue.add"));)", {"queue.add"}},
      {R"(tr(QStringLiteral("a.b"), tr(QStringLiteral("c.d"))))", {"a.b", "c.d"}},
      {R"(kestrune::tr(busy ? QStringLiteral("x.sending")
                               : QStringLiteral("x.send")))",
       {"x.sending", "x.send"}},
      {R"(tr("develop.badge", name, QStringLiteral("not.a_key")))", {"develop.badge"}},
      {R"(tr(QStringLiteral("a \"q\" (b")))", {R"(a "q" (b)"}},
      {R"(str("no.lookup"); QObject::tr(key); ptr("x.y");)", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lookedUpLiterals(QString::fromUtf8(c.source)), c.literals) << c.source;
}

TEST_F(Texts, TableRowsHaveBothLanguagesOnce) {
  const auto rows = uiTextRows();
  // The table and the row list must be the same size. This is how the test checks that no key has
  // two rows.
  ASSERT_EQ(uiStrings().size(), static_cast<qsizetype>(rows.size()));
  for (const UITextRow& row : rows) {
    EXPECT_TRUE(isKey(QString::fromUtf8(row.key))) << row.key;
    EXPECT_FALSE(QString::fromUtf8(row.zh).trimmed().isEmpty()) << row.key;
    EXPECT_FALSE(QString::fromUtf8(row.en).trimmed().isEmpty()) << row.key;
  }
}

// Every key the sources look up has a row with both languages; a missing
// one would show the raw key to the user.
TEST_F(Texts, EveryKeyTheSourcesLookUpIsInTheTable) {
  const auto lookups = sourceLookups();
  QSet<QString> keys;
  for (const auto& [path, literals] : lookups) {
    for (const QString& literal : literals) {
      EXPECT_TRUE(isKey(literal)) << path.toStdString()
                                  << ": tr of a text that is not a key: " << literal.toStdString();
      // A literal that is not a key is reported once and then not looked up.
      if (!isKey(literal)) continue;
      keys.insert(literal);
      const auto row = uiStrings().constFind(literal);
      if (row == uiStrings().constEnd()) {
        ADD_FAILURE() << path.toStdString() << ": no text for " << literal.toStdString();
        continue;
      }
      EXPECT_FALSE(row->zh.trimmed().isEmpty()) << literal.toStdString();
      EXPECT_FALSE(row->en.trimmed().isEmpty()) << literal.toStdString();
    }
  }
  // The scan found the program's lookups, not an empty or moved tree.
  EXPECT_GT(keys.size(), 250);
}

TEST_F(Texts, PlaceholdersAgreeBetweenLanguages) {
  // Matches a "%" that is not followed by "@", "%" or "n$@". Such a percent would be copied as it
  // is by formatText.
  static const QRegularExpression barePercent(QStringLiteral("%(?![@%]|[0-9]+\\$@)"));
  for (const UITextRow& row : uiTextRows()) {
    const QString zh = QString::fromUtf8(row.zh);
    const QString en = QString::fromUtf8(row.en);
    EXPECT_EQ(placeholderCount(zh), placeholderCount(en)) << row.key;
    EXPECT_EQ(zh.count(QStringLiteral("%%")), en.count(QStringLiteral("%%"))) << row.key;
    // Texts in kPlainOnly are shown only through the plain lookup, so a bare "%" in them is never
    // filled.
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
    // The language is set again for every case, and tr reads the flag at each call.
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
  EXPECT_EQ(
      tr("queue.location_help_fixed", "/Volumes/Out", "the subfolder “Developed”"),
      QString::fromUtf8("Output goes to the subfolder “Developed” under /Volumes/Out, with the "
                        "original's file name"));
  EXPECT_EQ(tr("error.skipped_non_clips", 1), "Skipped 1 files that are not .CRM");
  EXPECT_EQ(tr("queue.folder_help", "/out"), "/out\nClick to change");
  EXPECT_EQ(tr("queue.pending_count", 12345), "12345 clips pending");
  // The key is not in the table, so the key text itself is filled.
  EXPECT_EQ(tr("no.such %@ key", 3), "no.such 3 key");  // an unknown key is its own format
  chinese();
  EXPECT_EQ(tr("preview.fit", 50), QString::fromUtf8("符合視窗（50%）"));
  EXPECT_EQ(tr("queue.progress_position", 2, 7), QString::fromUtf8("第 2／7 個"));
  EXPECT_EQ(
      tr("queue.location_help_fixed", "/Volumes/Out", QString::fromUtf8("子資料夾「Developed」")),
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
      {"%@ %@ %@", {"a"}, "a  "},  // a missing argument gives nothing
      {"%3$@|%0$@|%99999999999999$@", {"a"}, "|%0$@|%99999999999999$@"},
      {"100%%", {}, "100%"},
      {"50%", {}, "50%"},             // a trailing percent stays
      {"%d %s %", {"x"}, "%d %s %"},  // other specifiers are plain text
      {"%1$", {"x"}, "%1$"},
      {"%1$@%@", {"a", "b"}, "aa"},  // positions do not move the sequence
      {"", {"a"}, ""},
      {"%@", {"%@"}, "%@"},  // arguments are not formatted again
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatText(QString::fromUtf8(c.format), c.args), QString::fromUtf8(c.expected))
        << c.format;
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
  // The float is widened to double first, so the shortest double text shows 0.1f's full binary
  // value.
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
    EXPECT_EQ(AppLanguage::englishFor(c.choice, c.preferred), c.english)
        << c.preferred.join(",").toStdString();
  }
}

TEST(AppLanguageRules, StoredChoice) {
  using C = AppLanguage::Choice;
  const std::pair<QVariant, C> cases[] = {
      {QVariant(), C::system},          {QVariant("system"), C::system},
      {QVariant("zh"), C::chinese},     {QVariant("en"), C::english},
      {QVariant("EN"), C::system},      {QVariant("english"), C::system},
      {QVariant(qint64(1)), C::system}, {QVariant(true), C::system},
  };
  // Only the exact strings "system", "zh" and "en" map to a choice. "EN", "english", numbers and
  // bools all give system.
  for (const auto& [stored, choice] : cases)
    EXPECT_EQ(AppLanguage::choiceFromStored(stored), choice);
  EXPECT_EQ(rawValue(C::chinese), "zh");
  EXPECT_EQ(menuTitle(C::system), "Auto");
  EXPECT_EQ(menuTitle(C::chinese), QString::fromUtf8("中文"));
  EXPECT_EQ(menuTitle(C::english), "English");
  // The order of allCases comes from EnumCases, so system comes first, as a menu built from the
  // list would show it.
  EXPECT_EQ(allCases<C>()[0], C::system);
}

TEST_F(Texts, SettingTheChoiceWritesEveryTimeAndNotifiesOnChange) {
  const auto store = std::make_shared<MemoryStore>();
  const testing::ScopedStandardStore standard(store);
  const testing::ScopedLanguage restored;
  AppLanguage& language = AppLanguage::shared();
  language.setChoice(AppLanguage::Choice::chinese);
  // The spy is attached after the first set, so it counts only the calls below.
  QSignalSpy changed(&language, &AppLanguage::choiceChanged);

  // The key is removed so that setting the same value again can show that the write still happens.
  store->remove("app.language");
  language.setChoice(AppLanguage::Choice::chinese);  // the same value
  EXPECT_EQ(store->value("app.language"), QVariant("zh"));
  EXPECT_EQ(changed.count(), 0);
  EXPECT_FALSE(AppLanguage::isEnglish());

  // The source set up for the suite makes system mean Chinese here, so only the signal changes,
  // not the flag.
  language.setChoice(AppLanguage::Choice::system);  // preferred: zh-Hant-TW
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(store->value("app.language"), QVariant("system"));
  EXPECT_FALSE(AppLanguage::isEnglish());

  // The system choice is decided again at every set, even of the same value.
  AppLanguage::setPreferredLanguagesSource([] { return QStringList{"en-GB"}; });
  // The same value as before, so no signal fires. The flag still follows the new source and turns
  // to English.
  language.setChoice(AppLanguage::Choice::system);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_TRUE(AppLanguage::isEnglish());
  EXPECT_EQ(tr("format.none"), "None");
  // Puts back the suite's preferred language for the tests that run after this one.
  AppLanguage::setPreferredLanguagesSource([] { return QStringList{"zh-Hant-TW"}; });
}

}  // namespace
}  // namespace kestrune
