#pragma once

#include <QByteArray>
#include <QString>

// Keeps named byte strings in the desktop's Secret Service. The store
// directory holds per name only an owner-only reference file naming the item.
// Every call is synchronous; failures come back as false or empty bytes.
class SecureStore
{
public:
    static QString directory();

    static bool write(const QString& name, const QByteArray& data);
    static QByteArray read(const QString& name);
    static bool remove(const QString& name);

    // text and flag are accepted for callers' sake and have no effect.
    static bool encryptedWrite(const QString& referencePath, const QByteArray& data, const QString& text,
                               bool flag, const QString& requiredPath);
    static bool writeTunnel(const QString& referencePath, const QString& text, const QByteArray& data,
                            const QString& requiredPath);
    static QByteArray readTunnel(const QString& referencePath);

    // How long the caller waits for one Secret Service call, an unlock prompt
    // included, before it counts as failed: 120 s at most; a seam for tests.
    static int callTimeoutMs();
    static void setCallTimeoutMs(int milliseconds);

    static bool migrateLegacyDirectory(const QString& fromDirectory, const QString& toDirectory, QString* error);
    static bool migrateLegacyData(QString* error);
};
