/*
 * Escapes the text before adding its own line-break and paragraph tags, which later escaping would
 * turn into visible text.
 */
#include "tooltiptext.h"

QString toolTipText(const QString& plain)
{
    QString escaped = plain.toHtmlEscaped();
    escaped.replace(QLatin1Char('\n'), QLatin1String("<br>"));
    return QStringLiteral("<p style=\"white-space:pre\">") + escaped + QStringLiteral("</p>");
}
