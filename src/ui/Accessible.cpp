#include "ui/Accessible.h"

#include "ui/LevelBar.h"
#include "ui/TextBlock.h"

#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QWidget>
#include <algorithm>
#include <cmath>

namespace {

constexpr char roleProperty[] = "tavelkoAccessibleRole";

// A wrapping text block: a label whose name is its whole text, however much of it is shown.
class TextAccessible final : public QAccessibleWidget {
  public:
    explicit TextAccessible(TextBlock* w) : QAccessibleWidget(w, QAccessible::StaticText) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return static_cast<const TextBlock*>(widget())->text();
        return QAccessibleWidget::text(t);
    }
};

// A level bar: a progress bar from 0 to 100 whose value follows the bar as drawn.
class LevelAccessible final : public QAccessibleWidget, public QAccessibleValueInterface {
  public:
    explicit LevelAccessible(LevelBar* w) : QAccessibleWidget(w, QAccessible::ProgressBar) {}
    void* interface_cast(QAccessible::InterfaceType t) override {
        if (t == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(t);
    }
    QVariant currentValue() const override {
        return int(std::lround(std::clamp(bar()->level(), 0.0, 1.0) * 100));
    }
    void setCurrentValue(const QVariant&) override {} // read-only
    QVariant maximumValue() const override { return 100; }
    QVariant minimumValue() const override { return 0; }
    QVariant minimumStepSize() const override { return 1; }

  private:
    const LevelBar* bar() const { return static_cast<const LevelBar*>(widget()); }
};

// A widget given a role of its own. A button keeps what Qt's own button interface offers:
// a press action (and for a menu button, showing the menu, which its click does).
class RoleAccessible final : public QAccessibleWidget {
  public:
    RoleAccessible(QWidget* w, QAccessible::Role role) : QAccessibleWidget(w, role) {}
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        if (QAbstractButton* b = button(); b && b->isDown()) s.pressed = true;
        return s;
    }
    QStringList actionNames() const override {
        if (!button()) return QAccessibleWidget::actionNames();
        QStringList names{pressAction()};
        if (role() == QAccessible::ButtonMenu) names << showMenuAction();
        return names;
    }
    void doAction(const QString& name) override {
        QAbstractButton* b = button();
        if (b && b->isEnabled() && (name == pressAction() || name == showMenuAction()))
            b->click();
        else
            QAccessibleWidget::doAction(name);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

  private:
    QAbstractButton* button() const { return qobject_cast<QAbstractButton*>(widget()); }
};

QAccessibleInterface* factory(const QString& className, QObject* object) {
    auto* w = qobject_cast<QWidget*>(object);
    if (!w) return nullptr;
    // Asked once per class of the object's ancestry, most derived first: a role set on the
    // object wins at the first ask.
    const QVariant role = w->property(roleProperty);
    if (role.isValid()) return new RoleAccessible(w, QAccessible::Role(role.toInt()));
    if (className == QLatin1String("TextBlock"))
        return new TextAccessible(static_cast<TextBlock*>(w));
    if (className == QLatin1String("LevelBar"))
        return new LevelAccessible(static_cast<LevelBar*>(w));
    return nullptr;
}

} // namespace

namespace Accessible {

void enableBridge() {
    if (!qEnvironmentVariableIsSet("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"))
        qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
}

void install() {
    static const bool installed = [] {
        QAccessible::installFactory(&factory);
        return true;
    }();
    Q_UNUSED(installed);
}

void setRole(QWidget* w, QAccessible::Role role) {
    w->setProperty(roleProperty, int(role));
}

void nameChanged(QWidget* w) {
    if (!QAccessible::isActive()) return;
    QAccessibleEvent event(w, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
}

} // namespace Accessible
