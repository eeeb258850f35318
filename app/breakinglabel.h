#pragma once

#include <QLabel>

class QTextLayout;

// A word-wrapped plain-text label for text from the outside (a server's
// address or town, a service's error). Its minimum width is that of the
// longest word of the program's own text it was made with, or of a sample
// of the widest ordinary outside word (an address), so that ordinary words
// show whole and outside text never widens the window; a word longer than a
// line breaks at the label's width. It shows a few lines at most: more text
// is cut with "…" and shown whole in its tool tip.
class BreakingLabel : public QLabel {
public:
    BreakingLabel(const QString& ownText, const QString& widestWord, int maximumLines, QWidget* parent = nullptr);

    QSize minimumSizeHint() const override;
    int heightForWidth(int width) const override;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QSize framing() const;
    qreal textWidth() const;
    int longestWordWidth(const QString& text) const;
    // The text as it is shown at that width: within the line limit, its
    // last line cut with "…" when more follows. Returns its height.
    qreal layOutShown(QTextLayout& layout, qreal width) const;
    // The first lines of the whole text laid out in layout, the last of
    // them cut with "…".
    QString cutText(const QTextLayout& layout, const QString& whole, qreal width) const;
    bool isCut() const;
    // Lines of the given width, placed from the top; returns their height.
    qreal layOutLines(QTextLayout& layout, const QString& shown, qreal width) const;

    const QString ownText;
    const QString widestWord;
    const int maximumLines;
};
