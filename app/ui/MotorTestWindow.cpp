#include "app/ui/MotorTestWindow.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

QPixmap IconImage(MotorTestDialog::StatusIcon icon) {
  QColor colour = Qt::red;
  if (icon == MotorTestDialog::StatusIcon::InitRunning) colour = QColor(255, 190, 0);
  if (icon == MotorTestDialog::StatusIcon::AutomationReady) colour = QColor(0, 170, 0);
  QPixmap image(32, 32);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(colour);
  painter.setPen(Qt::black);
  painter.drawEllipse(2, 2, 28, 28);
  return image;
}

}  // namespace

MotorTestWindow::MotorTestWindow(MotorTestDialog& dialog, QWidget* parent) : QDialog(parent), dialog_(dialog) {
  setWindowTitle(MotorTestDialog::kCaption);
  dialog_.OnInitDialog();

  auto* layout = new QVBoxLayout(this);
  auto* statusRow = new QHBoxLayout;
  statusRow->addWidget(new QLabel(MotorTestDialog::kStatusLabel, this));
  icon_ = new QLabel(this);
  icon_->setObjectName("status");
  statusRow->addWidget(icon_);
  reinit_ = new QPushButton(MotorTestDialog::kReinitText, this);
  statusRow->addWidget(reinit_);
  layout->addLayout(statusRow);

  auto* commandRow = new QHBoxLayout;
  commands_ = new QComboBox(this);
  for (const std::string& text : dialog_.GetCommands()) commands_->addItem(QString::fromStdString(text));
  commands_->setCurrentIndex(dialog_.GetSelection());
  commandRow->addWidget(commands_);
  execute_ = new QPushButton(MotorTestDialog::kExecuteText, this);
  commandRow->addWidget(execute_);
  layout->addLayout(commandRow);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  layout->addWidget(buttons);

  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(reinit_, &QPushButton::clicked, this, [this] {
    dialog_.OnReinit();
    ShowIcon();
  });
  connect(execute_, &QPushButton::clicked, this, [this] { dialog_.OnExecute(); });
  connect(commands_, &QComboBox::currentIndexChanged, this, [this](int index) { dialog_.SetSelection(index); });

  // The init thread changes the icon; show it on the GUI thread (dropped once we are gone).
  dialog_.SetListener([this](MotorTestDialog::StatusIcon) {
    QMetaObject::invokeMethod(this, [this] { ShowIcon(); }, Qt::QueuedConnection);
  });

  timer_ = new QTimer(this);
  timer_->setInterval(static_cast<int>(MotorTestDialog::kTimerMs));
  connect(timer_, &QTimer::timeout, this, &MotorTestWindow::Tick);
  timer_->start();
  ShowIcon();
}

MotorTestWindow::~MotorTestWindow() { dialog_.SetListener(nullptr); }

void MotorTestWindow::Tick() {
  dialog_.OnTimer();
  ShowIcon();
}

void MotorTestWindow::ShowIcon() {
  shown_ = dialog_.GetStatusIcon();
  icon_->setPixmap(IconImage(shown_));
  icon_->setToolTip(QString("%1 (%2)").arg(static_cast<int>(shown_)).arg(MotorTestDialog::IconText(shown_)));
  icon_->setVisible(dialog_.IsStatusVisible());
}

void MotorTestWindow::done(int result) {
  timer_->stop();
  dialog_.OnCancel();
  QDialog::done(result);
  emit closed();
}
