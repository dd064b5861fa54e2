// Widget tests run without a display: Qt's offscreen platform, one QApplication for the process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Keep the user's own Qt settings and styles out of the tests.
    ::setenv("QT_STYLE_OVERRIDE", "Fusion", 1);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
