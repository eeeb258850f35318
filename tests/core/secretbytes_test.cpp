/*
 * Checks that secrets are overwritten before their memory is released, and that random tokens have
 * the expected form. FreedMemoryWatch counts sightings of a probe in released buffers between its
 * construction and stop(), after which hits() is read. One test proves that the watch notices a
 * plain buffer, which gives the zero count for SecretBytes its meaning.
 */
#include "freedmemory.h"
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
        // Shares its buffer with secret. Zeroing must not detach, or this copy would keep the
        // token.
        const QByteArray copy = secret;
        zeroFill(secret);
        QCOMPARE(copy, QByteArray(11, '\0'));
        QCOMPARE(secret, QByteArray(11, '\0'));

        static const char text[] = "not ours";
        // fromRawData wraps the constant array without copying it, so writing through it would
        // modify memory the QByteArray does not own.
        QByteArray raw = QByteArray::fromRawData(text, 8);
        zeroFill(raw);
        QCOMPARE(QByteArray(text), QByteArray("not ours"));
        QByteArray empty;
        zeroFill(empty);
        QVERIFY(empty.isEmpty());
    }

    // The watch itself: a plain buffer that is released is seen.
    void unwipedBufferIsFoundInFreedMemory()
    {
        const QByteArray probe("plain-secret-0123456789");
        FreedMemoryWatch watch({probe});
        {
            // Copies the bytes into a new buffer; copying probe itself would only share its
            // buffer. Since probe outlives the watch, just this one release is counted.
            QByteArray plain(probe.constData(), probe.size());
        }
        watch.stop();
        QCOMPARE(watch.hits(), 1);
    }

    void secretBytesLeaveNothingInFreedMemory()
    {
        const QByteArray probe("owned-secret-0123456789");
        // 23 probe bytes and 300 more make 323. It is built before the watch starts, so its
        // temporaries are not counted.
        const QByteArray grown = probe + QByteArray(300, 'x');
        FreedMemoryWatch watch({probe});
        {
            // Each object gets its own copy of the bytes, one for each way a buffer can end:
            // destruction, clearing, replacement, moving and growth.
            SecretBytes destroyed{QByteArray(probe.constData(), probe.size())};
            SecretBytes cleared{QByteArray(probe.constData(), probe.size())};
            cleared.clear();
            QVERIFY(cleared.isEmpty());
            SecretBytes replaced{QByteArray(probe.constData(), probe.size())};
            replaced = SecretBytes(QByteArray("other"));
            QCOMPARE(replaced.view(), QByteArrayView("other"));
            SecretBytes moved(std::move(destroyed));
            QCOMPARE(moved.view(), QByteArrayView(probe));
            // Growing past the capacity moves the bytes more than once.
            SecretBytes growing = SecretBytes::withCapacity(4);
            for (const char byte : grown)
                growing.append(QByteArrayView(&byte, 1));
            QCOMPARE(growing.view(), QByteArrayView(grown));
            QVERIFY(growing.borrowed().startsWith(probe));
        }
        watch.stop();
        QCOMPARE(watch.hits(), 0);
    }

    void appendWithinTheCapacityKeepsTheBuffer()
    {
        SecretBytes bytes = SecretBytes::withCapacity(10);
        bytes.append("abcd");
        // Remembers the address. 4 and then 6 bytes fill the capacity of 10 exactly, so the second
        // append must not reallocate.
        const char *start = bytes.view().data();
        bytes.append("efghij");
        QCOMPARE(bytes.view().data(), start);
        QCOMPARE(bytes.view(), QByteArrayView("abcdefghij"));
    }

    void randomTokenIsThirtyTwoBytesOfBase64Url()
    {
        // 32 bytes are 256 bits, and 43 characters of 6 bits hold 258, hence 43 without padding.
        static const QRegularExpression form(QRegularExpression::anchoredPattern(R"([A-Za-z0-9_-]{43})"));
        QSet<QString> seen;
        std::bitset<256> byteValues;
        for (int i = 0; i < 1000; ++i) {
            const QString token = newRandomToken();
            QVERIFY2(form.match(token).hasMatch(), qPrintable(token));
            const QByteArray bytes = QByteArray::fromBase64(token.toLatin1(), QByteArray::Base64UrlEncoding);
            QCOMPARE(bytes.size(), 32);
            // Encoding again must give the same text, which also shows that the 2 spare bits of
            // the last character are zero.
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
