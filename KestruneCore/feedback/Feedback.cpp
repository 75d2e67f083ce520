/*
 * Builds feedback reports (trimmed text and email, the system version, a hashed device identifier)
 * and posts them as compact JSON to "<base>/feedback". Only HTTPS endpoints, or plain HTTP to a
 * loopback host, are used. send reports through its completion on both paths: a refused endpoint
 * via a zero-delay timer, and a request via the reply's finished signal, with the HTTP status or
 * network error mapped to a FeedbackOutcome. Each send creates its own network access manager,
 * which is deleted together with its reply once the reply finishes.
 */
#include "KestruneCore/feedback/Feedback.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTextBoundaryFinder>
#include <QTimer>

#include "KestruneCore/text/Localization.h"
#include "KestruneCore/settings/KeyValueStore.h"
#include "KestruneCore/settings/ProductConfig.h"

namespace kestrune {
namespace {

// Up to three numbers from a version text, padded with zeros.
std::optional<QString> threeNumbers(const QString& text) {
  // Collection stops after three numbers: "14.2" gives "14.2.0" and "5.15.0-91-generic" gives
  // "5.15.0". Text without digits gives nullopt, so the caller can try another source.
  static const QRegularExpression number(QStringLiteral("[0-9]+"));
  QStringList parts;
  for (auto it = number.globalMatch(text); it.hasNext() && parts.size() < 3;) {
    parts << it.next().captured(0);
  }
  if (parts.isEmpty()) return std::nullopt;
  while (parts.size() < 3) parts << QStringLiteral("0");
  return parts.join(u'.');
}

// "localhost" matches in any case. Any other host counts only as an IP literal that is a loopback
// address; names are not resolved.
bool isLoopbackHost(const QString& host) {
  if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
  QHostAddress address;
  return address.setAddress(host) && address.isLoopback();
}

// Runs `done` from the event loop, so a caller is never re-entered.
void later(FeedbackService::Completion done, FeedbackOutcome outcome) {
  // Even a completion known at the call is delivered through the event loop with a zero-delay
  // timer.
  QTimer::singleShot(0, [done = std::move(done), outcome = std::move(outcome)] { done(outcome); });
}

// An HTTP status wins over any transport error. Only 200 succeeds, so 204 or a redirect status
// counts as rejected. A reply with neither a status nor an error is rejected with status 0.
FeedbackOutcome outcomeOf(QNetworkReply& reply) {
  const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (status.isValid()) {
    const int code = status.toInt();
    if (code == 200) return {};
    if (code == 429) return std::unexpected(FeedbackError::tooMany());
    return std::unexpected(FeedbackError::rejected(code));
  }
  // Nothing else aborts a feedback transfer: a cancel is the time-out.
  if (reply.error() == QNetworkReply::OperationCanceledError) {
    return std::unexpected(FeedbackError::network(tr(QStringLiteral("feedback.timed_out"))));
  }
  if (reply.error() != QNetworkReply::NoError) {
    return std::unexpected(FeedbackError::network(reply.errorString()));
  }
  return std::unexpected(FeedbackError::rejected(0));
}

}  // namespace

// Counts grapheme boundaries, so a letter followed by a combining accent counts as one character,
// where QString::size would give 2.
qsizetype userPerceivedLength(const QString& text) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  qsizetype count = 0;
  while (finder.toNextBoundary() != -1) ++count;
  return count;
}

FeedbackReport FeedbackReport::make(QString product, QString version, QString build, QString device,
                                    QString text, QString email) {
  // The text is trimmed here, so isSendable judges the trimmed text and not what was typed.
  return {std::move(product), std::move(version), std::move(build), systemVersion(),
          std::move(device),  text.trimmed(),     email.trimmed()};
}

bool FeedbackReport::isSendable() const {
  // The limit is measured in user-perceived characters, not UTF-16 units.
  return !text.isEmpty() && userPerceivedLength(text) <= maxCharacters;
}

QMap<QString, QString> FeedbackReport::json() const {
  // The system version is sent under the key "macos".
  return {{QStringLiteral("product"), product}, {QStringLiteral("version"), version},
          {QStringLiteral("build"), build},     {QStringLiteral("macos"), macos},
          {QStringLiteral("device"), device},   {QStringLiteral("text"), text},
          {QStringLiteral("email"), email}};
}

// The product version is tried first, then the kernel version, and "0.0.0" when neither contains a
// digit.
QString FeedbackReport::systemVersion() {
  if (auto v = threeNumbers(QSysInfo::productVersion())) return *v;
  if (auto v = threeNumbers(QSysInfo::kernelVersion())) return *v;
  return QStringLiteral("0.0.0");
}

// SHA-256 over a fixed label, the application identifier, a line feed and the machine id, cut to
// its first 32 hex digits. The raw machine id is not part of the result, and different application
// identifiers give different results for one machine. An empty or all-whitespace machine id gives
// an empty identifier.
QString FeedbackReport::deviceIdentifier(QByteArrayView machineId, QStringView application) {
  if (machineId.trimmed().isEmpty()) return {};
  QCryptographicHash hash(QCryptographicHash::Sha256);
  hash.addData(QByteArrayView("kestrune-feedback-device\n"));
  hash.addData(application.toUtf8());
  hash.addData(QByteArrayView("\n"));
  hash.addData(machineId);
  return QString::fromLatin1(hash.result().toHex().left(32));
}

QString FeedbackReport::currentDeviceIdentifier() {
  const ProductConfig product = ProductConfig::current();
  return deviceIdentifier(QSysInfo::machineUniqueId(), product.bundleIdentifier);
}

QString FeedbackError::message() const {
  switch (kind) {
    case Kind::rejected:
      // A rejected(0), from a reply without a status, reads "HTTP 0".
      return tr(QStringLiteral("feedback.failed"), QStringLiteral("HTTP %1").arg(status));
    case Kind::network: return tr(QStringLiteral("feedback.failed"), description);
    case Kind::tooMany: return tr(QStringLiteral("feedback.too_many"));
  }
  return {};
}

HTTPFeedbackService::HTTPFeedbackService(QUrl baseURL, std::chrono::milliseconds timeout)
    : baseURL_(std::move(baseURL)), timeout_(timeout) {}

std::optional<QUrl> HTTPFeedbackService::configuredBaseURL(const KeyValueStore& store) {
  const auto text = store.stringValue(kBaseURLKey);
  if (!text || text->trimmed().isEmpty()) return std::nullopt;
  // StrictMode parsing can return an invalid URL, which isAllowedEndpoint later refuses.
  return QUrl(text->trimmed(), QUrl::StrictMode);
}

bool HTTPFeedbackService::isAllowedEndpoint(const QUrl& url) {
  if (!url.isValid() || url.host().isEmpty()) return false;
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("https")) return true;
  return scheme == QLatin1String("http") && isLoopbackHost(url.host());
}

// Appends "feedback" as a path segment: a path of "/api" gives "/api/feedback", and an empty path
// gives "/feedback".
QUrl HTTPFeedbackService::requestURL() const {
  QUrl url = baseURL_;
  QString path = url.path();
  if (!path.endsWith(u'/')) path += u'/';
  url.setPath(path + QStringLiteral("feedback"));
  return url;
}

void HTTPFeedbackService::send(const FeedbackReport& report, Completion done) const {
  // A refused endpoint still completes asynchronously, with a message that names the settings
  // file.
  if (!isAllowedEndpoint(baseURL_)) {
    later(std::move(done),
          std::unexpected(FeedbackError::network(
              tr(QStringLiteral("feedback.no_endpoint"), JsonFileStore::defaultPath()))));
    return;
  }

  QJsonObject body;
  const auto fields = report.json();
  for (auto it = fields.begin(); it != fields.end(); ++it) body.insert(it.key(), it.value());

  QNetworkRequest request(requestURL());
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  // When the transfer times out, the reply is aborted with OperationCanceledError, which outcomeOf
  // reports as timed out.
  request.setTransferTimeout(static_cast<int>(timeout_.count()));
  // A loopback endpoint may not hand the report on to another host.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       requestURL().scheme().toLower() == QLatin1String("https")
                           ? QNetworkRequest::NoLessSafeRedirectPolicy
                           : QNetworkRequest::SameOriginRedirectPolicy);

  // A new manager for each send, released in the finished handler together with its reply.
  auto* manager = new QNetworkAccessManager();
  QNetworkReply* reply = manager->post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
  // The answer's body is not wanted: drop it as it comes.
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply] {
    while (reply->bytesAvailable() > 0) {
      // The loop stops when skip makes no progress, so it cannot spin on a reply that reports
      // bytes it cannot drop.
      if (reply->skip(reply->bytesAvailable()) <= 0) break;
    }
  });
  QObject::connect(reply, &QNetworkReply::finished, reply,
                   [reply, manager, done = std::move(done)] {
                     // The outcome is read before the reply is scheduled for deletion, and done
                     // runs last.
                     const FeedbackOutcome outcome = outcomeOf(*reply);
                     reply->deleteLater();
                     manager->deleteLater();
                     done(outcome);
                   });
}

}  // namespace kestrune
