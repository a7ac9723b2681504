#include "manager/ManagerWindow.h"

#include <QFont>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QStringList>
#include <QTimer>

#include <utility>

#include "manager/ManagerLayout.h"

namespace vantrel::manager {

namespace {

// The window's own font is Tahoma; the captions' is Microsoft YaHei. Where these are missing (any
// Linux machine) the CJK font the project installs stands in, so the Chinese texts render.
QFont FontOf(const QStringList& families, int pixels) {
  QFont font;
  font.setFamilies(families);
  font.setPixelSize(pixels);
  return font;
}

const QStringList kCaptionFamilies{QString::fromUtf8(kCaptionFont), QString::fromUtf8(kCaptionFontEnglishName),
                                   QString::fromUtf8(kCjkStandInFont)};
const QStringList kWindowFamilies{QString::fromUtf8(kWindowFont), QString::fromUtf8(kCjkStandInFont)};

template <typename TWidget>
TWidget* Place(TWidget* widget, const TControlPlace& place) {
  widget->setObjectName(QString::fromUtf8(place.name));
  widget->setGeometry(place.left, place.top, place.width, place.height);
  return widget;
}

QString Text(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

Tfrm_SvrManager::Tfrm_SvrManager(TServiceControl& control, THSLog* log, TManagerOptions options, QWidget* parent)
    : QWidget(parent), fPresenter(*this, control, log, std::move(options)) {
  setObjectName(QStringLiteral("frm_SvrManager"));
  // Only the system menu (and its close button) on the title bar; the size is fixed.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(kClientWidth, kClientHeight);
  setFont(FontOf(kWindowFamilies, kWindowFontPixels));

  lbl_2 = Place(new QLabel(QString::fromUtf8(kStateCaption.text), this), kStateCaption);
  lbl_2->setFont(FontOf(kCaptionFamilies, kStateCaption.fontPixels));
  lbl_1 = Place(new QLabel(QString::fromUtf8(kStateLabel.text), this), kStateLabel);
  lbl_1->setFont(FontOf(kCaptionFamilies, kStateLabel.fontPixels));

  mmo_Log = Place(new QPlainTextEdit(this), kMemo);
  mmo_Log->setReadOnly(true);
  // The memo shows every line the window writes; a day of clicking stays far below this.
  mmo_Log->setMaximumBlockCount(10000);

  for (const TButtonPlace& b : kButtons) {
    auto* button = Place(new QPushButton(QString::fromUtf8(b.place.text), this), b.place);
    button->setFont(FontOf(kCaptionFamilies, b.place.fontPixels));
    const TActionId id = b.action;
    QObject::connect(button, &QPushButton::clicked, this, [this, id] { fPresenter.Execute(id); });
    fButtons[static_cast<int>(id)] = button;
  }

  tmr1 = new QTimer(this);
  tmr1->setInterval(fPresenter.Options().timings.tick);
  QObject::connect(tmr1, &QTimer::timeout, this, [this] { fPresenter.tmr1Timer(); });
  tmr1->start();

  setWindowTitle(Text(WindowTitle()));  // FormCreate
  fPresenter.UpdateActions();
}

// The labels, memo, buttons and timer are children of the window and are deleted by its base
// class; fControl and fLog are only borrowed.
Tfrm_SvrManager::~Tfrm_SvrManager() = default;

QPushButton* Tfrm_SvrManager::Button(TActionId id) const { return fButtons[static_cast<int>(id)]; }

void Tfrm_SvrManager::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!fShown) {
    fShown = true;
    fPresenter.FormShow();
  }
}

void Tfrm_SvrManager::ShowStateText(std::string_view text) { lbl_1->setText(Text(text)); }

void Tfrm_SvrManager::AppendMemoLine(std::string_view line) { mmo_Log->appendPlainText(Text(line)); }

void Tfrm_SvrManager::SetActionEnabled(TActionId id, bool enabled) { Button(id)->setEnabled(enabled); }

void Tfrm_SvrManager::SingleShot(std::chrono::milliseconds delay, std::function<void()> then) {
  // With the window as context: the timer dies with it, and the step with it.
  QTimer::singleShot(delay, this, std::move(then));
}

}  // namespace vantrel::manager
