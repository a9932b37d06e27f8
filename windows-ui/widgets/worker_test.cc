// placeholder
#include <QApplication>
#include <QTest>
#include "agent/agent_fixture.h"
class WorkerTest : public QObject { Q_OBJECT };
UI_TEST_MAIN(WorkerTest)
#include "worker_test.moc"
