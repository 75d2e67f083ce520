// A message from the user to the developers: the report, its sendability rule
// and JSON body, the failures with their texts, and the HTTP sender. The only
// data the application ever sends anywhere goes through here, and only to an
// HTTPS endpoint taken from the settings.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>

#include <QByteArrayView>
#include <QMap>
#include <QString>
#include <QUrl>

#include "KestruneCore/settings/KeyValueStore.h"

namespace kestrune {

struct FeedbackReport {
  QString product;  // the lower-cased edition name
  QString version;
  QString build;
  QString macos;   // the running system's version, "major.minor.patch"
  QString device;  // an anonymous identifier of this computer
  QString text;
  QString email;  // possibly empty

  static constexpr qsizetype maxCharacters = 4000;

  // Trims white space and line breaks from both ends of text and email and
  // fills in the system version.
  static FeedbackReport make(QString product, QString version, QString build, QString device,
                             QString text, QString email);

  // Text present and at most maxCharacters user-perceived characters.
  bool isSendable() const;

  // The seven fields under the keys "product", "version", "build", "macos",
  // "device", "text" and "email".
  QMap<QString, QString> json() const;

  // The running system's version as three numbers joined by ".".
  static QString systemVersion();

  // An identifier of this computer for this application only: a hash of the
  // machine id salted with the application's identity, never the id itself.
  // Empty without a machine id.
  static QString deviceIdentifier(QByteArrayView machineId, QStringView application);
  // deviceIdentifier of this machine's id and the current edition.
  static QString currentDeviceIdentifier();

  friend bool operator==(const FeedbackReport&, const FeedbackReport&) = default;
};

// characters counted as the user sees them (an emoji is one).
qsizetype userPerceivedLength(const QString& text);

struct FeedbackError {
  enum class Kind { rejected, network, tooMany };
  Kind kind = Kind::network;
  int status = 0;       // rejected: the HTTP status, 0 when the answer was not HTTP
  QString description;  // network: what went wrong

  static FeedbackError rejected(int status) { return {Kind::rejected, status, {}}; }
  static FeedbackError network(QString description) {
    return {Kind::network, 0, std::move(description)};
  }
  static FeedbackError tooMany() { return {Kind::tooMany, 0, {}}; }

  // The text the window shows after a failed send.
  QString message() const;

  friend bool operator==(const FeedbackError& a, const FeedbackError& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == Kind::rejected) return a.status == b.status;
    if (a.kind == Kind::network) return a.description == b.description;
    return true;
  }
};

using FeedbackOutcome = std::expected<void, FeedbackError>;

class FeedbackService {
 public:
  using Completion = std::function<void(FeedbackOutcome)>;
  virtual ~FeedbackService() = default;
  // Sends once; `done` runs later, exactly once, on the calling thread's event
  // loop. A failed report is not kept for another attempt.
  virtual void send(const FeedbackReport& report, Completion done) const = 0;
};

class HTTPFeedbackService final : public FeedbackService {
 public:
  // The settings key holding the endpoint's base address.
  static inline const QString kBaseURLKey = QStringLiteral("feedback.baseURL");
  static constexpr std::chrono::milliseconds defaultTimeout{20000};

  explicit HTTPFeedbackService(QUrl baseURL, std::chrono::milliseconds timeout = defaultTimeout);

  // The base address stored in the settings, if any.
  static std::optional<QUrl> configuredBaseURL(const KeyValueStore& store);

  // HTTPS with a host, or plain HTTP to a loopback address only.
  static bool isAllowedEndpoint(const QUrl& url);

  const QUrl& baseURL() const { return baseURL_; }
  // The base address with the path component "feedback" appended.
  QUrl requestURL() const;

  // POSTs the report as JSON. 200 is success; 429 is tooMany; any other
  // status rejected(status); a transfer failure network(description). An
  // endpoint that is not allowed fails without sending.
  void send(const FeedbackReport& report, Completion done) const override;

 private:
  QUrl baseURL_;
  std::chrono::milliseconds timeout_;
};

}  // namespace kestrune
