/*
 * Makes labels and buttons whose object name carries the style, so a style sheet can select them.
 * A layout passed in takes the new widget at once; with a null layout the caller must place it and
 * give it a parent.
 */
#include "dashboard.h"

#include "navbutton.h"
#include "uiicons.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLayout>
#include <QPushButton>

QLabel* label(const QString& text, QLayout* layout, const QString& style)
{
    return placeLabel(new QLabel, text, layout, style);
}

QLabel* placeLabel(QLabel* made, const QString& text, QLayout* layout, const QString& style)
{
    made->setText(text);
    made->setTextFormat(Qt::PlainText);
    made->setWordWrap(true);
    made->setObjectName(style);
    if (layout)
        layout->addWidget(made);
    return made;
}

QPushButton* button(const QString& text, QLayout* layout, QObject* context,
                    std::function<void()> callback, const QString& style)
{
    QPushButton* made = style == QLatin1String("railButton") ? new NavButton : new QPushButton;
    made->setText(text);
    made->setObjectName(style);
    made->setCursor(Qt::PointingHandCursor);
    if (layout)
        layout->addWidget(made);
    // With the context object as receiver, its destruction ends the connection, so the callback
    // cannot run on a dead owner.
    QObject::connect(made, &QPushButton::clicked, context, [callback = std::move(callback)] {
        if (callback)
            callback();
    });
    return made;
}

void icon(QAbstractButton* button, const QString& name, const QColor& colour, int size)
{
    // The properties hold the logical size and name, which cannot be read back from the finished
    // icon.
    button->setProperty("dwexvpnIcon", name);
    button->setProperty("dwexvpnIconSize", size);
    button->setIcon(uiIcon(name, colour, size));
    button->setIconSize(QSize(size, size));
}
