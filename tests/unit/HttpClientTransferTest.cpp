// HttpClientTransfer without a server: the easy options it sets, the body
// setters and their gate, the temporary file, the receive callbacks with the
// size limit, and the start/finish/cancel/destroy life cycle.

#include <trel/HttpClient.h>
#include <trel/HttpClientTransfer.h>
#include <trel/Version.h>

#include "CurlOptionRecorder.h"
#include "LogCapture.h"
#include "ProcessState.h"
#include "QtCompat.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

// Reads the transfer's private state; declared a friend by HttpClientTransfer.
class HttpClientTransferTestAccess
{
public:
    static HttpClientTransfer::ReceiveBuffer& buffer(HttpClientTransfer& t) { return t.receiveBuffer; }
    static curl_slist* headerList(HttpClientTransfer& t) { return t.headerList.get(); }
    static QByteArray uploadBytes(HttpClientTransfer& t) { return t.uploadBytes; }
    static bool hasMime(HttpClientTransfer& t) { return !t.mimeBody.isNull(); }
    static bool hasFile(HttpClientTransfer& t) { return !t.uploadFile.isNull(); }
    static bool hasStream(HttpClientTransfer& t) { return !t.uploadStream.isNull(); }
    static CURLM* activeMulti(HttpClientTransfer& t) { return t.activeMulti; }
};

namespace {

using trel::test::LogCapture;
namespace curlOptions = trel::test::curlOptions;
using Access = HttpClientTransferTestAccess;

struct Outcome
{
    HttpClientStatus status;
    long code;
    QByteArray body;
    HttpClientHeaders headers;
};

// Collects every completion call of the transfers it makes.
class TransferFactory
{
public:
    std::unique_ptr<HttpClientTransfer> make(int method, const HttpClientOptions& options = {},
        int httpVersion = HttpClient::Http1, const QByteArray& url = "http://127.0.0.1:9/")
    {
        return std::make_unique<HttpClientTransfer>(httpVersion, TrelUrl::fromEncoded(url), method, options,
            [this](HttpClientStatus status, long code, QByteArray body, HttpClientHeaders headers) {
                outcomes.push_back({ status, code, body, headers });
            });
    }
    std::vector<Outcome> outcomes;
};

std::intptr_t easyOption(HttpClientTransfer& transfer, CURLoption option)
{
    const auto recorded = curlOptions::easy(transfer.handle(), option);
    EXPECT_TRUE(recorded.has_value()) << "option " << option << " was not set";
    return recorded ? recorded->value : -12345;
}

bool isSet(HttpClientTransfer& transfer, CURLoption option)
{
    return curlOptions::easy(transfer.handle(), option).has_value();
}

// Ends the transfer as libcurl's CURLMSG_DONE message for its handle would.
void finishWith(HttpClientTransfer& transfer, CURLcode result)
{
    CURLMsg message {};
    message.msg = CURLMSG_DONE;
    message.easy_handle = static_cast<CURL*>(transfer.handle());
    message.data.result = result;
    transfer.finish(&message);
}

size_t feedBody(HttpClientTransfer& transfer, const QByteArray& bytes)
{
    QByteArray copy = bytes;
    return HttpClientTransfer::curlWriteFunc(
        copy.data(), 1, static_cast<size_t>(copy.size()), &Access::buffer(transfer));
}

size_t feedHeader(HttpClientTransfer& transfer, const QByteArray& bytes)
{
    QByteArray copy = bytes;
    return HttpClientTransfer::curlWriteHeader(
        copy.data(), 1, static_cast<size_t>(copy.size()), &Access::buffer(transfer));
}

// As libcurl calls the header callback: once per line, terminator included.
void feedHeaderLines(HttpClientTransfer& transfer, const QByteArray& block)
{
    int start = 0;
    while (start < block.size()) {
        const int end = block.indexOf('\n', start);
        const int next = end < 0 ? block.size() : end + 1;
        feedHeader(transfer, block.mid(start, next - start));
        start = next;
    }
}

// ---------------------------------------------------------------------------
// Configuration

// Immediate read hands over what each socket action received: a smaller buffer
// keeps those pieces, and the reader's memory, small.
TEST(HttpClientTransferConfig, ImmediateReadUsesASmallerReceiveBuffer)
{
    TransferFactory factory;
    HttpClientOptions immediate;
    immediate.setImmediateRead(true);
    auto transfer = factory.make(HttpClient::Get, immediate);
    EXPECT_EQ(easyOption(*transfer, CURLOPT_BUFFERSIZE), 64 * 1024);
}

TEST(HttpClientTransferConfig, DefaultsFollowFiveRedirectsNoTimeoutCompressionAndKeepAlive)
{
    TransferFactory factory;
    auto transfer = factory.make(HttpClient::Get);
    ASSERT_NE(transfer->handle(), nullptr);
    EXPECT_EQ(easyOption(*transfer, CURLOPT_FOLLOWLOCATION), 1);
    EXPECT_EQ(easyOption(*transfer, CURLOPT_MAXREDIRS), 5);
    EXPECT_EQ(easyOption(*transfer, CURLOPT_UNRESTRICTED_AUTH), 0);
    EXPECT_EQ(easyOption(*transfer, CURLOPT_NOSIGNAL), 1);
    EXPECT_EQ(easyOption(*transfer, CURLOPT_TCP_KEEPALIVE), 1);
    EXPECT_EQ(easyOption(*transfer, CURLOPT_TCP_KEEPIDLE), 60);
    EXPECT_EQ(easyOption(*transfer, CURLOPT_TCP_KEEPINTVL), 60);
    EXPECT_EQ(easyOption(*transfer, CURLOPT_BUFFERSIZE), 2 * 1024 * 1024);
    EXPECT_EQ(curlOptions::easy(transfer->handle(), CURLOPT_URL)->text, "http://127.0.0.1:9/");
    // Only http and https, also after a redirect.
    ASSERT_TRUE(curlOptions::easy(transfer->handle(), CURLOPT_PROTOCOLS_STR));
    EXPECT_EQ(curlOptions::easy(transfer->handle(), CURLOPT_PROTOCOLS_STR)->text, "http,https");
    ASSERT_TRUE(curlOptions::easy(transfer->handle(), CURLOPT_REDIR_PROTOCOLS_STR));
    EXPECT_EQ(curlOptions::easy(transfer->handle(), CURLOPT_REDIR_PROTOCOLS_STR)->text, "http,https");
    // libcurl's words for a failure, and who is asking.
    EXPECT_TRUE(isSet(*transfer, CURLOPT_ERRORBUFFER));
    ASSERT_TRUE(curlOptions::easy(transfer->handle(), CURLOPT_USERAGENT));
    EXPECT_EQ(curlOptions::easy(transfer->handle(), CURLOPT_USERAGENT)->text,
        "trel_http_client/" TREL_HTTP_CLIENT_VERSION_STRING);
    const auto encoding = curlOptions::easy(transfer->handle(), CURLOPT_ACCEPT_ENCODING);
    ASSERT_TRUE(encoding);
    EXPECT_EQ(encoding->text, "");
    EXPECT_EQ(encoding->timesSet, 2); // set twice on purpose; harmless
    EXPECT_FALSE(isSet(*transfer, CURLOPT_TIMEOUT_MS));
    EXPECT_FALSE(isSet(*transfer, CURLOPT_HTTPHEADER));
    EXPECT_EQ(Access::headerList(*transfer), nullptr);
    EXPECT_FALSE(isSet(*transfer, CURLOPT_POSTREDIR));
    EXPECT_FALSE(isSet(*transfer, CURLOPT_SSL_VERIFYPEER));
    EXPECT_FALSE(isSet(*transfer, CURLOPT_HTTPAUTH));
    EXPECT_FALSE(isSet(*transfer, CURLOPT_HTTP_VERSION));
    EXPECT_FALSE(isSet(*transfer, CURLOPT_PIPEWAIT));
    EXPECT_FALSE(isSet(*transfer, CURLOPT_POST));
    EXPECT_FALSE(isSet(*transfer, CURLOPT_CUSTOMREQUEST));
    EXPECT_EQ(easyOption(*transfer, CURLOPT_WRITEDATA),
        reinterpret_cast<std::intptr_t>(&Access::buffer(*transfer)));
    EXPECT_EQ(easyOption(*transfer, CURLOPT_HEADERDATA),
        reinterpret_cast<std::intptr_t>(&Access::buffer(*transfer)));
    EXPECT_EQ(Access::buffer(*transfer).sizeLimit, 65536);
}

TEST(HttpClientTransferConfig, RedirectLimits)
{
    TransferFactory factory;
    HttpClientOptions none;
    none.setMaxRedirects(0);
    auto noFollow = factory.make(HttpClient::Get, none);
    EXPECT_EQ(easyOption(*noFollow, CURLOPT_FOLLOWLOCATION), 0);
    EXPECT_EQ(easyOption(*noFollow, CURLOPT_MAXREDIRS), 0);

    HttpClientOptions unlimited;
    unlimited.setMaxRedirects(-7);
    auto follow = factory.make(HttpClient::Get, unlimited);
    EXPECT_EQ(easyOption(*follow, CURLOPT_FOLLOWLOCATION), 1);
    EXPECT_EQ(easyOption(*follow, CURLOPT_MAXREDIRS), -1);
}

TEST(HttpClientTransferConfig, TimeoutOnlyWhenPositive)
{
    TransferFactory factory;
    for (const int timeout : { 0, -5 }) {
        HttpClientOptions options;
        options.setTimeoutMs(timeout);
        auto transfer = factory.make(HttpClient::Get, options);
        EXPECT_FALSE(isSet(*transfer, CURLOPT_TIMEOUT_MS)) << timeout;
    }
    HttpClientOptions options;
    options.setTimeoutMs(1);
    auto transfer = factory.make(HttpClient::Get, options);
    EXPECT_EQ(easyOption(*transfer, CURLOPT_TIMEOUT_MS), 1);
}

TEST(HttpClientTransferConfig, PostRedirectMasks)
{
    TransferFactory factory;
    HttpClientOptions some;
    some.setPostRedirectFlags({ HttpClientOptions::PostRedir301, HttpClientOptions::PostRedir303 });
    EXPECT_EQ(easyOption(*factory.make(HttpClient::Post, some), CURLOPT_POSTREDIR), 5);
    HttpClientOptions all;
    all.setPostRedirectFlags(HttpClientOptions::PostRedirAll);
    EXPECT_EQ(easyOption(*factory.make(HttpClient::Post, all), CURLOPT_POSTREDIR), 7);
}

TEST(HttpClientTransferConfig, PeerVerificationOffWidensAuthenticationForUrlCredentialsOnly)
{
    TransferFactory factory;
    HttpClientOptions options;
    options.setVerifyPeer(false);
    auto plain = factory.make(HttpClient::Get, options);
    EXPECT_EQ(easyOption(*plain, CURLOPT_SSL_VERIFYPEER), 0);
    EXPECT_FALSE(isSet(*plain, CURLOPT_HTTPAUTH));
    EXPECT_FALSE(isSet(*plain, CURLOPT_SSL_VERIFYHOST));
    auto withCredentials
        = factory.make(HttpClient::Get, options, HttpClient::Http1, "https://user:pw@127.0.0.1:9/");
    EXPECT_EQ(easyOption(*withCredentials, CURLOPT_SSL_VERIFYPEER), 0);
    EXPECT_EQ(easyOption(*withCredentials, CURLOPT_HTTPAUTH), static_cast<std::intptr_t>(CURLAUTH_ANY));
    auto verified = factory.make(
        HttpClient::Get, HttpClientOptions(), HttpClient::Http1, "https://user:pw@127.0.0.1:9/");
    EXPECT_FALSE(isSet(*verified, CURLOPT_HTTPAUTH));
}

// Only user information counts: an '@' in the path, query or fragment, or one
// with nothing before it, names no one to authenticate as.
TEST(HttpClientTransferConfig, OnlyUserInformationBeforeTheHostCountsAsUrlCredentials)
{
    TransferFactory factory;
    HttpClientOptions options;
    options.setVerifyPeer(false);
    for (const char* const url : { "https://127.0.0.1:9/a@b", "https://127.0.0.1:9?to=a@b",
             "https://127.0.0.1:9#a@b", "https://@127.0.0.1:9/" }) {
        EXPECT_FALSE(isSet(*factory.make(HttpClient::Get, options, HttpClient::Http1, url), CURLOPT_HTTPAUTH))
            << url;
    }
    for (const char* const url : { "https://user@127.0.0.1:9/", "https://:pw@127.0.0.1:9/a@b",
             "https://us%40er:p%40w@127.0.0.1:9/" }) {
        EXPECT_EQ(
            easyOption(*factory.make(HttpClient::Get, options, HttpClient::Http1, url), CURLOPT_HTTPAUTH),
            static_cast<std::intptr_t>(CURLAUTH_ANY))
            << url;
    }
}

TEST(HttpClientTransferConfig, CompressionOffLeavesAcceptEncodingUnset)
{
    TransferFactory factory;
    HttpClientOptions options;
    options.disableCompression(true);
    EXPECT_FALSE(isSet(*factory.make(HttpClient::Get, options), CURLOPT_ACCEPT_ENCODING));
}

TEST(HttpClientTransferConfig, Http2AsksForVersionTwoAndWaitsForMultiplexing)
{
    TransferFactory factory;
    auto transfer = factory.make(HttpClient::Get, {}, HttpClient::Http2);
    EXPECT_EQ(easyOption(*transfer, CURLOPT_HTTP_VERSION), CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(easyOption(*transfer, CURLOPT_PIPEWAIT), 1);
}

TEST(HttpClientTransferConfig, MethodsMapToLibcurlOptions)
{
    TransferFactory factory;
    auto head = factory.make(HttpClient::Head);
    EXPECT_EQ(easyOption(*head, CURLOPT_HEADER), 1);
    EXPECT_EQ(easyOption(*head, CURLOPT_NOBODY), 1);
    EXPECT_EQ(easyOption(*factory.make(HttpClient::Post), CURLOPT_POST), 1);
    EXPECT_EQ(curlOptions::easy(factory.make(HttpClient::Put)->handle(), CURLOPT_CUSTOMREQUEST)->text, "PUT");
    EXPECT_EQ(
        curlOptions::easy(factory.make(HttpClient::Delete)->handle(), CURLOPT_CUSTOMREQUEST)->text, "DELETE");
    EXPECT_EQ(
        curlOptions::easy(factory.make(HttpClient::Patch)->handle(), CURLOPT_CUSTOMREQUEST)->text, "PATCH");
    auto unknown = factory.make(42);
    EXPECT_FALSE(isSet(*unknown, CURLOPT_CUSTOMREQUEST));
    EXPECT_FALSE(isSet(*unknown, CURLOPT_POST));
}

TEST(HttpClientTransferConfig, CallersUserAgentReplacesTheLibrarysOwn)
{
    TransferFactory factory;
    HttpClientOptions options;
    options.setHeaders(HttpClientHeaders({ { "User-Agent", "my-app/2.1" } }));
    auto transfer = factory.make(HttpClient::Get, options);
    EXPECT_FALSE(isSet(*transfer, CURLOPT_USERAGENT));
    EXPECT_TRUE(isSet(*transfer, CURLOPT_HTTPHEADER));
}

TEST(HttpClientTransferConfig, RequestHeadersBecomeOneListLinePerEntry)
{
    TransferFactory factory;
    HttpClientOptions options;
    options.setHeaders(HttpClientHeaders({ { "X-One", "1" }, { "X-Two", "zwei" } }));
    auto transfer = factory.make(HttpClient::Get, options);
    curl_slist* const list = Access::headerList(*transfer);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(easyOption(*transfer, CURLOPT_HTTPHEADER), reinterpret_cast<std::intptr_t>(list));
    QStringList lines;
    for (curl_slist* item = list; item; item = item->next) {
        lines << QString::fromUtf8(item->data);
    }
    lines.sort();
    EXPECT_EQ(lines, QStringList({ "X-One: 1", "X-Two: zwei" }));
}

TEST(HttpClientTransferConfig, AppendedValuesBecomeOneListLineEachInOrder)
{
    TransferFactory factory;
    HttpClientHeaders headers;
    headers.append("X-A", "first");
    headers.append("X-A", "second");
    headers.insert("X-B", "dropped");
    headers.insert("X-B", "kept");
    HttpClientOptions options;
    options.setHeaders(headers);
    auto transfer = factory.make(HttpClient::Get, options);
    QStringList lines;
    for (curl_slist* item = Access::headerList(*transfer); item; item = item->next) {
        lines << QString::fromUtf8(item->data);
    }
    EXPECT_EQ(lines.filter("X-A"), QStringList({ "X-A: first", "X-A: second" }));
    EXPECT_EQ(lines.filter("X-B"), QStringList({ "X-B: kept" }));
    EXPECT_EQ(lines.size(), 3);
}

TEST(HttpClientTransferConfig, RateLimitsOnlyWhenPositive)
{
    TransferFactory factory;
    for (const qint64 limit : { 0LL, -1LL }) {
        HttpClientOptions options;
        options.setMaxReceiveBytesPerSecond(limit);
        options.setMaxSendBytesPerSecond(limit);
        auto transfer = factory.make(HttpClient::Post, options);
        EXPECT_FALSE(isSet(*transfer, CURLOPT_MAX_RECV_SPEED_LARGE)) << limit;
        EXPECT_FALSE(isSet(*transfer, CURLOPT_MAX_SEND_SPEED_LARGE)) << limit;
    }
    HttpClientOptions receiveOnly;
    receiveOnly.setMaxReceiveBytesPerSecond(5000000000LL);
    auto receiving = factory.make(HttpClient::Get, receiveOnly);
    EXPECT_EQ(easyOption(*receiving, CURLOPT_MAX_RECV_SPEED_LARGE), 5000000000LL);
    EXPECT_FALSE(isSet(*receiving, CURLOPT_MAX_SEND_SPEED_LARGE));
    HttpClientOptions sendOnly;
    sendOnly.setMaxSendBytesPerSecond(1);
    auto sending = factory.make(HttpClient::Post, sendOnly);
    EXPECT_EQ(easyOption(*sending, CURLOPT_MAX_SEND_SPEED_LARGE), 1);
    EXPECT_FALSE(isSet(*sending, CURLOPT_MAX_RECV_SPEED_LARGE));
}

TEST(HttpClientTransferConfig, OnlyATraceCallbackTurnsOnVerboseAndTheDebugFunction)
{
    TransferFactory factory;
    auto quiet = factory.make(HttpClient::Get);
    EXPECT_FALSE(isSet(*quiet, CURLOPT_VERBOSE));
    EXPECT_FALSE(isSet(*quiet, CURLOPT_DEBUGFUNCTION));
    EXPECT_FALSE(isSet(*quiet, CURLOPT_DEBUGDATA));
    HttpClientOptions traced;
    traced.setTraceCallback([](HttpClientOptions::TraceKind, const QByteArray&) {});
    auto transfer = factory.make(HttpClient::Get, traced);
    EXPECT_EQ(easyOption(*transfer, CURLOPT_VERBOSE), 1);
    EXPECT_EQ(easyOption(*transfer, CURLOPT_DEBUGFUNCTION),
        reinterpret_cast<std::intptr_t>(&HttpClientTransfer::curlDebug));
    EXPECT_EQ(easyOption(*transfer, CURLOPT_DEBUGDATA), reinterpret_cast<std::intptr_t>(transfer.get()));
}

// libcurl's debug stream, as libcurl would call the function: text and heads
// are queued as trace pieces in order, bodies and TLS records are not, and
// nothing reaches the caller until the queue runs what it was given.
TEST(HttpClientTransferConfig, TheDebugFunctionQueuesTextAndHeadsButNoBodyOrTlsData)
{
    TransferFactory factory;
    std::vector<std::pair<HttpClientOptions::TraceKind, QByteArray>> traced;
    HttpClientOptions options;
    options.setTraceCallback([&traced](HttpClientOptions::TraceKind kind, const QByteArray& data) {
        traced.emplace_back(kind, data);
    });
    auto transfer = factory.make(HttpClient::Get, options);
    std::vector<std::function<void()>> queued;
    transfer->setReportQueue(
        [&queued](std::function<void()> report) { queued.push_back(std::move(report)); });
    const std::vector<std::pair<curl_infotype, QByteArray>> stream
        = { { CURLINFO_TEXT, "Connected\n" }, { CURLINFO_HEADER_OUT, "GET / HTTP/1.1\r\n\r\n" },
              { CURLINFO_DATA_OUT, "request body" }, { CURLINFO_SSL_DATA_OUT, "tls out" },
              { CURLINFO_SSL_DATA_IN, "tls in" }, { CURLINFO_HEADER_IN, "HTTP/1.1 200 OK\r\n" },
              { CURLINFO_HEADER_IN, "\r\n" }, { CURLINFO_DATA_IN, "response body" } };
    for (const auto& [type, bytes] : stream) {
        QByteArray copy = bytes;
        EXPECT_EQ(HttpClientTransfer::curlDebug(transfer->handle(), type, copy.data(),
                      static_cast<size_t>(copy.size()), transfer.get()),
            0);
    }
    EXPECT_TRUE(traced.empty()); // only queued so far
    transfer.reset(); // the pieces outlive their transfer
    for (const auto& report : queued) {
        report();
    }
    const std::vector<std::pair<HttpClientOptions::TraceKind, QByteArray>> expected
        = { { HttpClientOptions::TraceText, "Connected\n" },
              { HttpClientOptions::TraceHeaderOut, "GET / HTTP/1.1\r\n\r\n" },
              { HttpClientOptions::TraceHeaderIn, "HTTP/1.1 200 OK\r\n" },
              { HttpClientOptions::TraceHeaderIn, "\r\n" } };
    EXPECT_EQ(traced, expected);
}

// libcurl makes a pushed handle as a copy of its parent's: the parent's debug
// and progress functions, pointing at the parent's transfer, are turned off and
// failures are written into the pushed transfer's own buffer.
TEST(HttpClientTransferConfig, PushConstructorInstallsTheReceiveCallbacksAndDropsTheParentsOthers)
{
    CURL* const pushed = curl_easy_init();
    CURLM* const multi = curl_multi_init();
    int calls = 0;
    {
        HttpClientOptions options;
        options.setReadSizeLimit(10);
        HttpClientTransfer transfer(HttpClient::Http2, pushed, multi, options,
            [&](HttpClientStatus, long, QByteArray, HttpClientHeaders) { ++calls; });
        EXPECT_EQ(transfer.handle(), pushed);
        EXPECT_EQ(curlOptions::easyCount(pushed), 11);
        EXPECT_TRUE(curlOptions::easy(pushed, CURLOPT_WRITEFUNCTION));
        EXPECT_TRUE(curlOptions::easy(pushed, CURLOPT_HEADERFUNCTION));
        EXPECT_EQ(curlOptions::easy(pushed, CURLOPT_VERBOSE)->value, 0);
        EXPECT_EQ(curlOptions::easy(pushed, CURLOPT_DEBUGFUNCTION)->value, 0);
        EXPECT_EQ(curlOptions::easy(pushed, CURLOPT_DEBUGDATA)->value, 0);
        EXPECT_EQ(curlOptions::easy(pushed, CURLOPT_NOPROGRESS)->value, 1);
        EXPECT_EQ(curlOptions::easy(pushed, CURLOPT_XFERINFOFUNCTION)->value, 0);
        EXPECT_EQ(curlOptions::easy(pushed, CURLOPT_XFERINFODATA)->value, 0);
        EXPECT_NE(curlOptions::easy(pushed, CURLOPT_ERRORBUFFER)->value, 0);
        EXPECT_EQ(Access::activeMulti(transfer), multi); // active from birth
        EXPECT_EQ(Access::buffer(transfer).sizeLimit, 10);
        LogCapture capture;
        EXPECT_FALSE(transfer.setDataToUpload(QByteArray("x"))); // a pushed stream takes no body
        EXPECT_TRUE(capture.contains(log4cplus::ERROR_LOG_LEVEL, "Transfer cannot contains data"));
    }
    EXPECT_EQ(calls, 1); // destroyed while active: reported as cancelled
    curl_multi_cleanup(multi);
}

// ---------------------------------------------------------------------------
// Bodies

TEST(HttpClientTransferBodies, GetAndHeadRefuseEveryBodyAndKeepTheirState)
{
    TransferFactory factory;
    for (const int method : { HttpClient::Get, HttpClient::Head }) {
        auto transfer = factory.make(method);
        LogCapture capture;
        auto queue = QSharedPointer<HttpClientQueue>::create(nullptr);
        EXPECT_FALSE(transfer->setDataToUpload(QByteArray("data")));
        EXPECT_FALSE(transfer->setDataToUpload(QList<QPair<QString, QString>> { { "a", "b" } }));
        EXPECT_FALSE(transfer->setDataToUpload(QSharedPointer<HttpClientTransfer::File>::create("f")));
        EXPECT_FALSE(transfer->setDataToUpload(queue));
        EXPECT_EQ(capture.messages(log4cplus::ERROR_LOG_LEVEL),
            std::vector<std::string>(4, "Transfer cannot contains data"));
        EXPECT_TRUE(Access::uploadBytes(*transfer).isEmpty());
        EXPECT_FALSE(Access::hasMime(*transfer));
        EXPECT_FALSE(Access::hasFile(*transfer));
        EXPECT_FALSE(Access::hasStream(*transfer));
        const QWeakPointer<HttpClientQueue> watch = queue;
        queue.reset();
        EXPECT_TRUE(watch.isNull()); // no reference kept
        EXPECT_FALSE(isSet(*transfer, CURLOPT_POSTFIELDS));
    }
}

TEST(HttpClientTransferBodies, ByteBodyIsAPrivateCopyAndAnEmptyOneIsABody)
{
    TransferFactory factory;
    for (const int method : { HttpClient::Post, HttpClient::Put, HttpClient::Delete, HttpClient::Patch }) {
        auto transfer = factory.make(method);
        QByteArray caller("hello");
        LogCapture capture;
        ASSERT_TRUE(transfer->setDataToUpload(caller));
        EXPECT_TRUE(capture.contains(log4cplus::TRACE_LOG_LEVEL,
            "Enter bool HttpClientTransfer::setDataToUpload(const QByteArray&): Data size: 5"));
        caller[0] = 'J';
        EXPECT_EQ(Access::uploadBytes(*transfer), "hello");
        EXPECT_EQ(easyOption(*transfer, CURLOPT_POSTFIELDS),
            reinterpret_cast<std::intptr_t>(Access::uploadBytes(*transfer).constData()));
        EXPECT_EQ(easyOption(*transfer, CURLOPT_POSTFIELDSIZE), 5);
    }
    auto empty = factory.make(HttpClient::Post);
    EXPECT_TRUE(empty->setDataToUpload(QByteArray()));
    EXPECT_EQ(easyOption(*empty, CURLOPT_POSTFIELDSIZE), 0);
}

TEST(HttpClientTransferBodies, BorrowedBytesAreCopiedOwnedOnesShared)
{
    TransferFactory factory;
    auto borrowed = factory.make(HttpClient::Post);
    char raw[] = "borrowed";
    ASSERT_TRUE(borrowed->setDataToUpload(QByteArray::fromRawData(raw, 8)));
    raw[0] = 'X'; // the owner reuses its memory once the call has returned
    EXPECT_EQ(Access::uploadBytes(*borrowed), "borrowed");
    EXPECT_NE(Access::uploadBytes(*borrowed).constData(), raw);

    auto owned = factory.make(HttpClient::Post);
    QByteArray caller(1 << 20, 'o');
    ASSERT_TRUE(owned->setDataToUpload(caller));
    EXPECT_EQ(Access::uploadBytes(*owned).constData(), caller.constData()); // no copy of a large body
    caller.fill('p'); // the caller's change detaches the caller's copy
    EXPECT_EQ(Access::uploadBytes(*owned), QByteArray(1 << 20, 'o'));
    EXPECT_EQ(easyOption(*owned, CURLOPT_POSTFIELDS),
        reinterpret_cast<std::intptr_t>(Access::uploadBytes(*owned).constData()));
}

TEST(HttpClientTransferBodies, OnlyLargeByteBodiesGetTheLargeUploadBuffer)
{
    TransferFactory factory;
    auto small = factory.make(HttpClient::Post);
    ASSERT_TRUE(small->setDataToUpload(QByteArray((1 << 20) - 1, 's')));
    EXPECT_FALSE(isSet(*small, CURLOPT_UPLOAD_BUFFERSIZE));
    auto large = factory.make(HttpClient::Put);
    ASSERT_TRUE(large->setDataToUpload(QByteArray(1 << 20, 'l')));
    EXPECT_EQ(easyOption(*large, CURLOPT_UPLOAD_BUFFERSIZE), 2 << 20);
}

TEST(HttpClientTransferBodies, SecondByteBodyReplacesTheFirst)
{
    TransferFactory factory;
    auto transfer = factory.make(HttpClient::Post);
    ASSERT_TRUE(transfer->setDataToUpload(QByteArray("first")));
    ASSERT_TRUE(transfer->setDataToUpload(QByteArray("second!")));
    EXPECT_EQ(Access::uploadBytes(*transfer), "second!");
    EXPECT_EQ(easyOption(*transfer, CURLOPT_POSTFIELDSIZE), 7);
}

TEST(HttpClientTransferBodies, FormsIncludingAnEmptyOneAttachAMimeBody)
{
    TransferFactory factory;
    auto transfer = factory.make(HttpClient::Post);
    LogCapture capture;
    EXPECT_TRUE(transfer->setDataToUpload(QList<QPair<QString, QString>> {}));
    EXPECT_TRUE(Access::hasMime(*transfer));
    EXPECT_TRUE(isSet(*transfer, CURLOPT_MIMEPOST));
    EXPECT_TRUE(capture.contains(log4cplus::TRACE_LOG_LEVEL,
        std::string("Enter bool HttpClientTransfer::setDataToUpload(const ")
            + trel::test::kStringPairListSpelling + "&): Form size: 0"));
}

TEST(HttpClientTransferBodies, StreamIsSentWithUnknownLength)
{
    TransferFactory factory;
    auto transfer = factory.make(HttpClient::Post);
    auto queue = QSharedPointer<HttpClientQueue>::create(nullptr);
    ASSERT_TRUE(transfer->setDataToUpload(queue));
    EXPECT_EQ(easyOption(*transfer, CURLOPT_POSTFIELDSIZE), -1);
    EXPECT_EQ(easyOption(*transfer, CURLOPT_READDATA), reinterpret_cast<std::intptr_t>(queue.data()));
    const QWeakPointer<HttpClientQueue> watch = queue;
    queue.reset();
    EXPECT_FALSE(watch.isNull()); // the transfer keeps the queue alive
    transfer.reset();
    EXPECT_TRUE(watch.isNull());
}

TEST(HttpClientTransferBodies, StreamReadCallbackPassesBytesAndEndsAtClose)
{
    HttpClientQueue queue;
    queue.append("abc");
    queue.close();
    char buffer[16];
    LogCapture capture;
    EXPECT_EQ(HttpClientTransfer::streamReadCallback(buffer, 1, sizeof(buffer), &queue), 3u);
    EXPECT_EQ(QByteArray(buffer, 3), "abc");
    EXPECT_EQ(HttpClientTransfer::streamReadCallback(buffer, 1, sizeof(buffer), &queue), 0u);
    EXPECT_EQ(HttpClientTransfer::streamReadCallback(buffer, 0, 10, &queue), 0u); // no room: no read
    EXPECT_TRUE(capture.contains(log4cplus::TRACE_LOG_LEVEL, "Stream read size: 3"));
    EXPECT_TRUE(capture.contains(log4cplus::TRACE_LOG_LEVEL, "Stream read size: -1"));
    EXPECT_EQ(capture.count("End of stream reached"), 1);
}

// With nothing to send the callback pauses the upload instead of waiting, and
// never hands libcurl a 0 before the queue is closed and drained.
TEST(HttpClientTransferBodies, StreamReadCallbackPausesWhileTheQueueIsOpenAndEmpty)
{
    HttpClientQueue queue;
    char buffer[16];
    EXPECT_EQ(HttpClientTransfer::streamReadCallback(buffer, 1, sizeof(buffer), &queue),
        static_cast<size_t>(CURL_READFUNC_PAUSE));
    queue.append(QByteArray());
    queue.append("abcd");
    queue.append(QByteArray());
    EXPECT_EQ(HttpClientTransfer::streamReadCallback(buffer, 1, 4, &queue), 4u);
    EXPECT_EQ(QByteArray(buffer, 4), "abcd");
    EXPECT_EQ(HttpClientTransfer::streamReadCallback(buffer, 1, sizeof(buffer), &queue),
        static_cast<size_t>(CURL_READFUNC_PAUSE));
    queue.close();
    EXPECT_EQ(HttpClientTransfer::streamReadCallback(buffer, 1, sizeof(buffer), &queue), 0u);
}

// A push into the queue of a paused upload wakes its transfer through the event
// loop; a transfer that is gone is never woken.
TEST(HttpClientTransferBodies, PushIntoAPausedStreamIsDeliveredToTheTransfersEventLoop)
{
    CURLM* const multi = curl_multi_init();
    TransferFactory factory;
    auto transfer = factory.make(HttpClient::Post);
    auto queue = QSharedPointer<HttpClientQueue>::create(nullptr);
    ASSERT_TRUE(transfer->setDataToUpload(queue));
    transfer->start(multi);
    char buffer[16];
    ASSERT_EQ(HttpClientTransfer::streamReadCallback(buffer, 1, sizeof(buffer), queue.data()),
        static_cast<size_t>(CURL_READFUNC_PAUSE));
    LogCapture capture;
    std::thread([queue] { queue->append("x"); }).join();
    EXPECT_EQ(capture.countPrefix(log4cplus::TRACE_LOG_LEVEL, "Stream data ready"), 0); // queued, not inline
    ASSERT_TRUE(trel::test::waitFor(
        [&] { return capture.countPrefix(log4cplus::TRACE_LOG_LEVEL, "Stream data ready") == 1; }));

    ASSERT_EQ(HttpClientTransfer::streamReadCallback(buffer, 1, sizeof(buffer), queue.data()), 1u);
    ASSERT_EQ(HttpClientTransfer::streamReadCallback(buffer, 1, sizeof(buffer), queue.data()),
        static_cast<size_t>(CURL_READFUNC_PAUSE));
    transfer.reset(); // cancelled, and its watcher cleared
    queue->append("y");
    trel::test::spinEventLoop(20);
    EXPECT_EQ(capture.countPrefix(log4cplus::TRACE_LOG_LEVEL, "Stream data ready"), 1);
    curl_multi_cleanup(multi);
}

// ---------------------------------------------------------------------------
// Temporary files

TEST(HttpClientTransferFile, HoldsTheBytesUnderTheTemplateNameAndLeavesWithTheLastReference)
{
    LogCapture capture(log4cplus::DEBUG_LOG_LEVEL);
    QString path;
    {
        auto file = QSharedPointer<HttpClientTransfer::File>::create(QByteArray("file body"));
        path = file->fileName();
        ASSERT_FALSE(path.isEmpty());
        EXPECT_TRUE(QFileInfo(path).fileName().startsWith("trel-http-fetcher."));
        EXPECT_EQ(QFileInfo(path).absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
        QFile reader(path);
        ASSERT_TRUE(reader.open(QIODevice::ReadOnly));
        EXPECT_EQ(reader.readAll(), "file body");
        TransferFactory factory;
        auto transfer = factory.make(HttpClient::Post);
        EXPECT_TRUE(transfer->setDataToUpload(file));
        EXPECT_TRUE(Access::hasMime(*transfer));
        file.reset();
        EXPECT_TRUE(QFile::exists(path)); // the transfer still holds it
    }
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_TRUE(capture.contains(log4cplus::DEBUG_LOG_LEVEL, "Using temp file: "));
}

TEST(HttpClientTransferFile, EmptyBytesMakeAValidEmptyFile)
{
    HttpClientTransfer::File file { QByteArray() };
    ASSERT_FALSE(file.fileName().isEmpty());
    EXPECT_EQ(QFileInfo(file.fileName()).size(), 0);
}

// Points the temporary directory somewhere no file can be created (tests run
// as root, so permissions would stop nothing).
class UnwritableTempDir
{
public:
    UnwritableTempDir()
        : previous(qgetenv("TMPDIR"))
    {
        qputenv("TMPDIR", "/proc");
    }
    ~UnwritableTempDir() { previous.isEmpty() ? qunsetenv("TMPDIR") : qputenv("TMPDIR", previous); }

private:
    QByteArray previous;
};

TEST(HttpClientTransferFile, UncreatableFileIsInvalidAndRefused)
{
    UnwritableTempDir unwritable;
    LogCapture capture;
    auto file = QSharedPointer<HttpClientTransfer::File>::create(QByteArray("data"));
    EXPECT_TRUE(file->fileName().isEmpty());
    EXPECT_TRUE(
        capture.contains(log4cplus::ERROR_LOG_LEVEL, "Failed to open temporary file for upload data!"));
    TransferFactory factory;
    auto transfer = factory.make(HttpClient::Post);
    EXPECT_FALSE(transfer->setDataToUpload(file));
    EXPECT_TRUE(capture.contains(log4cplus::ERROR_LOG_LEVEL, "Failed to send invalid file"));
    EXPECT_FALSE(Access::hasMime(*transfer));
}

// ---------------------------------------------------------------------------
// Reception

TEST(HttpClientTransferReceive, BodyOfExactlyTheLimitIsAcceptedOneMoreByteIsTrimmed)
{
    TransferFactory factory;
    HttpClientOptions options;
    options.setReadSizeLimit(8);
    auto transfer = factory.make(HttpClient::Get, options);
    LogCapture capture;
    EXPECT_EQ(feedBody(*transfer, "12345678"), 8u);
    EXPECT_TRUE(capture.messages(log4cplus::ERROR_LOG_LEVEL).empty());
    EXPECT_EQ(feedBody(*transfer, "9"), 0u);
    EXPECT_EQ(capture.messages(log4cplus::ERROR_LOG_LEVEL),
        std::vector<std::string> { "CURL data: not enough space in buffer, trimmed by 1 bytes!" });
    EXPECT_EQ(Access::buffer(*transfer).body, "12345678");
}

TEST(HttpClientTransferReceive, TrimmedCountIsWhatDidNotFit)
{
    TransferFactory factory;
    HttpClientOptions options;
    options.setReadSizeLimit(5);
    auto transfer = factory.make(HttpClient::Get, options);
    LogCapture capture;
    EXPECT_EQ(feedBody(*transfer, "abc"), 3u);
    EXPECT_EQ(feedBody(*transfer, "defghij"), 2u);
    EXPECT_TRUE(capture.contains(
        log4cplus::ERROR_LOG_LEVEL, "CURL data: not enough space in buffer, trimmed by 5 bytes!"));
    EXPECT_EQ(Access::buffer(*transfer).body, "abcde");
}

TEST(HttpClientTransferReceive, NegativeLimitNeverTrimsAndZeroTrimsEverything)
{
    TransferFactory factory;
    HttpClientOptions unlimited;
    unlimited.setReadSizeLimit(-1);
    auto open = factory.make(HttpClient::Get, unlimited);
    const QByteArray big(200000, 'x');
    EXPECT_EQ(feedBody(*open, big), static_cast<size_t>(big.size()));
    HttpClientOptions zero;
    zero.setReadSizeLimit(0);
    auto closed = factory.make(HttpClient::Get, zero);
    EXPECT_EQ(feedBody(*closed, "a"), 0u);
}

TEST(HttpClientTransferReceive, HeaderCallbackAccumulatesEverythingWithoutLimit)
{
    TransferFactory factory;
    HttpClientOptions options;
    options.setReadSizeLimit(1);
    auto transfer = factory.make(HttpClient::Get, options);
    EXPECT_EQ(feedHeader(*transfer, "HTTP/1.1 302 Found\r\n"), 20u);
    EXPECT_EQ(feedHeader(*transfer, "Location: /x\r\n\r\n"), 16u);
    EXPECT_EQ(Access::buffer(*transfer).headerBlock, "HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n");
}

TEST(HttpClientTransferReceive, AnnouncedLengthIsReservedAtTheFirstBodyBytes)
{
    TransferFactory factory;
    HttpClientOptions options;
    options.setReadSizeLimit(-1);
    auto transfer = factory.make(HttpClient::Get, options);
    feedHeader(*transfer, "HTTP/1.1 200 OK\r\n");
    feedHeader(*transfer, "Content-Length: 300000\r\n");
    feedHeader(*transfer, "\r\n");
    EXPECT_EQ(Access::buffer(*transfer).body.capacity(), 0); // nothing before the body starts
    EXPECT_EQ(feedBody(*transfer, "abc"), 3u);
    EXPECT_GE(Access::buffer(*transfer).body.capacity(), 300000);
    EXPECT_EQ(Access::buffer(*transfer).body, "abc");
    EXPECT_EQ(Access::buffer(*transfer).headerBlock, "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n");
}

TEST(HttpClientTransferReceive, ALargeAnnouncedBodyIsReservedWholeAndArrivesIntact)
{
    TransferFactory factory;
    HttpClientOptions options;
    options.setReadSizeLimit(-1);
    auto transfer = factory.make(HttpClient::Get, options);
    constexpr int kSize = 9 << 20; // past the size from which its pages are prepared
    feedHeaderLines(
        *transfer, "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(kSize) + "\r\n\r\n");
    QByteArray expected;
    expected.reserve(kSize);
    for (int i = 0; i < kSize; i += 65536) {
        const QByteArray piece(65536, static_cast<char>('a' + (i / 65536) % 26));
        expected += piece;
        ASSERT_EQ(feedBody(*transfer, piece), 65536u);
        if (i == 0) {
            EXPECT_GE(Access::buffer(*transfer).body.capacity(), kSize);
        }
    }
    EXPECT_EQ(Access::buffer(*transfer).body, expected);
}

TEST(HttpClientTransferReceive, AnAnnouncedLengthBuysAHeadStartNotTheWholeLength)
{
    for (const int limit : { -1, std::numeric_limits<int>::max() }) {
        TransferFactory factory;
        HttpClientOptions options;
        options.setReadSizeLimit(limit);
        auto transfer = factory.make(HttpClient::Get, options);
        feedHeaderLines(*transfer, "HTTP/1.1 200 OK\r\nContent-Length: 3000000000\r\n\r\n");
        EXPECT_EQ(feedBody(*transfer, "abc"), 3u);
        const auto& buffer = Access::buffer(*transfer);
        EXPECT_GE(buffer.body.capacity(), 4 << 20) << limit; // a head start still
        EXPECT_LE(buffer.body.capacity(), 16 << 20) << limit;
        // Only the pages the next writes land on are faulted in.
        EXPECT_LE(buffer.preparedEnd, 3 + (2 << 20)) << limit;
        EXPECT_EQ(buffer.body, "abc");
    }
}

// A GET without a read-size limit whose response head announced length bytes.
auto unlimitedTransferAnnouncing(TransferFactory& factory, int length)
{
    HttpClientOptions options;
    options.setReadSizeLimit(-1);
    auto transfer = factory.make(HttpClient::Get, options);
    feedHeaderLines(
        *transfer, "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(length) + "\r\n\r\n");
    return transfer;
}

TEST(HttpClientTransferReceive, ALargeBodyIsAdvisedOntoHugePagesFromItsFirstBytes)
{
    TransferFactory factory;
    auto transfer = unlimitedTransferAnnouncing(factory, 10 << 20);
    ASSERT_EQ(feedBody(*transfer, "abc"), 3u);
    // A whole 2 MiB page far beyond the first step of prepared pages.
    const auto* const data = Access::buffer(*transfer).body.constData();
    const auto middle = (reinterpret_cast<quintptr>(data) + (6 << 20)) & ~quintptr((2 << 20) - 1);
    const QList<QByteArray> flags
        = trel::test::mappingFlags(reinterpret_cast<const void*>(middle)).split(' ');
    ASSERT_TRUE(flags.contains("rd")) << "no mapping found for the body";
    EXPECT_TRUE(flags.contains("hg")) << flags.join(' ').constData();
}

TEST(HttpClientTransferReceive, ABodyPastTheHeadStartGrowsAsItArrivesAndStaysIntact)
{
    TransferFactory factory;
    constexpr int kSize = 40 << 20;
    auto transfer = unlimitedTransferAnnouncing(factory, kSize);
    QCryptographicHash expected(QCryptographicHash::Sha256);
    for (int i = 0; i < kSize; i += 65536) {
        const QByteArray piece(65536, static_cast<char>('a' + (i / 65536) % 26));
        expected.addData(piece);
        ASSERT_EQ(feedBody(*transfer, piece), 65536u);
        ASSERT_LE(Access::buffer(*transfer).preparedEnd, i + 65536 + (2 << 20));
    }
    EXPECT_EQ(Access::buffer(*transfer).body.size(), kSize);
    EXPECT_EQ(QCryptographicHash::hash(Access::buffer(*transfer).body, QCryptographicHash::Sha256),
        expected.result());
}

TEST(HttpClientTransferReceive, ReservationNeverExceedsTheReadSizeLimit)
{
    TransferFactory factory;
    HttpClientOptions options;
    options.setReadSizeLimit(1000);
    auto transfer = factory.make(HttpClient::Get, options);
    feedHeader(*transfer, "HTTP/2 200 \r\n");
    feedHeader(*transfer, "content-length: 5000000\r\n"); // HTTP/2 names are lower case
    feedBody(*transfer, "abc");
    EXPECT_GE(Access::buffer(*transfer).body.capacity(), 1000);
    EXPECT_LT(Access::buffer(*transfer).body.capacity(), 5000000);
    EXPECT_LE(Access::buffer(*transfer).body.capacity(), 4096);
}

TEST(HttpClientTransferReceive, OnlyTheLastResponsesLengthCounts)
{
    TransferFactory factory;
    HttpClientOptions options;
    options.setReadSizeLimit(-1);
    auto transfer = factory.make(HttpClient::Get, options);
    // A followed redirect and an interim response announce lengths of their own.
    feedHeaderLines(*transfer, "HTTP/1.1 302 Found\r\nContent-Length: 9000000\r\n\r\n");
    feedHeaderLines(*transfer, "HTTP/1.1 100 Continue\r\n\r\n");
    feedHeaderLines(*transfer, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    feedBody(*transfer, "abc");
    EXPECT_LT(Access::buffer(*transfer).body.capacity(), 9000000);
    EXPECT_LE(Access::buffer(*transfer).body.capacity(), 4096);
}

TEST(HttpClientTransferReceive, UnreadableLengthsReserveNothing)
{
    for (const QByteArray& line : { QByteArray("Content-Length: abc\r\n"), QByteArray("Content-Length:\r\n"),
             QByteArray("Content-Length: 99999999999999999999999\r\n"),
             QByteArray("X-Content-Length: 900000\r\n") }) {
        TransferFactory factory;
        HttpClientOptions options;
        options.setReadSizeLimit(-1);
        auto transfer = factory.make(HttpClient::Get, options);
        feedHeader(*transfer, "HTTP/1.1 200 OK\r\n");
        feedHeader(*transfer, line);
        feedBody(*transfer, "abc");
        EXPECT_LE(Access::buffer(*transfer).body.capacity(), 4096) << line.constData();
        EXPECT_EQ(Access::buffer(*transfer).body, "abc");
    }
}

TEST(HttpClientTransferReceive, ImmediateReadAndHeadReserveNothing)
{
    TransferFactory factory;
    HttpClientOptions immediate;
    immediate.setReadSizeLimit(-1);
    immediate.setImmediateRead(true);
    HttpClientOptions plain;
    plain.setReadSizeLimit(-1);
    for (auto* const transfer : { factory.make(HttpClient::Get, immediate).release(),
             factory.make(HttpClient::Head, plain).release() }) {
        const std::unique_ptr<HttpClientTransfer> owner(transfer);
        feedHeaderLines(*transfer, "HTTP/1.1 200 OK\r\nContent-Length: 800000\r\n\r\n");
        feedBody(*transfer, "HTTP/1.1 200 OK\r\n");
        EXPECT_LE(Access::buffer(*transfer).body.capacity(), 4096);
    }
}

TEST(HttpClientTransferReceive, ABodyLongerThanAnnouncedStillArrivesWhole)
{
    TransferFactory factory;
    HttpClientOptions options;
    options.setReadSizeLimit(-1);
    auto transfer = factory.make(HttpClient::Get, options);
    // A compressed response announces its compressed size; the decoded body is larger.
    feedHeaderLines(*transfer, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
    const QByteArray decoded(50000, 'd');
    for (int i = 0; i < decoded.size(); i += 1000) {
        EXPECT_EQ(feedBody(*transfer, decoded.mid(i, 1000)), 1000u);
    }
    EXPECT_EQ(Access::buffer(*transfer).body, decoded);
}

TEST(HttpClientTransferReceive, UpdateWithoutImmediateReadDoesNothing)
{
    TransferFactory factory;
    auto transfer = factory.make(HttpClient::Get);
    feedBody(*transfer, "abc");
    transfer->update();
    EXPECT_TRUE(factory.outcomes.empty());
    EXPECT_EQ(Access::buffer(*transfer).body, "abc");
}

TEST(HttpClientTransferReceive, ImmediateReadDeliversWhatArrivedAndEmptiesTheBuffers)
{
    TransferFactory factory;
    HttpClientOptions options;
    options.setImmediateRead(true);
    auto transfer = factory.make(HttpClient::Get, options);
    transfer->update(); // nothing arrived: nothing is called
    EXPECT_TRUE(factory.outcomes.empty());
    feedHeader(*transfer, "HTTP/1.1 200 OK\r\nX-A: 1\r\n");
    feedBody(*transfer, "part1");
    transfer->update();
    ASSERT_EQ(factory.outcomes.size(), 1u);
    EXPECT_EQ(factory.outcomes[0].status, HttpClientStatus::ImmediateRead);
    EXPECT_EQ(factory.outcomes[0].body, "part1");
    EXPECT_EQ(factory.outcomes[0].headers.value("x-a", QString()), "1");
    // libcurl has not run this handle: it knows no response code yet.
    EXPECT_EQ(factory.outcomes[0].code, 0);
    EXPECT_TRUE(Access::buffer(*transfer).body.isEmpty());
    EXPECT_TRUE(Access::buffer(*transfer).headerBlock.isEmpty());
    feedBody(*transfer, "part2");
    transfer->update();
    ASSERT_EQ(factory.outcomes.size(), 2u);
    EXPECT_EQ(factory.outcomes[1].body, "part2");
    EXPECT_FALSE(factory.outcomes[1].headers.contains("X-A")); // only lines that arrived since
}

// Immediate read: the limit bounds what is held between two deliveries.
HttpClientOptions immediateReadWithLimit(qint64 limit)
{
    HttpClientOptions options;
    options.setImmediateRead(true);
    options.setReadSizeLimit(limit);
    return options;
}

TEST(HttpClientTransferReceive, ImmediateReadPausesAWriteThatWouldPassTheLimitInsteadOfFailing)
{
    TransferFactory factory;
    auto transfer = factory.make(HttpClient::Get, immediateReadWithLimit(10));
    CURLM* const multi = curl_multi_init();
    transfer->start(multi);
    EXPECT_EQ(feedBody(*transfer, "12345678"), 8u);
    EXPECT_EQ(feedBody(*transfer, "abcd"), static_cast<size_t>(CURL_WRITEFUNC_PAUSE));
    EXPECT_TRUE(Access::buffer(*transfer).receptionPaused);
    EXPECT_FALSE(Access::buffer(*transfer).overLimit);
    EXPECT_EQ(Access::buffer(*transfer).body, "12345678"); // the paused chunk is libcurl's to offer again
    transfer->update();
    ASSERT_EQ(factory.outcomes.size(), 1u);
    EXPECT_EQ(factory.outcomes[0].status, HttpClientStatus::ImmediateRead);
    EXPECT_EQ(factory.outcomes[0].body, "12345678");
    EXPECT_FALSE(Access::buffer(*transfer).receptionPaused); // handed over: reception resumed
    EXPECT_EQ(feedBody(*transfer, "abcd"), 4u); // offered again, now taken
    finishWith(*transfer, CURLE_OK);
    ASSERT_EQ(factory.outcomes.size(), 2u);
    EXPECT_EQ(factory.outcomes[1].status, HttpClientStatus::OK);
    EXPECT_EQ(factory.outcomes[1].body, "abcd");
    curl_multi_cleanup(multi);
}

TEST(HttpClientTransferReceive, ImmediateReadTakesAChunkLargerThanTheLimitWholeWhenNothingIsHeld)
{
    TransferFactory factory;
    auto transfer = factory.make(HttpClient::Get, immediateReadWithLimit(4));
    EXPECT_EQ(feedBody(*transfer, "abcdefgh"), 8u);
    EXPECT_FALSE(Access::buffer(*transfer).receptionPaused);
    EXPECT_FALSE(Access::buffer(*transfer).overLimit);
    auto zero = factory.make(HttpClient::Get, immediateReadWithLimit(0));
    EXPECT_EQ(feedBody(*zero, "x"), 1u);
}

TEST(HttpClientTransferReceive, ImmediateReadWithANegativeLimitHoldsWithoutBound)
{
    TransferFactory factory;
    auto transfer = factory.make(HttpClient::Get, immediateReadWithLimit(-1));
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(feedBody(*transfer, QByteArray(1000, 'x')), 1000u);
    }
    EXPECT_EQ(Access::buffer(*transfer).body.size(), 100000);
    EXPECT_FALSE(Access::buffer(*transfer).receptionPaused);
}

TEST(HttpClientTransferReceive, WithoutImmediateReadTheLimitStillBoundsTheWholeBody)
{
    TransferFactory factory;
    HttpClientOptions options;
    options.setReadSizeLimit(10);
    auto transfer = factory.make(HttpClient::Get, options);
    EXPECT_EQ(feedBody(*transfer, "12345678"), 8u);
    EXPECT_EQ(feedBody(*transfer, "abcd"), 2u);
    EXPECT_TRUE(Access::buffer(*transfer).overLimit);
    EXPECT_FALSE(Access::buffer(*transfer).receptionPaused);
}

// A server's fields named like the library's own never reach the caller: it
// cannot forge an error, an effective URL or anything else of that family.
constexpr char kForgedFields[] = "HTTP/1.1 200 OK\r\nX-TrelError: forged\r\n"
                                 "X-TrelEfectiveUrl: http://elsewhere.invalid/\r\nx-trel-other: 1\r\n"
                                 "X-TRELX: 2\r\nX-Tre: kept\r\n\r\n";

void expectOnlyTheLibrarysOwnFields(const HttpClientHeaders& headers)
{
    EXPECT_FALSE(headers.contains("X-TrelError"));
    EXPECT_FALSE(headers.contains("x-trel-other"));
    EXPECT_FALSE(headers.contains("X-TrelX"));
    EXPECT_EQ(headers.value("X-Tre", QString()), "kept");
    EXPECT_TRUE(headers.values("X-TrelEfectiveUrl").size() <= 1);
    EXPECT_NE(headers.value("X-TrelEfectiveUrl", QString()), "http://elsewhere.invalid/");
}

TEST(HttpClientTransferReceive, ServerFieldsNamedLikeTheLibrarysOwnAreDroppedFromEveryResult)
{
    CURLM* const multi = curl_multi_init();
    for (const CURLcode code : { CURLE_OK, CURLE_COULDNT_CONNECT }) {
        TransferFactory factory;
        auto transfer = factory.make(HttpClient::Get);
        transfer->start(multi);
        feedHeaderLines(*transfer, kForgedFields);
        finishWith(*transfer, code);
        ASSERT_EQ(factory.outcomes.size(), 1u);
        const HttpClientHeaders& headers = factory.outcomes[0].headers;
        if (code == CURLE_OK) {
            expectOnlyTheLibrarysOwnFields(headers);
            EXPECT_EQ(headers.value("X-TrelEfectiveUrl", QString()), "http://127.0.0.1:9/");
        } else {
            EXPECT_FALSE(headers.contains("X-TrelEfectiveUrl"));
            EXPECT_FALSE(headers.contains("x-trel-other"));
            EXPECT_EQ(headers.values("X-TrelError").size(), 1);
            EXPECT_NE(headers.value("X-TrelError", QString()), "forged");
        }
    }
    curl_multi_cleanup(multi);
}

// A result's fields are parsed when first read; a copy changed before or after
// that never changes what the original reads, and the reverse.
TEST(HttpClientTransferReceive, CopiesOfAResultsFieldsChangeIndependently)
{
    CURLM* const multi = curl_multi_init();
    TransferFactory factory;
    auto transfer = factory.make(HttpClient::Get);
    transfer->start(multi);
    feedHeaderLines(*transfer, "HTTP/1.1 200 OK\r\nServer: first\r\nX-A: 1\r\n\r\n");
    finishWith(*transfer, CURLE_OK);
    ASSERT_EQ(factory.outcomes.size(), 1u);
    const HttpClientHeaders original = factory.outcomes[0].headers;

    HttpClientHeaders changedUnread = original;
    changedUnread.insert("Server", "second");
    changedUnread.append("X-A", "2");
    EXPECT_EQ(changedUnread.value("server", QString()), "second");
    EXPECT_EQ(changedUnread.values("x-a"), QStringList({ "1", "2" }));
    EXPECT_EQ(changedUnread.value("X-TrelEfectiveUrl", QString()), "http://127.0.0.1:9/");

    EXPECT_EQ(original.value("Server", QString()), "first");
    EXPECT_EQ(original.values("X-A"), QStringList({ "1" }));
    HttpClientHeaders changedRead = original;
    changedRead.insert("X-B", "3");
    EXPECT_FALSE(original.contains("X-B"));
    EXPECT_EQ(changedRead.headers().size(), original.headers().size() + 1);
    curl_multi_cleanup(multi);
}

TEST(HttpClientTransferReceive, ImmediateReadDeliveriesDropTheForgedFieldsToo)
{
    TransferFactory factory;
    HttpClientOptions options;
    options.setImmediateRead(true);
    auto transfer = factory.make(HttpClient::Get, options);
    feedHeaderLines(*transfer, kForgedFields);
    feedBody(*transfer, "part");
    transfer->update();
    ASSERT_EQ(factory.outcomes.size(), 1u);
    expectOnlyTheLibrarysOwnFields(factory.outcomes[0].headers);
}

TEST(HttpClientTransferReceive, PushedResponsesDropTheForgedFieldsToo)
{
    CURL* const pushed = curl_easy_init();
    CURLM* const multi = curl_multi_init();
    std::vector<HttpClientHeaders> reported;
    {
        HttpClientTransfer transfer(HttpClient::Http2, pushed, multi, HttpClientOptions(),
            [&](HttpClientStatus, long, QByteArray, HttpClientHeaders headers) {
                reported.push_back(headers);
            });
        feedHeaderLines(transfer, kForgedFields);
        finishWith(transfer, CURLE_OK);
    }
    ASSERT_EQ(reported.size(), 1u);
    expectOnlyTheLibrarysOwnFields(reported[0]);
    curl_multi_cleanup(multi);
}

// ---------------------------------------------------------------------------
// Life cycle

TEST(HttpClientTransferLifecycle, IdleTransferDestroyedReportsNothing)
{
    TransferFactory factory;
    {
        auto transfer = factory.make(HttpClient::Get);
    }
    EXPECT_TRUE(factory.outcomes.empty());
}

TEST(HttpClientTransferLifecycle, CancelReportsErrorMinusOneOnceThenOnlyLogs)
{
    TransferFactory factory;
    CURLM* const multi = curl_multi_init();
    {
        auto transfer = factory.make(HttpClient::Get);
        transfer->start(multi);
        EXPECT_EQ(Access::activeMulti(*transfer), multi);
        feedBody(*transfer, "partial");
        transfer->cancel();
        ASSERT_EQ(factory.outcomes.size(), 1u);
        EXPECT_EQ(factory.outcomes[0].status, HttpClientStatus::Error);
        EXPECT_EQ(factory.outcomes[0].code, -1);
        EXPECT_TRUE(factory.outcomes[0].body.isEmpty());
        EXPECT_TRUE(factory.outcomes[0].headers.headers().isEmpty());
        LogCapture capture;
        finishWith(*transfer, CURLE_OK);
        transfer->cancel();
        EXPECT_EQ(capture.count("Transfer already finished"), 2);
        EXPECT_EQ(factory.outcomes.size(), 1u);
    }
    EXPECT_EQ(factory.outcomes.size(), 1u); // destroying a finished transfer reports nothing
    curl_multi_cleanup(multi);
}

TEST(HttpClientTransferLifecycle, DestroyingAnActiveTransferReportsItCancelled)
{
    TransferFactory factory;
    CURLM* const multi = curl_multi_init();
    {
        auto transfer = factory.make(HttpClient::Get);
        transfer->start(multi);
    }
    ASSERT_EQ(factory.outcomes.size(), 1u);
    EXPECT_EQ(factory.outcomes[0].status, HttpClientStatus::Error);
    EXPECT_EQ(factory.outcomes[0].code, -1);
    curl_multi_cleanup(multi);
}

TEST(HttpClientTransferLifecycle, AnActiveTransferKeepsItsHandleAnEndedOneGivesItUpReset)
{
    TransferFactory factory;
    CURLM* const multi = curl_multi_init();
    HttpClientOptions withHeader;
    withHeader.setHeaders({ { QStringLiteral("X-First"), QStringLiteral("1") } });
    withHeader.setTimeoutMs(1234);
    auto first = factory.make(HttpClient::Post, withHeader, HttpClient::Http1, "http://127.0.0.1:9/first");
    ASSERT_TRUE(first->setDataToUpload(QByteArray("body")));
    CURL* const handle = static_cast<CURL*>(first->handle());
    first->start(multi);
    EXPECT_FALSE(first->releaseHandle()); // libcurl still drives it
    EXPECT_EQ(first->handle(), handle);
    first->cancel();
    HttpClientTransfer::EasyHandle released = first->releaseHandle();
    ASSERT_EQ(released.get(), handle);
    EXPECT_EQ(first->handle(), nullptr);
    EXPECT_EQ(curlOptions::easyCount(handle), 0); // reset: nothing of the first request is left
    first.reset(); // the ended transfer goes, the handle stays
    ASSERT_EQ(factory.outcomes.size(), 1u);

    const auto second = std::make_unique<HttpClientTransfer>(
        HttpClient::Http1, TrelUrl::fromEncoded("http://127.0.0.1:9/second"), HttpClient::Get,
        HttpClientOptions(), [](HttpClientStatus, long, QByteArray, HttpClientHeaders) {},
        std::move(released));
    ASSERT_EQ(second->handle(), handle);
    EXPECT_EQ(curlOptions::easy(handle, CURLOPT_URL)->text, "http://127.0.0.1:9/second");
    EXPECT_FALSE(curlOptions::easy(handle, CURLOPT_HTTPHEADER).has_value());
    EXPECT_FALSE(curlOptions::easy(handle, CURLOPT_TIMEOUT_MS).has_value());
    EXPECT_FALSE(curlOptions::easy(handle, CURLOPT_POST).has_value());
    EXPECT_EQ(curlOptions::easy(handle, CURLOPT_WRITEDATA)->value,
        reinterpret_cast<std::intptr_t>(&Access::buffer(*second)));
    curl_multi_cleanup(multi);
}

TEST(HttpClientTransferLifecycle, AFinishedTransferGivesUpItsHandle)
{
    TransferFactory factory;
    CURLM* const multi = curl_multi_init();
    auto transfer = factory.make(HttpClient::Get);
    transfer->start(multi);
    finishWith(*transfer, CURLE_OK);
    EXPECT_NE(transfer->releaseHandle(), nullptr);
    EXPECT_EQ(transfer->releaseHandle(), nullptr); // given up once
    curl_multi_cleanup(multi);
}

TEST(HttpClientTransferLifecycle, StartingTwiceIsFatalAndChangesNothing)
{
    TransferFactory factory;
    CURLM* const multi = curl_multi_init();
    CURLM* const other = curl_multi_init();
    {
        auto transfer = factory.make(HttpClient::Get);
        transfer->start(multi);
        LogCapture capture;
        transfer->start(other);
        EXPECT_TRUE(capture.contains(log4cplus::FATAL_LOG_LEVEL, "Transfer is already active"));
        EXPECT_EQ(Access::activeMulti(*transfer), multi);
        transfer->cancel();
    }
    curl_multi_cleanup(other);
    curl_multi_cleanup(multi);
}

TEST(HttpClientTransferLifecycle, FinishMapsResultCodesToStatuses)
{
    const std::vector<std::pair<CURLcode, HttpClientStatus>> table = {
        { CURLE_OK, HttpClientStatus::OK },
        { CURLE_COULDNT_RESOLVE_PROXY, HttpClientStatus::ResolveError },
        { CURLE_COULDNT_RESOLVE_HOST, HttpClientStatus::ResolveError },
        { CURLE_COULDNT_CONNECT, HttpClientStatus::ConnectError },
        { CURLE_OPERATION_TIMEDOUT, HttpClientStatus::Timeout },
        { CURLE_WRITE_ERROR, HttpClientStatus::Error },
        { CURLE_UNSUPPORTED_PROTOCOL, HttpClientStatus::Error },
        { CURLE_SSL_CONNECT_ERROR, HttpClientStatus::Error },
        { CURLE_GOT_NOTHING, HttpClientStatus::Error },
    };
    CURLM* const multi = curl_multi_init();
    for (const auto& [code, status] : table) {
        TransferFactory factory;
        auto transfer = factory.make(HttpClient::Get);
        transfer->start(multi);
        feedHeader(*transfer, "HTTP/1.1 200 OK\r\nX-B: 2\r\n\r\n");
        feedBody(*transfer, "body");
        LogCapture capture;
        finishWith(*transfer, code);
        ASSERT_EQ(factory.outcomes.size(), 1u);
        EXPECT_EQ(factory.outcomes[0].status, status) << code;
        EXPECT_EQ(factory.outcomes[0].body, "body");
        EXPECT_EQ(factory.outcomes[0].headers.value("X-B", QString()), "2");
        // Only a success names the URL libcurl ended at.
        EXPECT_EQ(factory.outcomes[0].headers.contains("X-TrelEfectiveUrl"), status == HttpClientStatus::OK);
        std::ostringstream prefix;
        prefix << "Transfer [" << transfer->handle()
               << "] http://127.0.0.1:9/, done: " << static_cast<int>(code) << ", code: 0";
        EXPECT_TRUE(capture.contains(log4cplus::TRACE_LOG_LEVEL, prefix.str())) << prefix.str();
        std::ostringstream output;
        output << "Output   [" << transfer->handle() << "] 4 bytes";
        EXPECT_TRUE(capture.contains(log4cplus::TRACE_LOG_LEVEL, output.str()));
        EXPECT_EQ(Access::activeMulti(*transfer), nullptr);
    }
    curl_multi_cleanup(multi);
}

TEST(HttpClientTransferLifecycle, LogRecordsNameTheTransferSourceFile)
{
    TransferFactory factory;
    auto transfer = factory.make(HttpClient::Get);
    LogCapture capture;
    transfer->cancel();
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].file, "src/lib/httpClient/HttpClientTransfer");
    EXPECT_EQ(records[0].logger, "HttpClient");
    EXPECT_EQ(records[0].level, log4cplus::ERROR_LOG_LEVEL);
    EXPECT_GT(records[0].line, 0);
}

} // namespace
