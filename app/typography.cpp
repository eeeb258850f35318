/*
 * Makes one application font and derives the others from it. initializeTypography() registers the
 * typeface files and sets the result on the application; uiFont() copies that font and changes
 * size and weight, so it gives the registered family only after the initialization has run.
 */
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
    // Static instances: a variable face registered as an application font
    // draws every weight alike unless the same face is installed system-wide.
    initializeTypography(application,
                         {QStringLiteral(":/fonts/Inter-Regular.otf"), QStringLiteral(":/fonts/Inter-Medium.otf"),
                          QStringLiteral(":/fonts/Inter-SemiBold.otf"), QStringLiteral(":/fonts/Inter-Bold.otf")});
}

void initializeTypography(QApplication& application, const QStringList& typefaceFiles)
{
    QString family;
    for (const QString& file : typefaceFiles) {
        const int id = QFontDatabase::addApplicationFont(file);
        const QStringList families = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
        // The first family found names the font, but the loop goes on: the remaining files still
        // have to be registered to supply their weights.
        if (family.isEmpty() && !families.isEmpty())
            family = families.first();
    }
    QFont font(family.isEmpty() ? QString::fromLatin1(fallbackFamily) : family);
    font.setPixelSize(applicationPixelSize);
    applyRenderingOptions(font);
    application.setFont(font);
    // Has to follow setFont(), because uiFont() starts from the application font.
    QToolTip::setFont(uiFont(toolTipPixelSize, QFont::Normal));
}
