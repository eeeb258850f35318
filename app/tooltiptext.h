#pragma once

#include <QString>

// A tool tip guesses rich text from its content, and markup in outside text
// (a server name, an endpoint) would be rendered: <img> makes Qt read any
// file. This wraps plain text as rich text that shows it literally, line
// breaks kept, whatever it holds.
QString toolTipText(const QString& plain);
