/*
 * Wipes secret bytes before their memory is released, and builds random tokens on top of that.
 * Moves, growth and destruction in SecretBytes all rely on zeroFill reaching the one block that
 * held the secret.
 */
#include "secretbytes.h"

#include <QRandomGenerator>

#include <array>
#include <cstring>
#include <utility>

void zeroFill(QByteArray& bytes)
{
    if (bytes.isEmpty() || !bytes.data_ptr().isMutable())
        return;
    // Unlike memset, this call is not optimized away when the buffer is about to be freed.
    explicit_bzero(const_cast<char*>(bytes.constData()), size_t(bytes.size()));
}

SecretBytes::SecretBytes(QByteArray&& bytes)
    : buffer(std::move(bytes))
{
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : buffer(std::exchange(other.buffer, QByteArray()))
{
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept
{
    // Without this check, self-assignment would wipe the secret it should keep.
    if (this != &other) {
        clear();
        buffer = std::exchange(other.buffer, QByteArray());
    }
    return *this;
}

SecretBytes::~SecretBytes()
{
    zeroFill(buffer);
}

SecretBytes SecretBytes::withCapacity(qsizetype capacity)
{
    SecretBytes bytes;
    bytes.buffer.reserve(capacity);
    return bytes;
}

void SecretBytes::append(QByteArrayView bytes)
{
    const qsizetype needed = buffer.size() + bytes.size();
    if (needed > buffer.capacity()) {
        // Growing in place could leave the old block behind unwiped.
        QByteArray larger;
        // At least doubling keeps moves rare: a full 32-byte buffer that gets one more byte
        // reserves 64.
        larger.reserve(qMax(needed, 2 * buffer.capacity()));
        larger.append(QByteArrayView(buffer));
        zeroFill(buffer);
        buffer = std::move(larger);
    }
    buffer.append(bytes);
}

void SecretBytes::clear()
{
    zeroFill(buffer);
    buffer = QByteArray();
}

QString newRandomToken()
{
    std::array<unsigned char, 32> buffer;
    for (unsigned char& byte : buffer)
        byte = static_cast<unsigned char>(QRandomGenerator::system()->generate() & 0xff);
    // The array is borrowed, not copied, so wiping it below leaves no second raw copy.
    SecretBytes encoded(QByteArray::fromRawData(reinterpret_cast<const char*>(buffer.data()), buffer.size())
                            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    explicit_bzero(buffer.data(), buffer.size());
    return QString::fromLatin1(encoded.view());
}
