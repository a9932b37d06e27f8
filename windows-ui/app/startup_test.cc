// placeholder
#include <QApplication>
#include <QTest>
#include "agent/agent_fixture.h"
class StartupTest : public QObject { Q_OBJECT };
UI_TEST_MAIN(StartupTest)
#include "startup_test.moc"
