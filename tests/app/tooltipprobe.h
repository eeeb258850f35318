#pragma once

// What a tool tip shows, read as the user reads it, and a FIFO that tells
// whether a rendered tool tip opened a file named in its markup.

#include <QFile>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QToolTip>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The text a tool tip text displays: Qt renders it as rich text when it
// looks like markup, else shows it as it stands.
inline QString shownText(const QString& toolTip)
{
    if (!Qt::mightBeRichText(toolTip))
        return toolTip;
    QTextDocument document;
    document.setHtml(toolTip);
    return document.toPlainText();
}

inline QString shownToolTip()
{
    return shownText(QToolTip::text());
}

// A writer waits on the FIFO and counts every reader that opens it, so an
// opening never blocks the reader and the count tells it happened.
class FifoWatch
{
public:
    FifoWatch()
        : path(folder.filePath(QStringLiteral("picture")))
    {
        if (::mkfifo(QFile::encodeName(path).constData(), 0600) != 0)
            return;
        made = true;
        writer = std::thread([this] {
            const QByteArray name = QFile::encodeName(path);
            while (!stopping) {
                const int fd = ::open(name.constData(), O_WRONLY);
                if (fd < 0)
                    return;
                if (!stopping)
                    ++openCount;
                ::close(fd);
            }
        });
    }

    ~FifoWatch()
    {
        if (!made)
            return;
        stopping = true;
        // A reader of our own lets the waiting writer's open return.
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK);
        writer.join();
        if (fd >= 0)
            ::close(fd);
    }

    bool ready() const { return made; }
    QString markup() const { return QStringLiteral("<img src=\"%1\">").arg(path); }
    int opens() const { return openCount; }

private:
    QTemporaryDir folder;
    QString path;
    bool made = false;
    std::atomic<bool> stopping{false};
    std::atomic<int> openCount{0};
    std::thread writer;
};
