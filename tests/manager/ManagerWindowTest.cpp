// The window against a fake service control, offscreen: texts, which actions each state enables,
// the exact lines of every action (memo and MAG.log), and the window answering while it waits.
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <fstream>
#include <memory>

#include "manager/ManagerWindow.h"
#include "manager/StateText.h"
#include "service/core/LogFile.h"
#include "tests/manager/FakeServiceControl.h"
#include "tests/support/TestSupport.h"

using vantrel::manager::Tfrm_SvrManager;
using TActionId = vantrel::manager::Tfrm_SvrManager::TActionId;

namespace {

// One hour, far longer than a test runs. As the first timing it keeps the window's own timer from
// ticking, so the state is read when a test calls tmr1Timer; as the third it holds a removal
// between its stop and its uninstall.
constexpr std::chrono::hours kNever{1};

// A window with its fake control, its folder (with or without the service's executable) and MAG.log.
struct TWindowFixture {
  // The executable and the control's state are set up before the window is built, so the window
  // meets them as the test wants them from its first look. The default waits of 20 ms keep
  // two-step actions short but still real.
  explicit TWindowFixture(vantrel::manager::TServiceStat state, bool executableThere = true,
                          vantrel::manager::TManagerTimings timings = {kNever, std::chrono::milliseconds{20},
                                                                       std::chrono::milliseconds{20}}) {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // window exists. Its content does not matter, as the fake control records the path and runs
    // nothing.
    if (executableThere) std::ofstream(folder / "vantrel") << "#!/bin/sh\n";
    control.state = state;
    vantrel::TLogOptions options;
    options.folder = folder.Path() / "log";
    log = std::make_unique<vantrel::THSLog>("MAG.log", true, options);
    window = std::make_unique<Tfrm_SvrManager>(control, log.get(), vantrel::manager::TManagerOptions{folder.Path(), timings});
    window->show();
  }

  // Splitting an empty text would give a list holding one empty string, so an empty memo is turned
  // into an empty list here.
  QStringList MemoLines() const {
    const QString text = window->findChild<QPlainTextEdit*>(QStringLiteral("mmo_Log"))->toPlainText();
    return text.isEmpty() ? QStringList{} : text.split(QLatin1Char('\n'));
  }
  // Flushes the log before reading the file, so that a comparison covers what was logged up to
  // this call.
  QStringList LogFileLines() const {
    log->Flush();
    QStringList lines;
    for (const auto& line : vantrel::test::ReadLogTexts(folder.Path() / "log" / "MAG.log")) {
      lines << QString::fromStdString(line);
    }
    return lines;
  }
  QString StateLabel() const { return window->findChild<QLabel*>(QStringLiteral("lbl_1"))->text(); }
  QPushButton* ButtonNamed(const char* name) const { return window->findChild<QPushButton*>(QLatin1String(name)); }
  // Names come out in the order of this loop, not in the order they were enabled, so an expected
  // list must follow the same order to compare equal.
  QStringList EnabledButtons() const {
    QStringList enabled;
    for (const char* name : {"btnQuery", "btnAct_Startup", "btnAct_Stop", "btnCreate", "btnDel"}) {
      if (ButtonNamed(name)->isEnabled()) enabled << QLatin1String(name);
    }
    return enabled;
  }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // window goes before the log and the control it uses, and the folder goes last, after the log
  // that writes into it.
  vantrel::test::TTempDir folder;
  vantrel::manager::test::TFakeServiceControl control;
  std::unique_ptr<vantrel::THSLog> log;
  std::unique_ptr<Tfrm_SvrManager> window;
};

// Brings the fake's recorded calls into the type of the expected lists, so that QCOMPARE can set
// them side by side and report where they differ.
QStringList ToList(const std::vector<std::string>& items) {
  QStringList list;
  for (const auto& item : items) list << QString::fromStdString(item);
  return list;
}

}  // namespace

// Qt Test runs each private slot as a test, once per row where a slot of the same name ending in
// _data supplies rows. Each run builds its own TWindowFixture, so no state, memo text or recorded
// call passes from one to the next.
class ManagerWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void textsAndLayout() {
    TWindowFixture f(vantrel::manager::kStateRunning);
    QCOMPARE(f.window->windowTitle(), QStringLiteral("TAVOCorvel(Brenta电表)前置[TAVOPlatVantrel]服务管理工具(20240520)"));
    QCOMPARE(f.window->size(), QSize(508, 290));
    QCOMPARE(f.window->findChild<QLabel*>(QStringLiteral("lbl_2"))->text(), QStringLiteral("服务状态:"));
    QCOMPARE(f.StateLabel(), QStringLiteral("------"));  // until the first tick
    const struct {
      const char* name;
      const char* caption;
      QRect place;
    } buttons[] = {{"btnQuery", "获取状态", {335, 46, 161, 44}},
                   {"btnAct_Startup", "启动服务", {335, 93, 161, 44}},
                   {"btnAct_Stop", "停止服务", {335, 140, 161, 44}},
                   {"btnCreate", "注册服务", {335, 187, 161, 44}},
                   {"btnDel", "卸载服务", {335, 234, 161, 44}}};
    // The places are absolute: each button is 44 high and starts 47 below the one before (46, 93,
    // 140 and so on), which leaves a gap of 3. The memo ends at x 329, 6 short of the button
    // column at 335.
    for (const auto& b : buttons) {
      QCOMPARE(f.ButtonNamed(b.name)->text(), QString::fromUtf8(b.caption));
      QCOMPARE(f.ButtonNamed(b.name)->geometry(), b.place);
      QCOMPARE(f.ButtonNamed(b.name)->font().pixelSize(), 19);
    }
    QCOMPARE(f.window->findChild<QPlainTextEdit*>(QStringLiteral("mmo_Log"))->geometry(), QRect(9, 46, 320, 231));
    QVERIFY(f.window->findChild<QPlainTextEdit*>(QStringLiteral("mmo_Log"))->isReadOnly());
    QCOMPARE(f.window->findChild<QLabel*>(QStringLiteral("lbl_2"))->font().pixelSize(), 21);
    QVERIFY(f.MemoLines().isEmpty());  // the executable is there: nothing to say
    // Stands in for the timer, which the fixture's default timings hold back. The label leaves its
    // dashes here because the tick asks the control for the state.
    f.window->tmr1Timer();
    QCOMPARE(f.StateLabel(), QStringLiteral("正在运行"));
  }

  // The index in the array is the state code. Code 8 lies past the paused state, 7, and shows that
  // an unknown code reads the same as a missing service, code 0.
  void stateTexts_data() {
    QTest::addColumn<uint>("code");
    QTest::addColumn<QString>("text");
    const char* texts[] = {"服务不存在或异常", "停止", "正在启动", "正在停止", "正在运行", "正在继续", "正在暂停", "暂停",
                           "服务不存在或异常"};
    for (uint code = 0; code <= 8; ++code) {
      QTest::addRow("%u", code) << code << QString::fromUtf8(texts[code]);
    }
  }
  void stateTexts() {
    QFETCH(uint, code);
    QFETCH(QString, text);
    TWindowFixture f(code);
    f.window->tmr1Timer();
    QCOMPARE(f.StateLabel(), text);
  }

  // With the executable there, Startup needs state 1, Stop needs 4, Register needs 0, and Delete
  // is open in each listed state but 0. Without it only the query is left, whatever the state, so
  // even a running service cannot be stopped from the window.
  void enabledActions_data() {
    QTest::addColumn<uint>("state");
    QTest::addColumn<bool>("executableThere");
    QTest::addColumn<QStringList>("enabled");
    QTest::newRow("missing service") << 0u << true << QStringList{"btnQuery", "btnCreate"};
    QTest::newRow("stopped") << 1u << true << QStringList{"btnQuery", "btnAct_Startup", "btnDel"};
    QTest::newRow("start pending") << 2u << true << QStringList{"btnQuery", "btnDel"};
    QTest::newRow("stop pending") << 3u << true << QStringList{"btnQuery", "btnDel"};
    QTest::newRow("running") << 4u << true << QStringList{"btnQuery", "btnAct_Stop", "btnDel"};
    QTest::newRow("paused") << 7u << true << QStringList{"btnQuery", "btnDel"};
    QTest::newRow("no executable, missing service") << 0u << false << QStringList{"btnQuery"};
    QTest::newRow("no executable, stopped") << 1u << false << QStringList{"btnQuery"};
    QTest::newRow("no executable, running") << 4u << false << QStringList{"btnQuery"};
  }
  void enabledActions() {
    QFETCH(uint, state);
    QFETCH(bool, executableThere);
    QFETCH(QStringList, enabled);
    TWindowFixture f(state, executableThere);
    f.window->tmr1Timer();
    QCOMPARE(f.EnabledButtons(), enabled);
    // The missing executable is told in the memo by one line, and the tick adds none of its own;
    // with the executable there the memo stays empty.
    QCOMPARE(f.MemoLines(), executableThere ? QStringList{} : QStringList{QStringLiteral("应用程序[vantrel]...不存在")});
    // A disabled action does nothing, whoever asks for it.
    f.control.calls.clear();
    // Execute is called directly, past the greyed button, so the check has to sit in the action
    // itself. For state 4 with the executable there, this tries Startup and Register. GetState is
    // not in the list because each row enables it.
    for (const TActionId id : {TActionId::Startup, TActionId::Stop, TActionId::Register, TActionId::Delete}) {
      if (!f.window->ActionEnabled(id)) f.window->Execute(id);
    }
    QCOMPARE(ToList(f.control.calls), QStringList{});
  }

  // Each row gives the action, the state read beforehand, up to one routine that returns false and
  // one that raises, then the expected lines and the exact order of calls. A false result ends a
  // line in "Fail", while an exception gives an "Err" line with its text.
  void actionLines_data() {
    QTest::addColumn<int>("action");
    QTest::addColumn<uint>("state");
    QTest::addColumn<QString>("failing");  // the routine that returns false
    QTest::addColumn<QString>("throwIn");  // the routine that raises
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("calls");
    const auto get = static_cast<int>(TActionId::GetState);
    const auto start = static_cast<int>(TActionId::Startup);
    const auto stop = static_cast<int>(TActionId::Stop);
    const auto reg = static_cast<int>(TActionId::Register);
    const auto del = static_cast<int>(TActionId::Delete);
    // A missing service is a valid answer, not a failure: the line says True and carries the
    // state's text in brackets.
    QTest::newRow("get state, missing") << get << 0u << "" << ""
                                        << QStringList{"[获取服务状态]...", "[获取服务状态]...True [服务不存在或异常]"}
                                        << QStringList{"Query"};
    QTest::newRow("get state, running") << get << 4u << "" << ""
                                        << QStringList{"[获取服务状态]...", "[获取服务状态]...True [正在运行]"}
                                        << QStringList{"Query"};
    QTest::newRow("get state, error") << get << 1u << "" << "Query"
                                      << QStringList{"[获取服务状态]...", "[获取服务状态] Err - boom"}
                                      << QStringList{"Query"};
    QTest::newRow("start") << start << 1u << "" << "" << QStringList{"[启动服务]...", "[启动服务]...True"}
                           << QStringList{"Start"};
    QTest::newRow("start fails") << start << 1u << "Start" << "" << QStringList{"[启动服务]...", "[启动服务]...Fail"}
                                 << QStringList{"Start"};
    QTest::newRow("start raises") << start << 1u << "" << "Start"
                                  << QStringList{"[启动服务]...", "[启动服务] Err - boom"} << QStringList{"Start"};
    QTest::newRow("stop") << stop << 4u << "" << "" << QStringList{"[停止服务]...", "[停止服务]...True"}
                          << QStringList{"Stop"};
    QTest::newRow("stop fails") << stop << 4u << "Stop" << "" << QStringList{"[停止服务]...", "[停止服务]...Fail"}
                                << QStringList{"Stop"};
    // Register is a sequence of two steps, each with its own pair of lines. The description is
    // written between them and leaves no line in the memo.
    QTest::newRow("register") << reg << 0u << "" << ""
                              << QStringList{"[注册服务]...", "[注册服务]...True", "[启动服务]...", "[启动服务]...True"}
                              << QStringList{"Install", "WriteDescription", "Start"};
    // A failed registration does not end the sequence: Start is still asked, but WriteDescription
    // is skipped.
    QTest::newRow("register fails, start still asked")
        << reg << 0u << "Install" << ""
        << QStringList{"[注册服务]...", "[注册服务]...Fail", "[启动服务]...", "[启动服务]...True"}
        << QStringList{"Install", "Start"};
    // Both columns are used at once: Install raises and Start returns false. The exception has to
    // be caught within its own step, or the start would not be reached.
    QTest::newRow("register raises, start fails")
        << reg << 0u << "Start" << "Install"
        << QStringList{"[注册服务]...", "[注册服务] Err - boom", "[启动服务]...", "[启动服务]...Fail"}
        << QStringList{"Install", "Start"};
    QTest::newRow("delete") << del << 4u << "" << ""
                            << QStringList{"[停止服务]...", "[停止服务]...True", "[卸载服务]...", "[卸载服务]...True"}
                            << QStringList{"Stop", "UnInstall"};
    // State 1 is already stopped, yet Stop is asked all the same, and its failure does not hold
    // back UnInstall.
    QTest::newRow("delete, stop fails") << del << 1u << "Stop" << ""
                                        << QStringList{"[停止服务]...", "[停止服务]...Fail", "[卸载服务]...",
                                                       "[卸载服务]...True"}
                                        << QStringList{"Stop", "UnInstall"};
    QTest::newRow("delete raises") << del << 4u << "" << "UnInstall"
                                   << QStringList{"[停止服务]...", "[停止服务]...True", "[卸载服务]...",
                                                  "[卸载服务] Err - boom"}
                                   << QStringList{"Stop", "UnInstall"};
  }
  void actionLines() {
    QFETCH(int, action);
    QFETCH(uint, state);
    QFETCH(QString, failing);
    QFETCH(QString, throwIn);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, calls);
    TWindowFixture f(state);
    // The tick gives the window the row's state, which decides whether the action is enabled. Its
    // own Query is then cleared from the record, so that the calls compared below come from the
    // action alone.
    f.window->tmr1Timer();
    f.control.calls.clear();
    // Set after the tick, so that a row raising in "Query" hits the action and not the
    // preparation. The failing column reaches these three routines; a row that fails another one
    // needs its own assignment here.
    f.control.installResult = failing != QLatin1String("Install");
    f.control.startResult = failing != QLatin1String("Start");
    f.control.stopResult = failing != QLatin1String("Stop");
    f.control.throwIn = throwIn.toStdString();
    f.window->Execute(static_cast<TActionId>(action));
    // QTRY_VERIFY runs the event loop while it waits, which the pause between two steps needs in
    // order to end. Comparing earlier would see only the first half of a registration or removal.
    QTRY_VERIFY(!f.window->Busy());
    QCOMPARE(f.MemoLines(), lines);
    QCOMPARE(f.LogFileLines(), lines);
    QCOMPARE(ToList(f.control.calls), calls);
    // Guarded because other actions leave the path empty. The fake stores it before it can raise,
    // so the check also holds for the row where Install throws.
    if (calls.contains(QStringLiteral("Install"))) {
      QCOMPARE(f.control.installedExecutable, f.folder.Path() / "vantrel");
    }
    if (calls.contains(QStringLiteral("WriteDescription"))) {
      QCOMPARE(QString::fromStdString(f.control.description),
               QStringLiteral("TAVOCorvel(电表前置)服务程序，提供通讯服务、业务服务等"));
    }
  }

  // No event loop is run between the clicks and the comparison, so both actions must have called
  // the control by the time the click returns.
  void buttonsRunTheirActions() {
    TWindowFixture f(vantrel::manager::kStateStopped);
    f.window->tmr1Timer();
    f.control.calls.clear();
    QTest::mouseClick(f.ButtonNamed("btnAct_Startup"), Qt::LeftButton);
    QTest::mouseClick(f.ButtonNamed("btnQuery"), Qt::LeftButton);
    QCOMPARE(ToList(f.control.calls), (QStringList{"Start", "Query"}));
  }

  // While the removal waits, the window paints, ticks and answers clicks; the actions that change the
  // service stay disabled, so no second sequence starts.
  void windowAnswersDuringTheWait() {
    // The 10 ms tick keeps the state fresh, while the hour as third timing freezes the removal
    // after its stop, so the checks below cannot race with UnInstall.
    TWindowFixture f(vantrel::manager::kStateRunning, true,
                     {std::chrono::milliseconds{10}, std::chrono::milliseconds{20}, kNever});
    f.window->tmr1Timer();
    QTest::mouseClick(f.ButtonNamed("btnDel"), Qt::LeftButton);
    QVERIFY(f.window->Busy());
    // The opening line of the second step is written before the wait begins, so the memo has three
    // lines although UnInstall has not been called.
    QCOMPARE(f.MemoLines(), (QStringList{"[停止服务]...", "[停止服务]...True", "[卸载服务]..."}));
    QCOMPARE(f.EnabledButtons(), QStringList{"btnQuery"});
    // The timer goes on: the state the service reaches meanwhile is shown.
    f.control.state = vantrel::manager::kStateStopped;
    QTRY_COMPARE(f.StateLabel(), QStringLiteral("停止"));
    // Stopped would normally enable Startup and Delete; the running sequence overrides the state
    // until it ends.
    QCOMPARE(f.EnabledButtons(), QStringList{"btnQuery"});
    // A click is answered at once.
    QTest::mouseClick(f.ButtonNamed("btnQuery"), Qt::LeftButton);
    // Skips the three lines of the waiting removal and looks at the two the query added.
    QCOMPARE(f.MemoLines().mid(3), (QStringList{"[获取服务状态]...", "[获取服务状态]...True [停止]"}));
    // Other actions do not start a second sequence.
    f.control.calls.clear();
    f.window->Execute(TActionId::Register);
    f.window->Execute(TActionId::Delete);
    f.window->Execute(TActionId::Startup);
    QTest::mouseClick(f.ButtonNamed("btnDel"), Qt::LeftButton);
    // Checks for single names instead of an empty list, because the running timer may add a Query
    // at any tick.
    QVERIFY(!ToList(f.control.calls).contains(QStringLiteral("UnInstall")));
    QVERIFY(!ToList(f.control.calls).contains(QStringLiteral("Stop")));
    QVERIFY(!ToList(f.control.calls).contains(QStringLiteral("Start")));
    // Three lines from the removal and two from the query: the refused actions wrote nothing
    // either.
    QCOMPARE(f.MemoLines().size(), 5);
    QVERIFY(f.window->Busy());
    // Closing the window while it waits drops the rest of the sequence with the window.
    f.window.reset();
    QVERIFY(!ToList(f.control.calls).contains(QStringLiteral("UnInstall")));
  }

  // When the sequence has finished, the actions follow the state again.
  void actionsComeBackAfterTheSequence() {
    TWindowFixture f(vantrel::manager::kStateUnknown);
    f.window->tmr1Timer();
    // Install is called at once and Start only after the wait, so the window is still busy when
    // Execute returns.
    f.window->Execute(TActionId::Register);
    QVERIFY(f.window->Busy());
    QCOMPARE(f.EnabledButtons(), QStringList{"btnQuery"});
    QTRY_VERIFY(!f.window->Busy());
    QCOMPARE(f.EnabledButtons(), (QStringList{"btnQuery", "btnCreate"}));  // the fake still says missing
    f.control.state = vantrel::manager::kStateRunning;
    // Changing the fake alone does not touch the buttons; they follow once a tick has read the new
    // state.
    f.window->tmr1Timer();
    QCOMPARE(f.EnabledButtons(), (QStringList{"btnQuery", "btnAct_Stop", "btnDel"}));
  }

  // The first window shows that nothing is said while access is granted. The second, built on the
  // same control and log after the right is taken away, puts the control's reason behind its own
  // text, before any tick.
  void noRightsIsSaidOnce() {
    TWindowFixture f(vantrel::manager::kStateUnknown);
    QCOMPARE(f.MemoLines(), QStringList{});
    f.window.reset();
    f.control.accessResult = false;
    f.window = std::make_unique<Tfrm_SvrManager>(f.control, f.log.get(), vantrel::manager::TManagerOptions{f.folder.Path(), {}});
    f.window->show();
    QCOMPARE(f.MemoLines(), QStringList{"无权管理服务 - no right to write the service records in /nowhere"});
    f.window->tmr1Timer();
    // Missing rights are only reported: registering stays enabled, just as for a missing service
    // with full access.
    QCOMPARE(f.EnabledButtons(), (QStringList{"btnQuery", "btnCreate"}));
  }
};

// Supplies main with an application object and runs the slots above. The .moc include after it is
// needed because the Q_OBJECT class is defined in this source and not in a header.
QTEST_MAIN(ManagerWindowTest)
#include "ManagerWindowTest.moc"
