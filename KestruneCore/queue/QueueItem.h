// One clip in the batch queue: identity, source, probe facts, state, result
// and the look of its H.265 output.
#pragma once

#include <QString>
#include <QUrl>
#include <QUuid>
#include <optional>
#include <variant>

#include "KestruneCore/settings/ClipAdjustments.h"
#include "KestruneCore/clip/ClipInfo.h"
#include "KestruneCore/engine/CompressionEngine.h"
#include "KestruneCore/watch/WatchFolder.h"

namespace kestrune {

struct QueueItem {
  // running(progress), done(result), failed(message), probing or ready.
  class State {
   public:
    enum class Kind { running, done, failed, probing, ready };

    State() : value_(Probing{}) {}
    static State running(TranscodeProgress progress) { return State(Running{progress}); }
    static State done(TranscodeResult result) { return State(Done{std::move(result)}); }
    // `triedAgain`: the failure was no fault of the clip (another process
    // was writing its output), so a later run or scan takes it again.
    static State failed(QString message, bool triedAgain = false) {
      return State(Failed{std::move(message), triedAgain});
    }
    static State probing() { return State(Probing{}); }
    static State ready() { return State(Ready{}); }

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    bool is(Kind k) const { return kind() == k; }
    // The payloads; nothing in another state.
    std::optional<TranscodeProgress> progress() const;
    std::optional<TranscodeResult> result() const;
    std::optional<QString> message() const;
    // A failure that a later run or scan tries again.
    bool triedAgain() const;

    friend bool operator==(const State&, const State&) = default;

   private:
    struct Running {
      TranscodeProgress progress;
      friend bool operator==(const Running&, const Running&) = default;
    };
    struct Done {
      TranscodeResult result;
      friend bool operator==(const Done&, const Done&) = default;
    };
    struct Failed {
      QString message;
      bool triedAgain = false;
      friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct Probing {
      friend bool operator==(const Probing&, const Probing&) = default;
    };
    struct Ready {
      friend bool operator==(const Ready&, const Ready&) = default;
    };
    // In the order of Kind.
    using Value = std::variant<Running, Done, Failed, Probing, Ready>;
    explicit State(Value v) : value_(std::move(v)) {}
    Value value_;
  };

  QUuid id = QUuid::createUuid();
  QUrl source;
  std::optional<ClipInfo> info;
  State state;
  std::optional<QUrl> output;  // the written file, once done
  bool originalTrashed = false;
  ClipAdjustments adjustments = ClipAdjustments::asShot();
  std::optional<WatchFolder> watch;  // the folder that queued it; none when added by hand

  // A new manual item, probing.
  static QueueItem manual(QUrl source);
  // A new item of a watch folder, with the folder's curve.
  static QueueItem watched(QUrl source, const WatchFolder& folder);

  friend bool operator==(const QueueItem&, const QueueItem&) = default;
};

// The text an error leaves on an item: a failure's own text, or "Cancelled".
QString itemMessage(const EngineError& error);

}  // namespace kestrune
