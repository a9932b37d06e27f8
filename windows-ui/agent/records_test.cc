// placeholder
#include <QApplication>
#include <QTest>
#include "agent/agent_fixture.h"
class RecordsTest : public QObject { Q_OBJECT };
UI_TEST_MAIN(RecordsTest)
#include "records_test.moc"
