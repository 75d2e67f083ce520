#include "KestruneApp/models/QueueListModel.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <algorithm>

#include "KestruneApp/testing/AppTestSupport_testonly.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

class NoEngine final : public CompressionEngine {
 public:
  EngineResult<QString> version() const override { return QStringLiteral("none"); }
  EngineResult<ClipInfo> probe(const QUrl&) const override {
    return std::unexpected(EngineError::failed(QStringLiteral("no engine")));
  }
  EngineResult<TranscodeResult> transcode(const TranscodeJob&, CancellationToken&,
                                          const ProgressHandler&) const override {
    return std::unexpected(EngineError::failed(QStringLiteral("no engine")));
  }
};

// Items named by one letter, each with a fixed id; "B*" is B running at 50 %.
class Letters {
 public:
  QList<QueueItem> list(const QString& letters) {
    QList<QueueItem> out;
    for (const QString& word : letters.split(' ', Qt::SkipEmptyParts)) {
      const QChar letter = word.at(0);
      if (!items_.contains(letter)) {
        QueueItem it =
            QueueItem::manual(QUrl::fromLocalFile(QStringLiteral("/clips/%1.CRM").arg(letter)));
        it.state = QueueItem::State::ready();
        items_.insert(letter, it);
      }
      QueueItem it = items_.value(letter);
      if (word.endsWith('*')) it.state = QueueItem::State::running({0.5, 24});
      out.append(it);
    }
    return out;
  }

 private:
  QHash<QChar, QueueItem> items_;
};

QString names(const QueueListModel& model) {
  QStringList out;
  for (const QueueItem& it : model.items()) {
    QString name = it.source.fileName().left(1);
    if (it.state.is(QueueItem::State::Kind::running)) name += '*';
    out.append(name);
  }
  return out.join(' ');
}

struct SyncCase {
  const char* before;
  const char* after;
  int removes, moves, inserts;
  QList<int> changedRows;  // rows named in dataChanged, after the change
  int resets = 0;          // rows removed apart: one reset instead of a removal per run
};

TEST(QueueListModel, FollowsEveryKindOfChangeWithTheFewestSignals) {
  const SyncCase cases[] = {
      {"", "A B C", 0, 0, 1, {}},
      {"A B C", "", 1, 0, 0, {}},
      {"A B C", "A B C", 0, 0, 0, {}},
      {"A B C", "A B* C", 0, 0, 0, {1}},
      {"A B C D", "A* B C D*", 0, 0, 0, {0, 3}},
      {"A B C D", "A D", 1, 0, 0, {}},
      {"A B C D", "B D", 0, 0, 0, {}, 1},
      {"A B C D E", "B E", 0, 0, 0, {}, 1},
      {"A B C", "A X Y B C Z", 0, 0, 2, {}},
      {"A B C D", "D A B C", 0, 1, 0, {}},
      {"A B C D", "B C D A", 0, 1, 0, {}},
      {"A B C D", "D C B A", 0, 3, 0, {}},
      {"A B C D", "X C* A", 0, 1, 1, {1}, 1},
      {"A B C", "C B* X A", 0, 2, 1, {1}},
  };
  for (const SyncCase& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " -> " + c.after);
    CompressionQueue queue(std::make_shared<NoEngine>());
    Letters letters;
    queue.setItems_testonly(letters.list(c.before));
    QueueListModel model(queue);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy moved(&model, &QAbstractItemModel::rowsMoved);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);

    queue.setItems_testonly(letters.list(c.after));

    EXPECT_EQ(names(model), QString::fromLatin1(c.after).simplified());
    EXPECT_EQ(model.items(), queue.items());
    EXPECT_EQ(removed.count(), c.removes);
    EXPECT_EQ(moved.count(), c.moves);
    EXPECT_EQ(inserted.count(), c.inserts);
    EXPECT_EQ(reset.count(), c.resets);
    QList<int> rows;
    for (const QList<QVariant>& args : changed) {
      const int first = args.at(0).toModelIndex().row();
      const int last = args.at(1).toModelIndex().row();
      for (int r = first; r <= last; ++r) rows.append(r);
    }
    EXPECT_EQ(rows, c.changedRows);
    for (int row = 0; row < model.rowCount(); ++row)
      EXPECT_EQ(model.rowOf(model.item(row).id), row);
  }
}

// Shuffles, removals, additions and state changes at random: the rows always
// end equal to the queue and the tester finds no inconsistent signal.
TEST(QueueListModel, RandomEditsKeepTheRowsEqualToTheQueue) {
  QRandomGenerator random(16);
  const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  CompressionQueue queue(std::make_shared<NoEngine>());
  Letters letters;
  QueueListModel model(queue);
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  // Views look rows up by id while the signals are delivered.
  int lookups = 0;
  auto rowsByIdHold = [&] {
    for (int row = 0; row < model.rowCount(); ++row, ++lookups)
      ASSERT_EQ(model.rowOf(model.item(row).id), row);
  };
  QObject::connect(&model, &QAbstractItemModel::rowsInserted, rowsByIdHold);
  QObject::connect(&model, &QAbstractItemModel::rowsRemoved, rowsByIdHold);
  QObject::connect(&model, &QAbstractItemModel::modelReset, rowsByIdHold);
  QObject::connect(&model, &QAbstractItemModel::rowsMoved, rowsByIdHold);
  QObject::connect(&model, &QAbstractItemModel::dataChanged, rowsByIdHold);
  for (int round = 0; round < 300; ++round) {
    QStringList words;
    for (QChar c : alphabet)
      if (random.bounded(3) == 0)
        words.append(random.bounded(4) == 0 ? QString(c) + '*' : QString(c));
    std::shuffle(words.begin(), words.end(), random);
    queue.setItems_testonly(letters.list(words.join(' ')));
    ASSERT_EQ(model.items(), queue.items()) << words.join(' ').toStdString();
  }
  EXPECT_GT(lookups, 0);
}

TEST(QueueListModel, DataAndLookupsByRow) {
  CompressionQueue queue(std::make_shared<NoEngine>());
  Letters letters;
  queue.setItems_testonly(letters.list("A B"));
  QueueListModel model(queue);
  const QModelIndex b = model.index(1);
  EXPECT_EQ(model.data(b).toString(), QStringLiteral("B.CRM"));
  EXPECT_EQ(model.data(b, Qt::ToolTipRole).toString(), QStringLiteral("/clips/B.CRM"));
  EXPECT_EQ(model.item(1).id, queue.items().at(1).id);
  EXPECT_EQ(model.rowOf(QUuid::createUuid()), -1);
  EXPECT_FALSE(model.data(model.index(5)).isValid());
}

}  // namespace
}  // namespace kestrune
