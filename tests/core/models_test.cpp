/*
 * Checks the Models functions that read server replies, judge API addresses, choose error texts
 * and blank out sensitive values, together with the success rule of ApiResult. Most tests come in
 * pairs: the function ending in _data fills a table of named rows, and Qt Test runs its partner
 * once for each row. The partner fetches columns by name, so a column's name and type must agree
 * in both halves. Replies are written as JSON text but compared as parsed values, which makes key
 * order and spacing irrelevant.
 */
#include "models.h"
#include "jsonfixture.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

namespace {

// The text must be a valid JSON array. On a parse error fromJson gives a null document, whose
// array is empty, so a typo in a row would turn into an expectation of no elements instead of an
// error.
QJsonArray jsonArray(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).array();
}

} // namespace

class ModelsTest : public QObject
{
    Q_OBJECT

private slots:
    void resultOk_data();
    void resultOk();
    void object_data();
    void object();
    void items_data();
    void items();
    void id_data();
    void id();
    void requestKeyIsFreshLowerCaseUuid();
    void validApiUrl_data();
    void validApiUrl();
    void apiError_data();
    void apiError();
    void apiErrorIgnoresBody();
    void forbiddenTextPointsToSupport();
    void loginError_data();
    void loginError();
    void redacted_data();
    void redacted();
};

// Pins both ends of the success range: 200 and 299 pass, while their neighbours 199 and 300 do
// not. Cancellation overrides the status, so a cancelled 200 is not a success.
void ModelsTest::resultOk_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("cancelled");
    QTest::addColumn<bool>("ok");
    QTest::newRow("200") << 200 << false << true;
    QTest::newRow("204") << 204 << false << true;
    QTest::newRow("299") << 299 << false << true;
    QTest::newRow("199") << 199 << false << false;
    QTest::newRow("300") << 300 << false << false;
    QTest::newRow("0") << 0 << false << false;
    QTest::newRow("200 cancelled") << 200 << true << false;
}

void ModelsTest::resultOk()
{
    QFETCH(int, status);
    QFETCH(bool, cancelled);
    QFETCH(bool, ok);
    ApiResult result;
    result.status = status;
    result.cancelled = cancelled;
    QCOMPARE(result.ok(), ok);
    // A result nobody has filled in must have status 0, which the table above counts as not ok, so
    // a forgotten assignment can't pass for success.
    const ApiResult fresh;
    QCOMPARE(fresh.status, 0);
    QVERIFY(fresh.body.isEmpty());
    QVERIFY(!fresh.cancelled);
}

// The rows fix two steps. First, "data" replaces the reply only when it is an object; an array or
// string there leaves the whole reply in place. Then a missing, null or empty "id" is filled from
// a non-empty "_id", keeping its JSON type, so 7 stays a number. "_id" itself remains.
void ModelsTest::object_data()
{
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<QJsonObject>("expected");
    QTest::newRow("data object unwrapped") << json(R"({"data":{"id":"a","n":1},"meta":2})")
                                           << json(R"({"id":"a","n":1})");
    QTest::newRow("bare object") << json(R"({"id":"a","n":1})") << json(R"({"id":"a","n":1})");
    QTest::newRow("data array keeps reply") << json(R"({"data":[1,2],"x":1})")
                                            << json(R"({"data":[1,2],"x":1})");
    QTest::newRow("data string keeps reply") << json(R"({"data":"s"})") << json(R"({"data":"s"})");
    QTest::newRow("numeric _id copied as number") << json(R"({"_id":7})") << json(R"({"_id":7,"id":7})");
    QTest::newRow("empty id filled from _id") << json(R"({"id":"","_id":"abc"})")
                                              << json(R"({"id":"abc","_id":"abc"})");
    // Zero is a real id, not an empty one, so a plain truthiness check would break this row by
    // overwriting 0 with "abc".
    QTest::newRow("id 0 kept") << json(R"({"id":0,"_id":"abc"})") << json(R"({"id":0,"_id":"abc"})");
    QTest::newRow("null id filled") << json(R"({"id":null,"_id":"x"})") << json(R"({"id":"x","_id":"x"})");
    QTest::newRow("empty _id leaves id alone") << json(R"({"id":"","_id":""})")
                                               << json(R"({"id":"","_id":""})");
    QTest::newRow("_id inside data") << json(R"({"data":{"_id":"q"}})") << json(R"({"_id":"q","id":"q"})");
}

void ModelsTest::object()
{
    QFETCH(QJsonObject, reply);
    QFETCH(QJsonObject, expected);
    QCOMPARE(Models::object(reply), expected);
}

// The list is taken from a "data" array, from "items" inside a "data" object, or from "items" at
// the top. With none of these, or with "items" that is not an array, the result is empty.
void ModelsTest::items_data()
{
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<QJsonArray>("expected");
    QTest::newRow("data array") << json(R"({"data":[{"_id":"a"},{"id":"b"}]})")
                                << jsonArray(R"([{"_id":"a","id":"a"},{"id":"b"}])");
    // Each object element gets the same treatment as a single reply: {"_id":5} gains "id":5 and
    // the wrapped {"id":"w"} is unwrapped. The elements 3 and "s" aren't objects and must pass
    // through in their old positions.
    QTest::newRow("data object with items, mixed elements")
        << json(R"({"data":{"items":[{"_id":5},3,"s",{"data":{"id":"w"}}],"total":4}})")
        << jsonArray(R"([{"_id":5,"id":5},3,"s",{"id":"w"}])");
    QTest::newRow("bare items") << json(R"({"items":[{"id":"x"}],"page":1})") << jsonArray(R"([{"id":"x"}])");
    QTest::newRow("items not an array") << json(R"({"items":{"id":"x"}})") << QJsonArray();
    QTest::newRow("neither member") << json(R"({"id":"x"})") << QJsonArray();
    QTest::newRow("data array wins over items") << json(R"({"data":[1],"items":[2]})") << jsonArray("[1]");
}

void ModelsTest::items()
{
    QFETCH(QJsonObject, reply);
    QFETCH(QJsonArray, expected);
    QCOMPARE(Models::items(reply), expected);
}

// Ids become text whether the server sends numbers or strings. Strings are returned unchanged, so
// "007" keeps its zeros, and the remaining JSON types give an empty string. A fraction gives "0"
// and is not cut to its whole part: 12.5 must not turn into the id "12".
void ModelsTest::id_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QString>("expected");
    QTest::newRow("12") << QJsonValue(12) << "12";
    QTest::newRow("-3") << QJsonValue(-3) << "-3";
    QTest::newRow("0") << QJsonValue(0) << "0";
    QTest::newRow("12.5") << QJsonValue(12.5) << "0";
    // The value is 2^53. It must be printed with all its digits, where a default double conversion
    // would shorten it to an exponent form.
    QTest::newRow("large whole") << QJsonValue(9007199254740992.0) << "9007199254740992";
    QTest::newRow("beyond 64 bits") << QJsonValue(1e20) << "0";
    // The next rows mark the accepted range. -2^63 and 2^63 keep their digits, but 2^64 gives "0".
    // As 2^63 is one more than the largest signed 64-bit integer, converting through a signed type
    // alone would fail that row.
    QTest::newRow("2^64") << QJsonValue(18446744073709551616.0) << "0";
    QTest::newRow("-2^63") << QJsonValue(-9223372036854775808.0) << "-9223372036854775808";
    QTest::newRow("2^63") << QJsonValue(9223372036854775808.0) << "9223372036854775808";
    QTest::newRow("negative fraction") << QJsonValue(-0.5) << "0";
    QTest::newRow("leading zeros string") << QJsonValue("007") << "007";
    QTest::newRow("empty string") << QJsonValue("") << "";
    QTest::newRow("bool") << QJsonValue(true) << "";
    QTest::newRow("null") << QJsonValue(QJsonValue::Null) << "";
    QTest::newRow("undefined") << QJsonValue(QJsonValue::Undefined) << "";
    QTest::newRow("object") << QJsonValue(json(R"({"id":1})")) << "";
    QTest::newRow("array") << QJsonValue(jsonArray("[1]")) << "";
}

void ModelsTest::id()
{
    QFETCH(QJsonValue, value);
    QFETCH(QString, expected);
    QCOMPARE(Models::id(value), expected);
}

void ModelsTest::requestKeyIsFreshLowerCaseUuid()
{
    // The fixed 4 and the [89ab] group are the version and variant marks of a random UUID. The
    // anchored pattern makes the whole key match, so braces or capitals fail. Being static, the
    // expression is built once.
    static const QRegularExpression form(QRegularExpression::anchoredPattern(
        R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})"));
    QSet<QString> seen;
    for (int i = 0; i < 50; ++i) {
        const QString key = Models::requestKey();
        QCOMPARE(key.size(), 36);
        QVERIFY2(form.match(key).hasMatch(), qPrintable(key));
        seen.insert(key);
    }
    // A set drops duplicates, so one repeated key among the 50 would leave 49 entries here.
    QCOMPARE(seen.size(), 50);
}

void ModelsTest::validApiUrl_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("production");
    QTest::addColumn<bool>("valid");
    const QList<bool> modes = {false, true};
    // The two flags are the expected answers for the same address in each mode, development first.
    struct Row { const char *url; bool development; bool production; };
    const Row rows[] = {
        {"https://api.example.com", true, true},
        {"https://api.example.com/", true, true},
        {"https://api.example.com:8443", true, true},
        {"https://API.Example.com:1/", true, true},
        {"https://[2001:db8::1]/", true, true},
        {"https://api.example.com/v1", false, false},
        {"https://api.example.com//", false, false},
        {"https://user@api.example.com", false, false},
        {"https://user:pw@api.example.com", false, false},
        {"https://@api.example.com", false, false},
        {"http://@127.0.0.1:8080", false, false},
        {"https://api.example.com?", false, false},
        {"https://api.example.com/?a=1", false, false},
        {"https://api.example.com#", false, false},
        {"https://api.example.com/#top", false, false},
        {"https:///", false, false},
        {"https:", false, false},
        {"", false, false},
        {"http://localhost", true, false},
        {"http://LocalHost:8080/", true, false},
        {"http://127.0.0.1:3000", true, false},
        {"http://127.0.0.1:45000/", true, false},
        {"http://[::1]:8080", true, false},
        {"http://10.0.2.2:8080", true, false},
        {"http://10.0.2.3:8080", false, false},
        {"http://api.example.com", false, false},
        {"http://127.0.0.2", false, false},
        {"ftp://localhost", false, false},
        {"ws://api.example.com", false, false},
        {"file:///etc", false, false},
    };
    // Each entry yields two test rows, with the mode in the row name so that a failure shows which
    // of the two answers was wrong.
    for (const Row &row : rows) {
        QTest::addRow("%s dev", row.url) << QString::fromLatin1(row.url) << false << row.development;
        QTest::addRow("%s prod", row.url) << QString::fromLatin1(row.url) << true << row.production;
    }
}

void ModelsTest::validApiUrl()
{
    QFETCH(QString, url);
    QFETCH(bool, production);
    QFETCH(bool, valid);
    QCOMPARE(Models::validApiUrl(QUrl(url), production), valid);
}

// Cancellation is decided before the status, so even a cancelled 401 reads as an interruption and
// not as an expired session. Status 403 is absent from this table because its text is checked only
// in part, in a test of its own.
void ModelsTest::apiError_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("cancelled");
    QTest::addColumn<QString>("text");
    const QString interrupted = "The request was interrupted. Please try again.";
    const QString generic = "Something went wrong on our side. Please try again later.";
    QTest::newRow("cancelled 0") << 0 << true << interrupted;
    QTest::newRow("cancelled 200") << 200 << true << interrupted;
    QTest::newRow("cancelled 401") << 401 << true << interrupted;
    QTest::newRow("0") << 0 << false
                       << "Could not reach the server. Check your internet connection and try again.";
    QTest::newRow("400") << 400 << false
                         << "Something went wrong with this request. Please try again or contact support.";
    QTest::newRow("401") << 401 << false << "Your session has expired. Please sign in again.";
    QTest::newRow("404") << 404 << false << "We could not find what you requested. Refresh and try again.";
    QTest::newRow("409") << 409 << false
                         << "This action could not be completed because the account has changed. Refresh and try again.";
    QTest::newRow("429") << 429 << false << "Too many attempts. Please wait a moment and try again.";
    // These fall through to the generic text. They include neighbours of the handled codes, such
    // as 402, 408, 410, 428 and 430, so a range test in place of exact matches would be noticed.
    for (int status : {1, 200, 302, 399, 402, 405, 408, 410, 428, 430, 500, 502, 503, -1})
        QTest::addRow("%d", status) << status << false << generic;
}

void ModelsTest::apiError()
{
    QFETCH(int, status);
    QFETCH(bool, cancelled);
    QFETCH(QString, text);
    QCOMPARE(Models::apiError(status, QJsonObject(), cancelled), text);
}

// The body carries a code that loginError does act on at 409. Here the text must be the same with
// and without it, so server wording such as "x" never reaches the user by this route.
void ModelsTest::apiErrorIgnoresBody()
{
    const QJsonObject body = json(R"({"error":{"code":"DEVICE_LIMIT_REACHED","message":"x"}})");
    for (int status : {0, 400, 401, 403, 404, 409, 429, 500})
        QCOMPARE(Models::apiError(status, body, false), Models::apiError(status, QJsonObject(), false));
}

// Checks key words instead of the full sentence, so the wording may change. The last comparison
// makes sure that 403 has not simply dropped into the generic text used for 500.
void ModelsTest::forbiddenTextPointsToSupport()
{
    const QString text = Models::apiError(403, QJsonObject(), false);
    QVERIFY(text.contains("not allowed"));
    QVERIFY(text.contains("support"));
    QVERIFY(text != Models::apiError(500, QJsonObject(), false));
}

// The device message needs both status 409 and the exact string at error.code. Different case, a
// number, a plain string as "error" or a top-level "code" all end in the fallback, and the same
// body with 401 or 200 changes nothing.
void ModelsTest::loginError_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QJsonObject>("body");
    QTest::addColumn<QString>("text");
    const QString fallback = "Could not sign in. Please try again later.";
    const QJsonObject limit = json(R"({"error":{"code":"DEVICE_LIMIT_REACHED"}})");
    QTest::newRow("409 device limit") << 409 << limit
        << "All 3 device slots are in use. Remove a device from another signed-in device, then try again.";
    QTest::newRow("409 no code") << 409 << QJsonObject() << fallback;
    QTest::newRow("409 lower-case code") << 409 << json(R"({"error":{"code":"device_limit_reached"}})") << fallback;
    QTest::newRow("409 code not a string") << 409 << json(R"({"error":{"code":1}})") << fallback;
    QTest::newRow("409 error is a string") << 409 << json(R"({"error":"DEVICE_LIMIT_REACHED"})") << fallback;
    QTest::newRow("409 code at top level") << 409 << json(R"({"code":"DEVICE_LIMIT_REACHED"})") << fallback;
    QTest::newRow("401 with limit code") << 401 << limit << "Incorrect email or password.";
    QTest::newRow("403") << 403 << QJsonObject()
        << "Sign-in is not allowed for this account. Verify your email or contact support.";
    QTest::newRow("400") << 400 << QJsonObject() << "The sign-in request was rejected. Update Dwex VPN and try again.";
    QTest::newRow("0") << 0 << QJsonObject() << "Could not reach the server. Please try again.";
    QTest::newRow("429") << 429 << QJsonObject() << "Too many attempts. Please try again later.";
    QTest::newRow("500") << 500 << QJsonObject() << fallback;
    QTest::newRow("404") << 404 << QJsonObject() << fallback;
    QTest::newRow("200 with limit code") << 200 << limit << fallback;
}

void ModelsTest::loginError()
{
    QFETCH(int, status);
    QFETCH(QJsonObject, body);
    QFETCH(QString, text);
    QCOMPARE(Models::loginError(status, body), text);
}

// Keys decide what is replaced, at any depth and inside arrays, and a matching key loses its whole
// value whatever the type: {"a":1} under "token" becomes one string, and even null is replaced.
void ModelsTest::redacted_data()
{
    QTest::addColumn<QJsonObject>("input");
    QTest::addColumn<QJsonObject>("expected");
    QTest::newRow("token objects and nested arrays")
        << json(R"({"token":{"a":1},"list":[{"password":"p","name":"n"},3],"keep":{"inner":{"secret":[1]}}})")
        << json(R"({"token":"[redacted]","list":[{"password":"[redacted]","name":"n"},3],"keep":{"inner":{"secret":"[redacted]"}}})");
    QTest::newRow("case-insensitive keys")
        << json(R"({"accessToken":"a","REFRESHTOKEN":"b","deviceToken":"c","PrivateKey":"d","URI":"e","Uuid":"f"})")
        << json(R"({"accessToken":"[redacted]","REFRESHTOKEN":"[redacted]","deviceToken":"[redacted]","PrivateKey":"[redacted]","URI":"[redacted]","Uuid":"[redacted]"})");
    QTest::newRow("other secret fragments")
        << json(R"({"clientSecret":1,"engineConfig":[1],"credentials":null,"myPasswordHint":true})")
        << json(R"({"clientSecret":"[redacted]","engineConfig":"[redacted]","credentials":"[redacted]","myPasswordHint":"[redacted]"})");
    // Some names match only as a whole: "Uuid" and "URI" are replaced above, while "userUuid" and
    // "uris" stay. Matching those two as fragments would break this row.
    QTest::newRow("look-alikes kept")
        << json(R"({"preSharedKey":"k","tlsCrypt":"t","userUuid":"u","uris":"x","id":5,"flag":false})")
        << json(R"({"preSharedKey":"k","tlsCrypt":"t","userUuid":"u","uris":"x","id":5,"flag":false})");
}

void ModelsTest::redacted()
{
    QFETCH(QJsonObject, input);
    QFETCH(QJsonObject, expected);
    QCOMPARE(Models::redacted(input).toObject(), expected);
    // Arrays and plain values.
    const QJsonArray array = {QJsonValue(input), QJsonValue(1)};
    const QJsonArray expectedArray = {QJsonValue(expected), QJsonValue(1)};
    QCOMPARE(Models::redacted(array).toArray(), expectedArray);
    // A bare string has no key, so it comes back unchanged even when its text is the word "token".
    QCOMPARE(Models::redacted(QJsonValue("token")), QJsonValue("token"));
    QCOMPARE(Models::redacted(QJsonValue(QJsonValue::Null)), QJsonValue(QJsonValue::Null));
}

// Runs the tests under a QCoreApplication, so no display is needed. The moc include that follows
// is required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(ModelsTest)
#include "models_test.moc"
