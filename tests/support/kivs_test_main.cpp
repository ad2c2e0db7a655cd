// Test programs run with a Qt application object, as the server does: Qt's SQL plugins, timers
// and threads expect one. SQLite gets the server's process-wide set-up first, so that every
// connection a test opens of its own can also write the tables the server's triggers index.
#include "db/kivs_db_sqlite.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    kivsSqliteProcessSetup();
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
