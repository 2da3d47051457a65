#pragma once

#include <QObject>
#include <QSystemTrayIcon>
#include <memory>

class QMenu;

// The tray icon: the drawn mark in the brand colour, with a menu to quit.
class Tray final : public QObject {
    Q_OBJECT
public:
    explicit Tray(QObject* parent = nullptr);
    ~Tray() override;

private:
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QSystemTrayIcon> m_icon;
};

// The brand colour: sRGB 11, 132, 87.
QColor brandColor();
