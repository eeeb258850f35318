#include "secretbytes.h"

#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <bitset>

class SecretBytesTest : public QObject
{
    Q_OBJECT

private slots:
    void zeroFillReachesEveryCopyButLeavesRawDataAlone()
    {
        QByteArray secret("token-bytes");
        const QByteArray copy = secret;
        zeroFill(secret);
        QCOMPARE(copy, QByteArray(11, '\0'));
        QCOMPARE(secret, QByteArray(11, '\0'));

        static const char text[] = "not ours";
        QByteArray raw = QByteArray::fromRawData(text, 8);
        zeroFill(raw);
        QCOMPARE(QByteArray(text), QByteArray("not ours"));
        QByteArray empty;
        zeroFill(empty);
        QVERIFY(empty.isEmpty());
    }

    void wipeSecretEmptiesAfterZeroFilling()
    {
        QByteArray secret("refresh-token");
        const QByteArray copy = secret;
        wipeSecret(secret);
        QVERIFY(secret.isEmpty());
        QCOMPARE(copy, QByteArray(13, '\0'));
    }

    void randomTokenIsThirtyTwoBytesOfBase64Url()
    {
        static const QRegularExpression form(QRegularExpression::anchoredPattern(R"([A-Za-z0-9_-]{43})"));
        QSet<QString> seen;
        std::bitset<256> byteValues;
        for (int i = 0; i < 1000; ++i) {
            const QString token = newRandomToken();
            QVERIFY2(form.match(token).hasMatch(), qPrintable(token));
            const QByteArray bytes = QByteArray::fromBase64(token.toLatin1(), QByteArray::Base64UrlEncoding);
            QCOMPARE(bytes.size(), 32);
            QCOMPARE(QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding
                                                        | QByteArray::OmitTrailingEquals)),
                     token);
            for (const char byte : bytes)
                byteValues.set(static_cast<unsigned char>(byte));
            seen.insert(token);
        }
        QCOMPARE(seen.size(), 1000);
        // 32000 bytes from a uniform source miss none of the 256 values.
        QCOMPARE(byteValues.count(), size_t(256));
    }
};

QTEST_GUILESS_MAIN(SecretBytesTest)
#include "secretbytes_test.moc"
