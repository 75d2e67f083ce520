#include "KestruneCore/feedback/Feedback.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "KestruneCore/TestSupport_testonly.h"
#include "KestruneCore/text/AppLanguage.h"
#include "KestruneCore/settings/KeyValueStore.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// A loopback HTTP endpoint that answers every request with one status, or
// stays silent.
class FakeEndpoint {
 public:
  // Port 0 lets the system pick a free port, read back in base(). Each accepted socket gets its
  // own readyRead handler, with the socket as context, so the handler is disconnected when the
  // socket is destroyed.
  FakeEndpoint() {
    EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
      // Loops because several connections can be pending when one newConnection signal arrives.
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { read(socket); });
      }
    });
  }

  QUrl base(const QString& path = "/api") const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path));
  }

  // Set status and silent before a send to choose the reply; the byte arrays hold the last
  // complete request, and requests counts the complete ones.
  int status = 200;
  bool silent = false;
  int requests = 0;
  QByteArray method, target, contentType, body;

 private:
  // Data can arrive in pieces, so bytes are gathered per socket until the blank line ending the
  // headers and then Content-Length body bytes are present; each early return waits for the next
  // readyRead.
  void read(QTcpSocket* socket) {
    QByteArray& buffer = buffers_[socket];
    buffer += socket->readAll();
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) return;
    // Without a Content-Length header the body is taken as empty.
    qsizetype length = 0;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    for (const QByteArray& raw : lines) {
      const QByteArray line = raw.trimmed();
      const qsizetype colon = line.indexOf(':');
      if (colon < 0) continue;
      const QByteArray name = line.left(colon).trimmed().toLower();
      const QByteArray value = line.mid(colon + 1).trimmed();
      if (name == "content-length") length = value.toLongLong();
      if (name == "content-type") contentType = value;
    }
    // Example: headers ending at index 100 with a length of 20 need at least 124 bytes, that is
    // 100, plus 4 for the blank line, plus 20.
    if (buffer.size() < headerEnd + 4 + length) return;
    // The request line reads "METHOD target HTTP/1.1", so its first two space-separated words are
    // the method and the path.
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    method = requestLine.value(0);
    target = requestLine.value(1);
    body = buffer.mid(headerEnd + 4, length);
    ++requests;
    // Clearing lets a later request on the same socket start from an empty buffer.
    buffer.clear();
    // A silent endpoint keeps the connection open with no answer, so the client's timeout decides
    // the outcome.
    if (silent) return;
    // Only the status number is checked by the tests, so the reason phrase is arbitrary.
    // Connection: close and the disconnect end each exchange.
    socket->write("HTTP/1.1 " + QByteArray::number(status) +
                  " Whatever\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody");
    socket->disconnectFromHost();
  }

  QTcpServer server_;
  QHash<QTcpSocket*, QByteArray> buffers_;
};

class FeedbackTest : public ::testing::Test {
 protected:
  // A QCoreApplication must exist for the event loop that delivers completions. argc and argv are
  // static because the application keeps using them for its whole lifetime.
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "Feedback_test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    // Proxy variables are unset for the suite so requests to the loopback endpoint go to it
    // directly.
    for (const char* proxy : {"http_proxy", "HTTP_PROXY", "all_proxy"}) {
      noProxy_.push_back(std::make_unique<testing::ScopedEnvironmentVariable>(proxy, std::nullopt));
    }
    // The empty in-memory store and the English language make the configured address and the
    // message texts predictable.
    store_ = std::make_unique<testing::ScopedStandardStore>(std::make_shared<MemoryStore>());
    language_ = std::make_unique<testing::ScopedLanguage>(AppLanguage::Choice::english);
  }
  // Resets in the reverse order of setup, restoring the language, the store and the environment.
  static void TearDownTestSuite() {
    language_.reset();
    store_.reset();
    noProxy_.clear();
  }
  static inline std::vector<std::unique_ptr<testing::ScopedEnvironmentVariable>> noProxy_;
  static inline std::unique_ptr<testing::ScopedStandardStore> store_;
  static inline std::unique_ptr<testing::ScopedLanguage> language_;

  // The padded text and email test trimming in make; the device string is passed through
  // unchanged.
  static FeedbackReport report() {
    return FeedbackReport::make("vantoc", "1.2", "34", "abc", "  Hello\n", " me@example.com ");
  }

  // If waitFor gives up, a network error is returned, so the caller still gets an outcome to
  // check.
  static FeedbackOutcome sendAndWait(const HTTPFeedbackService& service,
                                     const FeedbackReport& r = report()) {
    std::optional<FeedbackOutcome> outcome;
    service.send(r, [&](FeedbackOutcome o) {
      EXPECT_FALSE(outcome) << "completion ran twice";
      outcome = o;
    });
    EXPECT_FALSE(outcome) << "completion ran before the event loop";
    EXPECT_TRUE(testing::waitFor([&] { return outcome.has_value(); }));
    return outcome.value_or(std::unexpected(FeedbackError::network("no answer")));
  }
};

TEST_F(FeedbackTest, ReportTrimsAndCountsCharacters) {
  const FeedbackReport r = report();
  EXPECT_EQ(r.text, "Hello");
  EXPECT_EQ(r.email, "me@example.com");
  EXPECT_EQ(r.product, "vantoc");
  // The system version must be three dot-separated numbers on any machine that runs the test.
  EXPECT_TRUE(r.macos.contains(QRegularExpression("^[0-9]+\\.[0-9]+\\.[0-9]+$")))
      << r.macos.toStdString();

  const QString emoji =
      QString::fromUtf8("👩‍👩‍👧");  // one character of five code points
  // The limit is 4000. Text of 3999 letters plus the emoji counts as 4000 user-perceived
  // characters, though it is more than 4000 UTF-16 units, so it passes. Empty text or text of
  // white space only is not sendable. Trailing white space after 4000 letters is removed before
  // counting.
  struct Case {
    QString text;
    bool sendable;
  } cases[] = {
      {" \n\t \n", false},
      {"", false},
      {QString(4000, u'a'), true},
      {QString(4001, u'a'), false},
      {QString(3999, u'a') + emoji, true},
      {QString(4000, u'a') + emoji, false},
      {QString(4000, u'a') + "\n\n  ", true},  // trimmed first
  };
  for (const auto& c : cases) {
    const auto r2 = FeedbackReport::make("vantoc", "1", "1", "d", c.text, "");
    // The failure message prints the UTF-16 size, which differs from the counted length in the
    // emoji cases.
    EXPECT_EQ(r2.isSendable(), c.sendable) << c.text.size();
  }
  EXPECT_EQ(userPerceivedLength(emoji), 1);
}

// The texts depend on the English language set for the suite; rejected(0) still shows its status
// number.
TEST_F(FeedbackTest, ErrorTexts) {
  EXPECT_EQ(FeedbackError::rejected(500).message(), "Could not send: HTTP 500");
  EXPECT_EQ(FeedbackError::rejected(0).message(), "Could not send: HTTP 0");
  EXPECT_EQ(FeedbackError::network("The network is down").message(),
            "Could not send: The network is down");
  EXPECT_EQ(FeedbackError::tooMany().message(),
            "10 messages were sent today; please try again tomorrow");
}

// Checks that the result has 32 characters, stays the same for the same input, changes with the
// application or with one letter's case in the id, never contains the id, and is empty for an
// empty id.
TEST_F(FeedbackTest, DeviceIdentifierIsAnApplicationHash) {
  const QString a = FeedbackReport::deviceIdentifier("0123456789abcdef", u"com.example.vantoc");
  EXPECT_EQ(a.size(), 32);
  EXPECT_FALSE(a.contains("0123456789abcdef"));
  EXPECT_EQ(a, FeedbackReport::deviceIdentifier("0123456789abcdef", u"com.example.vantoc"));
  EXPECT_NE(a, FeedbackReport::deviceIdentifier("0123456789abcdef", u"com.example.halvek"));
  EXPECT_NE(a, FeedbackReport::deviceIdentifier("0123456789abcdeF", u"com.example.vantoc"));
  EXPECT_TRUE(FeedbackReport::deviceIdentifier("", u"com.example.vantoc").isEmpty());
}

TEST_F(FeedbackTest, EndpointMustBeHttpsOrLoopback) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://feedback.example.com", true},
      {"HTTPS://feedback.example.com/base/", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.9.9.9", true},
      {"http://localhost:1234/x", true},
      {"http://[::1]:1234", true},
      {"http://feedback.example.com", false},
      {"http://127.0.0.1.example.com", false},
      {"http://10.0.0.1", false},
      {"ftp://feedback.example.com", false},
      {"https://", false},
      {"", false},
      {"file:///tmp/feedback", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HTTPFeedbackService::isAllowedEndpoint(QUrl(c.url)), c.allowed) << c.url;
  }

  // An empty store yields no address, and a stored value has its surrounding spaces removed before
  // it is parsed.
  MemoryStore store;
  EXPECT_FALSE(HTTPFeedbackService::configuredBaseURL(store)) << "no address is built in";
  store.setValue(HTTPFeedbackService::kBaseURLKey, " https://feedback.example.com/v1 ");
  EXPECT_EQ(HTTPFeedbackService::configuredBaseURL(store), QUrl("https://feedback.example.com/v1"));
}

// A trailing slash on the base does not produce a double slash, and a base without a path gets
// /feedback at the root.
TEST_F(FeedbackTest, RequestURLAppendsFeedback) {
  EXPECT_EQ(HTTPFeedbackService(QUrl("https://x.example/api")).requestURL(),
            QUrl("https://x.example/api/feedback"));
  EXPECT_EQ(HTTPFeedbackService(QUrl("https://x.example/api/")).requestURL(),
            QUrl("https://x.example/api/feedback"));
  EXPECT_EQ(HTTPFeedbackService(QUrl("https://x.example")).requestURL(),
            QUrl("https://x.example/feedback"));
}

// The body must be a JSON object with exactly seven keys. The expected values are the trimmed ones
// from report(), and macos comes from the same running system.
TEST_F(FeedbackTest, PostsTheReportAsJson) {
  FakeEndpoint endpoint;
  const HTTPFeedbackService service(endpoint.base("/api"));
  EXPECT_TRUE(sendAndWait(service).has_value());
  EXPECT_EQ(endpoint.method, "POST");
  EXPECT_EQ(endpoint.target, "/api/feedback");
  EXPECT_EQ(endpoint.contentType, "application/json");
  const QJsonObject body = QJsonDocument::fromJson(endpoint.body).object();
  EXPECT_EQ(body.size(), 7);
  const FeedbackReport r = report();
  EXPECT_EQ(body.value("product").toString(), "vantoc");
  EXPECT_EQ(body.value("version").toString(), "1.2");
  EXPECT_EQ(body.value("build").toString(), "34");
  EXPECT_EQ(body.value("macos").toString(), r.macos);
  EXPECT_EQ(body.value("device").toString(), "abc");
  EXPECT_EQ(body.value("text").toString(), "Hello");
  EXPECT_EQ(body.value("email").toString(), "me@example.com");
}

// Only 200 counts as success: other 2xx statuses are rejected too, and 429 becomes tooMany with no
// status. One endpoint and one service serve every case in turn, because each reply closes its
// connection.
TEST_F(FeedbackTest, StatusCodes) {
  struct Case {
    int status;
    FeedbackOutcome expected;
  } cases[] = {
      {200, {}},
      {201, std::unexpected(FeedbackError::rejected(201))},
      {204, std::unexpected(FeedbackError::rejected(204))},
      {429, std::unexpected(FeedbackError::tooMany())},
      {500, std::unexpected(FeedbackError::rejected(500))},
      {404, std::unexpected(FeedbackError::rejected(404))},
  };
  FakeEndpoint endpoint;
  const HTTPFeedbackService service(endpoint.base());
  for (const auto& c : cases) {
    endpoint.status = c.status;
    const FeedbackOutcome got = sendAndWait(service);
    EXPECT_EQ(got.has_value(), c.expected.has_value()) << c.status;
    if (!got && !c.expected) {
      EXPECT_EQ(got.error(), c.expected.error()) << c.status;
    }
  }
  // Six cases must produce six requests: a failed report is never sent again.
  EXPECT_EQ(endpoint.requests, int(std::size(cases))) << "each report is sent exactly once";
}

// With a 300 ms timeout, an endpoint that reads the request but never answers must yield a network
// error with exactly this description, after one request has arrived.
TEST_F(FeedbackTest, SilentEndpointTimesOut) {
  FakeEndpoint endpoint;
  endpoint.silent = true;
  const HTTPFeedbackService service(endpoint.base(), 300ms);
  const FeedbackOutcome got = sendAndWait(service);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), FeedbackError::network("The request timed out"));
  EXPECT_EQ(endpoint.requests, 1);
}

TEST_F(FeedbackTest, TransportFailureCarriesItsDescription) {
  // Listening on a port and then closing the server leaves a port that is very likely free, so the
  // connection is refused.
  quint16 port = 0;
  {
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    port = closed.serverPort();
  }
  const HTTPFeedbackService service(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)));
  const FeedbackOutcome got = sendAndWait(service);
  ASSERT_FALSE(got);
  // The description comes from the network layer, so the test checks only that it is present and
  // that the message has the prefix.
  EXPECT_EQ(got.error().kind, FeedbackError::Kind::network);
  EXPECT_FALSE(got.error().description.isEmpty());
  EXPECT_TRUE(got.error().message().startsWith("Could not send: "));
}

// A non-loopback HTTP address and an empty address both fail. The message names the settings key
// and the default settings file path.
TEST_F(FeedbackTest, DisallowedEndpointSendsNothing) {
  for (const char* url : {"http://feedback.example.com", ""}) {
    const FeedbackOutcome got = sendAndWait(HTTPFeedbackService(QUrl(url)));
    ASSERT_FALSE(got) << url;
    // The message says where the address goes.
    EXPECT_EQ(got.error().message(),
              "Could not send: No HTTPS address is set for feedback: add the key "
              "\"feedback.baseURL\" to the settings file " +
                  JsonFileStore::defaultPath());
  }
}

}  // namespace
}  // namespace kestrune
