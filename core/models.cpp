/*
 * Normalises server replies, turns failures into user-facing text, and reads vless share links
 * into Connection values. List handling runs each object element through the same unwrapping used
 * for single replies, so the "id" rules apply alike to both. For a share link, control passes from
 * raw text checks to URL shape, then to user id and host, and finally to query rules chosen by the
 * transport type; a failure at one of these stages yields no Connection. Building engine
 * configuration relies on those earlier checks and does not repeat them. The functions share no
 * changing state: their patterns and tables stay constant once built.
 */
#include "models.h"

#include "connectionrules.h"
#include "urlquery.h"

#include <QByteArrayList>
#include <QHostAddress>
#include <QRegularExpression>
#include <QStringList>
#include <QUrlQuery>
#include <QUuid>

#include <array>
#include <cmath>
#include <utility>

namespace Models {

// ---- Reply helpers ---------------------------------------------------------

QJsonObject object(const QJsonObject &reply)
{
    // A "data" object replaces the whole reply; when "data" is missing, null or of another type,
    // the reply itself is used, so wrapped and bare replies give the same result.
    const QJsonValue data = reply.value(QStringLiteral("data"));
    QJsonObject result = data.isObject() ? data.toObject() : reply;
    const QJsonValue underscoreId = result.value(QStringLiteral("_id"));
    // The copy happens only when "id" has no usable text, so {"_id":"a1"} gains "id":"a1" while an
    // existing non-empty "id" is kept. An "id" of 1.5 also counts as present, because id() gives
    // "0" for it rather than empty text. The "_id" entry stays in the result.
    if (id(result.value(QStringLiteral("id"))).isEmpty() && !id(underscoreId).isEmpty())
        result.insert(QStringLiteral("id"), underscoreId);
    return result;
}

QJsonArray items(const QJsonObject &reply)
{
    // The list may sit directly under "data", under "items" inside a "data" object, or under
    // "items" at the top level. If none of these holds an array, toArray() gives an empty one, so
    // a caller cannot tell a missing list from an empty one.
    const QJsonValue data = reply.value(QStringLiteral("data"));
    const QJsonArray source = data.isArray()
        ? data.toArray()
        : object(reply).value(QStringLiteral("items")).toArray();
    QJsonArray result;
    // Elements that are not objects are kept as they are, so count and order match the source.
    for (const QJsonValue &element : source)
        result.append(element.isObject() ? QJsonValue(object(element.toObject())) : element);
    return result;
}

QString id(const QJsonValue &value)
{
    // Strings pass through unchanged, even empty ones. Null, booleans, arrays and objects give
    // empty text, which object() reads as "no id here".
    if (value.isString())
        return value.toString();
    if (!value.isDouble())
        return QString();
    // The number is read as a double, so whole numbers beyond 2^53 can lose their last digits:
    // 9007199254740993 becomes 9007199254740992. Large ids keep their exact value only when sent
    // as strings.
    const double number = value.toDouble();
    // Whole numbers from -2^63 up to (not including) 2^64 have a 64-bit form.
    constexpr double signedFloor = -9223372036854775808.0;
    constexpr double unsignedCeiling = 18446744073709551616.0;
    // This test must stay ahead of the casts, since converting an out-of-range double to an
    // integer is undefined in C++. Both 1.5 and 1e20 give "0", and -3 goes on to print as "-3".
    if (!std::isfinite(number) || std::trunc(number) != number
        || number < signedFloor || number >= unsignedCeiling)
        return QStringLiteral("0");
    if (number < 0)
        return QString::number(static_cast<qint64>(number));
    // The unsigned type is needed for values from 2^63 upwards, which would not fit qint64.
    return QString::number(static_cast<quint64>(number));
}

QString requestKey()
{
    // Each call makes a new random key, so a caller that wants to repeat a request under the same
    // key has to keep the first one.
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

static bool isLocalDevelopmentHost(const QString &host)
{
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost")
        || host == QLatin1String("::1") || host == QLatin1String(DevelopmentHost);
}

// Accepts only a bare origin: scheme, host and optional port, with at most a single "/" as path. A
// path of "/v1" is refused even with https.
bool validApiUrl(const QUrl &url, bool production)
{
    if (!url.isValid())
        return false;
    const QString host = url.host(QUrl::FullyDecoded);
    if (host.isEmpty())
        return false;
    // Like the query and fragment, an empty user part (a bare "@") counts as present.
    if (!url.userInfo().isNull() || url.hasQuery() || url.hasFragment())
        return false;
    const QString path = url.path(QUrl::FullyDecoded);
    if (!path.isEmpty() && path != QLatin1String("/"))
        return false;
    const QString scheme = url.scheme();
    if (scheme == QLatin1String("https"))
        return true;
    // Plain http needs both a non-production build of the call and a local host; other schemes
    // fail here too.
    return !production && scheme == QLatin1String("http") && isLocalDevelopmentHost(host);
}

QString apiError(int status, const QJsonObject &, bool cancelled)
{
    // Cancellation is tested before the status, so an interrupted request that carries status 0 is
    // not reported as a connection problem.
    if (cancelled)
        return QStringLiteral("The request was interrupted. Please try again.");
    switch (status) {
    case 0:
        return QStringLiteral("Could not reach the server. Check your internet connection and try again.");
    case 400:
        return QStringLiteral("Something went wrong with this request. Please try again or contact support.");
    case 401:
        return QStringLiteral("Your session has expired. Please sign in again.");
    case 403:
        return QStringLiteral("This account is not allowed to do that. Please contact support if you need help.");
    case 404:
        return QStringLiteral("We could not find what you requested. Refresh and try again.");
    case 409:
        return QStringLiteral("This action could not be completed because the account has changed. Refresh and try again.");
    case 429:
        return QStringLiteral("Too many attempts. Please wait a moment and try again.");
    // Statuses without their own case, such as 422 or 500, end here. So would 200, which means the
    // function should be called only for requests already known to have failed.
    default:
        return QStringLiteral("Something went wrong on our side. Please try again later.");
    }
}

static QString errorCode(const QJsonObject &body)
{
    // A missing or wrongly typed step in this chain becomes an empty object or empty string, so
    // the result is empty instead of an error.
    return body.value(QStringLiteral("error")).toObject().value(QStringLiteral("code")).toString();
}

QString loginError(int status, const QJsonObject &body)
{
    // A 409 has this meaning only together with the code in the body; a 409 with another code
    // falls through to the general sign-in text.
    if (status == 409 && errorCode(body) == QLatin1String("DEVICE_LIMIT_REACHED"))
        return QStringLiteral("All 3 device slots are in use. Remove a device from another signed-in device, then try again.");
    switch (status) {
    // During sign-in a 401 means wrong credentials, whereas apiError() words the same status as an
    // expired session.
    case 401:
        return QStringLiteral("Incorrect email or password.");
    case 403:
        return QStringLiteral("Sign-in is not allowed for this account. Verify your email or contact support.");
    case 400:
        return QStringLiteral("The sign-in request was rejected. Update Dwex VPN and try again.");
    case 0:
        return QStringLiteral("Could not reach the server. Please try again.");
    case 429:
        return QStringLiteral("Too many attempts. Please try again later.");
    default:
        return QStringLiteral("Could not sign in. Please try again later.");
    }
}

static bool isSecretLookingKey(const QString &key)
{
    // Fragments match anywhere in the lowercased key, so "accessToken" and "configVersion" both
    // count. New fragments must be lowercase. "uri" and "uuid" are compared as whole names, so
    // "uriCount" does not count.
    static const char *const fragments[] = {"token", "password", "private", "secret", "config", "credential"};
    const QString lower = key.toLower();
    for (const char *fragment : fragments) {
        if (lower.contains(QLatin1String(fragment)))
            return true;
    }
    return lower == QLatin1String("uri") || lower == QLatin1String("uuid");
}

QJsonValue redacted(const QJsonValue &value)
{
    if (value.isArray()) {
        QJsonArray result;
        for (const QJsonValue &element : value.toArray())
            result.append(redacted(element));
        return result;
    }
    if (value.isObject()) {
        const QJsonObject source = value.toObject();
        QJsonObject result;
        // A matching key keeps its name but loses its whole value, nested content included:
        // {"config":{"port":1}} becomes {"config":"[redacted]"}. Other values are searched
        // recursively, and the decision rests on key names alone.
        for (auto it = source.begin(); it != source.end(); ++it)
            result.insert(it.key(), isSecretLookingKey(it.key()) ? QJsonValue(QStringLiteral("[redacted]"))
                                                                 : redacted(it.value()));
        return result;
    }
    return value;
}

// ---- Connection: construction, share links, document entry point ----

namespace {

using namespace ConnectionRules;

// Counted in UTF-16 units and applied only to share links; text starting with managedPrefix leaves
// parse() before this limit.
constexpr qsizetype maxShareLinkLength = 8192;

const QStringList xhttpModes{QStringLiteral("auto"), QStringLiteral("packet-up"), QStringLiteral("stream-up"),
                             QStringLiteral("stream-one")};

const QStringList realityFingerprints{QStringLiteral("chrome"),  QStringLiteral("firefox"),
                                      QStringLiteral("safari"),  QStringLiteral("edge"),
                                      QStringLiteral("ios"),     QStringLiteral("android"),
                                      QStringLiteral("random"),  QStringLiteral("randomized"),
                                      QStringLiteral("360"),     QStringLiteral("qq")};

bool hasForbiddenCharacter(const QString &link)
{
    // Covers control characters, space and DEL in the raw link. Percent-encoded forms such as %20
    // pass here and meet the field checks after decoding.
    static const QRegularExpression pattern(QString::fromLatin1(R"([\x00-\x20\x7f])"));
    return pattern.match(link).hasMatch();
}

bool isXhttpPath(const QString &value)
{
    // A slash and 1 to 120 further characters are required, so "/" alone fails, as do dots and
    // percent signs.
    static const QRegularExpression pattern = wholeValue(QString::fromLatin1(R"(^/[A-Za-z0-9/_-]{1,120}$)"));
    return matchesWhole(pattern, value);
}

bool isShortId(const QString &value)
{
    // Hex digits must come in pairs, one to eight of them: "ab12" passes, while "abc" and empty
    // text fail.
    static const QRegularExpression pattern = wholeValue(QString::fromLatin1(R"(^(?:[A-Fa-f0-9]{2}){1,8}$)"));
    return matchesWhole(pattern, value);
}

bool isRealityPublicKey(const QString &value)
{
    // 32 bytes need 43 unpadded Base64 characters: 43 × 6 is 258 bits, 256 for the key and 2 left
    // over. The length is checked again on the decoded bytes.
    static const QRegularExpression pattern = wholeValue(QString::fromLatin1(R"(^[A-Za-z0-9_-]{43}$)"));
    if (!matchesWhole(pattern, value))
        return false;
    const auto key = decodeCanonicalBase64(value.toLatin1(),
                                           QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    return key && key->size() == 32 && !allZero(*key);
}

// The zone id of an IPv6 literal may carry any decoded text.
bool isHost(const QString &host)
{
    QHostAddress address;
    return !holdsControlCharacter(host) && (address.setAddress(host) || isHostName(host));
}

QString queryValue(const QUrlQuery &query, const QString &key)
{
    // An absent key and an empty value both give empty text. Only the first value of a repeated
    // key is returned, so parse() refuses repeated keys beforehand.
    return query.queryItemValue(key, QUrl::FullyDecoded);
}

bool readXhttp(Connection &connection, const QUrlQuery &query)
{
    // Fields are filled before they are judged, so after a false result the connection is partly
    // written and has to be discarded, as parse() does.
    connection.serverName = queryValue(query, QStringLiteral("sni"));
    connection.fingerprint = queryValue(query, QStringLiteral("fp"));
    connection.path = queryValue(query, QStringLiteral("path"));
    connection.mode = queryValue(query, QStringLiteral("mode"));
    return queryValue(query, QStringLiteral("security")) == QLatin1String("tls")
        && queryValue(query, QStringLiteral("encryption")) == QLatin1String("none")
        && queryValue(query, QStringLiteral("flow")).isEmpty()
        && isHostName(connection.serverName)
        && connection.fingerprint == QLatin1String("chrome")
        && isXhttpPath(connection.path)
        && xhttpModes.contains(connection.mode);
}

bool readReality(Connection &connection, const QUrlQuery &query)
{
    // parse() sends every type except "xhttp" here, so this network test is also what refuses a
    // missing or unknown type.
    if (queryValue(query, QStringLiteral("security")) != QLatin1String("reality")
        || connection.network != QLatin1String("tcp")
        || queryValue(query, QStringLiteral("encryption")) != QLatin1String("none"))
        return false;
    connection.serverName = queryValue(query, QStringLiteral("sni"));
    connection.publicKey = queryValue(query, QStringLiteral("pbk"));
    connection.shortId = queryValue(query, QStringLiteral("sid"));
    connection.fingerprint = queryValue(query, QStringLiteral("fp"));
    connection.flow = queryValue(query, QStringLiteral("flow"));
    return isHostName(connection.serverName)
        && connection.flow == QLatin1String("xtls-rprx-vision")
        && realityFingerprints.contains(connection.fingerprint)
        && isRealityPublicKey(connection.publicKey)
        && isShortId(connection.shortId);
}

bool hasShareLinkShape(const QUrl &url)
{
    // QUrl::port() gives -1 when no port is written, so the link must name one explicitly. The
    // path must be empty too, which means a "/" after the port is refused.
    return url.isValid()
        && url.scheme() == QLatin1String("vless")
        && url.password(QUrl::FullyDecoded).isEmpty()
        && url.path(QUrl::FullyDecoded).isEmpty()
        && !url.host(QUrl::FullyDecoded).isEmpty()
        && url.port() >= 1 && url.port() <= 65535;
}

QString joinEndpoint(const QString &address, int port)
{
    // QUrl::host() drops IPv6 brackets, and without them the port could not be told from the
    // address: "::1" with 443 becomes "[::1]:443".
    const QString host = address.contains(QLatin1Char(':')) ? u'[' + address + u']' : address;
    return host + u':' + QString::number(port);
}

QJsonObject xhttpOutbound(const Connection &connection)
{
    // The JSON is built from the inside out, one user in one server, from fields that readXhttp()
    // has already checked; nothing is checked again here.
    const QJsonObject user{{QStringLiteral("id"), connection.userId}, {QStringLiteral("encryption"), QStringLiteral("none")}};
    const QJsonObject server{{QStringLiteral("address"), connection.address},
                             {QStringLiteral("port"), connection.port},
                             {QStringLiteral("users"), QJsonArray{user}}};
    const QJsonObject tls{{QStringLiteral("serverName"), connection.serverName},
                          {QStringLiteral("fingerprint"), connection.fingerprint},
                          {QStringLiteral("allowInsecure"), false}};
    const QJsonObject xhttp{{QStringLiteral("path"), connection.path}, {QStringLiteral("mode"), connection.mode}};
    const QJsonObject stream{{QStringLiteral("network"), QStringLiteral("xhttp")},
                             {QStringLiteral("security"), QStringLiteral("tls")},
                             {QStringLiteral("tlsSettings"), tls},
                             {QStringLiteral("xhttpSettings"), xhttp}};
    return {{QStringLiteral("tag"), QStringLiteral("proxy")},
            {QStringLiteral("protocol"), QStringLiteral("vless")},
            {QStringLiteral("settings"), QJsonObject{{QStringLiteral("vnext"), QJsonArray{server}}}},
            {QStringLiteral("streamSettings"), stream}};
}

} // namespace

Connection::Connection() = default;

// parse() hands its result into the optional through this constructor, so a new field must be
// added to this list or it silently arrives with its default value. The port is copied, so the
// source keeps it.
Connection::Connection(Connection &&other)
    : uri(std::move(other.uri)),
      endpoint(std::move(other.endpoint)),
      address(std::move(other.address)),
      userId(std::move(other.userId)),
      serverName(std::move(other.serverName)),
      publicKey(std::move(other.publicKey)),
      shortId(std::move(other.shortId)),
      fingerprint(std::move(other.fingerprint)),
      flow(std::move(other.flow)),
      network(std::move(other.network)),
      path(std::move(other.path)),
      mode(std::move(other.mode)),
      protocol(std::move(other.protocol)),
      managed(std::move(other.managed)),
      port(other.port)
{
}

Connection::~Connection() = default;

std::optional<Connection> Connection::parse(const QJsonObject &object)
{
    // A missing or non-string "uri" reads as empty text and takes the same path as an empty link.
    const QString uri = object.value(QLatin1String("uri")).toString();
    if (uri.startsWith(managedPrefix))
        return parseManaged(uri);
    if (uri.isEmpty() || uri.size() > maxShareLinkLength || hasForbiddenCharacter(uri))
        return std::nullopt;

    // Strict mode makes QUrl refuse malformed text, which its default tolerant mode would try to
    // repair.
    const QUrl url(uri, QUrl::StrictMode);
    if (!hasShareLinkShape(url))
        return std::nullopt;
    Connection connection;
    connection.uri = uri;
    connection.userId = url.userName(QUrl::FullyDecoded);
    connection.address = url.host(QUrl::FullyDecoded);
    connection.port = url.port();
    if (!isUuid(connection.userId) || !isHost(connection.address))
        return std::nullopt;

    const QUrlQuery query(url);
    // This runs before the first query read: with "type=tcp&type=xhttp" queryValue() would see
    // only "tcp".
    if (hasRepeatedKey(query, QUrl::FullyDecoded))
        return std::nullopt;
    // Must be set before the call below, because readReality() tests the network field.
    connection.network = queryValue(query, QStringLiteral("type"));
    const bool valid = connection.network == QLatin1String("xhttp") ? readXhttp(connection, query)
                                                                     : readReality(connection, query);
    if (!valid)
        return std::nullopt;
    connection.endpoint = joinEndpoint(connection.address, connection.port);
    return connection;
}

QByteArray Connection::config(quint16 localPort, const QString &user, const QString &password, bool tun) const
{
    // Managed profiles are settled first, whatever their network field holds. Networks other than
    // "xhttp" then give an empty array, so callers need to check for that.
    if (!managed.isEmpty())
        return managedConfig(localPort, user, password, tun);
    if (network == QLatin1String("xhttp"))
        return xrayConfig(localPort, user, password, tun, xhttpOutbound(*this));
    return {};
}

// ---- Engine failure texts ----

QString tunnelError(const QByteArray &output)
{
    struct Rule
    {
        QByteArrayList needles;
        const char* text;
    };
    // Order matters, as the first matching rule wins: output with both "auth_failed" and
    // "connection refused" gets the profile message. Needles must be lowercase because they are
    // searched in lowercased output, and the array size must grow with each added rule.
    static const std::array<Rule, 7> rules{{
        {{"auth_failed"}, "The VPN server rejected this profile. Sign in again or contact support."},
        {{"reality verification failed"},
         "Could not establish a secure connection to this server. Try another server or contact support."},
        {{"access is denied", "permission denied"},
         "Linux denied access to the VPN network adapter. Allow administrator access and check your security "
         "software."},
        {{"wintun", "create tun", "configure tun"},
         "The VPN network adapter could not start. Restart the VPN app and retry; reinstall Dwex VPN if the "
         "problem continues."},
        {{"start dns-transport", "decode config", "parse config"},
         "The VPN engine could not load its network configuration. Update Dwex VPN or contact support."},
        {{"connection refused"}, "The VPN server refused the connection. Choose another server or contact support."},
        {{"i/o timeout", "network is unreachable"},
         "The VPN server could not be reached. Check your internet connection or choose another server."},
    }};
    const QByteArray lowered = output.toLower();
    for (const Rule &rule : rules) {
        for (const QByteArray &needle : rule.needles) {
            if (lowered.contains(needle))
                return QString::fromLatin1(rule.text);
        }
    }
    // A null string tells the caller that no rule recognised the output, which includes empty
    // output.
    return {};
}

} // namespace Models
