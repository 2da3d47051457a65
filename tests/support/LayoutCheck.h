#pragma once

// What large text must never do to a view: controls on top of each other, or words cut off.
#include "ui/TextBlock.h"

#include "support/Fakes.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QStringList>
#include <QWidget>

namespace LayoutCheck {

inline QString describe(const QWidget* w) {
    QString text;
    if (auto* t = qobject_cast<const TextBlock*>(w))
        text = t->text();
    else if (auto* b = qobject_cast<const QAbstractButton*>(w))
        text = b->text();
    else if (auto* l = qobject_cast<const QLabel*>(w))
        text = l->text();
    return QStringLiteral("%1 \"%2\" (%3,%4 %5x%6)")
        .arg(w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className())
                                       : w->objectName(),
             text.left(40))
        .arg(w->x())
        .arg(w->y())
        .arg(w->width())
        .arg(w->height());
}

// Every fault in root as shown: two visible siblings that overlap, a text block whose shown
// lines are cut ("…" where the text has none), a button narrower than its label needs, and a
// wrapping label lower than its text.
inline QStringList faults(const QWidget* root) {
    QStringList out;
    const auto visibleChildren = [root](const QWidget* parent) {
        QList<const QWidget*> list;
        for (const QObject* o : parent->children()) {
            auto* w = qobject_cast<const QWidget*>(o);
            if (w && !w->isWindow() && w->isVisibleTo(root) && !w->size().isEmpty()) list << w;
        }
        return list;
    };
    QList<const QWidget*> todo{root};
    while (!todo.isEmpty()) {
        const QWidget* parent = todo.takeFirst();
        const QList<const QWidget*> kids = visibleChildren(parent);
        for (qsizetype i = 0; i < kids.size(); ++i) {
            for (qsizetype j = i + 1; j < kids.size(); ++j) {
                if (kids[i]->geometry().intersects(kids[j]->geometry()))
                    out << QStringLiteral("overlap: %1 and %2")
                               .arg(describe(kids[i]), describe(kids[j]));
            }
            const QWidget* w = kids[i];
            if (auto* t = qobject_cast<const TextBlock*>(w)) {
                const QString shown = t->shownLines(t->width()).join(u' ');
                if (shown.contains(QChar(0x2026)) && !t->text().contains(QChar(0x2026)))
                    out << QStringLiteral("cut: %1 shows \"%2\"").arg(describe(w), shown);
                const int needed =
                    t->hasHeightForWidth() ? t->heightForWidth(t->width()) : t->sizeHint().height();
                if (t->height() < needed)
                    out << QStringLiteral("too low: %1 needs %2").arg(describe(w)).arg(needed);
            } else if (auto* b = qobject_cast<const QAbstractButton*>(w)) {
                if (!b->text().isEmpty() && b->width() < b->sizeHint().width())
                    out << QStringLiteral("cut: %1 needs %2 wide")
                               .arg(describe(w))
                               .arg(b->sizeHint().width());
            } else if (auto* l = qobject_cast<const QLabel*>(w); l && l->wordWrap()) {
                if (l->height() < l->heightForWidth(l->width()))
                    out << QStringLiteral("too low: %1").arg(describe(w));
            }
            todo << w;
        }
    }
    return out;
}

// Text of 16 points in the given language, for the views made while it lives; the font and
// the language before it afterwards.
class LargeText final {
  public:
    explicit LargeText(bool chinese) : m_before(QApplication::font()) {
        QFont large = m_before;
        large.setPointSize(16);
        QApplication::setFont(large);
        pinLanguage(chinese);
    }
    ~LargeText() {
        QApplication::setFont(m_before);
        pinLanguage(false);
    }
    LargeText(const LargeText&) = delete;
    LargeText& operator=(const LargeText&) = delete;

  private:
    QFont m_before;
};

} // namespace LayoutCheck
