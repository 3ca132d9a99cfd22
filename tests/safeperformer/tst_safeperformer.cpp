#include "CapturingLogger.h"
#include "signing/SafePerformer.h"

#include <QElapsedTimer>
#include <QSemaphore>
#include <QtTest>

#include <atomic>
#include <memory>

namespace {

enum TaskKind { ReturnsFalse, ReturnsTrue, BlocksPastLimit };
enum TimeoutAction { NoAction, ActionSucceeds, ActionFails };

// What a task that may outlive perform() touches: owned by the task's own captures.
struct TaskState
{
    QSemaphore release;
    std::atomic<int> runs { 0 };
    std::atomic<int> lateWrites { 0 };
    QByteArray output;
};

} // namespace

Q_DECLARE_METATYPE(TaskKind)
Q_DECLARE_METATYPE(TimeoutAction)

class TestSafePerformer : public QObject
{
    Q_OBJECT
private slots:
    void init() { logger.reset(); }
    void cleanup() { QVERIFY(SafePerformer::reapAbandoned(5000)); }

    void perform_data()
    {
        QTest::addColumn<TaskKind>("kind");
        QTest::addColumn<TimeoutAction>("action");
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<bool>("expected");
        QTest::addColumn<int>("expectedActionRuns");
        QTest::addColumn<QString>("expectedStopLine");

        QTest::newRow("false at once") << ReturnsFalse << ActionSucceeds << 10000 << false << 0 << QString();
        QTest::newRow("true at once") << ReturnsTrue << ActionSucceeds << 10000 << true << 0 << QString();
        QTest::newRow("blocks, action succeeds") << BlocksPastLimit << ActionSucceeds << 200 << false << 1
                                                 << QStringLiteral("Stop task successfully performed");
        QTest::newRow("blocks, action fails") << BlocksPastLimit << ActionFails << 200 << false << 1
                                              << QStringLiteral("Stop task unsuccessfully performed");
        QTest::newRow("blocks, no action") << BlocksPastLimit << NoAction << 200 << false << 0 << QString();
    }

    void perform()
    {
        QFETCH(TaskKind, kind);
        QFETCH(TimeoutAction, action);
        QFETCH(int, timeoutMs);
        QFETCH(bool, expected);
        QFETCH(int, expectedActionRuns);
        QFETCH(QString, expectedStopLine);

        auto state = std::make_shared<TaskState>();
        auto actionRuns = std::make_shared<std::atomic<int>>(0);
        STaskData data;
        data.timeoutMs = timeoutMs;
        data.task = [state, kind]() {
            ++state->runs;
            if (kind == BlocksPastLimit)
                state->release.acquire();
            return kind == ReturnsTrue;
        };
        if (action != NoAction) {
            data.onTimeout = [actionRuns, action]() {
                ++*actionRuns;
                return action == ActionSucceeds;
            };
        }

        QElapsedTimer clock;
        clock.start();
        bool result;
        {
            SafePerformer performer;
            result = performer.perform(data);
        }
        const qint64 elapsed = clock.elapsed();
        state->release.release();

        QCOMPARE(result, expected);
        QCOMPARE(actionRuns->load(), expectedActionRuns);
        if (kind == BlocksPastLimit) {
            QVERIFY2(elapsed >= timeoutMs - 20, qPrintable(QString::number(elapsed)));
            QVERIFY2(elapsed < timeoutMs + 3000, qPrintable(QString::number(elapsed)));
            const QStringList critical
                = logger.linesStartingWith(QStringLiteral("Cannot perform task during"), QtCriticalMsg);
            QCOMPARE(critical.size(), 1);
            QVERIFY2(critical.first().endsWith(QString::number(timeoutMs)), qPrintable(critical.first()));
        } else {
            // Does not wait for the limit, logs nothing about it.
            QVERIFY2(elapsed < 3000, qPrintable(QString::number(elapsed)));
            QVERIFY(logger.linesStartingWith(QStringLiteral("Cannot perform task")).isEmpty());
        }
        const QStringList stopLines = logger.linesStartingWith(QStringLiteral("Stop task"));
        if (expectedStopLine.isEmpty()) {
            QVERIFY(stopLines.isEmpty());
        } else {
            QCOMPARE(stopLines, QStringList { expectedStopLine });
            QCOMPARE(logger.linesStartingWith(expectedStopLine, QtDebugMsg).size(), 1);
            // The action's line comes before the time-out line.
            int stopIndex = -1, criticalIndex = -1;
            const auto all = logger.lines();
            for (int i = 0; i < all.size(); ++i) {
                if (all[i].second == expectedStopLine)
                    stopIndex = i;
                if (all[i].second.startsWith(QStringLiteral("Cannot perform task during")))
                    criticalIndex = i;
            }
            QVERIFY(stopIndex >= 0 && stopIndex < criticalIndex);
        }
        QVERIFY(SafePerformer::reapAbandoned(5000));
        QCOMPARE(state->runs.load(), 1);
    }

    void emptyTaskFailsWithoutWaiting()
    {
        SafePerformer performer;
        bool actionRan = false;
        STaskData data;
        data.timeoutMs = 10000;
        data.onTimeout = [&actionRan]() {
            actionRan = true;
            return true;
        };
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!performer.perform(data));
        QVERIFY(clock.elapsed() < 1000);
        QVERIFY(!actionRan);
        QVERIFY(logger.lines().isEmpty());
    }

    // A task that outlives its limit writes its result after perform() returned and the performer
    // is gone: the write lands in the task's own state, the late result reaches no one, and the
    // worker is reclaimed once it ends. Run under AddressSanitizer this shows that nothing is
    // written into freed memory.
    void abandonedTaskFinishesSafely()
    {
        auto state = std::make_shared<TaskState>();
        std::weak_ptr<TaskState> watch = state;
        {
            // On the heap, so that a late delivery into the gone performer is a detectable error.
            auto performer = std::make_unique<SafePerformer>();
            STaskData data;
            data.timeoutMs = 100;
            data.task = [state]() {
                state->release.acquire();
                state->output = QByteArrayLiteral("late signature");
                ++state->lateWrites;
                return true;
            };
            data.onTimeout = []() { return true; };
            QVERIFY(!performer->perform(data));
        }
        QCOMPARE(state->lateWrites.load(), 0);
        QVERIFY(!SafePerformer::reapAbandoned(0)); // still blocked

        state->release.release();
        QVERIFY(SafePerformer::reapAbandoned(5000));
        QCOMPARE(state->lateWrites.load(), 1);
        QCOMPARE(state->output, QByteArrayLiteral("late signature"));
        // The worker and its queued task record are gone: only this test holds the state now.
        state.reset();
        QVERIFY(watch.expired());
    }

    // Tasks that end right at their limit: whichever side wins, the caller sees one consistent
    // outcome (true and no time-limit action, or false and the action run once).
    void resultAtTheLimitIsConsistent()
    {
        for (int i = 0; i < 30; ++i) {
            auto actionRuns = std::make_shared<std::atomic<int>>(0);
            STaskData data;
            data.timeoutMs = 15;
            data.task = []() {
                QThread::msleep(15);
                return true;
            };
            data.onTimeout = [actionRuns]() {
                ++*actionRuns;
                return true;
            };
            SafePerformer performer;
            const bool result = performer.perform(data);
            QCOMPARE(actionRuns->load(), result ? 0 : 1);
        }
        QVERIFY(SafePerformer::reapAbandoned(5000));
    }

    // Several callers at once, each with its own worker.
    void concurrentCallers()
    {
        std::atomic<int> successes { 0 };
        QVector<QThread *> callers;
        for (int i = 0; i < 4; ++i) {
            callers.append(QThread::create([&successes, i]() {
                SafePerformer performer;
                STaskData data;
                data.timeoutMs = 5000;
                data.task = [i]() { return i % 2 == 0; };
                if (performer.perform(data))
                    ++successes;
            }));
            callers.last()->start();
        }
        for (QThread *caller : callers) {
            QVERIFY(caller->wait(10000));
            delete caller;
        }
        QCOMPARE(successes.load(), 2);
    }

private:
    CapturingLogger logger;
};

QTEST_GUILESS_MAIN(TestSafePerformer)
#include "tst_safeperformer.moc"
