#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// Zero-fills the bytes in the buffer that every copy shares: data() would
// detach first and wipe only a fresh copy. Raw data the array does not own
// is left alone.
void zeroFill(QByteArray& bytes);

// The one owner of a buffer that holds a secret. The bytes are zero-filled
// whenever the buffer is released: on clear, on assignment and at the end of
// its life, and when growing moves them. It cannot be copied and never hands
// its buffer out, only views, so no other holder can keep an unwiped copy of
// the buffer or see it wiped under its feet; code that must keep the bytes
// (a device's write buffer) copies them from the view.
class SecretBytes
{
public:
    SecretBytes() = default;
    // Takes over a buffer that nothing else refers to.
    explicit SecretBytes(QByteArray&& bytes);
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes();

    // An empty buffer that takes this many bytes before it has to grow.
    static SecretBytes withCapacity(qsizetype capacity);

    void append(QByteArrayView bytes);

    QByteArrayView view() const { return QByteArrayView(buffer); }
    // The bytes for a call that reads them; it does not own them and is valid
    // while this object is alive and unchanged.
    QByteArray borrowed() const { return QByteArray::fromRawData(buffer.constData(), buffer.size()); }
    qsizetype size() const { return buffer.size(); }
    bool isEmpty() const { return buffer.isEmpty(); }

    // Zero-fills the bytes and releases the buffer.
    void clear();

private:
    QByteArray buffer;
};

// 32 bytes from the system's secure random source (the low 8 bits of one
// generated value per byte) as 43 characters of unpadded base64url. The raw
// bytes and their encoding are zero-filled before it returns.
QString newRandomToken();
