// Entry point of the server program (completed by the entry-point work).
#include "kivs_config.h"

#include <QCoreApplication>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(KIVS_VERSION_TEXT));
    return 1;
}
