#pragma once

#include <QByteArray>
#include <QString>

// Zero-fills the bytes in the buffer that every copy shares: data() would
// detach first and wipe only a fresh copy. Raw data the array does not own
// is left alone.
void zeroFill(QByteArray& bytes);

// Zero-fills a buffer that held a secret (and so every copy of it), then
// empties it.
void wipeSecret(QByteArray& bytes);

// 32 bytes from the system's secure random source (the low 8 bits of one
// generated value per byte) as 43 characters of unpadded base64url. The raw
// bytes and their encoding are zero-filled before it returns.
QString newRandomToken();
