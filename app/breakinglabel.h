#pragma once

#include <QLabel>

class QTextLayout;

// A word-wrapped plain-text label for text from the outside (a server's
// address or town, a service's error): a word longer than a line breaks at
// the label's width. Its minimum width is that of the longest word of the
// program's own text it was made with, so outside text never widens the
// window.
class BreakingLabel : public QLabel {
public:
    explicit BreakingLabel(const QString& ownText = QString(), QWidget* parent = nullptr);

    QSize minimumSizeHint() const override;
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QSize framing() const;
    // Lines of the given width, placed from the top; returns their height.
    qreal layOutLines(QTextLayout& layout, qreal width) const;

    const QString ownText;
};
