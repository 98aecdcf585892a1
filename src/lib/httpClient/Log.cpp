// What log lines may show of URLs and header fields, and whether a record
// would reach anyone at all.

#include "Log.h"
#include "UrlUserInfo.h"

#include <QStringList>

#include <utility>

namespace {

const char* const kHidden = "***";

bool isCredentialField(const QString& name)
{
    static const QStringList names { QStringLiteral("authorization"), QStringLiteral("proxy-authorization"),
        QStringLiteral("cookie"), QStringLiteral("set-cookie") };
    return names.contains(name, Qt::CaseInsensitive);
}

// Where the password of "scheme://user:password@host/..." starts and ends in
// an encoded URL; both -1 when it has none.
std::pair<int, int> passwordSpan(const QByteArray& url)
{
    const std::pair<int, int> userInfo = trel::url::userInfoSpan(url);
    if (userInfo.first < 0) {
        return { -1, -1 };
    }
    const int colon = url.indexOf(':', userInfo.first);
    if (colon < 0 || colon > userInfo.second) {
        return { -1, -1 };
    }
    return { colon + 1, userInfo.second };
}

QByteArray withoutPassword(QByteArray url)
{
    const std::pair<int, int> password = passwordSpan(url);
    if (password.first >= 0) {
        url.replace(password.first, password.second - password.first, kHidden);
    }
    return url;
}

} // namespace

namespace trel::log {

bool reachesAnAppender(log4cplus::Logger logger)
{
    if (!logger.getAllAppenders().empty()) {
        return true;
    }
    // The library's logger sits right under the root logger.
    return logger.getAdditivity() && !log4cplus::Logger::getRoot().getAllAppenders().empty();
}

std::ostream& operator<<(std::ostream& out, const RedactedUrl& redacted)
{
    const QByteArray shown = withoutPassword(redacted.url.toEncoded());
    return out.write(shown.constData(), shown.size());
}

// Values naming a URL (the effective URL, Location, Content-Location) lose
// their password like any logged URL.
std::ostream& operator<<(std::ostream& out, const RedactedHeaders& redacted)
{
    HttpClientHeaders shown = redacted.headers;
    const QHash<QString, QString> fields = redacted.headers.headers();
    for (auto it = fields.cbegin(); it != fields.cend(); ++it) {
        if (isCredentialField(it.key())) {
            shown.insert(it.key(), QString::fromLatin1(kHidden)); // same entry, same written name
        } else if (it.value().contains(QLatin1String("://"))) {
            shown.insert(it.key(), QString::fromUtf8(withoutPassword(it.value().toUtf8())));
        }
    }
    return out << shown;
}

} // namespace trel::log
