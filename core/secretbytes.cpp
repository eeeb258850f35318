#include "secretbytes.h"

#include <QRandomGenerator>

#include <array>
#include <cstring>

void zeroFill(QByteArray& bytes)
{
    if (bytes.isEmpty() || !bytes.data_ptr().isMutable())
        return;
    explicit_bzero(const_cast<char*>(bytes.constData()), size_t(bytes.size()));
}

void wipeSecret(QByteArray& bytes)
{
    zeroFill(bytes);
    bytes.clear();
}

QString newRandomToken()
{
    std::array<unsigned char, 32> buffer;
    for (unsigned char& byte : buffer)
        byte = static_cast<unsigned char>(QRandomGenerator::system()->generate() & 0xff);
    QByteArray encoded = QByteArray::fromRawData(reinterpret_cast<const char*>(buffer.data()), buffer.size())
                             .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    explicit_bzero(buffer.data(), buffer.size());
    const QString token = QString::fromLatin1(encoded);
    wipeSecret(encoded);
    return token;
}
