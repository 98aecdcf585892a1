// Credentials in the URL against the loopback server: with peer verification
// off libcurl may choose the server's method, so a Digest challenge is
// answered with Digest; with it on, libcurl's default (Basic) goes at once.
#include <trel/HttpClient.h>

#include "LoopbackServer.h"
#include "ResultCollector.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using trel::test::LoopbackServer;
using trel::test::RecordedRequest;
using trel::test::ScriptedResponse;

// 401 with a Digest challenge until a request carries a Digest answer.
ScriptedResponse digestOnly(const RecordedRequest& request)
{
    if (request.header("Authorization").startsWith("Digest ")) {
        return ScriptedResponse::ok("welcome");
    }
    ScriptedResponse challenge = ScriptedResponse::ok("who are you");
    challenge.status = 401;
    challenge.reason = "Unauthorized";
    challenge.addHeader("WWW-Authenticate", R"(Digest realm="trel", nonce="dcd98b7102dd2f0e", qop="auth")");
    return challenge;
}

class UrlCredentials : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server.setHandler(digestOnly);
        ASSERT_TRUE(server.start());
    }
    HttpClientResult fetch(const HttpClientOptions& options)
    {
        const QByteArray url
            = "http://alice:secret@127.0.0.1:" + QByteArray::number(server.port()) + "/private";
        return trel::test::getOnce(client, TrelUrl::fromEncoded(url), options);
    }

    LoopbackServer server;
    HttpClient client;
};

TEST_F(UrlCredentials, WithPeerVerificationOffADigestChallengeIsAnsweredWithDigest)
{
    HttpClientOptions options;
    options.setVerifyPeer(false);
    const HttpClientResult result = fetch(options);
    EXPECT_EQ(result.status, HttpClientStatus::OK);
    EXPECT_EQ(result.code, 200);
    EXPECT_EQ(result.body, QByteArray("welcome"));
    const QList<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_FALSE(requests[0].hasHeader("Authorization")); // libcurl asks first which method the server wants
    const QByteArray answer = requests[1].header("Authorization");
    EXPECT_TRUE(answer.startsWith("Digest username=\"alice\"")) << answer.constData();
    EXPECT_TRUE(answer.contains("realm=\"trel\"")) << answer.constData();
}

TEST_F(UrlCredentials, WithPeerVerificationOnBasicGoesAtOnce)
{
    const HttpClientResult result = fetch(HttpClientOptions());
    EXPECT_EQ(result.status, HttpClientStatus::OK);
    EXPECT_EQ(result.code, 401);
    const QList<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].header("Authorization"), QByteArray("Basic YWxpY2U6c2VjcmV0"));
}

} // namespace
