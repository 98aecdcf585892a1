#include <trel/HttpClientCache.h>

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QLocale>

#include <algorithm>
#include <cstdint>
#include <list>
#include <random>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define TREL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TREL_TEST_ASAN 1
#endif
#endif

namespace {

using trel::test::LogCapture;

const char* const kCacheFile = "src/lib/httpClient/HttpClientCache";
const std::string kTryCacheLabel
    = "Enter bool HttpClientCache::tryCache(const TrelUrl&, HttpClientStatus, int, "
      "const HttpClientHeaders&, const QByteArray&): ";

std::int64_t now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QString httpDate(std::int64_t msSinceEpoch)
{
    return QLocale::c().toString(QDateTime::fromMSecsSinceEpoch(msSinceEpoch, Qt::UTC),
        QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"));
}

HttpClientHeaders fresh()
{
    return HttpClientHeaders({ { "Cache-Control", "max-age=3600" } });
}

HttpClientHeaders staleAtOnce()
{
    return HttpClientHeaders({ { "Cache-Control", "max-age=0" } });
}

TrelUrl url(const std::string& path)
{
    return TrelUrl(QString::fromStdString("http://example.com/" + path));
}

QByteArray bytes(int size, char fill = 'x')
{
    return QByteArray(size, fill);
}

bool store(HttpClientCache& cache, const std::string& path, int size, int code = 200)
{
    return cache.tryCache(url(path), HttpClientStatus::OK, code, fresh(), bytes(size));
}

bool present(HttpClientCache& cache, const std::string& path)
{
    return cache.retrieve(url(path)) != nullptr;
}

TEST(HttpClientCache, NewCacheIsOffAndStoresNothing)
{
    HttpClientCache cache;
    LogCapture capture;
    for (const char* value : { "public", "private", "max-age=3600" }) {
        EXPECT_FALSE(cache.tryCache(url("a"), HttpClientStatus::OK, 200,
            HttpClientHeaders({ { "Cache-Control", value } }), bytes(10)));
    }
    EXPECT_EQ(cache.retrieve(url("a")), nullptr);
    EXPECT_TRUE(capture.messages(log4cplus::DEBUG_LOG_LEVEL).empty());
    EXPECT_EQ(capture.countPrefix(log4cplus::TRACE_LOG_LEVEL, kTryCacheLabel), 3);
}

TEST(HttpClientCache, RetrieveOfAnUnknownUrlReturnsNullSilently)
{
    HttpClientCache cache;
    cache.setCacheSize(100);
    LogCapture capture;
    EXPECT_EQ(cache.retrieve(url("missing")), nullptr);
    EXPECT_TRUE(capture.records().empty());
}

TEST(HttpClientCache, ServesAStoredFreshResponseAsGiven)
{
    HttpClientCache cache;
    cache.setCacheSize(1000);
    const HttpClientHeaders headers(
        { { "Cache-Control", "max-age=3600" }, { "Content-Type", "text/plain" } });
    const std::int64_t before = now();
    ASSERT_TRUE(cache.tryCache(url("a"), HttpClientStatus::OK, 200, headers, QByteArray("hello")));
    const std::int64_t after = now();
    const HttpClientCacheEntry* entry = cache.retrieve(url("a"));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->status, HttpClientStatus::OK);
    EXPECT_EQ(entry->code, 200);
    EXPECT_EQ(entry->body, QByteArray("hello"));
    EXPECT_EQ(entry->headers.headers(), headers.headers());
    EXPECT_GE(entry->expiry, before + 3600 * 1000);
    EXPECT_LE(entry->expiry, after + 3600 * 1000);
    // Served again while fresh.
    EXPECT_EQ(cache.retrieve(url("a")), entry);
}

TEST(HttpClientCache, StatusAndCodeAreNotExamined)
{
    HttpClientCache cache;
    cache.setCacheSize(1000);
    ASSERT_TRUE(cache.tryCache(url("a"), HttpClientStatus::Timeout, 503, fresh(), bytes(3)));
    const HttpClientCacheEntry* entry = cache.retrieve(url("a"));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->status, HttpClientStatus::Timeout);
    EXPECT_EQ(entry->code, 503);
}

TEST(HttpClientCache, UncacheableResponsesAreRefused)
{
    HttpClientCache cache;
    cache.setCacheSize(1000);
    const std::vector<HttpClientHeaders> refused = {
        HttpClientHeaders(),
        HttpClientHeaders({ { "Cache-Control", "no-cache" } }),
        HttpClientHeaders({ { "Cache-Control", "Public" } }),
        HttpClientHeaders({ { "Cache-Control", "no-store" } }),
        HttpClientHeaders(
            { { "Expires", httpDate(now() - 3600 * 1000) }, { "Cache-Control", "max-age=60" } }),
    };
    for (const HttpClientHeaders& headers : refused) {
        LogCapture capture(log4cplus::DEBUG_LOG_LEVEL);
        EXPECT_FALSE(cache.tryCache(url("a"), HttpClientStatus::OK, 200, headers, bytes(10)));
        EXPECT_TRUE(capture.records().empty());
        EXPECT_EQ(cache.retrieve(url("a")), nullptr);
    }
}

// The key is the URL alone, so a response that varies with a request header
// other than Accept-Encoding (which libcurl always sends the same) is not stored.
TEST(HttpClientCache, ResponsesThatVaryBeyondEncodingAreRefused)
{
    HttpClientCache cache;
    cache.setCacheSize(1000);
    const std::vector<std::pair<QString, bool>> cases = {
        { "Accept", false },
        { "*", false },
        { "Accept-Encoding, User-Agent", false },
        { "Accept-Encoding", true },
        { " accept-encoding ,Accept-Encoding", true },
        { "", true },
    };
    for (const auto& [vary, stored] : cases) {
        HttpClientHeaders headers = fresh();
        headers.insert("Vary", vary);
        EXPECT_EQ(cache.tryCache(url("v"), HttpClientStatus::OK, 200, headers, bytes(10)), stored)
            << vary.toStdString();
        EXPECT_EQ(cache.retrieve(url("v")) != nullptr, stored) << vary.toStdString();
        cache.clear();
    }
}

TEST(HttpClientCache, NoStoreIsNeverStoredWhateverLifetimeTheOtherDirectivesGive)
{
    HttpClientCache cache;
    cache.setCacheSize(1000);
    const std::vector<std::pair<QStringList, bool>> cases = {
        { { "no-store, max-age=600" }, false },
        { { "max-age=600, no-store" }, false },
        { { "max-age=600,NO-STORE" }, false },
        { { "public, No-Store" }, false },
        { { "max-age=600", "no-store" }, false }, // a second Cache-Control line
        { { "max-age=600" }, true },
        { { "max-age=600, x-no-store" }, true },
        { { "max-age=600, no-storage" }, true },
    };
    for (const auto& [lines, stored] : cases) {
        HttpClientHeaders headers;
        for (const QString& line : lines) {
            headers.insert("Cache-Control", line);
        }
        EXPECT_EQ(cache.tryCache(url("s"), HttpClientStatus::OK, 200, headers, bytes(10)), stored)
            << lines.join(" | ").toStdString();
        EXPECT_EQ(cache.retrieve(url("s")) != nullptr, stored) << lines.join(" | ").toStdString();
        cache.clear();
    }
}

TEST(HttpClientCache, EveryVaryLineCountsNotOnlyTheLast)
{
    HttpClientCache cache;
    cache.setCacheSize(1000);
    HttpClientHeaders headers = fresh();
    headers.insert("Vary", "Accept");
    headers.insert("Vary", "Accept-Encoding");
    EXPECT_FALSE(cache.tryCache(url("v"), HttpClientStatus::OK, 200, headers, bytes(10)));
    EXPECT_EQ(cache.retrieve(url("v")), nullptr);
}

TEST(HttpClientCache, RefusedResponseLeavesTheStoredOneInPlace)
{
    HttpClientCache cache;
    cache.setCacheSize(1000);
    ASSERT_TRUE(store(cache, "a", 5, 200));
    EXPECT_FALSE(cache.tryCache(url("a"), HttpClientStatus::OK, 201,
        HttpClientHeaders({ { "Cache-Control", "no-cache" } }), bytes(5)));
    const HttpClientCacheEntry* entry = cache.retrieve(url("a"));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->code, 200);
}

TEST(HttpClientCache, TryCacheWritesTheEntryLineThenTheInsertLine)
{
    HttpClientCache cache;
    cache.setCacheSize(1000);
    LogCapture capture;
    ASSERT_TRUE(cache.tryCache(url("a?x=1"), HttpClientStatus::ImmediateRead, 203,
        HttpClientHeaders({ { "Cache-Control", "max-age=60" } }), bytes(3)));
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);

    EXPECT_EQ(records[0].level, log4cplus::TRACE_LOG_LEVEL);
    EXPECT_EQ(records[0].logger, "HttpClient");
    EXPECT_EQ(records[0].file, kCacheFile);
    EXPECT_EQ(records[0].function, "tryCache");
    EXPECT_GT(records[0].line, 0);
    EXPECT_EQ(records[0].message,
        kTryCacheLabel
            + "Url: http://example.com/a?x=1 status: ImmediateRead code: 203 "
              "header: Cache-Control: max-age=60");

    EXPECT_EQ(records[1].level, log4cplus::DEBUG_LOG_LEVEL);
    EXPECT_EQ(records[1].logger, "HttpClient");
    EXPECT_EQ(records[1].file, kCacheFile);
    EXPECT_EQ(records[1].function, "tryCache");
    EXPECT_GT(records[1].line, records[0].line);
    EXPECT_EQ(records[1].message, "Inserting into cache http://example.com/a?x=1");
}

TEST(HttpClientCache, RefusedTryCacheWritesOnlyTheEntryLine)
{
    HttpClientCache cache;
    cache.setCacheSize(1000);
    LogCapture capture;
    EXPECT_FALSE(cache.tryCache(url("a"), HttpClientStatus::Error, 404, HttpClientHeaders(), bytes(3)));
    EXPECT_EQ(capture.messages(),
        std::vector<std::string> { kTryCacheLabel
            + "Url: http://example.com/a status: Error code: 404 "
              "header: " });
}

TEST(HttpClientCache, SetCacheSizeAndClearWriteTheirEntryLines)
{
    HttpClientCache cache;
    LogCapture capture;
    cache.setCacheSize(1000);
    cache.clear();
    cache.setCacheSize(0);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].level, log4cplus::TRACE_LOG_LEVEL);
    EXPECT_EQ(records[0].file, kCacheFile);
    EXPECT_EQ(records[0].function, "setCacheSize");
    EXPECT_GT(records[0].line, 0);
    EXPECT_EQ(records[0].message, "Enter void HttpClientCache::setCacheSize(int): Bytes 1000");
    EXPECT_EQ(records[1].level, log4cplus::TRACE_LOG_LEVEL);
    EXPECT_EQ(records[1].file, kCacheFile);
    EXPECT_EQ(records[1].function, "clear");
    EXPECT_GT(records[1].line, 0);
    EXPECT_EQ(records[1].message, "Enter void HttpClientCache::clear(): ");
    EXPECT_EQ(records[2].message, "Enter void HttpClientCache::setCacheSize(int): Bytes 0");
}

TEST(HttpClientCache, NothingIsLoggedAboveTheEnabledLevel)
{
    HttpClientCache cache;
    LogCapture capture(log4cplus::INFO_LOG_LEVEL);
    cache.setCacheSize(1000);
    ASSERT_TRUE(store(cache, "a", 1));
    ASSERT_TRUE(present(cache, "a"));
    cache.clear();
    EXPECT_TRUE(capture.records().empty());
}

TEST(HttpClientCache, AHitIsLoggedAtDebug)
{
    HttpClientCache cache;
    cache.setCacheSize(1000);
    ASSERT_TRUE(store(cache, "a", 1));
    LogCapture capture;
    ASSERT_TRUE(present(cache, "a"));
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log4cplus::DEBUG_LOG_LEVEL);
    EXPECT_EQ(records[0].logger, "HttpClient");
    EXPECT_EQ(records[0].file, kCacheFile);
    EXPECT_EQ(records[0].function, "retrieve");
    EXPECT_GT(records[0].line, 0);
    EXPECT_EQ(records[0].message, "Request found in cache http://example.com/a");
}

TEST(HttpClientCache, StaleEntryIsDroppedByTheRetrieveThatFindsIt)
{
    HttpClientCache cache;
    cache.setCacheSize(100);
    ASSERT_TRUE(cache.tryCache(url("stale"), HttpClientStatus::OK, 200, staleAtOnce(), bytes(60)));
    ASSERT_TRUE(store(cache, "fresh", 40));
    {
        LogCapture capture;
        EXPECT_EQ(cache.retrieve(url("stale")), nullptr);
        const auto records = capture.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, log4cplus::DEBUG_LOG_LEVEL);
        EXPECT_EQ(records[0].file, kCacheFile);
        EXPECT_EQ(records[0].function, "retrieve");
        EXPECT_GT(records[0].line, 0);
        EXPECT_EQ(records[0].message, "Cache entry expired http://example.com/stale");
    }
    {
        LogCapture capture;
        EXPECT_EQ(cache.retrieve(url("stale")), nullptr);
        EXPECT_TRUE(capture.records().empty());
    }
    // Its 60 bytes went back to the budget: another 60 fit beside the fresh 40.
    ASSERT_TRUE(store(cache, "other", 60));
    EXPECT_TRUE(present(cache, "fresh"));
    EXPECT_TRUE(present(cache, "other"));
}

TEST(HttpClientCache, HitAndExpiryLinesComeFromDifferentStatements)
{
    HttpClientCache cache;
    cache.setCacheSize(100);
    ASSERT_TRUE(store(cache, "fresh", 1));
    ASSERT_TRUE(cache.tryCache(url("stale"), HttpClientStatus::OK, 200, staleAtOnce(), bytes(1)));
    LogCapture capture(log4cplus::DEBUG_LOG_LEVEL);
    ASSERT_TRUE(present(cache, "fresh"));
    ASSERT_FALSE(present(cache, "stale"));
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "Request found in cache http://example.com/fresh");
    EXPECT_EQ(records[1].message, "Cache entry expired http://example.com/stale");
    EXPECT_NE(records[0].line, records[1].line);
}

TEST(HttpClientCache, FutureExpiresWithNoCacheIsStoredThenReportedExpired)
{
    HttpClientCache cache;
    cache.setCacheSize(100);
    const HttpClientHeaders headers(
        { { "Expires", httpDate(now() + 3600 * 1000) }, { "Cache-Control", "no-cache" } });
    EXPECT_TRUE(cache.tryCache(url("a"), HttpClientStatus::OK, 200, headers, bytes(10)));
    LogCapture capture(log4cplus::DEBUG_LOG_LEVEL);
    EXPECT_EQ(cache.retrieve(url("a")), nullptr);
    EXPECT_EQ(capture.messages(), std::vector<std::string> { "Cache entry expired http://example.com/a" });
}

TEST(HttpClientCache, WrappedMaxAgeIsStoredButExpiredAtOnce)
{
    HttpClientCache cache;
    cache.setCacheSize(100);
    EXPECT_TRUE(cache.tryCache(url("a"), HttpClientStatus::OK, 200,
        HttpClientHeaders({ { "Cache-Control", "max-age=2592000" } }), bytes(10)));
    LogCapture capture(log4cplus::DEBUG_LOG_LEVEL);
    EXPECT_EQ(cache.retrieve(url("a")), nullptr);
    EXPECT_EQ(capture.messages(), std::vector<std::string> { "Cache entry expired http://example.com/a" });
}

TEST(HttpClientCache, BodyLargerThanTheCapacityCostsTheCapacityAndPushesAllOut)
{
    HttpClientCache cache;
    cache.setCacheSize(1000);
    ASSERT_TRUE(store(cache, "a", 300));
    ASSERT_TRUE(store(cache, "b", 300));
    ASSERT_TRUE(store(cache, "big", 1500));
    EXPECT_FALSE(present(cache, "a"));
    EXPECT_FALSE(present(cache, "b"));
    const HttpClientCacheEntry* entry = cache.retrieve(url("big"));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->body.size(), 1500); // the whole body is kept
    // It weighs exactly the capacity: one byte is still within it ...
    cache.setCacheSize(1000);
    EXPECT_TRUE(present(cache, "big"));
    // ... but nothing more fits beside it,
    ASSERT_TRUE(store(cache, "one", 1));
    EXPECT_FALSE(present(cache, "big"));
    // and a capacity one byte smaller pushes it out.
    ASSERT_TRUE(store(cache, "big", 1500));
    cache.setCacheSize(999);
    EXPECT_FALSE(present(cache, "big"));
}

TEST(HttpClientCache, ZeroByteEntriesSurviveSetCacheSizeZero)
{
    HttpClientCache cache;
    cache.setCacheSize(10);
    const int count = 50;
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(store(cache, "empty" + std::to_string(i), 0, i));
    }
    cache.setCacheSize(0);
    for (int i = 0; i < count; ++i) {
        const HttpClientCacheEntry* entry = cache.retrieve(url("empty" + std::to_string(i)));
        ASSERT_NE(entry, nullptr) << i;
        EXPECT_EQ(entry->code, i);
        EXPECT_TRUE(entry->body.isEmpty());
    }
    // Off again: nothing new is stored, not even another empty body.
    EXPECT_FALSE(store(cache, "empty-new", 0));
    EXPECT_FALSE(present(cache, "empty-new"));
}

// Found by fuzz_cache: a negative size was taken as the budget, so a body
// cost the negative budget, was stored, and did not count against the budget
// set afterwards, which then held more bytes than it allowed.
TEST(HttpClientCache, NegativeSizeTurnsTheCacheOffLikeZero)
{
    HttpClientCache cache;
    cache.setCacheSize(100);
    ASSERT_TRUE(store(cache, "costly", 60));
    ASSERT_TRUE(store(cache, "empty", 0));
    cache.setCacheSize(-10);
    EXPECT_FALSE(present(cache, "costly"));
    EXPECT_TRUE(present(cache, "empty")); // as with zero: nothing costly is left
    EXPECT_FALSE(store(cache, "a", 50));
    EXPECT_FALSE(present(cache, "a"));

    cache.setCacheSize(100);
    ASSERT_TRUE(store(cache, "b", 100));
    ASSERT_TRUE(store(cache, "c", 1));
    EXPECT_FALSE(present(cache, "b")); // 101 bytes do not fit in 100
    EXPECT_TRUE(present(cache, "c"));
}

TEST(HttpClientCache, ShrinkingToZeroStopsOnceTheCostlyEntriesAreGone)
{
    HttpClientCache cache;
    cache.setCacheSize(10);
    ASSERT_TRUE(store(cache, "old-empty", 0));
    ASSERT_TRUE(store(cache, "small", 10));
    ASSERT_TRUE(store(cache, "new-empty", 0));
    cache.setCacheSize(0);
    // Eviction walks from the least recently used end: the empty entry older
    // than the costly one goes with it, the newer one stays.
    EXPECT_FALSE(present(cache, "old-empty"));
    EXPECT_FALSE(present(cache, "small"));
    EXPECT_TRUE(present(cache, "new-empty"));
}

TEST(HttpClientCache, StaleZeroByteEntryIsStillDroppedWhenOff)
{
    HttpClientCache cache;
    cache.setCacheSize(10);
    ASSERT_TRUE(cache.tryCache(url("a"), HttpClientStatus::OK, 200, staleAtOnce(), QByteArray()));
    cache.setCacheSize(0);
    LogCapture capture(log4cplus::DEBUG_LOG_LEVEL);
    EXPECT_EQ(cache.retrieve(url("a")), nullptr);
    EXPECT_EQ(cache.retrieve(url("a")), nullptr);
    EXPECT_EQ(capture.messages(), std::vector<std::string> { "Cache entry expired http://example.com/a" });
}

TEST(HttpClientCache, RetrievedEntryOutlivesTheOthersWhenSpaceIsNeeded)
{
    HttpClientCache cache;
    cache.setCacheSize(100);
    ASSERT_TRUE(store(cache, "a", 40));
    ASSERT_TRUE(store(cache, "b", 40));
    ASSERT_TRUE(store(cache, "c", 20));
    ASSERT_TRUE(present(cache, "a")); // now the most recently used
    ASSERT_TRUE(store(cache, "d", 30));
    // Only "b" had to go: 60 left, and 30 more fit.
    EXPECT_FALSE(present(cache, "b"));
    EXPECT_TRUE(present(cache, "a"));
    EXPECT_TRUE(present(cache, "c"));
    EXPECT_TRUE(present(cache, "d"));
}

TEST(HttpClientCache, WithoutARetrieveTheOldestEntryGoesFirst)
{
    HttpClientCache cache;
    cache.setCacheSize(100);
    ASSERT_TRUE(store(cache, "a", 40));
    ASSERT_TRUE(store(cache, "b", 40));
    ASSERT_TRUE(store(cache, "c", 20));
    ASSERT_TRUE(store(cache, "d", 30));
    EXPECT_FALSE(present(cache, "a"));
    EXPECT_TRUE(present(cache, "b"));
    EXPECT_TRUE(present(cache, "c"));
    EXPECT_TRUE(present(cache, "d"));
}

TEST(HttpClientCache, EvictionSilentlyDropsEntriesWithoutLogging)
{
    HttpClientCache cache;
    cache.setCacheSize(100);
    ASSERT_TRUE(store(cache, "a", 60));
    LogCapture capture(log4cplus::DEBUG_LOG_LEVEL);
    ASSERT_TRUE(store(cache, "b", 60));
    EXPECT_EQ(capture.messages(), std::vector<std::string> { "Inserting into cache http://example.com/b" });
}

TEST(HttpClientCache, ShrinkingEvictsLeastRecentlyUsedUntilWithinTheCapacity)
{
    HttpClientCache cache;
    cache.setCacheSize(100);
    ASSERT_TRUE(store(cache, "a", 30));
    ASSERT_TRUE(store(cache, "b", 30));
    ASSERT_TRUE(store(cache, "c", 30));
    ASSERT_TRUE(present(cache, "a")); // order now b, c, a
    cache.setCacheSize(60);
    EXPECT_FALSE(present(cache, "b"));
    cache.setCacheSize(59); // order c, a
    EXPECT_FALSE(present(cache, "c"));
    EXPECT_TRUE(present(cache, "a"));
    // Growing again evicts nothing and lets more in.
    cache.setCacheSize(1000);
    EXPECT_TRUE(present(cache, "a"));
    ASSERT_TRUE(store(cache, "d", 900));
    EXPECT_TRUE(present(cache, "a"));
}

TEST(HttpClientCache, InsertingMakesTheEntryTheMostRecentlyUsed)
{
    HttpClientCache cache;
    cache.setCacheSize(100);
    ASSERT_TRUE(store(cache, "a", 40));
    ASSERT_TRUE(store(cache, "b", 40));
    ASSERT_TRUE(store(cache, "a", 40)); // replaced, so now newer than "b"
    ASSERT_TRUE(store(cache, "c", 40));
    EXPECT_FALSE(present(cache, "b"));
    EXPECT_TRUE(present(cache, "a"));
    EXPECT_TRUE(present(cache, "c"));
}

TEST(HttpClientCache, ReplacementReturnsTheOldCostToTheBudget)
{
    HttpClientCache cache;
    cache.setCacheSize(100);
    ASSERT_TRUE(store(cache, "a", 90));
    ASSERT_TRUE(store(cache, "a", 10));
    ASSERT_TRUE(store(cache, "b", 90));
    EXPECT_TRUE(present(cache, "a"));
    EXPECT_TRUE(present(cache, "b"));
}

TEST(HttpClientCache, EntriesAreKeyedByTheCachePath)
{
    HttpClientCache cache;
    cache.setCacheSize(100);
    ASSERT_TRUE(cache.tryCache(
        TrelUrl("http://user:secret@example.com/a?q=1#part"), HttpClientStatus::OK, 200, fresh(), bytes(1)));
    // User info and fragment are not part of the key ...
    const HttpClientCacheEntry* entry = cache.retrieve(TrelUrl("http://example.com/a?q=1"));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->code, 200);
    // ... but the query, the path, the host and the port are.
    EXPECT_FALSE(present(cache, "a?q=2"));
    EXPECT_FALSE(present(cache, "a"));
    EXPECT_EQ(cache.retrieve(TrelUrl("http://example.org/a?q=1")), nullptr);
    EXPECT_EQ(cache.retrieve(TrelUrl("http://example.com:8080/a?q=1")), nullptr);
    EXPECT_EQ(cache.retrieve(TrelUrl("https://example.com/a?q=1")), nullptr);
}

TEST(HttpClientCache, ClearEmptiesTheCacheButKeepsTheCapacity)
{
    HttpClientCache cache;
    cache.setCacheSize(100);
    ASSERT_TRUE(store(cache, "a", 60));
    ASSERT_TRUE(store(cache, "b", 0));
    cache.clear();
    EXPECT_FALSE(present(cache, "a"));
    EXPECT_FALSE(present(cache, "b"));
    ASSERT_TRUE(store(cache, "c", 100));
    EXPECT_TRUE(present(cache, "c"));
    // The full budget was free again: nothing of the 60 was left behind.
    ASSERT_TRUE(store(cache, "a", 0));
    EXPECT_TRUE(present(cache, "c"));
}

TEST(HttpClientCache, ReplacingAnEntryInvalidatesAnEarlierPointer)
{
    HttpClientCache cache;
    cache.setCacheSize(100);
    ASSERT_TRUE(cache.tryCache(url("a"), HttpClientStatus::OK, 200, fresh(), QByteArray("old")));
    const HttpClientCacheEntry* earlier = cache.retrieve(url("a"));
    ASSERT_NE(earlier, nullptr);
    ASSERT_EQ(earlier->body, QByteArray("old"));
    ASSERT_TRUE(cache.tryCache(url("a"), HttpClientStatus::OK, 201, fresh(), QByteArray("new")));
    const HttpClientCacheEntry* current = cache.retrieve(url("a"));
    ASSERT_NE(current, nullptr);
    EXPECT_NE(current, earlier);
    EXPECT_EQ(current->code, 201);
    EXPECT_EQ(current->body, QByteArray("new"));
#ifdef TREL_TEST_ASAN
    // The old entry was deleted by the replacement: reading through the earlier
    // pointer is a use after free.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            const volatile int code = earlier->code;
            static_cast<void>(code);
        },
        "heap-use-after-free");
#endif
}

// A small model of the store's rules, replayed against the real cache: an LRU
// list (least recently used first) of key, cost and lifetime window.
class ReferenceCache
{
public:
    struct Entry
    {
        int key = 0;
        int cost = 0;
        int code = 0; // identifies which response was stored
        int bodySize = 0;
        std::int64_t expiryLow = 0;
        std::int64_t expiryHigh = 0;
    };

    int capacity() const { return maxCost; }
    int totalCost() const
    {
        int total = 0;
        for (const Entry& entry : lru) {
            total += entry.cost;
        }
        return total;
    }
    const std::list<Entry>& entries() const { return lru; }

    const Entry* find(int key) const
    {
        const auto it = locate(key);
        return it == lru.end() ? nullptr : &*it;
    }

    void insert(Entry entry)
    {
        erase(entry.key);
        entry.cost = std::min(entry.bodySize, maxCost);
        trim(maxCost - entry.cost);
        lru.push_back(entry);
    }

    void touch(int key)
    {
        const auto it = locate(key);
        lru.splice(lru.end(), lru, it);
    }

    void erase(int key)
    {
        const auto it = locate(key);
        if (it != lru.end()) {
            lru.erase(it);
        }
    }

    void setCapacity(int capacity)
    {
        maxCost = capacity;
        trim(maxCost);
    }

    void clear() { lru.clear(); }

private:
    std::list<Entry>::const_iterator locate(int key) const
    {
        return std::find_if(lru.begin(), lru.end(), [key](const Entry& e) { return e.key == key; });
    }

    void trim(int limit)
    {
        while (!lru.empty() && totalCost() > limit) {
            lru.pop_front();
        }
    }

    std::list<Entry> lru;
    int maxCost = 0;
};

enum class Kind
{
    FreshMaxAge,
    FreshPrivate,
    FreshExpires,
    StaleMaxAgeZero,
    StaleWrapped,
    StaleNoCacheWithExpires,
    RefusedPastExpires,
    RefusedNoCache,
    RefusedNoHeaders,
};

struct Offer
{
    HttpClientHeaders headers;
    bool storable = false;
    std::int64_t lifetimeMs = 0; // added to now when built; ignored with an absolute expiry
    bool absolute = false;
    std::int64_t absoluteExpiry = 0;
};

Offer offer(Kind kind)
{
    const std::int64_t hourAhead = (now() + 3600 * 1000) / 1000 * 1000;
    switch (kind) {
    case Kind::FreshMaxAge:
        return { HttpClientHeaders({ { "Cache-Control", "max-age=3600" } }), true, 3600 * 1000 };
    case Kind::FreshPrivate:
        return { HttpClientHeaders({ { "Cache-Control", "private" } }), true, 60000 };
    case Kind::FreshExpires:
        return { HttpClientHeaders({ { "Expires", httpDate(hourAhead) } }), true, 0, true, hourAhead };
    case Kind::StaleMaxAgeZero:
        return { HttpClientHeaders({ { "Cache-Control", "max-age=0" } }), true, 0 };
    case Kind::StaleWrapped:
        return { HttpClientHeaders({ { "Cache-Control", "max-age=2592000" } }), true, -1702967296LL };
    case Kind::StaleNoCacheWithExpires:
        return { HttpClientHeaders({ { "Expires", httpDate(hourAhead) }, { "Cache-Control", "no-cache" } }),
            true, 0, true, 0 };
    case Kind::RefusedPastExpires:
        return { HttpClientHeaders({ { "Expires", httpDate(now() - 3600 * 1000) } }), false };
    case Kind::RefusedNoCache:
        return { HttpClientHeaders({ { "Cache-Control", "no-cache" } }), false };
    case Kind::RefusedNoHeaders:
        break;
    }
    return { HttpClientHeaders(), false };
}

TEST(HttpClientCacheProperty, RandomOperationsFollowTheReferenceRules)
{
    constexpr int kKeys = 6;
    constexpr int kOperations = 10000;
    const std::vector<int> capacities = { 0, 1, 50, 100, 100, 150, 400 };
    std::mt19937 random(20240611u);
    const auto pick
        = [&random](int bound) { return std::uniform_int_distribution<int>(0, bound - 1)(random); };
    const auto keyUrl = [](int key) { return url("r" + std::to_string(key) + "?k=" + std::to_string(key)); };
    const auto urlText
        = [](int key) { return "http://example.com/r" + std::to_string(key) + "?k=" + std::to_string(key); };

    HttpClientCache cache;
    ReferenceCache model;
    cache.setCacheSize(100);
    model.setCapacity(100);
    LogCapture capture(log4cplus::DEBUG_LOG_LEVEL);
    int nextCode = 1;
    int stored = 0, refused = 0, hits = 0, expired = 0, misses = 0, evictions = 0;

    for (int op = 0; op < kOperations; ++op) {
        SCOPED_TRACE("operation " + std::to_string(op));
        capture.clear();
        const int choice = pick(100);
        if (choice < 45) {
            const int key = pick(kKeys);
            const Kind kind = static_cast<Kind>(pick(static_cast<int>(Kind::RefusedNoHeaders) + 1));
            // Mostly small bodies, some empty, some larger than any capacity.
            const int sizeChoice = pick(10);
            const int size = sizeChoice == 0 ? 0 : sizeChoice == 9 ? 450 + pick(100) : pick(80);
            const int code = nextCode++;
            const Offer o = offer(kind);
            const std::int64_t before = now();
            const bool result = cache.tryCache(keyUrl(key), HttpClientStatus::OK, code, o.headers,
                QByteArray(size, static_cast<char>('a' + code % 26)));
            const std::int64_t after = now();
            const bool expected = model.capacity() != 0 && o.storable;
            ASSERT_EQ(result, expected);
            if (expected) {
                ++stored;
                const std::size_t countBefore = model.entries().size() - (model.find(key) ? 1 : 0);
                ReferenceCache::Entry entry;
                entry.key = key;
                entry.code = code;
                entry.bodySize = size;
                entry.expiryLow = o.absolute ? o.absoluteExpiry : before + o.lifetimeMs;
                entry.expiryHigh = o.absolute ? o.absoluteExpiry : after + o.lifetimeMs;
                model.insert(entry);
                evictions += static_cast<int>(countBefore + 1 - model.entries().size());
                ASSERT_EQ(
                    capture.messages(), std::vector<std::string> { "Inserting into cache " + urlText(key) });
            } else {
                ++refused;
                ASSERT_TRUE(capture.messages().empty());
            }
        } else if (choice < 90) {
            const int key = pick(kKeys);
            const std::int64_t before = now();
            const HttpClientCacheEntry* entry = cache.retrieve(keyUrl(key));
            const std::int64_t after = now();
            const ReferenceCache::Entry* expected = model.find(key);
            if (!expected) {
                ++misses;
                ASSERT_EQ(entry, nullptr);
                ASSERT_TRUE(capture.messages().empty());
            } else if (expected->expiryLow > after) {
                ++hits;
                ASSERT_NE(entry, nullptr);
                EXPECT_EQ(entry->code, expected->code);
                EXPECT_EQ(entry->status, HttpClientStatus::OK);
                EXPECT_EQ(entry->body.size(), expected->bodySize);
                EXPECT_EQ(entry->body,
                    QByteArray(expected->bodySize, static_cast<char>('a' + expected->code % 26)));
                EXPECT_GE(entry->expiry, expected->expiryLow);
                EXPECT_LE(entry->expiry, expected->expiryHigh);
                ASSERT_EQ(capture.messages(),
                    std::vector<std::string> { "Request found in cache " + urlText(key) });
                model.touch(key);
            } else {
                // Every stale kind ends no later than the moment it was stored.
                ASSERT_LE(expected->expiryHigh, before);
                ++expired;
                ASSERT_EQ(entry, nullptr);
                ASSERT_EQ(
                    capture.messages(), std::vector<std::string> { "Cache entry expired " + urlText(key) });
                model.erase(key);
            }
        } else if (choice < 98) {
            const int capacity
                = capacities[static_cast<std::size_t>(pick(static_cast<int>(capacities.size())))];
            const std::size_t countBefore = model.entries().size();
            cache.setCacheSize(capacity);
            model.setCapacity(capacity);
            evictions += static_cast<int>(countBefore - model.entries().size());
            ASSERT_TRUE(capture.messages().empty());
        } else {
            cache.clear();
            model.clear();
            ASSERT_TRUE(capture.messages().empty());
        }

        ASSERT_LE(model.totalCost(), model.capacity());
        // Whatever the model no longer holds must be gone from the cache too.
        // A retrieve that misses changes nothing and logs nothing, so this does
        // not disturb the order.
        capture.clear();
        for (int key = 0; key < kKeys; ++key) {
            if (!model.find(key)) {
                ASSERT_EQ(cache.retrieve(keyUrl(key)), nullptr) << "key " << key;
            }
        }
        ASSERT_TRUE(capture.messages().empty());

        // Now and then, check that every fresh entry of the model is really
        // there. Asking from least to most recently used keeps their relative
        // order; the model follows the same moves.
        if (op % 50 == 49) {
            std::vector<int> freshKeys;
            const std::int64_t before = now();
            for (const ReferenceCache::Entry& entry : model.entries()) {
                if (entry.expiryLow > before + 1000) {
                    freshKeys.push_back(entry.key);
                }
            }
            for (const int key : freshKeys) {
                const HttpClientCacheEntry* entry = cache.retrieve(keyUrl(key));
                ASSERT_NE(entry, nullptr) << "key " << key;
                EXPECT_EQ(entry->code, model.find(key)->code);
                model.touch(key);
            }
            capture.clear();
        }
    }

    RecordProperty("stored", stored);
    RecordProperty("refused", refused);
    RecordProperty("hits", hits);
    RecordProperty("expired", expired);
    RecordProperty("misses", misses);
    RecordProperty("evictions", evictions);
    // Every path was taken often enough to mean something.
    EXPECT_GT(stored, 1000);
    EXPECT_GT(refused, 1000);
    EXPECT_GT(hits, 300);
    EXPECT_GT(expired, 300);
    EXPECT_GT(misses, 300);
    EXPECT_GT(evictions, 300);
}

} // namespace
