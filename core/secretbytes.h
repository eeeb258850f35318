#pragma once

#include <QByteArray>
#include <QString>

// Zero-fills a buffer that held a secret, then empties it. The caller holds
// the only copy (data() would otherwise detach and wipe a fresh one).
void wipeSecret(QByteArray& bytes);

// 32 bytes from the system's secure random source (the low 8 bits of one
// generated value per byte) as 43 characters of unpadded base64url. The raw
// bytes and their encoding are zero-filled before it returns.
QString newRandomToken();
