/*
 * Chooses the platform before QApplication is built, then lets Startup run.
 */
#include "securestore.h"
#include "startup.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    Startup::choosePlatform();
    QApplication application(argc, argv);
    return Startup::run(application, SecureStore::migrateLegacyData);
}
