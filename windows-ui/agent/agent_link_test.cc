// placeholder
#include <QApplication>
#include <QTest>
#include "agent/agent_fixture.h"
class LinkTest : public QObject { Q_OBJECT };
UI_TEST_MAIN(LinkTest)
#include "agent_link_test.moc"
