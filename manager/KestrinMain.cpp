// kestrin: the service manager window. Registers, starts, stops, queries and removes the service
// `vantrel` that lies in kestrin's own folder, through systemd where it is the init system and
// through the local backend elsewhere. Logs to log/MAG.log below its own folder.
#include <QApplication>
#include <QCommandLineParser>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string_view>

#include "manager/ManagerWindow.h"
#include "manager/ServiceControl.h"
#include "service/core/AppPath.h"
#include "service/core/LogFile.h"

namespace {

// An unset variable and an empty one both give an empty path, which main takes as "not given" and
// replaces with its next default.
std::filesystem::path FromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::filesystem::path(value) : std::filesystem::path();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("kestrin: registers, starts, stops, queries and removes the "
                                                    "service vantrel that lies beside it."));
    parser.addHelpOption();
    const QCommandLineOption homeOption(
        QStringLiteral("home"),
        QStringLiteral("The service's home folder (default: $VANTREL_HOME, else kestrin's folder, which is "
                       "vantrel's folder, as vantrel itself does)."),
        QStringLiteral("DIR"));
    const QCommandLineOption registryOption(
        QStringLiteral("registry"),
        QStringLiteral("Local backend: the folder of the service records (default: $KESTRIN_REGISTRY, else "
                       "/var/lib/vantrel/kestrin)."),
        QStringLiteral("DIR"));
    const QCommandLineOption backendOption(
        QStringLiteral("backend"),
        QStringLiteral("auto (systemd when it is the init system, local otherwise), systemd or local."),
        QStringLiteral("NAME"), QStringLiteral("auto"));
    const QCommandLineOption unitOption(QStringLiteral("unit-dir"),
                                        QStringLiteral("systemd backend: the folder of the unit (default "
                                                       "/etc/systemd/system)."),
                                        QStringLiteral("DIR"));
    parser.addOptions({homeOption, registryOption, backendOption, unitOption});
    // --help is answered before the window system is opened, so it works without a display.
    for (int i = 1; i < argc; ++i) {
      // Whole arguments are compared before any parsing, so a -h that stands where an option's
      // value belongs, as in `--home -h`, also prints the help.
      const std::string_view argument = argv[i];
      if (argument == "-h" || argument == "--help" || argument == "-?") {
        // section(..., 1) drops the first line of Qt's text, its own usage line, in favour of the
        // one written here.
        std::cout << "Usage: kestrin [options]\n" << parser.helpText().section(QLatin1Char('\n'), 1).toStdString();
        return 0;
      }
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kestrin"));
    // An unknown option or a missing value ends the program inside this call, with Qt's message.
    // The values read below are there only after it.
    parser.process(app);  // after QApplication has taken its own options (-platform, ...)

    vantrel::manager::TServiceControlOptions controlOptions;
    // Without --backend this is "auto", the option's default, which passes all three tests and
    // leaves the field as TServiceControlOptions sets it. The comparison is exact: "Systemd" is
    // refused with exit status 2.
    const QString backend = parser.value(backendOption);
    if (backend == QLatin1String("systemd")) {
      controlOptions.backend = vantrel::manager::TBackendChoice::Systemd;
    } else if (backend == QLatin1String("local")) {
      controlOptions.backend = vantrel::manager::TBackendChoice::Local;
    } else if (backend != QLatin1String("auto")) {
      std::cerr << "kestrin: --backend must be auto, systemd or local\n";
      return 2;
    }
    const std::filesystem::path appFolder = vantrel::TAppPara::ExecutableFolder();
    // The option wins over the environment: with VANTREL_HOME=/srv/a and `--home /srv/b` the home
    // is /srv/b. An empty `--home ""` counts as set, so the variable is skipped and the next line
    // falls back to kestrin's folder.
    controlOptions.serviceHome = parser.isSet(homeOption)
                                     ? std::filesystem::path(parser.value(homeOption).toStdString())
                                     : FromEnvironment("VANTREL_HOME");
    if (controlOptions.serviceHome.empty()) controlOptions.serviceHome = appFolder;
    // These two options have no default in the parser: when not given they are passed on as empty
    // paths, and main fills in nothing for them, unlike the home.
    controlOptions.registryFolder = parser.value(registryOption).toStdString();
    controlOptions.unitFolder = parser.value(unitOption).toStdString();

    vantrel::TLogOptions logOptions;
    // Taken from the program's folder and not from serviceHome, so --home does not move the log.
    logOptions.folder = appFolder / "log";
    vantrel::THSLog log("MAG.log", true, logOptions);
    // The log is handed on by address, here and to the window, so it has to be declared before
    // both and be destroyed after them.
    controlOptions.log = &log;
    const auto control = vantrel::manager::MakeServiceControl(controlOptions);
    vantrel::manager::TManagerOptions windowOptions;
    windowOptions.appFolder = appFolder;
    windowOptions.serviceHome = controlOptions.serviceHome;
    // The function itself is passed, not a run: a child process object comes into being only when
    // it is called.
    windowOptions.makeCheckRun = vantrel::manager::MakeCheckRun;
    // Declared last and so destroyed first, while the control and the log it was given still
    // exist.
    vantrel::manager::Tfrm_SvrManager window(*control, &log, windowOptions);
    window.show();
    return QApplication::exec();
  } catch (const std::exception& e) {
    std::cerr << "kestrin: " << e.what() << "\n";
    return 1;
  }
}
