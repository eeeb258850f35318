#include "typography.h"

#include <QApplication>
#include <QFontDatabase>
#include <QToolTip>

namespace {

const char* const fallbackFamily = "Segoe UI";
constexpr int applicationPixelSize = 14;
constexpr int toolTipPixelSize = 13;

void applyRenderingOptions(QFont& font)
{
    font.setStyleStrategy(QFont::StyleStrategy(QFont::PreferAntialias | QFont::NoSubpixelAntialias));
    font.setHintingPreference(QFont::PreferNoHinting);
}

}  // namespace

QFont uiFont(int pixelSize, QFont::Weight weight)
{
    QFont font = QApplication::font();
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    applyRenderingOptions(font);
    return font;
}

void initializeTypography(QApplication& application)
{
    initializeTypography(application, QStringLiteral(":/fonts/InterVariable.ttf"));
}

void initializeTypography(QApplication& application, const QString& typefaceFile)
{
    const int id = QFontDatabase::addApplicationFont(typefaceFile);
    const QStringList families = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
    QFont font(families.isEmpty() ? QString::fromLatin1(fallbackFamily) : families.first());
    font.setPixelSize(applicationPixelSize);
    applyRenderingOptions(font);
    application.setFont(font);
    QToolTip::setFont(uiFont(toolTipPixelSize, QFont::Normal));
}
