// Kestrin's window, offscreen, with the local backend and the real vantrel (temporary home and
// record folder, loopback ports): register → running and listening → stop → start → remove, each
// state seen on the window's label, and no vantrel left running afterwards.
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <vector>

#include "manager/LocalServiceControl.h"
#include "manager/ManagerWindow.h"
#include "manager/ServiceProcess.h"
#include "service/core/LogFile.h"
#include "service/core/ServiceStateFile.h"
#include "tests/support/TestPorts.h"
#include "tests/support/TestSupport.h"

namespace {

// Each state must be reached within this (the window reads the state every 100 ms here).
constexpr int kStateTimeoutMs = 20000;

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Replaces the value of `key` in an INI text (keys are unique in Config.INI).
void SetKey(std::string& ini, const std::string& key, const std::string& value) {
  const std::size_t at = ini.find("\n" + key + "=");
  if (at == std::string::npos) return;
  const std::size_t start = at + 1 + key.size() + 1;
  ini.replace(start, ini.find('\n', start) - start, value);
}

}  // namespace

class ManagerIntegrationTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<vantrel::test::TTempDir> fDir;
  std::filesystem::path fHome;
  int fGatewayPort = 0;
  int fDevicePort = 0;
  std::vector<int> fServicePids;  // every vantrel the window started

  int ReportedPid() const {
    vantrel::TServiceStateRecord record;
    std::string error;
    return vantrel::TServiceStateFile(vantrel::TServiceStateFile::PathInHome(fHome)).Read(record, error)
               ? static_cast<int>(record.pid)
               : 0;
  }

 private slots:
  // The service kestrin starts is nobody's child and is reaped by init. This machine's init reaps
  // nothing, so the test takes that part: the services it has started become its children when
  // their launcher exits, and it reaps them.
  void initTestCase() { QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

  void init() {
    fDir = std::make_unique<vantrel::test::TTempDir>();
    fHome = fDir->Path() / "home";
    QProcess init;
    init.start(QStringLiteral(KESTRIN_TEST_VANTREL_DIR "/vantrel"),
               {QStringLiteral("--home"), QString::fromStdString(fHome.string()), QStringLiteral("--init-home")});
    const bool ended = init.waitForFinished(kStateTimeoutMs);
    if (!ended) init.kill();
    QVERIFY2(ended, "vantrel --init-home still running");
    QCOMPARE(init.exitStatus(), QProcess::NormalExit);
    QCOMPARE(init.exitCode(), 0);
    // Loopback ports of its own; the platform's addresses lead nowhere (a closed port), so the
    // service never meets a platform, let alone one that sets the clock.
    std::string ini = vantrel::test::ReadFileBytes(fHome / "Config.INI");
    const std::vector<std::uint16_t> ports = vantrel::test::FreeTestPorts(2);
    QCOMPARE(ports.size(), std::size_t{2});
    fGatewayPort = ports[0];
    fDevicePort = ports[1];
    SetKey(ini, "iSockPort_Gateway", std::to_string(fGatewayPort));
    SetKey(ini, "iSockPort_Device", std::to_string(fDevicePort));
    SetKey(ini, "Url", "ws://127.0.0.1:1/ws");
    SetKey(ini, "URL", "http://127.0.0.1:1");
    vantrel::test::WriteFileBytes(fHome / "Config.INI", ini);
  }

  void cleanup() {
    // Whatever happened, no vantrel of this test stays behind.
    fServicePids.push_back(ReportedPid());
    for (const int pid : fServicePids) {
      if (vantrel::manager::ProcessRuns(pid, "vantrel")) ::kill(pid, SIGKILL);
      if (pid > 0) vantrel::test::WaitForExit(pid, std::chrono::seconds(10));  // reaped if it is a child
    }
    fServicePids.clear();
    fDir.reset();
  }

  void registerStartStopRemove() {
    vantrel::TLogOptions logOptions;
    logOptions.folder = fDir->Path() / "log";
    vantrel::THSLog log("MAG.log", true, logOptions);
    vantrel::manager::TLocalServiceControl control(fDir->Path() / "registry", fHome, &log);
    vantrel::manager::Tfrm_SvrManager window(
        control, &log,
        {KESTRIN_TEST_VANTREL_DIR,
         {std::chrono::milliseconds{100}, std::chrono::milliseconds{200}, std::chrono::milliseconds{300}}});
    window.show();
    auto* label = window.findChild<QLabel*>(QStringLiteral("lbl_1"));
    const auto click = [&window](const char* name) {
      auto* button = window.findChild<QPushButton*>(QLatin1String(name));
      QTRY_VERIFY(button->isEnabled());
      QTest::mouseClick(button, Qt::LeftButton);
    };

    QTRY_COMPARE(label->text(), QStringLiteral("服务不存在或异常"));
    click("btnCreate");
    QTRY_COMPARE_WITH_TIMEOUT(label->text(), QStringLiteral("正在运行"), kStateTimeoutMs);
    const int firstPid = ReportedPid();
    fServicePids.push_back(firstPid);
    QVERIFY(vantrel::manager::ProcessRuns(firstPid, "vantrel"));
    QTRY_VERIFY_WITH_TIMEOUT(Accepts(fGatewayPort) && Accepts(fDevicePort), kStateTimeoutMs);

    click("btnAct_Stop");
    QTRY_COMPARE_WITH_TIMEOUT(label->text(), QStringLiteral("停止"), kStateTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(!vantrel::manager::ProcessRuns(firstPid, "vantrel"), kStateTimeoutMs);

    click("btnAct_Startup");
    QTRY_COMPARE_WITH_TIMEOUT(label->text(), QStringLiteral("正在运行"), kStateTimeoutMs);
    const int secondPid = ReportedPid();
    fServicePids.push_back(secondPid);
    QVERIFY(secondPid != firstPid);
    QTRY_VERIFY_WITH_TIMEOUT(Accepts(fGatewayPort), kStateTimeoutMs);

    click("btnDel");
    QTRY_COMPARE_WITH_TIMEOUT(label->text(), QStringLiteral("服务不存在或异常"), kStateTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(!vantrel::manager::ProcessRuns(secondPid, "vantrel"), kStateTimeoutMs);
    QTRY_VERIFY(!window.Busy());

    const QStringList memo =
        window.findChild<QPlainTextEdit*>(QStringLiteral("mmo_Log"))->toPlainText().split(QLatin1Char('\n'));
    QCOMPARE(memo, (QStringList{"[注册服务]...", "[注册服务]...True", "[启动服务]...", "[启动服务]...True",
                                "[停止服务]...", "[停止服务]...True", "[启动服务]...", "[启动服务]...True",
                                "[停止服务]...", "[停止服务]...True", "[卸载服务]...", "[卸载服务]...True"}));
    // The service logged its own start and stop twice.
    const auto sys = vantrel::test::ReadLogTexts(fHome / "log" / "SYS.log");
    QCOMPARE(std::count(sys.begin(), sys.end(), std::string("ServiceStop")), 2);
  }
};

QTEST_MAIN(ManagerIntegrationTest)
#include "ManagerIntegrationTest.moc"
